#include "agent/zedu1client.h"

#include <optional>

#include "base/agentexception.h"
#include "hl7/hl7text.h"
#include "agent/agentstatus.h"
#include "agent/isagent.h"
#include "report/zedu1report.h"
#include "reportdb/idadataobjectnotfound.h"

Zedu1Client::Zedu1Client(const char* theServer, uint16_t thePort) : ISClient(theServer, thePort) {}

Zedu1Client::~Zedu1Client() = default;

void Zedu1Client::fixEncoding(std::string& theText) { HL7Text::fixEncoding(theText); }
void Zedu1Client::fixLineEnds(std::string& theText) { HL7Text::fixLineEnds(theText); }
void Zedu1Client::fixIndent(std::string& theText) { HL7Text::fixIndent(theText); }
void Zedu1Client::extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom) {
  HL7Text::extractBuffer(theIn, theOut, theRoom);
}

HL7Message Zedu1Client::BuildResult(Report& theReport, const std::string& theSectionName) {
  HL7Message message;

  HL7Segment msh(12, HL7DefaultEncoding);
  msh.SetField(1, "MSH", true);
  msh.SetField(2, std::string(HL7DefaultEncoding + 1), true);
  msh.SetField(9, "ORU", true);
  msh.SetField(10, theReport.iD() + " " + theSectionName, false);
  msh.SetField(11, "P", true);
  msh.SetField(12, "2.1", true);
  message.AppendSegment(std::move(msh));

  HL7Segment orc(6, HL7DefaultEncoding);
  orc.SetField(1, "ORC", true);
  orc.SetField(2, "SC", true);
  orc.SetField(6, theReport.status() == "<Final>" && theSectionName.empty() ? "CM" : "IP", true);
  message.AppendSegment(std::move(orc));

  HL7Segment obr(36, HL7DefaultEncoding);
  obr.SetField(1, "OBR", true);
  obr.SetField(4, theReport.iD(), true);
  obr.SetField(5, theReport.type(), true);
  obr.TimeDateToTS(9, theReport.lastChange());
  obr.SetField(19, theReport.HISSync(), false);
  obr.SetField(33, Zedu1Report::getHISID(theReport.attendingID()), true);
  obr.SetField(34, Zedu1Report::getHISID(theReport.ownerID()), true);
  if (!theSectionName.empty()) obr.SetField(36, Zedu1Report::getHISID(theReport.contributorID()), true);
  message.AppendSegment(std::move(obr));

  if (theSectionName.empty()) return message;

  std::string text = theReport.getSectionText(theSectionName);
  fixEncoding(text);
  fixLineEnds(text);
  if (OBX_indent) fixIndent(text);
  const char* resultStatus = theReport.sentToHIS() ? "C" : "P";
  std::string piece;
  unsigned seqNum = 0;
  do {
    ++seqNum;
    HL7Segment obx(12, HL7DefaultEncoding);
    obx.SetField(1, "OBX", true);
    obx.SetField(2, std::to_string(seqNum), true);
    obx.SetField(3, "FT", true);
    obx.SetField(4, theSectionName, true);
    extractBuffer(text, piece);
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

  const HL7Message message = BuildResult(theReport, sectionName);
  if (DebugOn) osLog << ts() << "zedu1client: sending HL7 message:\n" << message.AsString("\n") << std::endl;
  const std::string msgStr = HL7Framer::Frame(message);
  const long rc = Write(msgStr.data(), long(msgStr.size()));
  if (rc > 0) {
    if (theAgent) theAgent->SetAckWaitTimer(true);
    itsExpectedAck = std::move(controlID);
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
  if (DebugOn) osLog << ts() << "zedu1client: " << rc << " bytes read:\n" << received << std::endl;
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
    std::optional<HL7Message> message;
    try {
      message.emplace(text);
    } catch (const AgentException& e) {
      e.Log();
      Disconnect();
      return;
    }
    osLog << ts() << "zedu1client: received HL7:\n" << message->AsString("\n") << std::endl;
    const std::string_view type = message->GetSegment(1).GetField(9);
    if (type == "ACK") {
      if (!HandleAck(*message)) return;
    } else {
      osError << ts() << "zedu1client: received invalid message. type=" << type << std::endl;
      Disconnect();
    }
  }
}

bool Zedu1Client::HandleAck(const HL7Message& theMessage) {
  if (theAgent) theAgent->SetAckWaitTimer(false);
  if (theMessage.ItsSegmentCount() < 2) {
    // An IS that sends an ack without its MSA loses the connection, not the agent.
    AgentException("invalid segment number2").Log();
    Disconnect();
    return false;
  }
  const HL7Segment& msa = theMessage.GetSegment(2);
  const std::string_view code = msa.GetField(2);
  const std::string_view controlId = msa.GetField(3);
  const std::string reportId = itsACKReport;
  const std::string sectionId = itsACKSection;

  // Nothing awaited matches nothing, not even an empty MSA-2.
  if (itsExpectedAck.empty() || controlId != itsExpectedAck) {
    osError << ts() << "zedu1client: received unexpected ack. controlid=" << controlId << std::endl;
    Disconnect();
    return false;
  }

  theReport.setID(reportId);
  bool found = true;
  try {
    theReport.retrieve();
    theReport.setCurrentSection(sectionId);
  } catch (const IDADataObjectNotFound& e) {
    // The section was deleted while its result was out (a replaced or removed case): there is
    // nothing left to record, and that is no reason to stop the agent.
    osError << ts() << "zedu1client: readack: db2 error code=" << e.errorCode() << std::endl;
    found = false;
  } catch (const IDAException& e) {
    osError << ts() << "zedu1client: readack: db2 error code=" << e.errorCode() << std::endl;
    DropForDatabaseError(e);
    return false;
  }

  try {
    if (!found) {
      // fall through: the wait ends and the next pending result goes out
    } else if (code == "AA") {
      theReport.setSectionState(sectionId, "<Sent>");
      theReport.enableSentToHIS(1);
      theReport.setState("<Sent>");
      theReport.updateState();
      if (DebugOn)
        osLog << ts() << "zedu1client: IS acknowledged section " << sectionId << " report id " << reportId << std::endl;
      AgentStatus::instance().resultAcknowledged();
    } else {
      osError << ts() << "zedu1client: received invalid ack. code: [" << code << "], Message: [" << msa.GetField(4)
              << "]" << std::endl;
      theReport.setSectionState(sectionId, "<Rejected>");
      // A header-only result has no section row to carry the outcome: without this the header
      // stays 'Changed' and goes out again at once, for ever.
      if (sectionId.empty()) theReport.setState("<Rejected>");
      theReport.updateState();
    }
  } catch (const IDAException& e) {
    // Nothing recorded: the section stays 'Changed' and goes out again on the next connection.
    DropForDatabaseError(e);
    return false;
  }

  itsExpectedAck.clear();
  if (itsConnectState == connected) AgentStatus::instance().setOutboundState("connected");
  SendPending();
  return true;
}
