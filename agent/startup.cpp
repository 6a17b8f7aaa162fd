#include "agent/startup.h"

#include "agent/isagent.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <iostream>
#include <string_view>

#include "agent/agenteventproc.h"
#include "agent/agentstatus.h"
#include "agent/settings.h"
#include "base/fatalerror.h"
#include "base/utils.h"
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

// The running agent as the service control holds it: theAgent points at it while it lives.
class AgentProgram : public ServiceProgram {
 public:
  explicit AgentProgram(EventLoop& theLoop) : itsAgent(std::make_unique<ISAgent>(&theLoop)) {
    theAgent = itsAgent.get();
  }
  ~AgentProgram() override {
    itsAgent.reset();
    theAgent = nullptr;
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

int agentMain(int argc, const char* const* argv) {
  if (argc > 1 && argv[1]) {
    const std::string_view first(argv[1]);
    if (first == "--help" || first == "-h") {
      std::cout << "usage: " << (argv[0] ? argv[0] : "agent") << " [/noserv]\n"
                << "  /noserv    run in the foreground instead of under the service manager\n"
                << "  --version  print the version and exit\n"
                << "Settings are read from agent.ini beside the program; progress goes to agent.log,\n"
                << "errors to agent.err, both in the same directory.\n";
      return 0;
    }
    if (first == "--version") {
      std::cout << "Orvane Interface Agent " << ORVANE_VERSION << "\n";
      return 0;
    }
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
