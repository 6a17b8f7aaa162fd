#include "ipc/ipcsock.h"

#include <poll.h>
#include <unistd.h>

#include <new>

#include "ipc/posixsock.h"

namespace {
ipcSocketNotifier* theNotifier = nullptr;
constexpr int SelectLimit = 64;
}  // namespace

ipcSocket::ipcSocket(unsigned short portnum, int numconnect) noexcept
    : myImpl(new (std::nothrow) osSocket(this, portnum, numconnect)) {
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
long ipcSocket::Read(void* data, long datasize) noexcept { return usable() ? myImpl->Read(data, datasize) : long(myState); }
long ipcSocket::Write(const void* data, long datasize) noexcept {
  return usable() ? myImpl->Write(data, datasize) : int(myState);
}

int ipcSocket::operator==(const ipcSocket& s) const noexcept { return myImpl && myImpl == s.myImpl; }

void ipcSocket::SetIsConnected(int theStatus) noexcept {
  if (usable()) myImpl->SetIsConnected(theStatus);
}

int ipcSocket::Select(ipcSocket** sockets, int numsockets, long seconds, ipcSocketState* states) noexcept {
  if (sockets == nullptr || states == nullptr || numsockets <= 0) return -1;
  for (int i = 0; i < numsockets; ++i) states[i] = socknotready;
  const int count = numsockets < SelectLimit ? numsockets : SelectLimit;
  pollfd fds[SelectLimit];
  for (int i = 0; i < count; ++i) {
    // A missing or broken socket takes part as an ignored entry (poll skips negative descriptors).
    const int fd = sockets[i] != nullptr && sockets[i]->usable() ? sockets[i]->myImpl->ID() : -1;
    fds[i] = pollfd{fd, POLLIN, 0};
  }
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
