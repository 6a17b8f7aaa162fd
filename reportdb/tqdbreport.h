/*
 * Declares the row class for table report, with 55 columns numbered 0 to 54, and its manager. Most
 * columns are text. patient_dob and accessiontime through examtime are date-times, and audiover
 * and onhis are numbers, which the row keeps as text like every other value.
 */
#pragma once
// TqDBReport: the header row of a report (table report); TqDBReportManager: queries on that table.
// Getters and setters are named after the columns; text NULL reads as "", number NULL as 0.

#include "reportdb/tqdbrow.h"

// Adds only column accessors to TqDBRow, whose add(), update(), del() and retrieve() run the SQL
// that TqDBTable builds from tableInfo().
class TqDBReport : public TqDBRow {
 public:
  // The zero of a number column is stored as the text "0", so a new report added unchanged writes
  // audiover and onhis as 0, not NULL.
  TqDBReport();  // text "", numbers 0, date-times NULL
  // TqDBRow keeps a pointer to the description it is given, so the object returned here must
  // outlive every TqDBReport.
  static const TqDBTable& tableInfo();

  // As in the other row classes, the last argument is the column's position in tableInfo()'s
  // column list, and it must keep that order.
  TQDB_TEXT(TqDBReport, report_id, Report_id, 0)
  TQDB_TEXT(TqDBReport, report_type, Report_type, 1)
  TQDB_TEXT(TqDBReport, patient_id, Patient_id, 2)
  TQDB_TEXT(TqDBReport, patient_last, Patient_last, 3)
  TQDB_TEXT(TqDBReport, patient_first, Patient_first, 4)
  TQDB_TEXT(TqDBReport, patient_middle, Patient_middle, 5)
  TQDB_TEXT(TqDBReport, patient_prefix, Patient_prefix, 6)
  TQDB_TEXT(TqDBReport, patient_suffix, Patient_suffix, 7)
  TQDB_TEXT(TqDBReport, patient_degree, Patient_degree, 8)
  TQDB_TEXT(TqDBReport, patient_street, Patient_street, 9)
  TQDB_TEXT(TqDBReport, patient_otherdesig, Patient_otherdesig, 10)
  TQDB_TEXT(TqDBReport, patient_city, Patient_city, 11)
  TQDB_TEXT(TqDBReport, patient_state, Patient_state, 12)
  TQDB_TEXT(TqDBReport, patient_zip, Patient_zip, 13)
  TQDB_TEXT(TqDBReport, patient_country, Patient_country, 14)
  TQDB_TEXT(TqDBReport, patient_phone, Patient_phone, 15)
  TQDB_DATETIME(TqDBReport, patient_dob, Patient_dob, 16)
  TQDB_TEXT(TqDBReport, patient_gender, Patient_gender, 17)
  TQDB_TEXT(TqDBReport, patient_ssn, Patient_ssn, 18)
  TQDB_TEXT(TqDBReport, clinicalhistory, Clinicalhistory, 19)
  TQDB_TEXT(TqDBReport, procedure, Procedure, 20)
  TQDB_TEXT(TqDBReport, unit_number, Unit_number, 21)
  TQDB_TEXT(TqDBReport, unit_title, Unit_title, 22)
  TQDB_TEXT(TqDBReport, owner_id, Owner_id, 23)
  TQDB_TEXT(TqDBReport, owner_last, Owner_last, 24)
  TQDB_TEXT(TqDBReport, owner_first, Owner_first, 25)
  TQDB_TEXT(TqDBReport, owner_middle, Owner_middle, 26)
  TQDB_TEXT(TqDBReport, owner_prefix, Owner_prefix, 27)
  TQDB_TEXT(TqDBReport, owner_suffix, Owner_suffix, 28)
  TQDB_TEXT(TqDBReport, owner_degree, Owner_degree, 29)
  TQDB_TEXT(TqDBReport, referring_id, Referring_id, 30)
  TQDB_TEXT(TqDBReport, referring_last, Referring_last, 31)
  TQDB_TEXT(TqDBReport, referring_first, Referring_first, 32)
  TQDB_TEXT(TqDBReport, referring_middle, Referring_middle, 33)
  TQDB_TEXT(TqDBReport, referring_prefix, Referring_prefix, 34)
  TQDB_TEXT(TqDBReport, referring_suffix, Referring_suffix, 35)
  TQDB_TEXT(TqDBReport, referring_degree, Referring_degree, 36)
  TQDB_TEXT(TqDBReport, attending_id, Attending_id, 37)
  TQDB_TEXT(TqDBReport, attending_last, Attending_last, 38)
  TQDB_TEXT(TqDBReport, attending_first, Attending_first, 39)
  TQDB_TEXT(TqDBReport, attending_middle, Attending_middle, 40)
  TQDB_TEXT(TqDBReport, attending_prefix, Attending_prefix, 41)
  TQDB_TEXT(TqDBReport, attending_suffix, Attending_suffix, 42)
  TQDB_TEXT(TqDBReport, attending_degree, Attending_degree, 43)
  TQDB_TEXT(TqDBReport, status, Status, 44)
  TQDB_TEXT(TqDBReport, state, State, 45)
  TQDB_DATETIME(TqDBReport, accessiontime, Accessiontime, 46)
  TQDB_DATETIME(TqDBReport, lastchange, Lastchange, 47)
  TQDB_DATETIME(TqDBReport, finaltime, Finaltime, 48)
  TQDB_DATETIME(TqDBReport, examtime, Examtime, 49)
  TQDB_TEXT(TqDBReport, examloc, Examloc, 50)
  TQDB_NUMBER(TqDBReport, audiover, Audiover, 51)
  TQDB_TEXT(TqDBReport, audiofile, Audiofile, 52)
  TQDB_TEXT(TqDBReport, hissync, Hissync, 53)
  TQDB_NUMBER(TqDBReport, onhis, Onhis, 54)
};

class TqDBReportManager : public TqDBManager<TqDBReport> {};
