#include "agent/settings.h"

#include <ctime>

std::string LIS_host;
std::string LIS_host_port;
std::string LIS_listen_port;
std::string app_listen_port;
std::string OBR_specimen_class = "seq3";
uint32_t OBX_buffer = 64000;
uint32_t ACK_timer = 10000;
int DebugOn = 0;
int OBX_indent = 0;
std::string Database_conninfo;

std::ofstream osLog;
std::ofstream osError;
ISAgent* theAgent = nullptr;

std::string ts() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%m/%d/%y %H:%M:%S ", &local);
  return std::string(buffer, n);
}

void resetSettings() {
  LIS_host.clear();
  LIS_host_port.clear();
  LIS_listen_port.clear();
  app_listen_port.clear();
  OBR_specimen_class = "seq3";
  OBX_buffer = 64000;
  ACK_timer = 10000;
  DebugOn = 0;
  OBX_indent = 0;
  Database_conninfo.clear();
}

// getIniSettings lives in inifile.cpp.
