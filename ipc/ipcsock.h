#pragma once
// ipcSocket: the agent's TCP socket. Three kinds (listening server, outgoing client, accepted
// connection) over a platform implementation, osSocket, to which every call is forwarded.
// Nothing here throws: failures are negative state codes, and a socket whose construction failed
// answers every call with its code or an empty value (ID() is 0).
// The caller owns an ipcSocket it created or received from Accept; in the agent the socket
// registry takes that ownership.

#include <memory>
#include <string>
#include <string_view>

#include "ipc/socketevents.h"

enum ipcSocketType { unknownsocket = 0, serversocket = 1, clientsocket = 2, acceptsocket = 3 };

enum ipcSocketState { socknotready = 0, readable = 1, writable = 2, exceptpending = 3 };

enum state : signed char {
  good = 0,
  bad = -1,
  badargument = -2,
  descriptorerror = -3,
  hostnameerror = -4,
  hostbynameerror = -5,
  binderror = -6,
  porterror = -7,
  listenerror = -8,
  notserver = -9,
  notclient = -10,
  connecterror = -11,
  notaccepted = -12,
  ioctlerror = -13,
  readerror = -14,
  writeerror = -15,
  hostbyaddrerror = -16
};

// Translates a POSIX errno into the socket error number above (10000 + the BSD number for the
// common cases, e.g. ECONNREFUSED -> 10061, EAGAIN/EINPROGRESS -> 10035); 0 stays 0.
int ipcErrorCode(int theErrno) noexcept;

// theCode (a socket error number) with its meaning, for a log line: "10024 (Too many open files)".
std::string ipcErrorText(int theCode);

// The socket error number of the last failing platform call made by this thread's sockets
// (what a caller fetches after a short Read/Write count or a failed Connect).
int ipcLastError() noexcept;

// Told by the socket layer about what only the event loop can act on. The socket layer knows no
// loop; the loop installs itself with ipcSocket::SetNotifier. Calls arrive on the calling thread,
// inside the socket call.
class ipcSocketNotifier {
 public:
  virtual ~ipcSocketNotifier() = default;
  // A send could not complete (the socket buffer is full): signal write when it drains.
  virtual void SendBlocked(int theDescriptor) noexcept = 0;
  // A connect on a non-blocking socket has started (or finished at once): signal connect with its
  // outcome when it completes.
  virtual void ConnectStarted(int theDescriptor) noexcept = 0;
  // A receive or accept was tried: read and accept may be signalled again.
  virtual void ReceiveTried(int /*theDescriptor*/) noexcept {}
  // Received bytes wait inside the socket (decrypted TLS data) where the descriptor's readiness
  // cannot show them: signal read once more.
  virtual void ReadPending(int /*theDescriptor*/) noexcept {}
  // Signal close with ipcErrTimedOut unless the deadline is cleared (theMs 0) within theMs.
  virtual void Deadline(int /*theDescriptor*/, unsigned /*theMs*/) noexcept {}
};

class ipcTlsContext;

class osSocket;

class ipcSocket {
 public:
  // Listening server socket on portnum (0: the platform chooses) with backlog numconnect, bound to
  // the host's primary address.
  ipcSocket(unsigned short portnum, int numconnect) noexcept;
  // Client socket for server (host name or dotted address) and portnum; not connected yet.
  ipcSocket(const char* server, unsigned short portnum) noexcept;
  // Wraps socketnum returned by an accept; name, address and port are the listener's.
  ipcSocket(const char* server, const char* address, unsigned short portnum, int socketnum) noexcept;
  virtual ~ipcSocket();

  ipcSocket(const ipcSocket&) = delete;
  ipcSocket& operator=(const ipcSocket&) = delete;

  // A new accepted socket owned by the caller; null when none is waiting or on failure.
  ipcSocket* Accept() noexcept;
  // Client sockets: good when connected at once; connecterror otherwise (also when a non-blocking
  // connect has only started: ipcLastError() is then ipcErrWouldBlock and connect is signalled later).
  int Connect() noexcept;
  // Accepted sockets only: closes the descriptor and keeps the object.
  int Disconnect() noexcept;
  int Block() noexcept;
  int Unblock() noexcept;
  long Query() noexcept;  // bytes readable at once; 0 when not connected or on failure
  int IsConnected() noexcept;
  int ID() noexcept;  // the descriptor; 0 for a socket in error state
  ipcSocketType Type() noexcept;
  unsigned short Port() noexcept;
  const char* ServerName() noexcept;
  const char* ServerAddress() noexcept;
  const char* LocalName() noexcept;
  const char* LocalAddress() noexcept;
  const char* PeerName() noexcept;
  const char* PeerAddress() noexcept;
  // The peer's port: the remote port of a client socket, the connected peer's of an accepted one;
  // 0 when it cannot be had.
  unsigned short PeerPort() noexcept;
  // Returns the bytes received (0..datasize; fewer when nothing more is waiting on a non-blocking
  // socket or the peer closed) or a negative state. After the peer's close: 0 once, then connecterror.
  virtual long Read(void* data, long datasize) noexcept;
  // Returns the bytes sent (a short count: the rest was not sent) or a negative state.
  virtual long Write(const void* data, long datasize) noexcept;
  int operator==(const ipcSocket& s) const noexcept;

  // TLS over this socket with theContext (borrowed; it must outlive the socket). A listener
  // hands it to every connection it accepts, which handshakes at once; a client socket
  // handshakes once its connect has finished, and checks that the server's certificate names
  // theHost. The handshake runs on the socket's events (see Filter). bad for a socket in error.
  int UseTls(const ipcTlsContext* theContext, const char* theHost = nullptr) noexcept;
  // The event the socket's owner is to see for theEvent the loop reported (0: none). A plain
  // socket passes every event. A TLS socket consumes read and write events while it handshakes;
  // then reports the finished handshake of a client as connect (error 0) and of an accepted
  // socket as write (the one an accepted socket gets first), and a failed one as
  // connect (client) or close (accepted) with theError ipcErrTlsHandshake, or ipcErrTimedOut
  // when it took longer than ipcTlsContext::HandshakeSeconds. Reads and writes before the
  // handshake has finished move nothing.
  int Filter(int theEvent, int& theError) noexcept;
  // For tools without an event loop (blocking sockets): runs the whole handshake, waiting up to
  // theMs. good, or bad with TlsFailure() saying why.
  int Handshake(int theMs) noexcept;
  // For tools without an event loop: sends all of theBytes, waiting up to theMs whenever the
  // socket is full. false on an error (ipcLastError() says which) or when a wait ran out.
  bool WriteAll(std::string_view theBytes, int theMs) noexcept;
  bool IsTls() noexcept;
  // Once per handshake, after it ended: 1 finished, -1 failed; 0 at any other time.
  int TakeTlsOutcome() noexcept;
  std::string TlsProtocol();     // "TLSv1.3"; empty before the handshake finished
  std::string TlsPeerSubject();  // the peer certificate's subject; empty when it sent none
  std::string TlsFailure();      // why the handshake failed, in words

  // Bytes that look like the start of a TLS handshake (a client hello), which never starts
  // a framed message: a TLS client on a plain port.
  static bool LooksLikeTlsHello(const char* theData, long theSize) noexcept;
  void SetIsConnected(int theStatus) noexcept;

  // Waits up to seconds (0: poll) until one of the first 64 sockets is readable. Returns the number
  // of readable sockets (marked readable in states), 0 on time-out, -1 on bad arguments or failure.
  static int Select(ipcSocket** sockets, int numsockets, long seconds, ipcSocketState* states) noexcept;

  // Installs the loop's notifier (null: none). Not owned.
  static void SetNotifier(ipcSocketNotifier* theNotifier) noexcept;
  static ipcSocketNotifier* Notifier() noexcept;

  state rdstate() const noexcept { return myState; }
  bool operator!() const noexcept { return myState != good; }

 private:
  friend class osSocket;
  bool usable() const noexcept { return myImpl && myState == good; }

  // myState first: the implementation's constructor records its failure there.
  state myState = good;
  std::unique_ptr<osSocket> myImpl;
};
