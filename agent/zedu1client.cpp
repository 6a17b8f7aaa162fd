#include "agent/zedu1client.h"

#include <optional>

#include "base/agentexception.h"
#include "hl7/hl7charset.h"
#include "hl7/hl7text.h"
#include "agent/agentstatus.h"
#include "agent/isagent.h"
#include "ipc/ipcsock.h"
#include "journal/journal.h"
#include "report/reportstatus.h"
#include "report/zedu1report.h"
#include "reportdb/idadataobjectnotfound.h"

Zedu1Client::Zedu1Client(const char* theServer, uint16_t thePort) : ISClient(theServer, thePort) {}

Zedu1Client::~Zedu1Client() = default;

void Zedu1Client::fixEncoding(std::string& theText) { HL7Text::fixEncoding(theText); }
void Zedu1Client::fixLineEnds(std::string& theText) { HL7Text::fixLineEnds(theText); }
void Zedu1Client::fixIndent(std::string& theText) { HL7Text::fixIndent(theText); }
void Zedu1Client::extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom, Charset theCharset) {
  HL7Text::extractBuffer(theIn, theOut, theRoom, theCharset);
}

Zedu1Client::ResultValues Zedu1Client::GatherResult(Report& theReport, const std::string& theSectionName) {
  ResultValues values;
  values.reportId = theReport.iD();
  values.sectionId = theSectionName;
  values.status = theReport.status();
  values.type = theReport.type();
  values.lastChange = theReport.lastChange();
  values.hisSync = theReport.HISSync();
  values.attendingHISID = Zedu1Report::getHISID(theReport.attendingID());
  values.ownerHISID = Zedu1Report::getHISID(theReport.ownerID());
  if (!theSectionName.empty()) {
    values.contributorHISID = Zedu1Report::getHISID(theReport.contributorID());
    // Read afresh: the text that goes out is the text the acknowledgement is checked against.
    values.text = theReport.getSectionText(theSectionName);
    values.sentBefore = theReport.sentToHIS() != 0;
  }
  values.mark = theReport.resultMark();
  return values;
}

HL7Message Zedu1Client::BuildResult(const ResultValues& theValues) {
  HL7Message message;
  // Database text is UTF-8; the IS gets its own charset.
  const Charset charset = LIS_charset;
  const auto wire = [charset](std::string_view theText) { return HL7Charset::encoded(theText, charset); };

  HL7Segment msh(12, HL7DefaultEncoding);
  msh.SetField(1, "MSH", true);
  msh.SetField(2, std::string(HL7DefaultEncoding + 1), true);
  msh.SetField(9, "ORU", true);
  msh.SetField(10, wire(theValues.reportId + " " + theValues.sectionId), false);
  msh.SetField(11, "P", true);
  msh.SetField(12, "2.1", true);
  message.AppendSegment(std::move(msh));

  HL7Segment orc(6, HL7DefaultEncoding);
  orc.SetField(1, "ORC", true);
  orc.SetField(2, "SC", true);
  orc.SetField(6, theValues.status == StatusFinal && theValues.sectionId.empty() ? "CM" : "IP", true);
  message.AppendSegment(std::move(orc));

  HL7Segment obr(36, HL7DefaultEncoding);
  obr.SetField(1, "OBR", true);
  obr.SetField(4, wire(theValues.reportId), true);
  obr.SetField(5, wire(theValues.type), true);
  obr.TimeDateToTS(9, theValues.lastChange);
  obr.SetField(19, wire(theValues.hisSync), false);
  obr.SetField(33, wire(theValues.attendingHISID), true);
  obr.SetField(34, wire(theValues.ownerHISID), true);
  if (!theValues.sectionId.empty()) obr.SetField(36, wire(theValues.contributorHISID), true);
  message.AppendSegment(std::move(obr));

  if (theValues.sectionId.empty()) return message;

  std::string text = theValues.text;
  fixEncoding(text);
  // After the escaping, so the backslashes of \X..\ (a character the charset lacks) stay escapes;
  // before the splitting, so pieces are measured in the bytes that are sent.
  text = wire(text);
  fixLineEnds(text);
  if (OBX_indent) fixIndent(text);
  const char* resultStatus = theValues.sentBefore ? "C" : "P";
  std::string piece;
  unsigned seqNum = 0;
  do {
    ++seqNum;
    HL7Segment obx(12, HL7DefaultEncoding);
    obx.SetField(1, "OBX", true);
    obx.SetField(2, std::to_string(seqNum), true);
    obx.SetField(3, "FT", true);
    obx.SetField(4, wire(theValues.sectionId), true);
    extractBuffer(text, piece, OBX_buffer, charset);
    obx.SetField(6, piece, false);
    obx.SetField(12, resultStatus, true);
    message.AppendSegment(std::move(obx));
  } while (!text.empty());
  return message;
}

void Zedu1Client::SendReportToIS(Report& theReport) {
  if (!itsExpectedAck.empty()) return;  // one result outstanding at a time
  const std::string sectionName = theReport.getSectionNames();
  std::string controlID = theReport.iD() + " " + sectionName;
  itsACKReport = theReport.iD();
  itsACKSection = sectionName;
  if (DebugOn) osLog << ts() << "Zedu1Client::SendReportToIS called: ReportId Section[" << controlID << "]" << std::endl;
  if (itsConnectState != connected) return;

  ResultValues values = GatherResult(theReport, sectionName);
  const HL7Message message = BuildResult(values);
  if (DebugOn) osLog << ts() << "zedu1client: sending HL7 message:\n" << message.AsString("\n") << std::endl;
  const std::string msgStr = HL7Framer::Frame(message);
  const long rc = Write(msgStr.data(), long(msgStr.size()));
  if (rc > 0) {
    if (theAgent) theAgent->SetAckWaitTimer(true);
    if (Journal* journal = TheJournal(); journal && journal->On()) {
      JournalEntry entry;
      entry.direction = "out";
      entry.link = "results";
      if (itsSocket) entry.peer = itsSocket->PeerAddress();
      entry.controlId = controlID;
      entry.reportId = itsACKReport;
      entry.sectionId = itsACKSection;
      entry.messageType = "ORU";
      entry.outcome = JournalOutcome::sent;
      entry.message = msgStr;
      itsJournalId = journal->Record(std::move(entry));
    }
    itsExpectedAck = std::move(controlID);
    itsSentMark = std::move(values.mark);
    AgentStatus::instance().setOutboundState("waiting for ack");
  }
}

void Zedu1Client::ReadAck() {
  const long rc = Read(itsBuffer.get(), long(HL7MessageMaxLen));
  // Nothing to read: the ack wait keeps running. Only a handled ack, a disconnect or the time-out
  // ends it, so a read event that finds its bytes already taken cannot leave a result unwatched.
  if (rc <= 0) return;
  itsBuffer[std::size_t(rc)] = '\0';
  const std::string_view received(itsBuffer.get(), std::size_t(rc));
  if (DebugOn) osLog << ts() << "zedu1client: " << rc << " bytes read:\n" << asUtf8(received) << std::endl;
  itsSaveBuffer.Feed(received);

  // Next() hands each message out of the buffer before it is handled, so a nested ReadAck (through
  // SendPending and Write) only ever sees the text after it, and this loop searches afresh.
  std::string_view text;
  for (;;) {
    if (!itsSaveBuffer.Next(text)) {
      if (const std::size_t dropped = itsSaveBuffer.DiscardOverflow()) {
        osError << ts() << "zedu1client: discarded " << dropped << " bytes received without an end block"
                << std::endl;
        Disconnect();
      }
      return;
    }
    // The IS's text in UTF-8, for the log and for comparing the control id with what was sent.
    std::string utf8;
    HL7Charset::Decoded decoded = HL7Charset::decodeMessage(text, LIS_charset, utf8);
    if (decoded.invalidAt != std::string_view::npos) {
      appendAsUtf8(text, Charset::windows1252, utf8);
      decoded.text = utf8;
    }
    std::optional<HL7Message> message;
    try {
      message.emplace(decoded.text);
    } catch (const AgentException& e) {
      e.Log();
      JournalStray(text, nullptr, JournalOutcome::notHL7, e.text());
      Disconnect();
      return;
    }
    osLog << ts() << "zedu1client: received HL7:\n" << message->AsString("\n") << std::endl;
    const std::string_view type = message->GetSegment(1).GetField(9);
    if (type == "ACK") {
      itsAckBytes = text;
      if (!HandleAck(*message)) return;
    } else {
      osError << ts() << "zedu1client: received invalid message. type=" << type << std::endl;
      JournalStray(text, &*message, JournalOutcome::unexpected, "not an acknowledgement");
      Disconnect();
    }
  }
}

bool Zedu1Client::HandleAck(const HL7Message& theMessage) {
  if (theAgent) theAgent->SetAckWaitTimer(false);
  const HL7Segment* msa = MatchAck(theMessage);
  if (msa != nullptr && itsJournalId != 0) {
    if (Journal* journal = TheJournal())
      journal->Outcome(itsJournalId, msa->GetField(2) == "AA" ? JournalOutcome::acknowledged : JournalOutcome::rejected,
                       std::string(msa->GetField(2)), std::string(msa->GetField(4)), std::string(itsAckBytes));
    itsJournalId = 0;
  }
  if (msa == nullptr || !RecordAck(*msa)) return false;
  AdvanceAfterAck();
  return true;
}

const HL7Segment* Zedu1Client::MatchAck(const HL7Message& theMessage) {
  if (theMessage.ItsSegmentCount() < 2) {
    // An IS that sends an ack without its MSA loses the connection, not the agent.
    AgentException("invalid segment number2").Log();
    Disconnect();
    return nullptr;
  }
  const HL7Segment& msa = theMessage.GetSegment(2);
  const std::string_view controlId = msa.GetField(3);
  // Nothing awaited matches nothing, not even an empty MSA-2. A character of the control id that
  // the IS's charset lacks went out as a hexadecimal escape, and the IS echoes the escape.
  if (itsExpectedAck.empty() ||
      (controlId != itsExpectedAck && HL7Charset::hexEscapesDecoded(controlId, msa.Escape()) != itsExpectedAck)) {
    osError << ts() << "zedu1client: received unexpected ack. controlid=" << controlId << std::endl;
    JournalStray(itsAckBytes, &theMessage, JournalOutcome::unexpected,
                 itsExpectedAck.empty() ? "no result awaited" : "awaited " + itsExpectedAck);
    Disconnect();
    return nullptr;
  }
  return &msa;
}

bool Zedu1Client::RecordAck(const HL7Segment& theMSA) {
  const std::string_view code = theMSA.GetField(2);
  const std::string& reportId = itsACKReport;
  const std::string& sectionId = itsACKSection;
  const bool accepted = code == "AA";
  try {
    theReport.setID(reportId);
    try {
      theReport.retrieve();
      theReport.setCurrentSection(sectionId);
    } catch (const IDADataObjectNotFound& e) {
      // The section was deleted while its result was out (a replaced or removed case): there is
      // nothing left to record, and that is no reason to stop the agent.
      osError << ts() << "zedu1client: readack: db2 error code=" << e.errorCode() << std::endl;
      return true;
    } catch (const IDAException& e) {
      osError << ts() << "zedu1client: readack: db2 error code=" << e.errorCode() << std::endl;
      throw;
    }
    if (accepted) {
      if (DebugOn)
        osLog << ts() << "zedu1client: IS acknowledged section " << sectionId << " report id " << reportId << std::endl;
      AgentStatus::instance().resultAcknowledged();
    } else {
      osError << ts() << "zedu1client: received invalid ack. code: [" << code << "], Message: ["
              << theMSA.GetField(4) << "]" << std::endl;
    }
    if (!theReport.recordOutcome(itsSentMark, accepted)) {
      // Edited (or replaced) since that result was built: the answer is not for the text the row
      // holds now, which keeps its state and, when 'Changed', goes out next.
      osError << ts() << "zedu1client: the ack (" << code << ") was for an earlier text of section " << sectionId
              << " report id " << reportId << "; the section changed since and keeps its state." << std::endl;
    }
  } catch (const IDAException& e) {
    // Nothing recorded: the section stays 'Changed' and goes out again on the next connection.
    DropForDatabaseError(e);
    return false;
  }
  return true;
}

void Zedu1Client::AdvanceAfterAck() {
  itsExpectedAck.clear();
  if (itsConnectState == connected) AgentStatus::instance().setOutboundState("connected");
  SendPending();
}

void Zedu1Client::JournalStray(std::string_view theBytes, const HL7Message* theMessage, const char* theOutcome,
                               std::string theWhy) {
  Journal* journal = TheJournal();
  if (!journal || !journal->On()) return;
  JournalEntry entry;
  entry.direction = "in";
  entry.link = "results";
  if (itsSocket) entry.peer = itsSocket->PeerAddress();
  if (theMessage && theMessage->ItsSegmentCount() > 0) {
    entry.messageType = theMessage->GetSegment(1).GetField(9);
    entry.controlId = theMessage->GetSegment(1).GetField(10);
    if (theMessage->ItsSegmentCount() > 1 && theMessage->GetSegment(2).GetField(1) == "MSA") {
      entry.ackCode = theMessage->GetSegment(2).GetField(2);
      entry.ackText = theMessage->GetSegment(2).GetField(4);
    }
  }
  entry.outcome = theOutcome;
  entry.reason = std::move(theWhy);
  entry.message = theBytes;
  journal->Record(std::move(entry));
}
