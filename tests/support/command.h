#pragma once
// Test support: runs a command line (a tool as a user types it, or python-hl7 on a message) and
// collects what it prints. Header-only so every test layer can use it.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/agentprocess.h"

namespace testsupport {

struct ToolRun {
  int status;          // the exit status, -1 when the command did not end by itself
  std::string output;  // its standard output (standard error too with 2>&1 in the command)
};

// Runs theCommand through the shell and waits for it to end.
inline ToolRun runCommand(const std::string& theCommand) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(theCommand.c_str(), "r"), ::pclose);
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs the Python program theScript on theMessage, which it finds in the file named by sys.argv[1];
// theArguments follow. Returns what it printed, a complaint included.
inline std::string runPythonOn(const std::string& theMessage, const std::string& theScript,
                               const std::string& theArguments = "") {
  TempDir dir;
  const auto message = dir.path() / "message";
  std::ofstream(message, std::ios::binary) << theMessage;
  const auto script = dir.path() / "script.py";
  std::ofstream(script) << theScript;
  return runCommand("/usr/bin/python3 " + script.string() + " " + message.string() +
                    (theArguments.empty() ? "" : " " + theArguments) + " 2>&1")
      .output;
}

}  // namespace testsupport
