#include "agent/isclient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "base/agentexception.h"
#include "agent/agentstatus.h"
#include "agent/isagent.h"
#include "agent/settings.h"
#include "agent/wsocket.h"
#include "ipc/ipcsock.h"
#include "journal/journal.h"
#include "reportdb/idaexception.h"

namespace {

// Socket event codes of the event loop.

void setConnectTimer(bool theSwitch) {
  if (theAgent) theAgent->SetConnectTimer(theSwitch);
}

void setAckWaitTimer(bool theSwitch) {
  if (theAgent) theAgent->SetAckWaitTimer(theSwitch);
}

}  // namespace

ISClient::ISClient(const char* theServer, uint16_t thePort)
    : itsPort(thePort),
      osReject(std::make_unique<std::ofstream>("reject.log", std::ios::out | std::ios::app)),
      itsBuffer(std::make_unique<char[]>(HL7MessageMaxLen + 1)) {
  if (theServer) std::strncpy(itsServer, theServer, sizeof itsServer - 1);
}

// The registry owns the socket; by the time the agent destroys its links it has destroyed them all.
ISClient::~ISClient() = default;

int ISClient::Connect() {
  // A socket of an earlier attempt (still connecting, or refused by event) goes before a new one.
  DropSocket();
  itsConnectState = disconnected;
  itsOutput.clear();
  itsOutputSent = 0;

  auto socket = std::make_unique<ipcSocket>(itsServer, itsPort);
  if (!*socket) {
    // The host could not be resolved or no descriptor was had: a failed attempt like any other,
    // retried by the timer, rather than a socket the registry cannot take.
    const int code = socket->rdstate();
    return ConnectFailed(code, code);
  }

  // With lis_tls the socket handshakes once connected; the IS's certificate must name lis_host.
  if (LIS_client_tls) socket->UseTls(LIS_client_tls.get(), itsServer);
  itsSocket = theAgent->Register(std::move(socket), RIS_CLIENT, this);
  itsExpectedAck.clear();
  itsBuffer[0] = '\0';
  itsSaveBuffer.Clear();
  AgentStatus::instance().setOutboundState("connecting");

  const int rc = itsSocket->Connect();
  if (rc == good) {
    // Connected at once: no connect event will follow, the write event completes it.
    itsConnectState = pending;
    return 0;
  }
  const int error = ipcLastError();
  if (error == ipcErrWouldBlock) return 0;
  return ConnectFailed(error, rc);
}

int ISClient::ConnectFailed(int theError, int theResult) {
  if (theError == ipcErrConnRefused && itsSocket) {
    if (DebugOn)
      osLog << ts() << "isclient: connection refused by IS host at " << itsSocket->PeerAddress() << " on port "
            << itsPort << "." << std::endl;
  } else {
    osError << ts() << "isclient: connect failed. error code = " << theError << std::endl;
    osLog << ts() << "isclient: network error occured trying to connect" << " with RIS. See error log." << std::endl;
  }
  setConnectTimer(true);
  DropSocket();
  AgentStatus::instance().setOutboundState("disconnected");
  return theResult;
}

void ISClient::CompleteConnection() {
  itsBuffer[0] = '\0';
  itsSaveBuffer.Clear();
  itsExpectedAck.clear();
  itsConnectState = connected;
  itsWaiting = -1;  // counted afresh by the SendPending below
  itsSocket->SetIsConnected(1);
  osLog << ts() << "isclient: connected successfully to IS." << std::endl;
  setConnectTimer(false);
  AgentStatus::instance().setOutboundState("connected");
  SendPending();
}

void ISClient::HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError) {
  // Sockets this link gave up are unregistered at once; an event for one can only be stale.
  if (theSocket != itsSocket || !itsSocket) return;
  switch (theEvent) {
    case SockEventConnect:
      if (theError == 0) {
        itsConnectState = pending;
        // Data may arrive before the write event that completes the connection.
        itsSocket->SetIsConnected(1);
      } else {
        if (theError != ipcErrConnRefused)
          osLog << ts() << "isclient: failure connecting to IS." << " winsock error code = " << theError << std::endl;
        // Whatever the reason, the attempt is over: the timer tries again, so a timed-out or
        // unreachable IS is reached once it is back.
        DropSocket();
        itsConnectState = disconnected;
        setConnectTimer(true);
        AgentStatus::instance().setOutboundState("disconnected");
      }
      break;
    case SockEventWrite:
      if (DebugOn)
        osLog << ts() << "riswinsockcli: received FD_WRITE event." << "itsConnectState = " << int(itsConnectState)
              << std::endl;
      if (itsConnectState == pending) {
        CompleteConnection();
      } else if (itsConnectState == connected && !itsOutput.empty()) {
        FlushOutput();
      }
      break;
    case SockEventRead:
      ReadAck();
      break;
    case SockEventClose:
      Disconnect();
      break;
    default:
      break;
  }
}

long ISClient::Read(char* theBuffer, long theLength) {
  if (!itsSocket) return connecterror;
  const long rc = itsSocket->Read(theBuffer, theLength);
  if (rc > 0) return rc;
  const int error = ipcLastError();
  // 0 with the socket still connected and "would block" is simply nothing waiting; the peer's
  // close also reads 0 but leaves the socket unconnected.
  if (rc < 0 || error != ipcErrWouldBlock || !itsSocket->IsConnected()) {
    osLog << ts() << "isclient: read failed. Error code = " << error << "." << std::endl;
    Disconnect();
  }
  return rc;
}

long ISClient::Write(const char* theBuffer, long theLength) {
  ReadAck();
  if (itsConnectState != connected || !itsSocket) return -1;
  if (!itsOutput.empty()) {  // behind the rest of an earlier message
    itsOutput.append(theBuffer, std::size_t(theLength));
    return theLength;
  }
  const long rc = itsSocket->Write(theBuffer, theLength);
  if (rc >= theLength) return rc;
  const int error = ipcLastError();
  if (rc >= 0 && error == ipcErrWouldBlock) {
    // The socket took only part: the rest goes out on the next write event, so a large result
    // reaches the IS whole instead of cut short.
    itsOutput.assign(theBuffer + rc, std::size_t(theLength - rc));
    itsOutputSent = 0;
    return theLength;
  }
  osLog << ts() << "isclient: write failed. error code = " << error << std::endl;
  return rc;
}

bool ISClient::FlushOutput() {
  while (itsOutputSent < itsOutput.size()) {
    const long want = long(itsOutput.size() - itsOutputSent);
    const long rc = itsSocket->Write(itsOutput.data() + itsOutputSent, want);
    if (rc > 0) itsOutputSent += std::size_t(rc);
    if (rc >= want) break;
    const int error = ipcLastError();
    if (rc >= 0 && error == ipcErrWouldBlock) return true;
    osLog << ts() << "isclient: write failed. error code = " << error << std::endl;
    itsOutput.clear();
    itsOutputSent = 0;
    return false;
  }
  itsOutput.clear();
  itsOutputSent = 0;
  return true;
}

void ISClient::Disconnect() {
  if (itsConnectState != disconnected) {
    osLog << ts() << "isclient: lost connection with IS server." << std::endl;
    if (itsSocket) itsSocket->Disconnect();
    itsConnectState = disconnected;
    if (!itsExpectedAck.empty())
      osLog << ts() << "isclient: disconnect while ack pending for report id " << itsExpectedAck << "." << std::endl;
  }
  JournalAwaited(JournalOutcome::dropped);
  DropSocket();
  itsOutput.clear();
  itsOutputSent = 0;
  setConnectTimer(true);
  setAckWaitTimer(false);
  AgentStatus::instance().setOutboundState("disconnected");
}

void ISClient::JournalAwaited(const char* theOutcome) {
  if (itsJournalId == 0) return;
  if (Journal* journal = TheJournal()) journal->Outcome(itsJournalId, theOutcome);
  itsJournalId = 0;
}

void ISClient::DropForDatabaseError(const IDAException& theError) {
  // A database that is locked or gone is no reason to end the agent: what waits stays 'Changed'
  // in the database and goes out once the connect timer has brought the link back.
  osError << ts() << "isclient: database error on the outbound link; code " << theError.errorCode() << ": "
          << theError.text() << "; disconnecting, results go out again after the next connection." << std::endl;
  Disconnect();
}

void ISClient::DropSocket() {
  if (!itsSocket) return;
  ipcSocket* socket = std::exchange(itsSocket, nullptr);
  if (theAgent) theAgent->RemoveSocket(socket->ID());
}

// The count is a query over the waiting rows. While results go out one after another it is made
// at most once a second, and in between the one just acknowledged is taken off; on connect and on
// an application's request it is made afresh. Nothing found to send is a count of 0 without a query.
void ISClient::CountWaiting(bool theFound) {
  const auto now = std::chrono::steady_clock::now();
  const bool sending = itsConnectState == connected && itsExpectedAck.empty();
  if (!theFound) {
    itsWaiting = 0;
  } else if (!sending || itsWaiting < 0 || now - itsCounted >= std::chrono::seconds(1)) {
    return RecountWaiting();
  } else {
    itsWaiting = std::max(1L, itsWaiting - 1);
  }
  AgentStatus::instance().setResultsWaiting(itsWaiting);
}

void ISClient::RecountWaiting() {
  itsWaiting = theReport.countPending();
  itsCounted = std::chrono::steady_clock::now();
  AgentStatus::instance().setResultsWaiting(itsWaiting);
}

bool ISClient::SendPending() {
  if (DebugOn) osLog << ts() << "ISClient::SendPending entered. " << std::endl;
  bool result = false;
  try {
    const bool found = theReport.retrieveNextPending();
    CountWaiting(found);
    if (found) {
      if (DebugOn)
        osLog << ts() << "ISClient::SendPending sending completed section " << theReport.getSectionNames()
              << " for report id " << theReport.iD() << std::endl;
      SendReportToIS(theReport);
      result = true;
    }
  } catch (const IDAException& e) {
    DropForDatabaseError(e);
  }
  if (DebugOn) osLog << ts() << "ISClient::SendPending return[" << (result ? 1 : 0) << "]" << std::endl;
  return result;
}
