#pragma once
// TqDBSection: one section (named block of report text) of a report (table section); TqDBSectionManager: queries on that table.
// Getters and setters are named after the columns; text NULL reads as "", number NULL as 0.

#include "reportdb/tqdbrow.h"

class TqDBSection : public TqDBRow {
 public:
  TqDBSection();  // text "", numbers 0, date-times NULL
  static const TqDBTable& tableInfo();

  TQDB_TEXT(TqDBSection, report_id, Report_id, 0)
  TQDB_TEXT(TqDBSection, section_id, Section_id, 1)
  TQDB_TEXT(TqDBSection, title, Title, 2)
  TQDB_TEXT(TqDBSection, short_title, Short_title, 3)
  TQDB_TEXT(TqDBSection, text, Text, 4)
  TQDB_NUMBER(TqDBSection, num_words, Num_words, 5)
  TQDB_TEXT(TqDBSection, words, Words, 6)
  TQDB_TEXT(TqDBSection, state, State, 7)
  TQDB_DATETIME(TqDBSection, createtime, Createtime, 8)
  TQDB_DATETIME(TqDBSection, lastchange, Lastchange, 9)
  TQDB_TEXT(TqDBSection, contributors, Contributors, 10)
  TQDB_TEXT(TqDBSection, sent_to_lis, Sent_to_lis, 11)
  TQDB_TEXT(TqDBSection, creator_id, Creator_id, 12)
  TQDB_TEXT(TqDBSection, creator_last, Creator_last, 13)
  TQDB_TEXT(TqDBSection, creator_first, Creator_first, 14)
  TQDB_TEXT(TqDBSection, creator_middle, Creator_middle, 15)
  TQDB_TEXT(TqDBSection, creator_prefix, Creator_prefix, 16)
  TQDB_TEXT(TqDBSection, creator_suffix, Creator_suffix, 17)
  TQDB_TEXT(TqDBSection, creator_degree, Creator_degree, 18)
};

class TqDBSectionManager : public TqDBManager<TqDBSection> {};
