#pragma once
// The one accept path of both listeners. Running out of descriptors is a passing condition that
// must not end the agent (orders and results go on over the other links): it is logged and the
// waiting connection is closed through the shedder, so the client learns at once and the
// listener stops reporting it.

#include <memory>

class AcceptShedder;
class ipcAllowList;
class ipcSocket;

// Takes the connection waiting on theListener. Returns it, or nullptr with theError set: 0 when a
// shortage was handled (logged as "<theLink>: accept failed. socket error ..." and shed as the
// connection of <theClientKind>), ipcErrWouldBlock when the client gave up before we got to it,
// any other socket error number for the caller to act on.
std::unique_ptr<ipcSocket> AcceptOrShed(ipcSocket& theListener, AcceptShedder& theShedder, const char* theLink,
                                        const char* theClientKind, int& theError);

// The record of a connection taken off a listener, and the allow-list check: a peer outside
// theAllowed is logged as refused ("<theLink>: connection from A port P refused: address not in
// <theListKey>") and false is returned; the caller closes it without reading. An admitted peer is
// logged as accepted.
bool AdmitPeer(ipcSocket& theSocket, const ipcAllowList& theAllowed, const char* theLink, const char* theListKey);

// The record of a TLS handshake that ended on theSocket (theOutcome as TakeTlsOutcome gives it):
// agent.log names the protocol and the peer certificate's subject, or why it failed (also in
// agent.err).
void RecordTlsOutcome(ipcSocket& theSocket, int theOutcome, const char* theLink);
