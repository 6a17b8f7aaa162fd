#include "reportdb/tqdbuser.h"

const TqDBTable& TqDBUser::tableInfo() {
  static const TqDBTable table("users", {
    {"id", TqDBColumnType::text},
    {"authorization", TqDBColumnType::text},
    {"password", TqDBColumnType::text},
    {"enrollid", TqDBColumnType::text},
    {"lastname", TqDBColumnType::text},
    {"firstname", TqDBColumnType::text},
    {"middlename", TqDBColumnType::text},
    {"prefixname", TqDBColumnType::text},
    {"suffixname", TqDBColumnType::text},
    {"degreename", TqDBColumnType::text},
    {"physician_id", TqDBColumnType::text},
  }, 1);
  return table;
}

TqDBUser::TqDBUser() : TqDBRow(tableInfo()) {}
