#pragma once
// AcceptShedder: keeps one spare descriptor so that a listener can still take a waiting
// connection off its queue when the process has run out of descriptors, and close it at once.
// Without that, the queued connection keeps the listener readable and the loop reports it
// again and again. noexcept throughout, like the rest of the socket layer.

#include <string>

class ipcSocket;

class AcceptShedder {
 public:
  AcceptShedder() noexcept;
  ~AcceptShedder();
  AcceptShedder(const AcceptShedder&) = delete;
  AcceptShedder& operator=(const AcceptShedder&) = delete;

  // Frees the spare descriptor, accepts the waiting connection and closes it, then takes the
  // spare again. Returns the refused peer's address, or empty when nothing could be taken.
  std::string Shed(ipcSocket& theListener) noexcept;

 private:
  void Reserve() noexcept;
  int itsSpare = -1;
};
