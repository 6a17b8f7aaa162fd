/*
 * Holds the two log streams, the debug switch and the time stamp, and opens or reopens the log
 * files under the paths OpenLogs records. OpenLogs must run first, because ReopenLogs does nothing
 * while no path is kept.
 */
#include "base/logs.h"

#include <cstdio>
#include <ctime>

std::ofstream osLog;
std::ofstream osError;
int DebugOn = 0;

std::string ts() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  // strftime returns 0 when the text does not fit, which would give an empty stamp, but the
  // 18-character stamp fits the 32-byte buffer.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%m/%d/%y %H:%M:%S ", &local);
  return std::string(buffer, n);
}

namespace {

std::string logPath;
std::string errorPath;

void keepPrevious(const std::string& thePath) {
  // No file yet is the normal first start; anything else only costs the old generation.
  std::rename(thePath.c_str(), (thePath + ".1").c_str());
}

}  // namespace

void OpenLogs(const std::string& theDirectory) {
  logPath = theDirectory + "agent.log";
  errorPath = theDirectory + "agent.err";
  keepPrevious(logPath);
  keepPrevious(errorPath);
  osLog.close();
  osError.close();
  osLog.clear();
  osError.clear();
  osLog.open(logPath, std::ios::out | std::ios::trunc);
  osError.open(errorPath, std::ios::out | std::ios::trunc);
}

void ReopenLogs() {
  if (logPath.empty()) return;
  osLog.close();
  osError.close();
  osLog.clear();
  osError.clear();
  osLog.open(logPath, std::ios::out | std::ios::app);
  osError.open(errorPath, std::ios::out | std::ios::app);
}
