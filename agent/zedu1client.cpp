#include "agent/zedu1client.h"

#include <optional>

#include "agent/agentexception.h"
#include "agent/agentstatus.h"
#include "agent/isagent.h"
#include "agent/zedu1report.h"
#include "reportdb/idadataobjectnotfound.h"

namespace {

constexpr char escChar = HL7DefaultEncoding[3];
constexpr std::string_view breakCode = HL7BreakCode;

std::string indentCommand(char theSign, std::size_t theIndent) {
  std::string command(1, escChar);
  command += ".in";
  command += theSign;
  command += std::to_string(theIndent);
  command += escChar;
  return command;
}

}  // namespace

Zedu1Client::Zedu1Client(const char* theServer, uint16_t thePort) : ISClient(theServer, thePort) {}

Zedu1Client::~Zedu1Client() = default;

void Zedu1Client::fixEncoding(std::string& theText) {
  std::size_t specials = 0;
  for (const char c : theText) specials += std::string_view(HL7DefaultEncoding).find(c) != std::string_view::npos;
  if (specials == 0) return;
  // One pass gives what escaping the escape character first and the separators after it gives.
  std::string out;
  out.reserve(theText.size() + 2 * specials);
  for (const char c : theText) {
    char code = 0;
    switch (c) {
      case '\\': code = 'E'; break;
      case '|': code = 'F'; break;
      case '^': code = 'S'; break;
      case '~': code = 'R'; break;
      case '&': code = 'T'; break;
      default: break;
    }
    if (code) {
      out += escChar;
      out += code;
      out += escChar;
    } else {
      out += c;
    }
  }
  theText.swap(out);
}

void Zedu1Client::fixLineEnds(std::string& theText) {
  if (theText.find('\n') == std::string::npos) return;
  std::string out;
  out.reserve(theText.size() + theText.size() / 8);
  for (std::size_t k = 0; k < theText.size(); ++k) {
    const char c = theText[k];
    if (c == '\r' && k + 1 < theText.size() && theText[k + 1] == '\n') {
      out += breakCode;
      ++k;
    } else if (c == '\n') {
      out += breakCode;
    } else {
      out += c;
    }
  }
  theText.swap(out);
}

void Zedu1Client::fixIndent(std::string& theText) {
  // Built in one pass over the lines of the original text, so a command inserted here can never
  // be mistaken for part of the next break code.
  std::string out;
  out.reserve(theText.size() + 64);
  std::size_t pos = 0;
  while (pos < theText.size()) {
    const std::size_t first = theText.find_first_not_of(' ', pos);
    if (first == std::string::npos) {  // blanks at the very end stay as they are
      out.append(theText, pos, std::string::npos);
      break;
    }
    const std::size_t indent = first - pos;
    const std::size_t brk = theText.find(breakCode, first);
    const std::size_t lineEnd = brk == std::string::npos ? theText.size() : brk;
    if (indent > 0) out += indentCommand('+', indent);
    out.append(theText, first, lineEnd - first);
    if (indent > 0) out += indentCommand('-', indent);
    if (brk == std::string::npos) break;
    out += breakCode;
    pos = brk + breakCode.size();
  }
  theText.swap(out);
}

void Zedu1Client::extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom) {
  if (theRoom == 0) {  // no limit: the whole rest is one piece
    theOut.swap(theIn);
    theIn.clear();
    return;
  }
  // Positions below are 1-based within the text not yet taken, which starts at theIn[taken].
  std::size_t roomLeft = theRoom;
  std::size_t taken = 0;
  const std::size_t size = theIn.size();
  while (taken < size && roomLeft > 0) {
    const std::size_t left = size - taken;
    std::size_t moveLen;
    const std::size_t escAt = theIn.find(escChar, taken);
    if (escAt == std::string::npos) {
      moveLen = left;
    } else {
      const std::size_t nextBR = escAt - taken + 1;
      const std::size_t closeAt = theIn.find(escChar, escAt + 1);
      const std::size_t endBR = closeAt == std::string::npos ? left : closeAt - taken + 1;
      const std::size_t lenBR = endBR - nextBR + 1;
      if (roomLeft >= lenBR + nextBR) {
        moveLen = endBR;
      } else if (taken == 0) {
        // Nothing taken yet: the piece reaches to the end of the first sequence, however long.
        moveLen = endBR;
        roomLeft = endBR;
      } else {
        moveLen = nextBR - 1;
      }
    }
    if (moveLen > roomLeft) moveLen = roomLeft;
    if (moveLen == 0) break;
    taken += moveLen;
    roomLeft -= moveLen;
  }
  theOut.assign(theIn, 0, taken);
  theIn.erase(0, taken);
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
    throw;
  }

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

  itsExpectedAck.clear();
  if (itsConnectState == connected) AgentStatus::instance().setOutboundState("connected");
  SendPending();
  return true;
}
