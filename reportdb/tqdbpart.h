#pragma once
// TqDBPart: one part (specimen) of a report (table part); TqDBPartManager: queries on that table.
// Getters and setters are named after the columns; text NULL reads as "", number NULL as 0.

#include "reportdb/tqdbrow.h"

class TqDBPart : public TqDBRow {
 public:
  TqDBPart();  // text "", numbers 0, date-times NULL
  static const TqDBTable& tableInfo();

  TQDB_TEXT(TqDBPart, report_id, Report_id, 0)
  TQDB_TEXT(TqDBPart, part_id, Part_id, 1)
  TQDB_TEXT(TqDBPart, part_type, Part_type, 2)
  TQDB_TEXT(TqDBPart, description, Description, 3)
  TQDB_DATETIME(TqDBPart, collect_datetime, Collect_datetime, 4)
  TQDB_DATETIME(TqDBPart, receive_datetime, Receive_datetime, 5)
};

class TqDBPartManager : public TqDBManager<TqDBPart> {};
