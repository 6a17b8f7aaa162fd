#include "reportdb/tqdbsection.h"

const TqDBTable& TqDBSection::tableInfo() {
  static const TqDBTable table("section", {
    {"report_id", TqDBColumnType::text},
    {"section_id", TqDBColumnType::text},
    {"title", TqDBColumnType::text},
    {"short_title", TqDBColumnType::text},
    {"text", TqDBColumnType::text},
    {"num_words", TqDBColumnType::number},
    {"words", TqDBColumnType::text},
    {"state", TqDBColumnType::text},
    {"createtime", TqDBColumnType::datetime},
    {"lastchange", TqDBColumnType::datetime},
    {"contributors", TqDBColumnType::text},
    {"sent_to_lis", TqDBColumnType::text},
    {"creator_id", TqDBColumnType::text},
    {"creator_last", TqDBColumnType::text},
    {"creator_first", TqDBColumnType::text},
    {"creator_middle", TqDBColumnType::text},
    {"creator_prefix", TqDBColumnType::text},
    {"creator_suffix", TqDBColumnType::text},
    {"creator_degree", TqDBColumnType::text},
  }, 2);
  return table;
}

TqDBSection::TqDBSection() : TqDBRow(tableInfo()) {}
