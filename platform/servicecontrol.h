#pragma once
// Service control and the agent thread: runs the agent in the foreground or as a systemd service
// (Type=notify). Signals arrive as loop events: SIGTERM and SIGINT stop the agent (the close
// request in the foreground), SIGUSR1 pauses all event handling and SIGUSR2 continues it, SIGHUP
// reopens the two logs (after logrotate) and does nothing else.
//
// Service states: start pending (steps 1, 2, 3) -> running -> (pause pending -> paused ->
// continue pending -> running)* -> stop pending -> stopped; each is reported to the service
// manager as an sd_notify datagram.

#include <functional>
#include <memory>
#include <string>

class EventHandler;
class EventLoop;

// What the host program hands the service control. The service control knows nothing of the
// program: it builds the loop, lets the host start its program on it, runs the loop, and
// destroys the program at stop.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
};

struct ServiceHost {
  // Receives the loop's socket and timer events (signals stay with the service control). Borrowed.
  EventHandler* events = nullptr;
  // Builds and starts the program on theLoop; it lives until the loop ends. A throw ends the
  // process with status 8.
  std::function<std::unique_ptr<ServiceProgram>(EventLoop& theLoop)> start;
  // The program's one-line summary for the service manager, and where to report its changes
  // (an empty receiver stops the reports).
  std::function<std::string()> statusLine;
  std::function<void(std::function<void(const std::string&)>)> watchStatus;
};

// Runs theHost's program until it is asked to stop. theForeground: the "/noserv" option was given.
// Returns the process exit status.
int RunAgentProcess(bool theForeground, const ServiceHost& theHost);

// Service states and controls, under the numbers the service code has always used.
enum ServiceState : unsigned long {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7
};
enum ServiceControl : unsigned long {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5
};

// The error number of a start that the service manager did not make (no NOTIFY_SOCKET).
constexpr unsigned long ErrorServiceNotStarted = 1063;
// The exit code reported when a service-specific code is given.
constexpr unsigned long ErrorServiceSpecific = 1066;

// The sd_notify datagram for a status report; theStatusLine is the running agent's summary.
std::string StatusDatagram(unsigned long theState, unsigned long theExitCode, unsigned long theCheckPoint,
                           const std::string& theStatusLine);

// Process exit status for an error number: its low byte, or 1 when that would read as success.
int ExitStatusFor(unsigned long theError) noexcept;

// Writes the error line to agent.log and throws FatalError with ExitStatusFor(err), which ends the
// process at the top.
[[noreturn]] void ErrorHandler(const char* s, unsigned long err);
