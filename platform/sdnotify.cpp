/*
 * Sends status reports to the Unix datagram socket named by NOTIFY_SOCKET, opening a new socket
 * for each report and closing it afterwards.
 */
#include "platform/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

bool SdNotifyAvailable() noexcept {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path != nullptr && *path != '\0';
}

int SdNotify(const std::string& theState) noexcept {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return ENOENT;
  const std::size_t length = std::strlen(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only absolute paths and '@' abstract names are accepted, and the name must leave room for a
  // terminating NUL.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return EINVAL;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  // An abstract name has a NUL in place of '@' and its length counts no terminator, while a path's
  // length includes its NUL. Example: a 6-character path gives offsetof plus 7.
  const socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const ssize_t sent = ::sendto(fd, theState.data(), theState.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
  // A short send is reported as EMSGSIZE.
  const int error = sent == ssize_t(theState.size()) ? 0 : (sent < 0 ? errno : EMSGSIZE);
  ::close(fd);
  return error;
}
