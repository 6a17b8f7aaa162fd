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
  myDescriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (myDescriptor < 0) { fail(descriptorerror); return; }
  if (isDottedForm(server)) {
    copyCut(hostAddress, AddressSize, server);
    if (!reverseName(hostAddress, hostName, NameSize)) { fail(hostbyaddrerror); return; }
  } else {
    copyCut(hostName, NameSize, server);
    // Resolve the caller's full text: a name longer than the kept part must not resolve as its prefix.
    if (!resolveFirst(server, hostAddress, AddressSize)) { fail(hostbynameerror); return; }
  }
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
  return s;
}

int osSocket::Connect() noexcept {
  if (myType != clientsocket) return notclient;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(myPort);
  if (::inet_pton(AF_INET, hostAddress, &a.sin_addr) != 1) {
    noteError(EINVAL);
    return connecterror;
  }
  int rc;
  do {
    rc = ::connect(myDescriptor, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

long osSocket::Read(void* data, long datasize) noexcept {
  if (!isConnected) return connecterror;
  if (datasize == 0) return 0;
  if (data == nullptr || datasize < 0) return badargument;
  if (ipcSocketNotifier* n = ipcSocket::Notifier()) n->ReceiveTried(myDescriptor);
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
