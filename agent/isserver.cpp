#include "agent/isserver.h"

#include <algorithm>
#include <utility>


#include "base/agentexception.h"
#include "base/fatalerror.h"
#include "agent/acceptclient.h"
#include "agent/agentstatus.h"
#include "agent/isagent.h"
#include "agent/settings.h"
#include "agent/wsocket.h"
#include "hl7/hl7charset.h"
#include "report/reportstatus.h"
#include "ipc/acceptshedder.h"
#include "ipc/ipcsock.h"
#include "journal/journal.h"
#include "reportdb/idaexception.h"
#include "reportdb/tqdbreportdatastore.h"

namespace {

// Socket event codes as the event loop delivers them.

// A peer that sends orders but never reads its acknowledgements is dropped once this much is queued.
constexpr std::size_t kMaxPendingOutput = 1 << 20;

const char kInternalError[] = "Orvane internal error";
const char kZeroByte[] = "Message contains a zero byte";


bool HasSegment(const HL7Message& theMessage, std::string_view theName) {
  for (unsigned long i = 1; i <= theMessage.ItsSegmentCount(); ++i)
    if (theMessage.GetSegment(i).GetField(1) == theName) return true;
  return false;
}

}  // namespace

ISServer::ISServer(uint16_t thePort)
    : itsReport(std::make_unique<Report>()), itsPort(thePort), itsBuffer(std::make_unique<char[]>(HL7MessageMaxLen)) {}

// The registry owns both sockets and is emptied before the links are destroyed.
ISServer::~ISServer() = default;

void ISServer::Setup() {
  auto socket = std::make_unique<ipcSocket>(itsPort, 1);
  if (!*socket || socket->ID() == 0) throw AgentException("isserver: server ipcsocket constructor failed.");
  if (LIS_server_tls) socket->UseTls(LIS_server_tls.get());
  itsServerSocket = theAgent->Register(std::move(socket), RIS_SERVER, this);
  osLog << ts() << "isserver: accepting IS clients on port " << itsPort << std::endl;
}

void ISServer::AcceptClient() {
  if (!itsServerSocket) return;
  int error = 0;
  std::unique_ptr<ipcSocket> socket = AcceptOrShed(*itsServerSocket, itsShedder, "isserver", "IS client", error);
  if (!socket) {
    // Nothing waited (the client gave up) or a shortage was shed: neither may end the agent.
    if (error == 0 || error == ipcErrWouldBlock) return;
    throw AgentException("isserver: new ipcsocket contructor failed.");
  }
  // A peer outside lis_allow is closed before anything of it is read; the live connection stays.
  if (!AdmitPeer(*socket, LIS_allow, "isserver", "lis_allow")) return;
  if (socket->IsTls()) {
    // Unread and unanswered until its handshake has finished; the live IS connection stays.
    if (itsHandshakes.size() >= MaxHandshakes) {
      ipcSocket* oldest = itsHandshakes.front();
      osLog << ts() << "isserver: connection from " << oldest->PeerAddress() << " port " << oldest->PeerPort()
            << " refused: too many TLS handshakes under way" << std::endl;
      ForgetHandshake(oldest);
      theAgent->RemoveSocket(oldest->ID());
    }
    socket->Unblock();
    itsHandshakes.push_back(theAgent->Register(std::move(socket), RIS_SERVER, this));
    return;
  }
  // One IS connection at a time: an old one left registered would never be read again.
  if (itsSocket) {
    osLog << ts() << "isserver: closing previous IS client connection on " << itsSocket->PeerAddress() << std::endl;
    DropClient();
  }
  osLog << ts() << "isserver: accepting IS client on " << socket->PeerAddress() << std::endl;
  socket->Unblock();
  itsSocket = theAgent->Register(std::move(socket), RIS_SERVER, this);
  AgentStatus::instance().setInboundClient(true);
}

bool ISServer::ForgetHandshake(ipcSocket* theSocket) {
  const auto found = std::find(itsHandshakes.begin(), itsHandshakes.end(), theSocket);
  if (found == itsHandshakes.end()) return false;
  itsHandshakes.erase(found);
  return true;
}

void ISServer::TakeSecured(ipcSocket* theSocket) {
  if (itsSocket) {
    osLog << ts() << "isserver: closing previous IS client connection on " << itsSocket->PeerAddress() << std::endl;
    DropClient();
  }
  osLog << ts() << "isserver: accepting IS client on " << theSocket->PeerAddress() << std::endl;
  itsSocket = theSocket;
  AgentStatus::instance().setInboundClient(true);
}

void ISServer::HandleSockEvent(ipcSocket* theSocket, int theEvent, int /*theError*/) {
  // A TLS connection's first event after its handshake is write; a failed one ends in close.
  if (ForgetHandshake(theSocket)) {
    if (theEvent == SockEventWrite) {
      TakeSecured(theSocket);
    } else if (theEvent == SockEventClose) {
      theAgent->RemoveSocket(theSocket->ID());
      return;
    } else {
      itsHandshakes.push_back(theSocket);  // nothing else arrives before the handshake's end
      return;
    }
  }
  switch (theEvent) {
    case SockEventRead:
      if (theSocket == itsSocket) ReadMessages();
      break;
    case SockEventWrite:
      if (theSocket == itsSocket) FlushOutput();
      break;
    case SockEventAccept:
      AcceptClient();
      break;
    case SockEventClose:
      if (itsSocket && theSocket == itsSocket) DropClient();
      break;
    default:
      break;
  }
}

void ISServer::DropClient() {
  if (!itsSocket) return;
  const int descriptor = itsSocket->ID();
  itsSocket = nullptr;
  itsFramer.Clear();
  itsOutput.clear();
  theAgent->RemoveSocket(descriptor);
  AgentStatus::instance().setInboundClient(false);
}

long ISServer::Read(char* theBuffer, long theLength) {
  if (!itsSocket) return bad;
  const long result = itsSocket->Read(theBuffer, theLength);
  if (result < 0) {
    osError << ts() << "isserver: socket error; code = " << ipcLastError() << std::endl;
    osLog << ts() << "isserver: lost connection with client on " << itsSocket->PeerAddress() << std::endl;
    DropClient();
  }
  return result;
}

long ISServer::Write(const char* theBuffer, long theLength) {
  if (!itsSocket) return bad;
  long result = 0;
  // Bytes queued earlier go first, or the acknowledgements would interleave.
  if (itsOutput.empty()) result = itsSocket->Write(theBuffer, theLength);
  if (result < 0) {
    osError << ts() << "isserver: failure writing to socket." << std::endl;
    return result;
  }
  if (result < theLength) {
    if (itsOutput.size() + std::size_t(theLength - result) > kMaxPendingOutput) {
      osError << ts() << "isserver: IS client does not read its acknowledgements; " << itsOutput.size()
              << " bytes unsent, dropping the connection." << std::endl;
      DropClient();
      return writeerror;
    }
    itsOutput.append(theBuffer + result, std::size_t(theLength - result));
  }
  return result;
}

void ISServer::FlushOutput() {
  if (!itsSocket || itsOutput.empty()) return;
  const long result = itsSocket->Write(itsOutput.data(), long(itsOutput.size()));
  if (result < 0) {
    osError << ts() << "isserver: failure writing to socket." << std::endl;
    return;
  }
  itsOutput.erase(0, std::size_t(result));
}

void ISServer::ReadMessages() {
  const long count = Read(itsBuffer.get(), long(HL7MessageMaxLen));
  if (count <= 0 || !itsSocket) return;
  if (!itsSocket->IsTls() && itsFramer.Pending() == 0 && ipcSocket::LooksLikeTlsHello(itsBuffer.get(), count)) {
    osLog << ts() << "isserver: connection from " << itsSocket->PeerAddress() << " port " << itsSocket->PeerPort()
          << " refused: TLS handshake on a plain port" << std::endl;
    osError << ts() << "isserver: TLS handshake from " << itsSocket->PeerAddress()
            << " on the plain order port (lis_listen_tls is off); connection closed." << std::endl;
    DropClient();
    return;
  }
  itsFramer.Feed(itsBuffer.get(), std::size_t(count));
  std::string_view message;
  // Every message of this read is handled on its own; ProcessMessage may drop the connection.
  while (itsSocket && itsFramer.Next(message)) ProcessMessage(message);
  if (!itsSocket) return;
  if (const std::size_t discarded = itsFramer.DiscardOverflow()) {
    osError << ts() << "isserver: discarded " << discarded << " bytes received without an end block"
            << " (more than " << HL7MessageMaxLen - 1 << "); dropping the IS client connection." << std::endl;
    DropClient();
  }
}

void ISServer::ProcessMessage(std::string_view theFramedMessage) {
  // From here on the text is UTF-8: what is stored, logged and quoted in the acknowledgement.
  const HL7Charset::Decoded decoded = HL7Charset::decodeMessage(theFramedMessage, LIS_charset, itsUtf8);
  std::string_view text = decoded.text;
  // The IS matches the acknowledgement's control id with the one it sent, byte for byte: when the
  // text was converted, the id goes back in the bytes it came in, not in their UTF-8.
  itsWireControlId.clear();
  if (text.data() != theFramedMessage.data()) itsWireControlId = HL7Charset::mshFieldOf(theFramedMessage, 10);
  std::string refusal;
  if (decoded.invalidAt != std::string_view::npos) {
    refusal = "Text is not valid UTF-8 at byte " + std::to_string(decoded.invalidAt);
    // Refused whole; only its control id is needed, and the log gets the bytes read as windows-1252.
    itsUtf8.clear();
    appendAsUtf8(theFramedMessage, Charset::windows1252, itsUtf8);
    text = itsUtf8;
  }
  std::unique_ptr<HL7Message> message;
  try {
    message = std::make_unique<HL7Message>(text.data(), text.size());
  } catch (const AgentException& e) {
    // Not an HL7 message: nothing to acknowledge it with.
    e.Log();
    osError << text << std::endl;
    Journaled(theFramedMessage, nullptr, JournalOutcome::notHL7, e.text());
    return;
  }
  if (DebugOn) osLog << ts() << "isserver: readMessages(): received HL7 message:\n" << message->AsString("\n") << std::flush;
  // The database cannot be trusted with it (PostgreSQL text ends there), and no HL7 text holds one.
  if (theFramedMessage.find('\0') != std::string_view::npos) {
    osError << ts() << "isserver: readMessages(): rejecting HL7 message: " << kZeroByte << std::endl;
    AckOrder(*message, *itsReport, "AR", kZeroByte);
    return;
  }
  if (!refusal.empty()) {
    itsReport = std::make_unique<Report>();  // nothing of the previous order belongs to this one
    osError << ts() << "isserver: readMessages(): rejecting HL7 message: " << refusal << std::endl;
    AckOrder(*message, *itsReport, "AR", refusal);
    Journaled(theFramedMessage, message.get(), JournalOutcome::refused, std::move(refusal));
    return;
  }

  std::string reason;
  itsNotFound = nullptr;
  const char* journaled = JournalOutcome::failed;
  switch (ApplyOrder(*message, reason)) {
    case Outcome::accepted:
      AckOrder(*message, *itsReport, "AA", "");
      if (DebugOn) osLog << ts() << " isserver::readMessages() status[" << itsReport->status() << "]" << std::endl;
      journaled = itsReport->iD().empty()                    ? JournalOutcome::accepted
                  : isFinalOrCanceled(itsReport->status()) ? JournalOutcome::deleted
                                                           : JournalOutcome::stored;
      if (itsNotFound) reason = itsNotFound;
      break;
    case Outcome::refused:
      AckOrder(*message, *itsReport, "AR", reason);
      journaled = JournalOutcome::refused;
      break;
    case Outcome::failed:
      AckOrder(*message, *itsReport, "AE", kInternalError);
      break;
  }
  Journaled(theFramedMessage, message.get(), journaled, std::move(reason));
}

void ISServer::Journaled(std::string_view theFramedMessage, const HL7Message* theMessage, const char* theOutcome,
                         std::string theReason) {
  Journal* journal = TheJournal();
  if (!journal || !journal->On()) return;
  JournalEntry entry;
  entry.direction = "in";
  entry.link = "orders";
  if (itsSocket) entry.peer = itsSocket->PeerAddress();
  if (theMessage && theMessage->ItsSegmentCount() > 0) {
    const HL7Segment& msh = theMessage->GetSegment(1);
    entry.messageType = msh.GetField(9);
    entry.controlId = msh.GetField(10);
    entry.reportId = itsReport->iD();
    // A refused order may not have got as far as its id: OBR-3.1 then says which case it meant.
    for (unsigned long i = 2; entry.reportId.empty() && i <= theMessage->ItsSegmentCount(); ++i) {
      const HL7Segment& segment = theMessage->GetSegment(i);
      if (segment.GetField(1) == "OBR") entry.reportId = segment.GetField(4).substr(0, segment.GetField(4).find('^'));
    }
    entry.ackCode = theOutcome == JournalOutcome::stored || theOutcome == JournalOutcome::deleted ||
                            theOutcome == JournalOutcome::accepted
                        ? "AA"
                    : theOutcome == JournalOutcome::refused ? "AR"
                                                            : "AE";
    entry.ackText = entry.ackCode == "AA" ? std::string() : entry.ackCode == "AR" ? theReason : kInternalError;
    entry.reply = std::exchange(itsLastAck, std::string());
  }
  entry.outcome = theOutcome;
  entry.reason = std::move(theReason);
  entry.message = theFramedMessage;
  journal->Record(std::move(entry));
}

ISServer::Outcome ISServer::ApplyOrder(HL7Message& theMessage, std::string& theReason) {
  itsReport = std::make_unique<Report>();
  try {
    TqDBReportDatastore* datastore = TqDBReportDatastore::defaultDatastore();
    if (!datastore) throw IDAException("no report database connection", IDAException::notConnected);
    TqDBTransaction transaction(*datastore);  // rolled back unless committed below
    HL7ToReport(theMessage, *itsReport);
    // A child order (empty id) stores nothing: the parts its conversion wrote are rolled back.
    if (itsReport->iD().empty()) {
      if (!HasSegment(theMessage, "OBR"))
        osError << ts() << "isserver: readMessages(): order "
                << (theMessage.ItsSegmentCount() > 0 ? theMessage.GetSegment(1).GetField(10) : std::string_view())
                << " holds no OBR segment; nothing stored." << std::endl;
      return Outcome::accepted;
    }
    if (!StoreReport()) return Outcome::failed;
    transaction.commit();
    AgentStatus::instance().orderStored();  // only now is the order stored
    return Outcome::accepted;
  } catch (const AgentException& e) {
    if (e.errorId() == ISServerRejectCode) {
      osError << ts() << "isserver: readMessages(): rejecting HL7 message: " << e.text() << std::endl;
      theReason = e.text();
      return Outcome::refused;
    }
    e.Log();
    theReason = e.text();
    return Outcome::failed;
  } catch (const IDAException& e) {
    // The report has logged the statement that failed; this line ties it to the order.
    osError << ts() << "isserver: readMessages(): database failure, order not stored (code " << e.errorCode()
            << "): " << e.text() << std::endl;
    theReason = e.text();
    return Outcome::failed;
  } catch (const IException& e) {
    osError << ts() << "isserver: readMessages(): fatal exception occured processing HL7 message:\n"
            << e.text() << std::endl;
    AckOrder(theMessage, *itsReport, "AE", kInternalError);
    throw FatalError(e.text());
  }
}

bool ISServer::StoreReport() {
  Report& report = *itsReport;
  if (isFinalOrCanceled(report.status())) {
    if (report.del()) {
      osLog << ts() << "isserver: readMessages(): removed \"" << report.status() << "\" report, id[" << report.iD()
            << "]." << std::endl;
    } else {
      osError << ts() << "isserver: could not find \"" << report.status() << "\" report, id[" << report.iD() << "]."
              << std::endl;
      itsNotFound = "no such case";
    }
    return true;
  }
  return theAgent->SendReportToDB(report);
}

void ISServer::AckOrder(HL7Message& theMessage, Report& /*theReport*/, std::string theStatus, std::string theReason) {
  const std::string controlId = !itsWireControlId.empty()          ? itsWireControlId
                                : theMessage.ItsSegmentCount() > 0 ? std::string(theMessage.GetSegment(1).GetField(10))
                                                                   : std::string();
  HL7Segment msh(13, HL7DefaultEncoding);
  msh.SetField(1, "MSH", true);
  msh.SetField(2, "^~\\&", true);
  msh.SetField(9, "ACK", true);
  msh.SetField(10, controlId, true);
  msh.SetField(11, "P", true);
  msh.SetField(12, "2.1", true);
  HL7Segment msa(4, HL7DefaultEncoding);
  msa.SetField(1, "MSA", true);
  msa.SetField(2, theStatus, true);
  msa.SetField(3, controlId, true);
  msa.SetField(4, theReason, true);
  HL7Message ack;
  ack.AppendSegment(std::move(msh));
  ack.AppendSegment(std::move(msa));
  std::string wire = HL7Framer::Frame(ack);
  Write(wire.data(), long(wire.size()));
  itsLastAck = std::move(wire);
  // The control id may be in the IS's 8-bit charset: the log gets UTF-8.
  if (DebugOn) osLog << ts() << "isserver: sending ACK:\n" << asUtf8(ack.AsString("\n")) << std::flush;
}
