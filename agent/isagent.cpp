#include "agent/isagent.h"


#include "base/agentexception.h"
#include "base/fatalerror.h"
#include "agent/agentstatus.h"
#include "agent/appserver.h"
#include "agent/isclient.h"
#include "report/report.h"
#include "agent/settings.h"
#include "base/utils.h"
#include "agent/zedu1client.h"
#include "agent/zedu1server.h"
#include "journal/journal.h"
#include "platform/eventloop.h"
#include "reportdb/idaexception.h"
#include "reportdb/tqdbreportdatastore.h"

namespace {

std::string agentDirectory;  // the directory of agent.ini; empty: the current directory

// atoi rules, truncated to 16 bits: "70000" is port 4464, as the settings have always been read.
uint16_t portOf(const std::string& theSetting) { return static_cast<uint16_t>(atoiRules(theSetting)); }

}  // namespace

void SetAgentDirectory(const std::string& theDirectory) { agentDirectory = theDirectory; }

const std::string& AgentDirectory() { return agentDirectory; }

std::string JournalFile() {
  if (Journal_setting == "off") return std::string();
  if (Journal_setting == "on" || Journal_setting.empty()) return agentDirectory + "journal.db";
  return Journal_setting.front() == '/' ? Journal_setting : agentDirectory + Journal_setting;
}

Journal* TheJournal() noexcept { return theAgent ? theAgent->ItsJournal() : nullptr; }

ISAgent::ISAgent(EventLoop* theLoop) : itsLoop(theLoop) {
  allWSockets.reserve(100);
  itsISServer = std::make_unique<Zedu1Server>(portOf(LIS_listen_port));
  itsISClient = std::make_unique<Zedu1Client>(LIS_host.c_str(), portOf(LIS_host_port));
  itsAppServer = std::make_unique<AppServer>(portOf(app_listen_port), AppServerMaxConnections);
  itsConnectTimerOn = false;
  itsAckWaitTimerOn = false;
  try {
    itsDatastore = std::make_unique<TqDBReportDatastore>(Database_conninfo, AgentDirectory());
    itsDatastore->connect();
  } catch (const IDAException& e) {
    // The agent runs on; the datastore tries to connect again when it is next used.
    osError << ts() << "isagent: Connect to database failed. DB2 Error:" << "\n     " << e.text() << std::endl;
  }
  TqDBReportDatastore::setDefaultDatastore(itsDatastore.get());
  itsJournal = std::make_unique<Journal>(JournalFile(), Journal_days);
  if (itsJournal->On()) {
    itsJournal->SetWake([this] {
      if (itsLoop) itsLoop->SetTimer(TIMER_ID_JOURNAL, JournalFlushPeriod);
    });
    itsJournal->Open();  // a journal that cannot be written is told at start
    if (itsLoop) itsLoop->SetTimer(TIMER_ID_JOURNAL, JournalFlushPeriod);  // the first look for expired entries
  }
}

ISAgent::~ISAgent() {
  // Sockets first: the links' destructors must find them gone.
  for (auto& [descriptor, entry] : allWSockets) {
    if (itsLoop) itsLoop->Unwatch(descriptor);
    entry.reset();
  }
  allWSockets.clear();
  itsRemoved.clear();
  if (itsLoop) {
    if (itsConnectTimerOn) itsLoop->KillTimer(TIMER_ID_CONNECT);
    if (itsAckWaitTimerOn) itsLoop->KillTimer(TIMER_ID_ACK);
    itsLoop->KillTimer(TIMER_ID_JOURNAL);
    itsLoop->KillTimer(TIMER_ID_STATUS);
  }
  itsISServer.reset();
  itsISClient.reset();
  itsAppServer.reset();
  if (TqDBReportDatastore::defaultDatastore() == itsDatastore.get()) TqDBReportDatastore::setDefaultDatastore(nullptr);
  itsDatastore.reset();
  itsJournal.reset();  // writes what still waits
}

void ISAgent::StartUp() {
  // There is no socket library to start on Linux.
  itsISServer->Setup();
  itsAppServer->Setup();
  itsISClient->Connect();
  itsISClient->RecountWaiting();  // what waited when the agent stopped, in the status from the start
  osLog << ts() << "isagent: Interface Agent activated." << std::endl;
}

void ISAgent::DoTimer(unsigned int theTimerId) {
  switch (theTimerId) {
    case TIMER_ID_CONNECT:
      itsISClient->Connect();
      break;
    case TIMER_ID_ACK:
      osError << ts() << "isagent: time out waiting for ack. Disconnecting..." << std::endl;
      itsISClient->JournalAwaited(JournalOutcome::timedOut);
      SetAckWaitTimer(false);
      itsISClient->Disconnect();
      break;
    case TIMER_ID_JOURNAL:
      JournalTick();
      break;
    case TIMER_ID_STATUS:
      if (itsLoop) itsLoop->KillTimer(TIMER_ID_STATUS);
      AgentStatus::instance().writeFile();
      break;
    default:
      break;
  }
}

bool ISAgent::SendReportToDB(Report& theReport) {
  try {
    if (!theReport.add())
      throw AgentException("isagent: attempted to add row that already exists.", 0, IException::unrecoverable);
  } catch (const IDAException& e) {
    osError << ts() << "isagent: failure adding/updating report id '" << theReport.iD()
            << "' to database. DB2 error...\n"
            << e.text() << std::endl;
    return false;
  }
  osLog << ts() << "isagent: successfully added (or updated) order id= " << theReport.iD() << std::endl;
  return true;
}

void ISAgent::JournalTick() {
  itsJournal->Flush();
  // Expired entries go a step at a time, so an order never waits behind a long delete.
  const bool more = itsJournal->Trim(Journal::NowMs());
  if (itsLoop) itsLoop->SetTimer(TIMER_ID_JOURNAL, more || itsJournal->Queued() ? JournalFlushPeriod : JournalIdlePeriod);
}

void ISAgent::SendPending() { itsISClient->SendPending(); }

void ISAgent::SetConnectTimer(bool theSwitch) {
  if (theSwitch) {
    if (itsConnectTimerOn) return;  // the period is not restarted
    itsConnectTimerOn = true;
    if (itsLoop) itsLoop->SetTimer(TIMER_ID_CONNECT, ConnectRetryPeriod);
  } else if (itsConnectTimerOn) {
    if (itsLoop) itsLoop->KillTimer(TIMER_ID_CONNECT);
    itsConnectTimerOn = false;
  }
}

void ISAgent::SetAckWaitTimer(bool theSwitch) {
  if (theSwitch) {
    if (itsAckWaitTimerOn) return;  // the wait is measured from the first start
    itsAckWaitTimerOn = true;
    if (itsLoop) itsLoop->SetTimer(TIMER_ID_ACK, ACK_timer);
    if (DebugOn) osLog << ts() << "ACK TIMER SET, time[" << ACK_timer << "]" << std::endl;
  } else if (itsAckWaitTimerOn) {
    if (itsLoop) itsLoop->KillTimer(TIMER_ID_ACK);
    itsAckWaitTimerOn = false;
  }
}

WSocket* ISAgent::GetWSocket(int theDescriptor) const noexcept {
  const auto found = allWSockets.find(theDescriptor);
  return found == allWSockets.end() ? nullptr : found->second.get();
}

ipcSocket* ISAgent::Register(std::unique_ptr<ipcSocket> theSocket, OwnerType theType, void* theOwner) {
  ipcSocket* socket = theSocket.get();
  AddWSocket(new WSocket(theSocket.release(), theType, theOwner));
  return socket;
}

void ISAgent::AddWSocket(WSocket* theWSocket) {
  std::unique_ptr<WSocket> entry(theWSocket);
  if (!entry) return;
  const int events = entry->ItsOwnerType() == RIS_CLIENT ? ClientSocketEvents : ServerSocketEvents;
  const int key = int(entry->ItsKey());
  ipcSocket* socket = entry->ItsSocket();
  const int descriptor = socket != nullptr ? socket->ID() : 0;
  auto& slot = allWSockets[key];
  if (slot) {
    // Only a socket closed behind the registry's back leaves its number here; it is gone already.
    if (itsEventDepth > 0) itsRemoved.push_back(std::move(slot));
    slot.reset();
  }
  slot = std::move(entry);
  const int rc = itsLoop ? itsLoop->Watch(descriptor, events) : 0;
  if (rc != 0) {
    osError << ts() << "isagent: WSAAsyncSelect failed; error code = " << ipcErrorCode(rc) << std::endl;
    throw FatalError("cannot watch socket events");
  }
}

void ISAgent::RemoveSocket(int theDescriptor) {
  auto found = allWSockets.find(theDescriptor);
  if (found == allWSockets.end()) return;
  if (itsLoop) itsLoop->Unwatch(theDescriptor);
  std::unique_ptr<WSocket> entry = std::move(found->second);
  allWSockets.erase(found);
  if (itsEventDepth > 0) {
    itsRemoved.push_back(std::move(entry));  // the running handler may still hold the socket
  }
}

ISAgent::EventScope::~EventScope() {
  if (--itsAgent.itsEventDepth == 0) itsAgent.itsRemoved.clear();
}
