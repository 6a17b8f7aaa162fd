#include "agent/acceptclient.h"

#include "base/logs.h"
#include "ipc/acceptshedder.h"
#include "ipc/ipcsock.h"

std::unique_ptr<ipcSocket> AcceptOrShed(ipcSocket& theListener, AcceptShedder& theShedder, const char* theLink,
                                        const char* theClientKind, int& theError) {
  std::unique_ptr<ipcSocket> socket(theListener.Accept());
  theError = 0;
  if (socket) return socket;
  theError = ipcLastError();
  if (!ipcIsResourceShortage(theError)) return nullptr;
  osError << ts() << theLink << ": accept failed. socket error " << ipcErrorText(theError) << std::endl;
  const std::string refused = theShedder.Shed(theListener);
  if (!refused.empty())
    osError << ts() << theLink << ": out of descriptors; closed the connection of " << theClientKind << " on "
            << refused << std::endl;
  theError = 0;
  return nullptr;
}
