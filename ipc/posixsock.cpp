#include "ipc/posixsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "ipc/tlscontext.h"
#include "ipc/tlsstream.h"

int osSocket::myReferenceCount = 0;

namespace {

thread_local int lastError = 0;

void noteError(int theErrno) noexcept { lastError = ipcErrorCode(theErrno); }

// Copies at most theMax characters and always terminates; longer text is cut.
void copyCut(char* theTarget, std::size_t theMax, const char* theSource) noexcept {
  std::size_t n = 0;
  if (theSource != nullptr) {
    while (n < theMax && theSource[n] != '\0') ++n;
    std::memcpy(theTarget, theSource, n);
  }
  theTarget[n] = '\0';
}

// First IPv4 address of theName, dotted, into theTarget; false when the name does not resolve.
bool resolveFirst(const char* theName, char* theTarget, std::size_t theMax) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(theName, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  char dotted[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr;
  ::freeaddrinfo(result);
  if (ok) copyCut(theTarget, theMax, dotted);
  return ok;
}

// Host name registered for a dotted address; false when the address is not valid or has no name.
bool reverseName(const char* theAddress, char* theTarget, std::size_t theMax) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, theAddress, &a.sin_addr) != 1) return false;
  char name[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  copyCut(theTarget, theMax, name);
  return true;
}

bool localHostName(char* theTarget, std::size_t theMax) noexcept {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  copyCut(theTarget, theMax, name);
  return true;
}

bool isDottedForm(const char* theServer) noexcept {
  for (const char* c = theServer; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (!std::isdigit(u) && !std::ispunct(u)) return false;
  }
  return true;
}

bool setNonBlocking(int theDescriptor, bool theOn) noexcept {
  const int flags = ::fcntl(theDescriptor, F_GETFL);
  if (flags < 0) return false;
  const int wanted = theOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(theDescriptor, F_SETFL, wanted) == 0;
}

}  // namespace

namespace {

// errno -> socket error number: 10000 + the BSD number for the common cases.
struct ErrnoCode {
  int error;
  int code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {EAGAIN, 10035},
    {EINPROGRESS, 10035},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {EPIPE, 10058},
    {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
};

}  // namespace

int ipcErrorCode(int theErrno) noexcept {
  if (theErrno == 0) return 0;
#if EWOULDBLOCK != EAGAIN
  if (theErrno == EWOULDBLOCK) return ipcErrWouldBlock;
#endif
  for (const ErrnoCode& entry : kErrnoCodes)
    if (entry.error == theErrno) return entry.code;
  return 10000 + (theErrno & 0x3ff);  // keeps the number distinct and inside 16 bits
}

std::string ipcErrorText(int theCode) {
  // The socket layer's own number, no errno behind it.
  if (theCode == ipcErrTlsHandshake) return std::to_string(theCode) + " (TLS handshake failed)";
  int error = 0;
  for (const ErrnoCode& entry : kErrnoCodes)
    if (entry.code == theCode) { error = entry.error; break; }
  if (error == 0 && theCode > 10000 && theCode < 10000 + 0x400) error = theCode - 10000;
  std::string text = std::to_string(theCode);
  if (error != 0) {
    char buffer[128];
    text += " (";
    text += ::strerror_r(error, buffer, sizeof buffer);
    text += ")";
  }
  return text;
}

int ipcLastError() noexcept { return lastError; }

void osSocket::fail(state theState) noexcept {
  if (errno != 0) noteError(errno);
  if (myInterface != nullptr) myInterface->myState = theState;
  if (myDescriptor >= 0) ::close(myDescriptor);
  myDescriptor = -1;
}

// There is no socket library to start on Linux; the count is kept so that start and stop remain
// tied to the first and last socket, as on platforms that need them.
bool osSocket::takeReference() noexcept {
  ++myReferenceCount;
  holdsReference = true;
  return true;
}

osSocket::osSocket(ipcSocket* theInterface, unsigned short portnum, int numconnect) noexcept
    : myInterface(theInterface), myType(serversocket) {
  errno = 0;
  if (numconnect < 1) { fail(badargument); return; }
  if (!takeReference()) { fail(bad); return; }
  myDescriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (myDescriptor < 0) { fail(descriptorerror); return; }
  const int on = 1;
  (void)::setsockopt(myDescriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!localHostName(hostName, NameSize)) { fail(hostnameerror); return; }
  if (!resolveFirst(hostName, hostAddress, AddressSize)) { fail(hostbynameerror); return; }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(portnum);
  if (::inet_pton(AF_INET, hostAddress, &a.sin_addr) != 1) { fail(hostbynameerror); return; }
  // Debian names the host 127.0.1.1 in /etc/hosts: bound there, the IS on another machine could
  // never connect. A host whose own name resolves to loopback listens on all its addresses.
  if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(myDescriptor, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { fail(binderror); return; }
  socklen_t length = sizeof a;
  if (::getsockname(myDescriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0) { fail(porterror); return; }
  myPort = ntohs(a.sin_port);
  if (::listen(myDescriptor, numconnect) != 0) { fail(listenerror); return; }
}

osSocket::osSocket(ipcSocket* theInterface, const char* server, unsigned short portnum) noexcept
    : myInterface(theInterface), myType(clientsocket) {
  errno = 0;
  if (server == nullptr || *server == '\0') { fail(badargument); return; }
  if (!takeReference()) { fail(bad); return; }
  unsigned char numeric[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, server, numeric) == 1 || ::inet_pton(AF_INET6, server, numeric) == 1) {
    // An address is used as it is: one without a reverse DNS entry (the usual case for an IS in a
    // hospital network) is as good as any.
    myFamily = std::strchr(server, ':') != nullptr ? AF_INET6 : AF_INET;
    copyCut(hostAddress, AddressSize, server);
    copyCut(hostName, NameSize, server);
  } else if (isDottedForm(server)) {
    fail(hostbyaddrerror);  // looks like an address but is none, such as 1.2.3.4.5
    return;
  } else {
    copyCut(hostName, NameSize, server);
    // Resolve the caller's full text: a name longer than the kept part must not resolve as its prefix.
    // Each connection attempt makes a new socket, so a changed DNS entry is picked up at the next one.
    if (!resolveFirst(server, hostAddress, AddressSize)) { fail(hostbynameerror); return; }
  }
  myDescriptor = ::socket(myFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (myDescriptor < 0) { fail(descriptorerror); return; }
  myPort = portnum;
}

osSocket::osSocket(ipcSocket* theInterface, const char* server, const char* address, unsigned short portnum,
                   int socketnum) noexcept
    : myInterface(theInterface), isConnected(1), myDescriptor(socketnum), myType(acceptsocket), myPort(portnum) {
  copyCut(hostName, NameSize, server);
  copyCut(hostAddress, AddressSize, address);
  if (!takeReference()) fail(bad);
}

osSocket::~osSocket() {
  endTls();
  if (myDescriptor >= 0) ::close(myDescriptor);
  if (holdsReference) --myReferenceCount;
}

ipcSocket* osSocket::Accept() noexcept {
  if (myType != serversocket) return nullptr;
  const int accepted = ::accept4(myDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (ipcSocketNotifier* n = ipcSocket::Notifier()) n->ReceiveTried(myDescriptor);
  if (accepted < 0) {
    noteError(errno);
    return nullptr;
  }
  auto* s = new (std::nothrow) ipcSocket(hostName, hostAddress, myPort, accepted);
  if (s == nullptr) ::close(accepted);
  if (s != nullptr && myTlsContext != nullptr) s->UseTls(myTlsContext);
  return s;
}

int osSocket::Connect() noexcept {
  if (myType != clientsocket) return notclient;
  sockaddr_storage a{};
  socklen_t length = 0;
  int parsed = 0;
  if (myFamily == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(myPort);
    parsed = ::inet_pton(AF_INET6, hostAddress, &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(myPort);
    parsed = ::inet_pton(AF_INET, hostAddress, &in->sin_addr);
    length = sizeof *in;
  }
  if (parsed != 1) {
    noteError(EINVAL);
    return connecterror;
  }
  int rc;
  do {
    rc = ::connect(myDescriptor, reinterpret_cast<sockaddr*>(&a), length);
  } while (rc != 0 && errno == EINTR);
  const int error = rc == 0 ? 0 : errno;
  // A watched socket learns the outcome as a connect event in either case.
  if (rc == 0 || error == EINPROGRESS) {
    if (ipcSocketNotifier* n = ipcSocket::Notifier()) n->ConnectStarted(myDescriptor);
  }
  if (rc == 0) {
    lastError = 0;
    isConnected = 1;
    return good;
  }
  noteError(error);
  return connecterror;
}

int osSocket::Disconnect() noexcept {
  if (!isConnected) return connecterror;
  if (myType != acceptsocket) return notaccepted;
  endTls();
  ::close(myDescriptor);
  myDescriptor = -1;
  isConnected = 0;
  peerDoneSending = false;
  return good;
}

int osSocket::Block() noexcept { return setNonBlocking(myDescriptor, false) ? good : ioctlerror; }

int osSocket::Unblock() noexcept { return setNonBlocking(myDescriptor, true) ? good : ioctlerror; }

long osSocket::Query() noexcept {
  if (!isConnected) return 0;
  // Decrypted bytes first; raw bytes then stand for at least one more record to read.
  if (myTls && myTls->Pending()) return 1;
  int count = 0;
  if (::ioctl(myDescriptor, FIONREAD, &count) != 0) return 0;
  return count;
}

const char* osSocket::LocalName() noexcept {
  if (myType == serversocket || myType == acceptsocket) return hostName;
  if (!localHostName(localName, NameSize)) localName[0] = '\0';
  return localName;
}

const char* osSocket::LocalAddress() noexcept {
  if (myType == serversocket || myType == acceptsocket) return hostAddress;
  char name[NameSize + 1] = {};
  if (!localHostName(name, NameSize) || !resolveFirst(name, localAddress, AddressSize)) localAddress[0] = '\0';
  return localAddress;
}

const char* osSocket::PeerName() noexcept {
  if (myType == clientsocket) return hostName;
  const char* address = PeerAddress();
  if (*address == '\0' || !reverseName(address, peerName, NameSize)) peerName[0] = '\0';
  return peerName;
}

const char* osSocket::PeerAddress() noexcept {
  if (myType == clientsocket) return hostAddress;
  sockaddr_in a{};
  socklen_t length = sizeof a;
  char dotted[INET_ADDRSTRLEN] = {};
  if (myDescriptor < 0 || ::getpeername(myDescriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      a.sin_family != AF_INET || ::inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted) == nullptr) {
    peerAddress[0] = '\0';
  } else {
    copyCut(peerAddress, AddressSize, dotted);
  }
  return peerAddress;
}

unsigned short osSocket::PeerPort() noexcept {
  if (myType == clientsocket) return myPort;
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (myDescriptor < 0 || ::getpeername(myDescriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

bool osSocket::tlsDataPasses(state theFailure, long& theAnswer) noexcept {
  if (myTlsPhase == tlsdone) return true;
  // Nothing for the owner before the handshake has finished; after a failed one, nothing ever.
  const bool failed = myTlsPhase == tlsfailed;
  lastError = failed ? ipcErrTlsHandshake : ipcErrWouldBlock;
  theAnswer = failed ? long(theFailure) : 0;
  return false;
}

long osSocket::Read(void* data, long datasize) noexcept {
  if (!isConnected) return connecterror;
  if (datasize == 0) return 0;
  if (data == nullptr || datasize < 0) return badargument;
  ipcSocketNotifier* notifier = ipcSocket::Notifier();
  if (notifier) notifier->ReceiveTried(myDescriptor);
  if (myTlsContext != nullptr) {
    if (long answer = 0; !tlsDataPasses(readerror, answer)) return answer;
    long done = 0;
    switch (myTls->Read(data, datasize, done)) {
      case TlsStream::ok:
        lastError = 0;
        if (myTls->Pending() && notifier) notifier->ReadPending(myDescriptor);
        break;
      case TlsStream::wantRead:
        lastError = ipcErrWouldBlock;
        break;
      case TlsStream::wantWrite:
        lastError = ipcErrWouldBlock;
        myReadWantsWrite = true;
        if (notifier) notifier->SendBlocked(myDescriptor);
        break;
      case TlsStream::closed:
        lastError = 0;
        isConnected = 0;
        peerDoneSending = true;
        break;
      case TlsStream::failed:
        lastError = ipcErrorCode(ECONNRESET);
        myTlsFailure = myTls->Failure();
        isConnected = 0;
        if (done == 0) return readerror;
        break;
    }
    return done;
  }
  auto* into = static_cast<char*>(data);
  long done = 0;
  while (done < datasize) {
    const long want = datasize - done < ChunkSize ? datasize - done : ChunkSize;
    const ssize_t n = ::recv(myDescriptor, into + done, std::size_t(want), 0);
    if (n == 0) {
      isConnected = 0;
      peerDoneSending = true;
      return done;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      noteError(errno);
      return done;
    }
    done += n;
  }
  return datasize;
}

long osSocket::Write(const void* data, long datasize) noexcept {
  if (!isConnected && !peerDoneSending) return connecterror;
  if (datasize == 0) return 0;
  if (data == nullptr || datasize < 0) return badargument;
  if (myTlsContext != nullptr) {
    ipcSocketNotifier* notifier = ipcSocket::Notifier();
    if (long answer = 0; !tlsDataPasses(writeerror, answer)) return answer;
    long done = 0;
    switch (myTls->Write(data, datasize, done)) {
      case TlsStream::ok:
        lastError = 0;
        break;
      case TlsStream::wantRead:
      case TlsStream::wantWrite:
        // Retried with the same bytes first (the owner keeps the unsent rest), as OpenSSL needs.
        lastError = ipcErrWouldBlock;
        if (notifier) notifier->SendBlocked(myDescriptor);
        break;
      case TlsStream::closed:
      case TlsStream::failed:
        lastError = ipcErrorCode(EPIPE);
        break;
    }
    return done;
  }
  const auto* from = static_cast<const char*>(data);
  long done = 0;
  while (done < datasize) {
    const long want = datasize - done < ChunkSize ? datasize - done : ChunkSize;
    // MSG_NOSIGNAL: a peer that has gone must give a short count, not end the process by SIGPIPE.
    const ssize_t n = ::send(myDescriptor, from + done, std::size_t(want), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      noteError(error);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (ipcSocketNotifier* notifier = ipcSocket::Notifier()) notifier->SendBlocked(myDescriptor);
      }
      return done;
    }
    done += n;
  }
  return datasize;
}

// ---------------------------------------------------------------------------------------------
// TLS

int osSocket::UseTls(const ipcTlsContext* theContext, const char* theHost) noexcept {
  if (theContext == nullptr) return badargument;
  myTlsContext = theContext;
  try {
    myTlsHost = theHost != nullptr ? theHost : "";
  } catch (...) {
    return bad;
  }
  return good;
}

void osSocket::failTls(const char* theReason) noexcept {
  myTlsPhase = tlsfailed;
  myTlsOutcome = -1;
  try {
    myTlsFailure = theReason;
  } catch (...) {
  }
  if (ipcSocketNotifier* n = ipcSocket::Notifier()) n->Deadline(myDescriptor, 0);
}

int osSocket::stepHandshake() noexcept {
  ipcSocketNotifier* notifier = ipcSocket::Notifier();
  if (myTlsPhase == tlsidle) {
    myTls = TlsStream::Make(*myTlsContext, myDescriptor, myType == clientsocket ? myTlsHost.c_str() : nullptr);
    if (!myTls) {
      failTls("cannot start TLS (out of memory)");
      return -1;
    }
    myTlsPhase = tlshandshake;
    if (notifier) notifier->Deadline(myDescriptor, ipcTlsContext::HandshakeSeconds * 1000);
  }
  const TlsStream::Status status = myTls->Handshake();
  // The handshake read what was there: the loop may report the descriptor readable again.
  if (notifier) notifier->ReceiveTried(myDescriptor);
  switch (status) {
    case TlsStream::ok:
      myTlsPhase = tlsdone;
      myTlsOutcome = 1;
      if (notifier) notifier->Deadline(myDescriptor, 0);
      return 1;
    case TlsStream::wantRead:
      return 0;
    case TlsStream::wantWrite:
      if (notifier) notifier->SendBlocked(myDescriptor);
      return 0;
    default:
      failTls(myTls->Failure().c_str());
      return -1;
  }
}

int osSocket::Filter(int theEvent, int& theError) noexcept {
  if (myTlsContext == nullptr || myType == serversocket || myTlsPhase == tlsfailed) return theEvent;
  ipcSocketNotifier* notifier = ipcSocket::Notifier();
  if (myTlsPhase == tlsdone) {
    if (theEvent == SockEventWrite && myReadWantsWrite) {
      // A read waited for the socket to drain: the owner reads again, then gets its write event.
      myReadWantsWrite = false;
      if (notifier) notifier->SendBlocked(myDescriptor);
      return SockEventRead;
    }
    return theEvent;
  }
  const int failedEvent = myType == clientsocket ? SockEventConnect : SockEventClose;
  if (theEvent == SockEventConnect && theError != 0) return theEvent;  // TCP itself failed
  if (theEvent == SockEventClose) {
    failTls(theError == ipcErrTimedOut ? "handshake not finished within 10 s"
                                       : "peer closed the connection during the handshake");
    if (theError != ipcErrTimedOut) theError = ipcErrTlsHandshake;
    return failedEvent;
  }
  // A client's handshake starts when its connect has finished; events before that are not ours.
  if (myType == clientsocket && myTlsPhase == tlsidle && theEvent != SockEventConnect) return 0;
  switch (stepHandshake()) {
    case 1:
      if (myType == clientsocket) {
        // The owner sees the connect it waits for, then a write event as after a plain connect.
        theError = 0;
        if (notifier) notifier->SendBlocked(myDescriptor);
        return SockEventConnect;
      }
      // The accepted connection's write event, held back until it is secured.
      if (myTls->Pending() && notifier) notifier->ReadPending(myDescriptor);
      theError = 0;
      return SockEventWrite;
    case 0:
      return 0;
    default:
      theError = ipcErrTlsHandshake;
      return failedEvent;
  }
}

int osSocket::Handshake(int theMs) noexcept {
  if (myTlsContext == nullptr) return badargument;
  if (myTlsPhase == tlsdone) return good;
  if (myTlsPhase == tlsfailed) return bad;
  const bool wasBlocking = (::fcntl(myDescriptor, F_GETFL) & O_NONBLOCK) == 0;
  setNonBlocking(myDescriptor, true);
  int waited = 0;
  int result = bad;
  for (;;) {
    const int step = stepHandshake();
    if (step != 0) {
      result = step > 0 ? good : bad;
      break;
    }
    if (waited >= theMs) {
      failTls("handshake not finished in time");
      break;
    }
    // Short turns: a step that waits to send is retried soon without polling for it.
    pollfd p{myDescriptor, POLLIN, 0};
    (void)::poll(&p, 1, 20);
    waited += 20;
  }
  if (wasBlocking) setNonBlocking(myDescriptor, false);
  myTlsOutcome = 0;
  return result;
}

int osSocket::TakeTlsOutcome() noexcept {
  const int outcome = myTlsOutcome;
  myTlsOutcome = 0;
  return outcome;
}

std::string osSocket::TlsProtocol() { return myTls && myTlsPhase == tlsdone ? myTls->Protocol() : std::string(); }

std::string osSocket::TlsPeerSubject() { return myTls && myTlsPhase == tlsdone ? myTls->PeerSubject() : std::string(); }

void osSocket::endTls() noexcept {
  if (!myTls) return;
  if (myTlsPhase == tlsdone && myDescriptor >= 0) {
    // Sent only if the socket takes it at once: closing must never wait on the peer.
    const int flags = ::fcntl(myDescriptor, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(myDescriptor, F_SETFL, flags | O_NONBLOCK);
    myTls->Shutdown();
  }
  myTls.reset();
}
