#include "platform/servicecontrol.h"

#include <csignal>
#include <memory>

#include "base/fatalerror.h"
#include "base/iexception.h"
#include "base/logs.h"
#include "platform/eventloop.h"
#include "platform/sdnotify.h"

namespace {

// Shared by the control handler and the agent; everything runs on one thread, so no locks.
bool serviceStatusHandle = false;  // registered with the service manager (service mode)
bool runningService = false;
bool pauseService = false;
unsigned long serviceExitCode = 0;
EventLoop* theLoop = nullptr;  // the terminate event: a posted quit ends the service
const ServiceHost* theServiceHost = nullptr;

// Hands socket and timer events to the host's program and keeps the signals for the control.
class ServiceEvents : public EventHandler {
 public:
  ServiceEvents(EventHandler& theProgram, std::function<void(int)> theSignals)
      : itsProgram(theProgram), itsSignals(std::move(theSignals)) {}
  void SocketEvent(int theDescriptor, int theEvent, int theError) override {
    itsProgram.SocketEvent(theDescriptor, theEvent, theError);
  }
  void TimerEvent(unsigned int theTimerId) override { itsProgram.TimerEvent(theTimerId); }
  void SignalEvent(int theSignal) override { itsSignals(theSignal); }

 private:
  EventHandler& itsProgram;
  std::function<void(int)> itsSignals;
};

std::string HostStatusLine() { return theServiceHost && theServiceHost->statusLine ? theServiceHost->statusLine() : std::string(); }

void WatchHostStatus(std::function<void(const std::string&)> theReceiver) {
  if (theServiceHost && theServiceHost->watchStatus) theServiceHost->watchStatus(std::move(theReceiver));
}

void StopService();

bool SendStatusToSCM(unsigned long dwCurrentState, unsigned long dwWin32ExitCode,
                     unsigned long dwServiceSpecificExitCode, unsigned long dwCheckPoint,
                     unsigned long /*dwWaitHint*/) {
  if (!serviceStatusHandle) return true;
  const unsigned long exitCode = dwServiceSpecificExitCode != 0 ? ErrorServiceSpecific : dwWin32ExitCode;
  if (dwCurrentState == SERVICE_STOPPED) serviceExitCode = exitCode;
  const std::string line = dwCurrentState == SERVICE_RUNNING ? HostStatusLine() : std::string();
  if (SdNotify(StatusDatagram(dwCurrentState, exitCode, dwCheckPoint, line)) != 0) {
    StopService();
    return false;
  }
  return true;
}

unsigned long CurrentState() { return pauseService ? SERVICE_PAUSED : SERVICE_RUNNING; }

void StopService() {
  osLog << ts() << "agentmain: terminating service..." << std::endl;
  runningService = false;
  if (theLoop) theLoop->PostQuit(0);
}

// Pause stops event handling as a whole; what arrives meanwhile is handled after the resume.
void PauseService() {
  pauseService = true;
  if (theLoop) theLoop->Pause();
}

void ResumeService() {
  pauseService = false;
  if (theLoop) theLoop->Resume();
}

void ServiceCtrlHandler(unsigned long controlCode) {
  switch (controlCode) {
    case SERVICE_CONTROL_STOP:
      SendStatusToSCM(SERVICE_STOP_PENDING, 0, 0, 1, 5000);
      StopService();
      return;
    case SERVICE_CONTROL_PAUSE:
      if (runningService && !pauseService) {
        SendStatusToSCM(SERVICE_PAUSE_PENDING, 0, 0, 1, 1000);
        PauseService();
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (runningService && pauseService) {
        SendStatusToSCM(SERVICE_CONTINUE_PENDING, 0, 0, 1, 1000);
        ResumeService();
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      return;
    default:
      break;
  }
  SendStatusToSCM(CurrentState(), 0, 0, 0, 0);
}

void terminate(unsigned long error) {
  WatchHostStatus(nullptr);
  if (serviceStatusHandle) SendStatusToSCM(SERVICE_STOPPED, error, 0, 0, 0);
  serviceStatusHandle = false;
}

// The agent thread: builds the loop, creates and starts the host's program, runs the loop until
// a stop, then destroys the program. Returns the exit status.
int ServiceThread(bool theForeground) {
  std::function<void(int)> onSignal;
  ServiceEvents events(*theServiceHost->events, [&onSignal](int theSignal) { onSignal(theSignal); });
  EventLoop loop(events);
  if (const int rc = loop.Open(); rc != 0) {
    osLog << ts() << "RegisterClass failed with error code = " << rc << std::endl;
    return FatalExitStatus;
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (const int rc = loop.WatchSignals(signals); rc != 0) {
    osLog << ts() << "CreateWindow failed with rc=" << rc << std::endl;
    return FatalExitStatus;
  }
  onSignal = [theForeground, &loop](int theSignal) {
    // logrotate has moved the logs away: new files under the old names, nothing else changes.
    if (theSignal == SIGHUP) return ReopenLogs();
    if (theForeground) {
      if (theSignal == SIGTERM || theSignal == SIGINT) loop.PostQuit(0);  // the close request
      if (theSignal == SIGUSR1) PauseService();
      if (theSignal == SIGUSR2) ResumeService();
      return;
    }
    if (theSignal == SIGTERM || theSignal == SIGINT) ServiceCtrlHandler(SERVICE_CONTROL_STOP);
    if (theSignal == SIGUSR1) ServiceCtrlHandler(SERVICE_CONTROL_PAUSE);
    if (theSignal == SIGUSR2) ServiceCtrlHandler(SERVICE_CONTROL_CONTINUE);
  };
  theLoop = &loop;

  int status = 0;
  std::unique_ptr<ServiceProgram> program;
  try {
    program = theServiceHost->start(loop);
    if (serviceStatusHandle) {
      // Ready only now: the listeners are up when the service manager says the service runs.
      SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0);
      WatchHostStatus([](const std::string& theLine) {
        if (serviceStatusHandle && runningService && !pauseService) SdNotify("STATUS=" + theLine);
      });
    }
    status = loop.Run();
  } catch (const FatalError& e) {
    status = e.exitStatus();  // its line is written where it happened
  } catch (const IException& e) {
    osError << ts() << "agentmain: Fatal exception occured:\n" << e.text() << std::endl;
    status = FatalExitStatus;
  } catch (const std::exception& e) {
    osError << ts() << "agentmain: Fatal exception occured:\n" << e.what() << std::endl;
    status = FatalExitStatus;
  }
  WatchHostStatus(nullptr);
  osLog << ts() << "agentmain: agent terminating normally" << std::endl;
  try {
    program.reset();
  } catch (const std::exception& e) {
    osError << ts() << "agentmain: error during cleanup:\n" << e.what() << std::endl;
  }
  theLoop = nullptr;
  return status;
}

void ServiceMain() {
  serviceStatusHandle = true;  // the control handler is the loop's signal handling
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 1, 5000)) return terminate(ErrorServiceNotStarted);
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 1000)) return terminate(ErrorServiceNotStarted);
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 3, 5000)) return terminate(ErrorServiceNotStarted);
  runningService = true;
  const int status = ServiceThread(false);
  // An agent that ended by a fatal exception must not be reported as a clean stop, or the
  // service manager would not restart it.
  terminate(status == 0 ? 0 : static_cast<unsigned long>(status));
}

}  // namespace

std::string StatusDatagram(unsigned long theState, unsigned long theExitCode, unsigned long theCheckPoint,
                           const std::string& theStatusLine) {
  switch (theState) {
    case SERVICE_START_PENDING: return "STATUS=Starting (step " + std::to_string(theCheckPoint) + ")";
    case SERVICE_RUNNING: return "READY=1\nSTATUS=" + (theStatusLine.empty() ? std::string("Running") : theStatusLine);
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping";
    case SERVICE_PAUSE_PENDING: return "STATUS=Pausing";
    case SERVICE_PAUSED: return "STATUS=Paused";
    case SERVICE_CONTINUE_PENDING: return "STATUS=Continuing";
    case SERVICE_STOPPED:
      return theExitCode == 0 ? std::string("STATUS=Stopped")
                              : "STATUS=Stopped (error " + std::to_string(theExitCode) + ")";
    default: return "STATUS=Unknown state " + std::to_string(theState);
  }
}

int ExitStatusFor(unsigned long theError) noexcept {
  const int low = int(theError & 0xFF);
  return low == 0 && theError != 0 ? 1 : low;
}

void ErrorHandler(const char* s, unsigned long err) {
  osLog << ts() << "agentmain: ErrorHandler: " << s << "\n   Error number: " << err << std::endl;
  osError.flush();
  throw FatalError(s, ExitStatusFor(err));
}

int RunAgentProcess(bool theForeground, const ServiceHost& theHost) {
  theServiceHost = &theHost;
  if (theForeground) return ServiceThread(true);
  // Only the service manager may start the service; it says so through NOTIFY_SOCKET.
  if (!SdNotifyAvailable()) ErrorHandler("In StartServiceCtrlDispatcher", ErrorServiceNotStarted);
  ServiceMain();
  return ExitStatusFor(serviceExitCode);
}
