#pragma once
// Start-up of the agent process: the command line, the paths beside the program, the two logs
// and the banner. main() runs these in order; tests call them in-process.

#include <ostream>
#include <string>

struct StartupInfo {
  std::string option;     // "noserv" for "/noserv"; empty otherwise
  std::string fileName;   // argv[0] as given
  std::string agentPath;  // directory of argv[0] with its trailing "/"; empty without one
  std::string buildDate;  // program file's modification time in asctime form; empty if unknown
};

// The option: the first argument from just past its first "/" up to the next blank.
std::string parseOption(int argc, const char* const* argv);

// Option, program path, agentPath and buildDate from the command line.
StartupInfo readStartupInfo(int argc, const char* const* argv);

// Opens osLog on agentPath + "agent.log" and osError on agentPath + "agent.err", both afresh; the
// previous run's files become agent.log.1 and agent.err.1.
void openLogs(const std::string& theAgentPath);

// The banner line (time stamp first, continuation lines under the text).
void writeBanner(std::ostream& theLog, const StartupInfo& theInfo);

// The whole start-up: --help/--version, logs, banner, settings, then the agent process.
// Returns the process exit status.
int agentMain(int argc, const char* const* argv);
