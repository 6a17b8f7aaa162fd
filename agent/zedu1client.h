#pragma once
// Zedu1Client: the pathology form of the outbound link. SendReportToIS turns the section the
// report cursor stands on into one ORU result message (MSH, ORC, OBR and one OBX per piece of
// section text; no OBX when the report header alone is pending) and writes it; ReadAck records
// the IS's answer in the database.
//
// The link is idle while itsExpectedAck is empty and awaiting while it holds the control id
// "<report id> <section id>" of the result written last:
//   idle --SendReportToIS writes--> awaiting (ack timer on)
//   awaiting --ACK whose MSA-2 matches--> state "<Sent>" (MSA-1 "AA") or "<Rejected>" recorded,
//             idle, the next pending section goes out at once
//   awaiting --any other ack, a non-ACK message, unparseable or oversized text--> connection dropped;
//             the next connection forgets the wait and the section, still 'Changed', goes out again
// Nothing is marked sent without an "AA" for exactly that result.

#include <cstdint>
#include <string>
#include <string_view>

#include "hl7/hl7message.h"
#include "agent/isclient.h"
#include "agent/settings.h"
#include "base/tqtimedate.h"
#include "report/resultmark.h"

class Zedu1Client : public ISClient {
 public:
  Zedu1Client(const char* theServer, uint16_t thePort);
  ~Zedu1Client() override;

  // Sends nothing while a result is awaited or while not connected (itsACKReport and
  // itsACKSection still take the new values then).
  void SendReportToIS(Report& theReport) override;
  void ReadAck() override;

  // What one result message carries, gathered from the database before the message is built.
  struct ResultValues {
    std::string reportId;
    std::string sectionId;  // empty: the header alone
    std::string status;
    std::string type;
    TqTimeDate lastChange;
    std::string hisSync;
    std::string attendingHISID, ownerHISID, contributorHISID;
    std::string text;         // the section text as stored
    bool sentBefore = false;  // the IS has accepted this section before (OBX-11 "C")
    ResultMark mark;          // what the acknowledgement is checked against
  };
  // Reads the values of the result for theReport's current section theSectionName (empty: the
  // header alone): the section text and the physicians' IS ids come from the database.
  static ResultValues GatherResult(Report& theReport, const std::string& theSectionName);
  // The result message for theValues; no I/O.
  static HL7Message BuildResult(const ResultValues& theValues);

  // The outbound text functions of the codec (hl7/hl7text.h), as members of the link.
  static void fixEncoding(std::string& theText);
  static void fixLineEnds(std::string& theText);
  static void fixIndent(std::string& theText);
  static void extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom = OBX_buffer,
                            Charset theCharset = LIS_charset);

  const std::string& ItsACKReport() const noexcept { return itsACKReport; }
  const std::string& ItsACKSection() const noexcept { return itsACKSection; }

 private:
  // Handles one parsed acknowledgement: match, record, advance. False when ReadAck must stop
  // (the link was dropped).
  bool HandleAck(const HL7Message& theMessage);
  // The MSA of an acknowledgement that answers the awaited result; null (logged, link dropped)
  // for any other.
  const HL7Segment* MatchAck(const HL7Message& theMessage);
  // Records the answer on the text it answers; false when a database error dropped the link.
  bool RecordAck(const HL7Segment& theMSA);
  // Ends the wait and sends the next pending result.
  void AdvanceAfterAck();

  std::string itsACKReport;   // report id of the last result built
  std::string itsACKSection;  // section id of the last result built (empty: header)
  std::string_view itsAckBytes;  // the framed message HandleAck is handling, for the journal
  // Records a message from the IS that answers no result (theWhy says what was wrong with it).
  void JournalStray(std::string_view theBytes, const HL7Message* theMessage, const char* theOutcome,
                    std::string theWhy);
  ResultMark itsSentMark;      // what the result awaiting its ack carried
};
