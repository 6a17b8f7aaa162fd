#pragma once
// ISServer: the inbound link (orders in). Listens on lis_listen_port, takes the IS's connection,
// cuts framed order messages out of the byte stream, has each converted by HL7ToReport (supplied by
// Zedu1Server), stores or deletes the case and answers with an acknowledgement.
//
// States:  listening, no client --accept--> client connected --close / read error / overflow-->
//          listening, no client.  A new accept while connected closes the old connection first;
//          over TLS only once the new connection has finished its handshake.
//
// One order is one database transaction: the conversion's writes and the store (or the deletion
// of a final or cancelled case) are committed together, and only then is "AA" sent. A refusal
// ("AR"), an internal or database failure ("AE") rolls the transaction back, so the database is as
// it was before the order. An order that ends with an empty report id is acknowledged "AA" with
// nothing stored.
//
// Ownership: both sockets belong to the agent's socket registry once registered; this object only
// borrows them. The accumulation buffer (itsFramer) belongs to the current connection and is
// emptied whenever the connection changes. Owns its Report.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/hl7framer.h"
#include "hl7/hl7message.h"
#include "report/report.h"
#include "ipc/acceptshedder.h"

class ipcSocket;

class ISServer {
 public:
  explicit ISServer(uint16_t thePort);
  virtual ~ISServer();
  ISServer(const ISServer&) = delete;
  ISServer& operator=(const ISServer&) = delete;

  // Reads what the connection has and processes every complete message in it, in order.
  virtual void ReadMessages();
  // Sends the acknowledgement of theMessage: MSA-1 theStatus, MSA-3 theReason (encoding
  // characters removed). theReport is not used.
  virtual void AckOrder(HL7Message& theMessage, Report& theReport, std::string theStatus, std::string theReason);
  // Opens the listener and registers it. AgentException "isserver: server ipcsocket constructor failed."
  virtual void Setup();
  // Takes a pending connection, replacing any previous one.
  virtual void AcceptClient();
  // The current connection's Read; a failure drops the connection. Returns bytes read or negative.
  virtual long Read(char* theBuffer, long theLength);
  // The current connection's Write. Returns bytes written or negative; a short count is kept and
  // sent when the socket drains.
  virtual long Write(const char* theBuffer, long theLength);
  // Fills theReport from one order; refuses with AgentException(ISServerRejectCode).
  virtual void HL7ToReport(const HL7Message& theMessage, Report& theReport) = 0;

  // Socket events from the agent: read 1, write 2, accept 8, close 32.
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

  ipcSocket* ItsSocket() const noexcept { return itsSocket; }
  uint16_t ItsPort() const noexcept { return itsPort; }

 protected:
  // Processes one framed message (start block to end block): parse, convert, store, acknowledge.
  void ProcessMessage(std::string_view theFramedMessage);

  // The one report every order is converted into. Replaced by an empty one before each order, so
  // nothing of an earlier order (another patient's fields) can leak into the next case.
  Report& TheReport() { return *itsReport; }

 private:
  enum class Outcome { accepted, refused, failed };

  // Runs the conversion and the store of one parsed order inside one transaction.
  Outcome ApplyOrder(HL7Message& theMessage, std::string& theReason);
  // Stores or deletes the converted report. false when it could not be stored.
  bool StoreReport();
  // Unregisters (and so closes) the current connection and forgets what it had sent.
  void DropClient();
  // Sends what an earlier short write left over.
  void FlushOutput();
  // Records the order and its answer in the journal (theMessage null: it did not parse).
  void Journaled(std::string_view theFramedMessage, const HL7Message* theMessage, const char* theOutcome,
                 std::string theReason);

  std::unique_ptr<Report> itsReport;
  uint16_t itsPort;
  std::unique_ptr<char[]> itsBuffer;  // one socket read, HL7MessageMaxLen bytes
  AcceptShedder itsShedder;           // takes a waiting connection off the queue when descriptors run out
  HL7Framer itsFramer;                // received, not yet consumed text of the current connection
  std::string itsOutput;              // acknowledgement bytes a full socket did not take yet
  std::string itsUtf8;                // the latest message converted to UTF-8, when it needed it
  std::string itsWireControlId;       // its MSH-10 in the bytes received, when they were converted
  std::string itsLastAck;             // the last acknowledgement sent, for the journal
  const char* itsNotFound = nullptr;  // set when a final order found no case to delete
  ipcSocket* itsServerSocket = nullptr;
  ipcSocket* itsSocket = nullptr;
  // TLS connections still in their handshake (registered, borrowed). The IS connection is
  // replaced only by one that has finished its handshake, so a peer that never finishes cannot
  // take the link down; a few may be under way at once, the oldest giving way.
  std::vector<ipcSocket*> itsHandshakes;
  static constexpr std::size_t MaxHandshakes = 4;
  // A connection whose handshake finished becomes the IS connection.
  void TakeSecured(ipcSocket* theSocket);
  // Takes theSocket out of itsHandshakes; false when it was not there.
  bool ForgetHandshake(ipcSocket* theSocket);
};
