#include "agent/startup.h"

#include "agent/isagent.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <iostream>
#include <string_view>
#include <vector>

#include "agent/agenteventproc.h"
#include "agent/agentstatus.h"
#include "agent/settings.h"
#include "base/fatalerror.h"
#include "base/utils.h"
#include "journal/journalreader.h"
#include "platform/servicecontrol.h"

std::string parseOption(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return std::string();
  const std::string_view argument(argv[1]);
  const std::size_t slash = argument.find('/');
  if (slash == std::string_view::npos) return std::string();
  const std::string_view rest = argument.substr(slash + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

StartupInfo readStartupInfo(int argc, const char* const* argv) {
  StartupInfo info;
  info.option = parseOption(argc, argv);
  info.fileName = argc > 0 && argv[0] ? argv[0] : "";

  struct stat st {};
  if (!info.fileName.empty() && ::stat(info.fileName.c_str(), &st) == 0) {
    std::tm local{};
    localtime_r(&st.st_mtime, &local);
    char buffer[64];
    if (asctime_r(&local, buffer)) info.buildDate = strip(buffer);
  }

  const std::size_t slash = info.fileName.rfind('/');
  if (slash != std::string::npos) info.agentPath = info.fileName.substr(0, slash + 1);
  return info;
}

void openLogs(const std::string& theAgentPath) { OpenLogs(theAgentPath); }

void writeBanner(std::ostream& theLog, const StartupInfo& theInfo) {
  theLog << ts() << theInfo.fileName << "\n                  built:  " << theInfo.buildDate
         << "\n                  parameters: '" << theInfo.option << "'"
         << "\n                  configuration file: " << theInfo.agentPath << "agent.ini" << std::endl;
}

namespace {

std::string StatusFile() { return AgentDirectory() + "agent.status"; }

// The running agent as the service control holds it: theAgent points at it while it lives.
class AgentProgram : public ServiceProgram {
 public:
  explicit AgentProgram(EventLoop& theLoop) : itsAgent(std::make_unique<ISAgent>(&theLoop)) {
    theAgent = itsAgent.get();
    AgentStatus::instance().setFile(StatusFile(), [&theLoop] { theLoop.SetTimer(TIMER_ID_STATUS, StatusWritePeriod); });
  }
  ~AgentProgram() override {
    itsAgent.reset();
    theAgent = nullptr;
    // A stopped agent leaves no status behind; a crashed one leaves its last, with a pid that ended.
    AgentStatus::instance().setFile(std::string(), nullptr);
    std::remove(StatusFile().c_str());
  }
  ISAgent& agent() { return *itsAgent; }

 private:
  std::unique_ptr<ISAgent> itsAgent;
};

std::unique_ptr<ServiceProgram> startAgent(EventLoop& theLoop) {
  auto program = std::make_unique<AgentProgram>(theLoop);
  program->agent().StartUp();
  return program;
}

}  // namespace

namespace {

// `agent status`: the running agent's one-line status from its status file. 0 running, 3 not.
int statusCommand() {
  std::ifstream in(StatusFile());
  std::string pidLine, portLine, line;
  if (!in || !std::getline(in, pidLine) || !std::getline(in, portLine) || !std::getline(in, line)) {
    std::cout << "the agent is not running (no status in " << StatusFile() << ")\n";
    return 3;
  }
  const long pid = pidLine.rfind("pid ", 0) == 0 ? std::atol(pidLine.c_str() + 4) : 0;
  if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM)) {
    std::cout << "the agent is not running (process " << pid << " has ended); its last status: " << line << "\n";
    return 3;
  }
  std::cout << line << "\n";
  return 0;
}

// `agent journal ...` and `agent status`: read agent.ini beside the program for where things are, without
// touching the running agent's logs (they are not opened here, so the settings' echo goes nowhere).
int toolCommand(int argc, const char* const* argv) {
  const StartupInfo info = readStartupInfo(argc, argv);
  SetAgentDirectory(info.agentPath);
  try {
    getIniSettings(info.agentPath + "agent.ini");
  } catch (const FatalError&) {
    // No agent.ini: the defaults say where the journal would be.
  }
  if (std::string_view(argv[1]) == "status") return statusCommand();
  const std::vector<std::string> args(argv + 2, argv + argc);
  const std::string file = JournalFile();
  if (file.empty()) {
    std::cerr << "agent journal: the journal is off (journal = off in agent.ini)\n";
    return 1;
  }
  return JournalCommand(args, file, std::cout, std::cerr);
}

}  // namespace

int agentMain(int argc, const char* const* argv) {
  if (argc > 1 && argv[1]) {
    const std::string_view first(argv[1]);
    if (first == "--help" || first == "-h") {
      std::cout << "usage: " << (argv[0] ? argv[0] : "agent") << " [/noserv]\n"
                << "  /noserv    run in the foreground instead of under the service manager\n"
                << "  journal    list the messages exchanged (agent journal --help)\n"
                << "  status     print the running agent's one-line status\n"
                << "  --version  print the version and exit\n"
                << "Settings are read from agent.ini beside the program; progress goes to agent.log,\n"
                << "errors to agent.err, both in the same directory.\n";
      return 0;
    }
    if (first == "--version") {
      std::cout << "Orvane Interface Agent " << ORVANE_VERSION << "\n";
      return 0;
    }
    if (first == "journal" || first == "status") return toolCommand(argc, argv);
  }

  try {
    const StartupInfo info = readStartupInfo(argc, argv);
    openLogs(info.agentPath);
    writeBanner(osLog, info);
    getIniSettings(info.agentPath + "agent.ini");
    SetAgentDirectory(info.agentPath);  // the default database file lives beside agent.ini
    AgentEventProc events;
    ServiceHost host;
    host.events = &events;
    host.start = startAgent;
    host.statusLine = [] { return AgentStatus::instance().line(); };
    host.watchStatus = [](AgentStatus::Sink theSink) { AgentStatus::instance().setSink(std::move(theSink)); };
    return RunAgentProcess(info.option == "noserv", host);
  } catch (const FatalError& e) {
    // The one place a fatal error ends the process; its line was written where it happened.
    return e.exitStatus();
  }
}
