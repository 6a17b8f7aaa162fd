#pragma once
// AppServer: local applications of the reporting system ask the agent, by report id, to send
// pending results to the IS at once instead of waiting for the outbound link to find them.
//
// Protocol on app_listen_port, any number of connections, no state per connection:
//   request  up to AppServerBuffSize (24) bytes: 'T', then the report id ended by a zero byte or
//            by the end of the record. Every read event takes at most 24 bytes and treats them as
//            one request; the rest of a longer transmission is taken by the next read events.
//   reply    4 bytes, a little-endian signed 32-bit integer: 0 accepted, -1 rejected (unknown
//            type letter, empty read, report not in the database).
// An accepted request starts the outbound link's SendPending; the id only has to exist, it does
// not choose what is sent.
//
// The listener and every connection belong to the agent's socket registry once registered;
// AppServer only borrows them. It owns its Report and the spare descriptor below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/acceptshedder.h"

class ipcSocket;
class Report;

constexpr unsigned long AppServerMaxConnections = 1000;
constexpr long AppServerBuffSize = 24;
constexpr char AppServerTypeMarlo = 'T';

class AppServer {
 public:
  // Reads one request record: true for a send request ('T'), with theId the text after the
  // type letter up to the first zero byte or the end of the record (at most 23 bytes).
  static bool ParseRequest(const char* theRecord, std::size_t theLength, std::string& theId);
  // theId as it may appear in a log line.
  static std::string LoggableId(std::string_view theId);

  // Fields only; no socket is opened.
  AppServer(uint16_t thePort, unsigned long theNumConnections);
  virtual ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Reads and answers one request on the registered connection with that descriptor.
  virtual void ReadMessages(int theDescriptor);
  // Opens the listener (backlog 1) and registers it with the agent.
  virtual void Setup();
  // Accepts one connection. A failed accept is logged and the agent goes on (see the .cpp).
  virtual void AcceptClient();
  // Event entry from the loop: close, accept and read; theError is not used.
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

  uint16_t Port() const noexcept { return itsPort; }

 protected:
  // Reads from a connection; a negative result removes the connection and is returned.
  long Read(ipcSocket* theSocket, void* theBuffer, long theLength);
  ipcSocket* GetSocket(int theDescriptor);
  void RemoveConnection(int theDescriptor);
  void SendAck(ipcSocket* theSocket, long theCode);
  // SendAck, and the request with its answer into the journal.
  void Answer(ipcSocket* theSocket, long theCode, std::string_view theRequest, const std::string& theId,
              const char* theReason);

 private:

  std::unique_ptr<Report> theReport;
  ipcSocket* itsServerSocket = nullptr;  // borrowed from the registry
  uint16_t itsPort;
  // Not consulted when accepting: the number of application connections is not limited.
  unsigned long itsMaxConnections;
  AcceptShedder itsShedder;  // takes a waiting connection off the queue when descriptors run out
};
