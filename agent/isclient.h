#pragma once
// ISClient: the agent's sending end of the link with the IS. A TCP client to lis_host:lis_host_port
// that keeps the connection's state, sends waiting report sections one at a time (SendPending) and
// hands received acknowledgement data to ReadAck. The message content (SendReportToIS) and the
// meaning of acknowledgements (ReadAck) belong to the derived link (Zedu1Client).
//
// Connection states:
//   disconnected --Connect--> disconnected (attempt under way, socket registered)
//   disconnected --connect event, no error--> pending --write event--> connected (SendPending)
//   disconnected --connect event with any error, or immediate failure--> disconnected, socket
//                  dropped, connect timer on (the agent calls Connect again every 20 s)
//   pending/connected --close event, read failure, ack time-out, Disconnect--> disconnected,
//                  socket dropped, connect timer on, ack timer off
// Only in connected does Write send anything.
//
// Ownership: the agent's socket registry owns the socket; itsSocket only borrows it, and every
// socket this link stops using is unregistered (which closes it) at once. The link owns its
// Report and the reject log stream.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "hl7/hl7framer.h"
#include "report/report.h"

class IDAException;
class ipcSocket;

constexpr int ISClientMajorVersion = 1;
constexpr int ISClientMinorVersion = 0;

class ISClient {
 public:
  enum connectState { disconnected = 0, pending = 1, connected = 2 };

  // theServer: at most 255 characters are kept.
  ISClient(const char* theServer, uint16_t thePort);
  virtual ~ISClient();
  ISClient(const ISClient&) = delete;
  ISClient& operator=(const ISClient&) = delete;

  // Builds the result message for the section theReport stands on and writes it.
  virtual void SendReportToIS(Report& theReport) = 0;
  // Hands the next waiting report (if any) to SendReportToIS; true when one was handed over.
  // A database error on the way is logged and drops the link (see DropForDatabaseError).
  virtual bool SendPending();
  // Handles acknowledgement data that has arrived; quiet when none has.
  virtual void ReadAck() = 0;
  // Starts a connection attempt. 0 when connected or under way, else the socket layer's code
  // (the connect timer then retries). Raises AgentException when no socket object can be made.
  virtual int Connect();
  // Drops the connection (harmless without one) and lets the connect timer bring it back.
  virtual void Disconnect();

  // Called by the event loop for the link's socket: event codes read 1, write 2, connect 16, close 32.
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

  // Bytes read (up to theLength), 0 when nothing is waiting. A failure or the peer's close
  // disconnects and returns a non-positive value.
  long Read(char* theBuffer, long theLength);
  // Lets ReadAck see what has arrived, then sends. Returns theLength once all bytes are sent or
  // queued for the next write event, a short count or negative code on failure, -1 when not connected.
  long Write(const char* theBuffer, long theLength);

  ipcSocket* ItsSocket() const noexcept { return itsSocket; }
  // Counts the results waiting to go out afresh, for the status line.
  void RecountWaiting();
  // Records theOutcome ("timed out", "dropped") for the result awaiting its acknowledgement.
  void JournalAwaited(const char* theOutcome);
  connectState ItsConnectState() const noexcept { return itsConnectState; }
  const std::string& ItsExpectedAck() const noexcept { return itsExpectedAck; }

 protected:
  // The connection has become writable: clear the buffers, go connected and send what waits.
  void CompleteConnection();
  // A connection attempt that failed at once (theError: the socket layer's state or the system's
  // error code): logged, the socket dropped, the connect timer on. Returns theResult.
  int ConnectFailed(int theError, int theResult);
  // Logs a database error met while sending or recording a result and drops the link.
  void DropForDatabaseError(const IDAException& theError);
  // Unregisters (and so closes) the current socket, if any; itsSocket becomes null.
  void DropSocket();
  // Sends queued bytes of a partly written message; false when the connection failed.
  bool FlushOutput();
  // Updates the status line's count of results waiting; theFound: a result is about to go out.
  void CountWaiting(bool theFound);

  connectState itsConnectState = disconnected;
  Report theReport;
  ipcSocket* itsSocket = nullptr;  // borrowed from the agent's registry
  char itsServer[256] = {};
  uint16_t itsPort;
  std::string itsExpectedAck;  // control id of the result awaiting its ack; empty when none
  int64_t itsJournalId = 0;    // the journal entry of that result
  long itsWaiting = -1;        // results waiting at the last count; -1 not counted yet
  std::chrono::steady_clock::time_point itsCounted;
  std::unique_ptr<std::ofstream> osReject;
  // Receive area: one read of at most HL7MessageMaxLen bytes plus a terminating zero.
  std::unique_ptr<char[]> itsBuffer;
  // Received acknowledgement text not yet consumed, bounded by HL7MessageMaxLen.
  HL7Framer itsSaveBuffer;
  // The unsent tail of a result that the socket could not take at once.
  std::string itsOutput;
  std::size_t itsOutputSent = 0;
};
