#pragma once
// TqDBUser: one user of the reporting system (table users); TqDBUserManager: queries on that table.
// Getters and setters are named after the columns; text NULL reads as "", number NULL as 0.

#include "reportdb/tqdbrow.h"

class TqDBUser : public TqDBRow {
 public:
  TqDBUser();  // text "", numbers 0, date-times NULL
  static const TqDBTable& tableInfo();

  TQDB_TEXT(TqDBUser, id, Id, 0)
  TQDB_TEXT(TqDBUser, authorization, Authorization, 1)
  TQDB_TEXT(TqDBUser, password, Password, 2)
  TQDB_TEXT(TqDBUser, enrollid, Enrollid, 3)
  TQDB_TEXT(TqDBUser, lastname, Lastname, 4)
  TQDB_TEXT(TqDBUser, firstname, Firstname, 5)
  TQDB_TEXT(TqDBUser, middlename, Middlename, 6)
  TQDB_TEXT(TqDBUser, prefixname, Prefixname, 7)
  TQDB_TEXT(TqDBUser, suffixname, Suffixname, 8)
  TQDB_TEXT(TqDBUser, degreename, Degreename, 9)
  TQDB_TEXT(TqDBUser, physician_id, Physician_id, 10)
};

class TqDBUserManager : public TqDBManager<TqDBUser> {};
