/*
 * Describes table part: six columns in the order of TqDBPart's accessors, with the first two,
 * report_id and part_id, forming the key.
 */
#include "reportdb/tqdbpart.h"

const TqDBTable& TqDBPart::tableInfo() {
  static const TqDBTable table("part", {
    {"report_id", TqDBColumnType::text},
    {"part_id", TqDBColumnType::text},
    {"part_type", TqDBColumnType::text},
    {"description", TqDBColumnType::text},
    {"collect_datetime", TqDBColumnType::datetime},
    {"receive_datetime", TqDBColumnType::datetime},
  }, 2);
  return table;
}

TqDBPart::TqDBPart() : TqDBRow(tableInfo()) {}
