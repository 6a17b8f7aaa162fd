/*
 * Forwards the socket calls to the osSocket behind each ipcSocket, guarded by usable(): a socket
 * without an implementation or with a non-good state answers with its state or an empty value
 * instead. Constructors allocate with nothrow new, so running out of memory becomes the bad state
 * rather than an exception. WriteAll and Select are blocking helpers over poll for code without an
 * event loop. The notifier is one process-wide pointer that the implementation fetches through
 * Notifier().
 */
#include "ipc/ipcsock.h"

#include <poll.h>
#include <unistd.h>

#include <new>

#include "ipc/posixsock.h"

namespace {
// Shared by all sockets; SetNotifier replaces it and Notifier reads it, with no ownership taken.
ipcSocketNotifier* theNotifier = nullptr;
// Upper bound on the sockets one Select call polls; it fixes the size of the pollfd array on the
// stack.
constexpr int SelectLimit = 64;
}  // namespace

ipcSocket::ipcSocket(unsigned short portnum, int numconnect) noexcept
    : myImpl(new (std::nothrow) osSocket(this, portnum, numconnect)) {
  // A null myImpl leaves the socket unusable, so usable() short-circuits every forwarded call from
  // then on.
  if (!myImpl) myState = bad;
}

ipcSocket::ipcSocket(const char* server, unsigned short portnum) noexcept
    : myImpl(new (std::nothrow) osSocket(this, server, portnum)) {
  if (!myImpl) myState = bad;
}

ipcSocket::ipcSocket(const char* server, const char* address, unsigned short portnum, int socketnum) noexcept
    : myImpl(new (std::nothrow) osSocket(this, server, address, portnum, socketnum)) {
  if (!myImpl) {
    // Nobody else will ever close the accepted descriptor.
    if (socketnum >= 0) ::close(socketnum);
    myState = bad;
  }
}

ipcSocket::~ipcSocket() = default;

// Failure answers differ by return type: state codes for int calls, 0 or null for queries, nullptr
// for Accept.
ipcSocket* ipcSocket::Accept() noexcept { return usable() ? myImpl->Accept() : nullptr; }
int ipcSocket::Connect() noexcept { return usable() ? myImpl->Connect() : int(myState); }
int ipcSocket::Disconnect() noexcept { return usable() ? myImpl->Disconnect() : int(myState); }
int ipcSocket::Block() noexcept { return usable() ? myImpl->Block() : int(myState); }
int ipcSocket::Unblock() noexcept { return usable() ? myImpl->Unblock() : int(myState); }
long ipcSocket::Query() noexcept { return usable() ? myImpl->Query() : 0; }
int ipcSocket::IsConnected() noexcept { return usable() ? myImpl->IsConnected() : 0; }
int ipcSocket::ID() noexcept { return usable() ? myImpl->ID() : 0; }
ipcSocketType ipcSocket::Type() noexcept { return usable() ? myImpl->Type() : unknownsocket; }
unsigned short ipcSocket::Port() noexcept { return usable() ? myImpl->Port() : 0; }
const char* ipcSocket::ServerName() noexcept { return usable() ? myImpl->ServerName() : nullptr; }
const char* ipcSocket::ServerAddress() noexcept { return usable() ? myImpl->ServerAddress() : nullptr; }
const char* ipcSocket::LocalName() noexcept { return usable() ? myImpl->LocalName() : nullptr; }
const char* ipcSocket::LocalAddress() noexcept { return usable() ? myImpl->LocalAddress() : nullptr; }
const char* ipcSocket::PeerName() noexcept { return usable() ? myImpl->PeerName() : nullptr; }
const char* ipcSocket::PeerAddress() noexcept { return usable() ? myImpl->PeerAddress() : nullptr; }
unsigned short ipcSocket::PeerPort() noexcept { return usable() ? myImpl->PeerPort() : 0; }
long ipcSocket::Read(void* data, long datasize) noexcept { return usable() ? myImpl->Read(data, datasize) : long(myState); }
long ipcSocket::Write(const void* data, long datasize) noexcept {
  return usable() ? myImpl->Write(data, datasize) : int(myState);
}

int ipcSocket::UseTls(const ipcTlsContext* theContext, const char* theHost) noexcept {
  return usable() ? myImpl->UseTls(theContext, theHost) : int(myState);
}
int ipcSocket::Filter(int theEvent, int& theError) noexcept {
  return usable() ? myImpl->Filter(theEvent, theError) : theEvent;
}
int ipcSocket::Handshake(int theMs) noexcept { return usable() ? myImpl->Handshake(theMs) : int(myState); }
// Example: a 100-byte write returning 60 moves on at once to the remaining 40; only a zero count
// with would-block waits for POLLOUT.
bool ipcSocket::WriteAll(std::string_view theBytes, int theMs) noexcept {
  std::size_t done = 0;
  while (done < theBytes.size()) {
    const long n = Write(theBytes.data() + done, long(theBytes.size() - done));
    if (n < 0) return false;
    done += std::size_t(n);
    // A short count that moved bytes (TLS writes in parts) goes on at once; nothing moved waits.
    if (n > 0 || done == theBytes.size()) continue;
    if (ipcLastError() != ipcErrWouldBlock) return false;
    pollfd p{ID(), POLLOUT, 0};
    // A poll timeout (0) or error (negative) ends the send with false; the wait restarts at theMs
    // for every stall, so the total can exceed it.
    if (::poll(&p, 1, theMs) <= 0) return false;
  }
  return true;
}

// An unusable socket reports false rather than a state code.
bool ipcSocket::IsTls() noexcept { return usable() && myImpl->IsTls(); }
int ipcSocket::TakeTlsOutcome() noexcept { return usable() ? myImpl->TakeTlsOutcome() : 0; }
std::string ipcSocket::TlsProtocol() { return usable() ? myImpl->TlsProtocol() : std::string(); }
std::string ipcSocket::TlsPeerSubject() { return usable() ? myImpl->TlsPeerSubject() : std::string(); }
std::string ipcSocket::TlsFailure() { return usable() ? myImpl->TlsFailure() : std::string(); }

bool ipcSocket::LooksLikeTlsHello(const char* theData, long theSize) noexcept {
  // A handshake record (22) of TLS 1.0 to 1.3 framing (3.1 ... 3.4; hellos say 3.1 or 3.3).
  return theData != nullptr && theSize >= 3 && theData[0] == 0x16 && theData[1] == 0x03 &&
         static_cast<unsigned char>(theData[2]) <= 0x04;
}

// True only for the same non-null implementation, so a socket without one equals nothing, not even
// itself.
int ipcSocket::operator==(const ipcSocket& s) const noexcept { return myImpl && myImpl == s.myImpl; }

void ipcSocket::SetIsConnected(int theStatus) noexcept {
  if (usable()) myImpl->SetIsConnected(theStatus);
}

int ipcSocket::Select(ipcSocket** sockets, int numsockets, long seconds, ipcSocketState* states) noexcept {
  if (sockets == nullptr || states == nullptr || numsockets <= 0) return -1;
  // All entries are reset first, including those past SelectLimit, which are never polled and so
  // stay socknotready.
  for (int i = 0; i < numsockets; ++i) states[i] = socknotready;
  const int count = numsockets < SelectLimit ? numsockets : SelectLimit;
  pollfd fds[SelectLimit];
  for (int i = 0; i < count; ++i) {
    // A missing or broken socket takes part as an ignored entry (poll skips negative descriptors).
    const int fd = sockets[i] != nullptr && sockets[i]->usable() ? sockets[i]->myImpl->ID() : -1;
    fds[i] = pollfd{fd, POLLIN, 0};
  }
  // Clamping to 2,000,000 seconds keeps limit * 1000 inside int milliseconds; a negative wait
  // becomes an immediate poll.
  const long limit = seconds < 0 ? 0 : (seconds > 2000000L ? 2000000L : seconds);
  const int rc = ::poll(fds, nfds_t(count), int(limit * 1000));
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // A peer's close or a socket error makes a read possible too (it returns at once).
    if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      states[i] = readable;
      ++ready;
    }
  }
  return ready;
}

void ipcSocket::SetNotifier(ipcSocketNotifier* theNotifier_) noexcept { theNotifier = theNotifier_; }
ipcSocketNotifier* ipcSocket::Notifier() noexcept { return theNotifier; }
