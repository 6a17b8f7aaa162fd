/*
 * Takes connections off a listener for the agent's links and writes their log records.
 * AcceptOrShed turns an accept into a socket or a code in theError, and sheds a waiting connection
 * when descriptors run short. AdmitPeer then checks the peer against an allow-list and logs the
 * outcome. For a TLS socket, the "accepted" record waits for RecordTlsOutcome, which runs once the
 * handshake has ended.
 */
#include "agent/acceptclient.h"

#include "base/logs.h"
#include "ipc/acceptshedder.h"
#include "ipc/allowlist.h"
#include "ipc/ipcsock.h"

std::unique_ptr<ipcSocket> AcceptOrShed(ipcSocket& theListener, AcceptShedder& theShedder, const char* theLink,
                                        const char* theClientKind, int& theError) {
  std::unique_ptr<ipcSocket> socket(theListener.Accept());
  // Cleared first, so a returned socket always comes with a zero error.
  theError = 0;
  if (socket) return socket;
  theError = ipcLastError();
  // Errors other than a shortage, would-block included, go back to the caller unlogged, with
  // theError still holding the code.
  if (!ipcIsResourceShortage(theError)) return nullptr;
  osError << ts() << theLink << ": accept failed. socket error " << ipcErrorText(theError) << std::endl;
  const std::string refused = theShedder.Shed(theListener);
  if (!refused.empty())
    osError << ts() << theLink << ": out of descriptors; closed the connection of " << theClientKind << " on "
            << refused << std::endl;
  // Zero tells the caller that the shortage is already logged and handled, whether or not the
  // shedder found a connection to close.
  theError = 0;
  return nullptr;
}

bool AdmitPeer(ipcSocket& theSocket, const ipcAllowList& theAllowed, const char* theLink, const char* theListKey) {
  const char* address = theSocket.PeerAddress();
  // A null or empty address becomes "?", so the allow-list is asked about "?" and the log line
  // never streams a null pointer.
  const std::string peer = address && *address ? address : "?";
  if (!theAllowed.Allows(peer)) {
    osLog << ts() << theLink << ": connection from " << peer << " port " << theSocket.PeerPort()
          << " refused: address not in " << theListKey << std::endl;
    return false;
  }
  // Over TLS the one record of the connection waits for the handshake's outcome
  // (RecordTlsOutcome): it names the protocol and the peer's certificate.
  if (!theSocket.IsTls())
    osLog << ts() << theLink << ": connection from " << peer << " port " << theSocket.PeerPort() << " accepted"
          << std::endl;
  return true;
}

void RecordTlsOutcome(ipcSocket& theSocket, int theOutcome, const char* theLink) {
  const char* address = theSocket.PeerAddress();
  const std::string peer = std::string(address && *address ? address : "?") + " port " +
                           std::to_string(theSocket.PeerPort());
  // Only a client socket counts as outbound; any other type is worded as a connection taken off a
  // listener.
  const bool outbound = theSocket.Type() == clientsocket;
  // A positive outcome is a finished handshake; zero or a negative value takes the failure branch
  // below.
  if (theOutcome > 0) {
    const std::string subject = theSocket.TlsPeerSubject();
    osLog << ts() << theLink << (outbound ? ": connected to " : ": connection from ") << peer
          << (outbound ? ", " : " accepted, ") << theSocket.TlsProtocol() << ", "
          << (subject.empty() ? std::string("no peer certificate") : "peer certificate subject " + subject) << std::endl;
    return;
  }
  const std::string reason = theSocket.TlsFailure();
  if (outbound) {
    osLog << ts() << theLink << ": TLS handshake with " << peer << " failed: " << reason << std::endl;
    osError << ts() << theLink << ": TLS handshake with " << peer << " failed: " << reason << std::endl;
  } else {
    osLog << ts() << theLink << ": connection from " << peer << " refused: TLS handshake failed: " << reason
          << std::endl;
    osError << ts() << theLink << ": TLS handshake with " << peer << " failed: " << reason << std::endl;
  }
}
