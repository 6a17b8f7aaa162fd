#pragma once
// Socket event codes and the socket error numbers the links act on, defined once for the socket
// layer, the event loop and the links. An event carries its code in the low half and the socket
// error number (as ipcErrorCode gives it) in the high half.

// Event codes.
constexpr int SockEventRead = 1;
constexpr int SockEventWrite = 2;
constexpr int SockEventAccept = 8;
constexpr int SockEventConnect = 16;
constexpr int SockEventClose = 32;

// The events each kind of socket is watched for: an outgoing connection, and everything else
// (listeners and accepted connections).
constexpr int ClientSocketEvents = SockEventRead | SockEventWrite | SockEventConnect | SockEventClose;
constexpr int ServerSocketEvents = SockEventRead | SockEventWrite | SockEventAccept | SockEventClose;

// Socket error numbers (10000 + the BSD number, as ipcErrorCode translates errno).
constexpr int ipcErrNoMemory = 10012;    // ENOMEM
constexpr int ipcErrSystemFiles = 10023; // ENFILE: the system's descriptor table is full
constexpr int ipcErrNoFiles = 10024;     // EMFILE: the process has no descriptor left
constexpr int ipcErrWouldBlock = 10035;  // EAGAIN, EINPROGRESS
constexpr int ipcErrNoBuffers = 10055;   // ENOBUFS
constexpr int ipcErrConnRefused = 10061; // ECONNREFUSED
constexpr int ipcErrTimedOut = 10060;    // ETIMEDOUT; also a TLS handshake that did not finish in time
constexpr int ipcErrTlsHandshake = 10900; // a TLS handshake failed (the socket says why: TlsFailure)

// An accept or socket call that failed for lack of descriptors or memory: a passing condition.
constexpr bool ipcIsResourceShortage(int theError) noexcept {
  return theError == ipcErrNoFiles || theError == ipcErrSystemFiles || theError == ipcErrNoMemory ||
         theError == ipcErrNoBuffers;
}
