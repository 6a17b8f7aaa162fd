#include "agent/appserver.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/agentexception.h"
#include "base/charset.h"
#include "base/utils.h"
#include "agent/isagent.h"
#include "report/report.h"
#include "agent/settings.h"
#include "agent/wsocket.h"
#include "agent/acceptclient.h"
#include "ipc/acceptshedder.h"
#include "ipc/ipcsock.h"
#include "journal/journal.h"
#include "platform/eventloop.h"
#include "reportdb/idadataobjectnotfound.h"
#include "reportdb/idaexception.h"

// Control bytes are shown as \xNN, so a client cannot start a log line of its own or write
// terminal controls into the log.
std::string AppServer::LoggableId(std::string_view theId) {
  return asUtf8(escapeControls(theId));  // agent.log holds only UTF-8
}

bool AppServer::ParseRequest(const char* theRecord, std::size_t theLength, std::string& theId) {
  theId.clear();
  if (theLength == 0 || theRecord[0] != AppServerTypeMarlo) return false;
  const std::size_t room = std::min<std::size_t>(theLength, AppServerBuffSize) - 1;
  theId.assign(theRecord + 1, ::strnlen(theRecord + 1, room));
  return true;
}

AppServer::AppServer(uint16_t thePort, unsigned long theNumConnections)
    : theReport(std::make_unique<Report>()), itsPort(thePort), itsMaxConnections(theNumConnections) {}

// The sockets belong to the registry, which is emptied before the links are destroyed.
AppServer::~AppServer() = default;

void AppServer::Setup() {
  auto socket = std::make_unique<ipcSocket>(itsPort, 1);
  // A listener that could not bind cannot be registered, and the registration ends the agent;
  // this line says why, where the registration can only report that it failed.
  if (!*socket) {
    osError << ts() << "appserver: cannot listen on port " << itsPort << "; socket state "
            << int(socket->rdstate()) << ", socket error " << ipcErrorText(ipcLastError()) << std::endl;
  }
  itsServerSocket = theAgent->Register(std::move(socket), APP_SERVER, this);
  osLog << ts() << "appserver: accepting application clients on port " << itsPort << std::endl;
}

void AppServer::HandleSockEvent(ipcSocket* theSocket, int theEvent, int /*theError*/) {
  switch (theEvent) {
    case SockEventClose:
      theAgent->RemoveSocket(theSocket->ID());
      break;
    case SockEventAccept:
      AcceptClient();
      break;
    case SockEventRead:
      ReadMessages(theSocket->ID());
      break;
    default:
      break;
  }
}

// A failed accept does not end the agent: running out of descriptors under a burst of
// application connections is a passing condition, and the orders and results on the other
// links must go on. It is logged and the waiting connection is closed.
void AppServer::AcceptClient() {
  if (!itsServerSocket) return;
  int error = 0;
  std::unique_ptr<ipcSocket> accepted =
      AcceptOrShed(*itsServerSocket, itsShedder, "appserver", "application client", error);
  if (!accepted) {
    // error 0: a shortage, logged and shed; would-block: the client gave up before we got to it.
    if (error != 0 && error != ipcErrWouldBlock)
      osError << ts() << "appserver: accept failed. socket error " << ipcErrorText(error) << std::endl;
    return;
  }
  if (!AdmitPeer(*accepted, APP_allow, "appserver", "app_allow")) return;
  ipcSocket* socket = theAgent->Register(std::move(accepted), APP_SERVER, this);
  osLog << ts() << "appserver: connected to application client on " << socket->PeerAddress() << std::endl;
  socket->Unblock();
}

void AppServer::ReadMessages(int theDescriptor) {
  ipcSocket* aSocket = GetSocket(theDescriptor);
  if (aSocket == nullptr) return;

  char buffer[AppServerBuffSize] = {};
  const long received = Read(aSocket, buffer, AppServerBuffSize);
  if (received < 0) return;  // Read removed the connection
  if (received == 0 && !aSocket->IsConnected()) {
    // The client closed without a request: nobody is left to read a reply.
    RemoveConnection(theDescriptor);
    return;
  }
  // The buffer is zeroed, so a short record reads as one padded with zero bytes.
  const std::string_view request(buffer, std::size_t(received));
  std::string id;
  if (!ParseRequest(buffer, AppServerBuffSize, id)) {
    Answer(aSocket, -1, request, id, "not a request");
    return;
  }
  osLog << ts() << "appserver: received request to send report id = " << LoggableId(id) << std::endl;

  bool found = false;
  try {
    theReport->setID(id);
    found = theReport->retrieve() != 0;
  } catch (const IDADataObjectNotFound&) {
    found = false;
  } catch (const IDAException& e) {
    // One application's question is not worth the agent: answer it as refused and go on.
    osError << ts() << "appserver: database error reading report id = " << LoggableId(id) << "; code "
            << e.errorCode() << ": " << e.text() << std::endl;
    Answer(aSocket, -1, request, id, "database error");
    return;
  }
  if (!found) {
    osError << ts() << "appserver: unable to read report from database. id = " << LoggableId(id) << std::endl;
    Answer(aSocket, -1, request, id, "no such report");
    return;
  }
  Answer(aSocket, 0, request, id, nullptr);
  theAgent->SendPending();
}

long AppServer::Read(ipcSocket* theSocket, void* theBuffer, long theLength) {
  const long result = theSocket->Read(theBuffer, theLength);
  if (result < 0) RemoveConnection(theSocket->ID());
  return result;
}

ipcSocket* AppServer::GetSocket(int theDescriptor) {
  WSocket* entry = theAgent->GetWSocket(theDescriptor);
  return entry ? entry->ItsSocket() : nullptr;
}

void AppServer::RemoveConnection(int theDescriptor) { theAgent->RemoveSocket(theDescriptor); }

void AppServer::SendAck(ipcSocket* theSocket, long theCode) {
  // Little-endian whatever the host's byte order: the applications read it that way.
  const auto value = static_cast<uint32_t>(static_cast<int32_t>(theCode));
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  // This socket layer reports a send that failed outright as 0 bytes; a partial reply is not reported.
  if (theSocket->Write(bytes, sizeof bytes) <= 0)
    osError << ts() << "appserver: error sending ack: " << ipcLastError() << std::endl;
}

void AppServer::Answer(ipcSocket* theSocket, long theCode, std::string_view theRequest, const std::string& theId,
                       const char* theReason) {
  SendAck(theSocket, theCode);
  Journal* journal = TheJournal();
  if (!journal || !journal->On()) return;
  JournalEntry entry;
  entry.direction = "in";
  entry.link = "requests";
  entry.peer = theSocket->PeerAddress();
  entry.reportId = theId;
  entry.messageType = "request";
  entry.ackCode = std::to_string(theCode);
  entry.outcome = theReason ? JournalOutcome::refused : JournalOutcome::accepted;
  if (theReason) entry.reason = theReason;
  entry.message = theRequest;
  const auto value = static_cast<uint32_t>(static_cast<int32_t>(theCode));
  for (int shift = 0; shift < 32; shift += 8) entry.reply += char((value >> shift) & 0xff);
  journal->Record(std::move(entry));
}
