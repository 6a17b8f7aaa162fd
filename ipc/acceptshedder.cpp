/*
 * Keeps /dev/null open as a spare descriptor, released only while Shed accepts and closes one
 * queued connection, then reopened.
 */
#include "ipc/acceptshedder.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "ipc/ipcsock.h"

AcceptShedder::AcceptShedder() noexcept { Reserve(); }

AcceptShedder::~AcceptShedder() {
  if (itsSpare >= 0) ::close(itsSpare);
}

std::string AcceptShedder::Shed(ipcSocket& theListener) noexcept {
  std::string peer;
  if (itsSpare >= 0) {
    ::close(itsSpare);
    itsSpare = -1;
    std::unique_ptr<ipcSocket> refused(theListener.Accept());
    if (refused) {
      const char* address = refused->PeerAddress();
      peer = address && *address ? address : "?";
    }
  }
  // Runs even without a spare, so one freed since an earlier failed open is taken back.
  Reserve();
  return peer;
}

void AcceptShedder::Reserve() noexcept {
  if (itsSpare < 0) itsSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
