#pragma once
// ISAgent: the one central object (theAgent). It owns the three links, the database connection and
// the registry of every open socket, and drives the outbound link with two timers: the connect
// retry (every 20 s while the IS is not connected) and the acknowledgement wait (ACK_timer).
// It borrows the event loop, which must outlive it.
//
// Destruction closes every registered socket before the links are destroyed, so a link's
// destructor must not touch its sockets.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/wsocket.h"

class AppServer;
class EventLoop;
class ISClient;
class ISServer;
class Journal;
class Report;
class TqDBReportDatastore;

constexpr unsigned int TIMER_ID_ACK = 0;
constexpr unsigned int TIMER_ID_CONNECT = 1;
constexpr unsigned int TIMER_ID_JOURNAL = 2;
constexpr unsigned int TIMER_ID_STATUS = 3;  // one write of the status file after a change
constexpr uint32_t StatusWritePeriod = 100;  // ms
constexpr uint32_t ConnectRetryPeriod = 20000;  // ms
// The journal is written this long after its first waiting entry (so a burst of orders makes one
// transaction), and looked at for expired entries this often when nothing waits.
constexpr uint32_t JournalFlushPeriod = 200;    // ms
constexpr uint32_t JournalIdlePeriod = 60000;   // ms

class ISAgent {
 public:
  // Creates the links and opens the database; opens no socket. theLoop is borrowed.
  explicit ISAgent(EventLoop* theLoop);
  virtual ~ISAgent();
  ISAgent(const ISAgent&) = delete;
  ISAgent& operator=(const ISAgent&) = delete;

  // Sets up both listeners and makes the first connection attempt to the IS.
  virtual void StartUp();
  virtual void ShutDown() {}

  void DoTimer(unsigned int theTimerId);
  // Writes the journal's waiting entries and removes a step of expired ones.
  void JournalTick();
  // Stores an order. Throws AgentException when the report already exists; a database error is
  // logged to agent.err and answered false; true when stored.
  bool SendReportToDB(Report& theReport);
  void SendPending();
  void SetConnectTimer(bool theSwitch);
  void SetAckWaitTimer(bool theSwitch);
  bool ConnectTimerOn() const noexcept { return itsConnectTimerOn; }
  bool AckWaitTimerOn() const noexcept { return itsAckWaitTimerOn; }

  // The registry. AddWSocket takes ownership of theWSocket; a socket that cannot be registered
  // ends the process with status 8.
  WSocket* GetWSocket(int theDescriptor) const noexcept;
  void AddWSocket(WSocket* theWSocket);
  // Registers theSocket for theOwner's events (the one way the links register a socket).
  // Returns the socket, which the registry now owns.
  ipcSocket* Register(std::unique_ptr<ipcSocket> theSocket, OwnerType theType, void* theOwner);
  // Unregisters and destroys the entry and its socket. During event handling the destruction
  // waits until the handler has returned, so a handler may remove the socket it was called for.
  void RemoveSocket(int theDescriptor);
  std::size_t SocketCount() const noexcept { return allWSockets.size(); }

  // Marks event handling in progress for RemoveSocket (used by the event dispatch).
  class EventScope {
   public:
    explicit EventScope(ISAgent& theAgent) : itsAgent(theAgent) { ++itsAgent.itsEventDepth; }
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    ISAgent& itsAgent;
  };

  ISClient* Client() const noexcept { return itsISClient.get(); }
  ISServer* Server() const noexcept { return itsISServer.get(); }
  AppServer* App() const noexcept { return itsAppServer.get(); }
  TqDBReportDatastore* Datastore() const noexcept { return itsDatastore.get(); }
  // The message journal; never null (a journal that is off records nothing).
  Journal* ItsJournal() const noexcept { return itsJournal.get(); }

 private:
  EventLoop* itsLoop;
  std::unordered_map<int, std::unique_ptr<WSocket>> allWSockets;
  std::vector<std::unique_ptr<WSocket>> itsRemoved;  // waiting for the handler to return
  int itsEventDepth = 0;
  std::unique_ptr<ISServer> itsISServer;
  std::unique_ptr<ISClient> itsISClient;
  std::unique_ptr<AppServer> itsAppServer;
  std::unique_ptr<TqDBReportDatastore> itsDatastore;
  std::unique_ptr<Journal> itsJournal;
  bool itsConnectTimerOn = false;
  bool itsAckWaitTimerOn = false;
};

// Directory of agent.ini with its trailing "/", where the default database file lives; set at
// start-up. Empty: the current directory.
void SetAgentDirectory(const std::string& theDirectory);
const std::string& AgentDirectory();

// The journal file the settings name: empty when `journal = off`, journal.db beside agent.ini by
// default, a relative file name taken from the directory of agent.ini.
std::string JournalFile();

// The running agent's journal, for the links; null without an agent.
Journal* TheJournal() noexcept;
