#pragma once
// TqDBReportDef: one section of the definition of a report type (table reportdef); TqDBReportDefManager: queries on that table.
// Getters and setters are named after the columns; text NULL reads as "", number NULL as 0.

#include "reportdb/tqdbrow.h"

class TqDBReportDef : public TqDBRow {
 public:
  TqDBReportDef();  // text "", numbers 0, date-times NULL
  static const TqDBTable& tableInfo();

  TQDB_TEXT(TqDBReportDef, report_type, Report_type, 0)
  TQDB_TEXT(TqDBReportDef, section_id, Section_id, 1)
  TQDB_NUMBER(TqDBReportDef, sequence, Sequence, 2)
  TQDB_TEXT(TqDBReportDef, section_title, Section_title, 3)
  TQDB_TEXT(TqDBReportDef, short_title, Short_title, 4)
  TQDB_TEXT(TqDBReportDef, read_only, Read_only, 5)
  TQDB_TEXT(TqDBReportDef, required, Required, 6)
  TQDB_TEXT(TqDBReportDef, sign_out, Sign_out, 7)
  TQDB_TEXT(TqDBReportDef, status, Status, 8)
  TQDB_NUMBER(TqDBReportDef, status_priority, Status_priority, 9)
  TQDB_TEXT(TqDBReportDef, to_his, To_his, 10)
  TQDB_TEXT(TqDBReportDef, assign_to, Assign_to, 11)
};

class TqDBReportDefManager : public TqDBManager<TqDBReportDef> {};
