/*
 * Describes table reportdef: twelve columns in TqDBReportDef's accessor order, keyed by
 * report_type and section_id, with sequence and status_priority as numbers.
 */
#include "reportdb/tqdbreportdef.h"

const TqDBTable& TqDBReportDef::tableInfo() {
  // Built once on first use and then kept, so rows may hold its address.
  static const TqDBTable table("reportdef", {
    {"report_type", TqDBColumnType::text},
    {"section_id", TqDBColumnType::text},
    {"sequence", TqDBColumnType::number},
    {"section_title", TqDBColumnType::text},
    {"short_title", TqDBColumnType::text},
    {"read_only", TqDBColumnType::text},
    {"required", TqDBColumnType::text},
    {"sign_out", TqDBColumnType::text},
    {"status", TqDBColumnType::text},
    {"status_priority", TqDBColumnType::number},
    {"to_his", TqDBColumnType::text},
    {"assign_to", TqDBColumnType::text},
  }, 2);
  return table;
}

TqDBReportDef::TqDBReportDef() : TqDBRow(tableInfo()) {}
