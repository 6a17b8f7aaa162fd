#include "agent/settings.h"

#include <fstream>

#include "base/fatalerror.h"
#include "base/utils.h"
#include "reportdb/conninfo.h"

std::string LIS_host;
std::string LIS_host_port;
std::string LIS_listen_port;
std::string app_listen_port;
std::string OBR_specimen_class = "seq3";
uint32_t OBX_buffer = 64000;
uint32_t ACK_timer = 10000;
int OBX_indent = 0;
std::string Database_conninfo;
Charset LIS_charset = Charset::automatic;

ISAgent* theAgent = nullptr;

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
  LIS_charset = Charset::automatic;
}

namespace {

// theValue times theScale, or theDefault with an error line when it is not a number or the product
// passes 32 bits (counted as not numeric rather than wrapping to a small value).
uint32_t readUnsigned(const std::string& theValue, uint64_t theScale, uint32_t theDefault, const char* theError) {
  if (isAllDigits(theValue) && theValue.size() <= 10 && std::stoull(theValue) * theScale <= UINT32_MAX)
    return uint32_t(std::stoull(theValue) * theScale);
  osLog << "   ***ERROR*** " << theError << std::endl;
  return theDefault;
}

}  // namespace

void getIniSettings(const std::string& theFileName) {
  std::ifstream in(theFileName);
  if (!in) {
    osError << ts() << "agentmain: agent.ini file not found." << std::endl;
    throw FatalError("agent.ini file not found");
  }

  std::string line;
  while (std::getline(in, line)) {
    line = strip(line);
    if (line.empty() || line.front() == ';') continue;

    auto [rawKey, rawValue] = splitFirst(line, '=');
    const std::string key = lowerCase(strip(rawKey));
    const std::string value = strip(rawValue);

    if (key == "database") {
      // The connection text may carry a password; the log must not.
      const std::size_t eq = line.find('=');
      osLog << "   " << (eq == std::string::npos ? line : line.substr(0, eq + 1) + maskConninfo(line.substr(eq + 1)))
            << std::endl;
    } else {
      osLog << "   " << line << std::endl;
    }

    if (key == "lis_host") {
      LIS_host = value;
    } else if (key == "lis_host_port") {
      LIS_host_port = value;
    } else if (key == "lis_listen_port") {
      LIS_listen_port = value;
    } else if (key == "app_listen_port") {
      app_listen_port = value;
    } else if (key == "specimen_class") {
      OBR_specimen_class = lowerCase(value);
      if (OBR_specimen_class != "seq3" && OBR_specimen_class != "seq4") {
        osLog << "   ***ERROR*** invalid specimen_class" << std::endl;
        OBR_specimen_class = "seq3";
      }
    } else if (key == "obx_buffer") {
      OBX_buffer = readUnsigned(value, 1, 64000, "OBX_buffer must be numeric.");
    } else if (key == "ack_timer") {
      ACK_timer = readUnsigned(value, 1000, 10000, "ACK_timer must be numeric (seconds).");
    } else if (key == "debugmode") {
      DebugOn = lowerCase(value) == "on" ? 1 : 0;
    } else if (key == "obx_indent") {
      OBX_indent = lowerCase(value) == "yes" ? 1 : 0;
    } else if (key == "database") {
      Database_conninfo = value;
    } else if (key == "lis_charset") {
      if (!charsetFromSetting(value, LIS_charset)) {
        osLog << "   ***ERROR*** lis_charset must be auto, utf-8, iso-8859-1 or windows-1252; using auto." << std::endl;
        LIS_charset = Charset::automatic;
      }
    } else {
      osLog << "   ***ERROR*** unrecognized key" << std::endl;
    }
  }
}
