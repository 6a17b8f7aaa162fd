#include "base/logs.h"

#include <ctime>

std::ofstream osLog;
std::ofstream osError;
int DebugOn = 0;

std::string ts() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%m/%d/%y %H:%M:%S ", &local);
  return std::string(buffer, n);
}
