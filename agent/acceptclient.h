#pragma once
// The one accept path of both listeners. Running out of descriptors is a passing condition that
// must not end the agent (orders and results go on over the other links): it is logged and the
// waiting connection is closed through the shedder, so the client learns at once and the
// listener stops reporting it.

#include <memory>

class AcceptShedder;
class ipcSocket;

// Takes the connection waiting on theListener. Returns it, or nullptr with theError set: 0 when a
// shortage was handled (logged as "<theLink>: accept failed. socket error ..." and shed as the
// connection of <theClientKind>), ipcErrWouldBlock when the client gave up before we got to it,
// any other socket error number for the caller to act on.
std::unique_ptr<ipcSocket> AcceptOrShed(ipcSocket& theListener, AcceptShedder& theShedder, const char* theLink,
                                        const char* theClientKind, int& theError);
