#include "agent/settings.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "agent/utils.h"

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

namespace {

// Replaces the text from theFrom up to theTo with "****".
void maskRange(std::string& theText, std::size_t theFrom, std::size_t theTo) {
  theText.replace(theFrom, theTo - theFrom, "****");
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string maskConninfo(std::string_view theConninfo) {
  std::string out(theConninfo);

  // URI form: scheme://user:secret@host/db
  const std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(out.find_first_of("/?#", authority), out.size());
    const std::size_t at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority) {
      const std::size_t colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) maskRange(out, colon + 1, at);
    }
  }

  // Key/value form (password = secret, password='a b'), also as a URI parameter (?password=secret).
  const std::string lower = lowerCase(out);
  std::size_t from = 0;
  std::string result;
  for (;;) {
    const std::size_t key = lower.find("password", from);
    if (key == std::string::npos) break;
    const bool wordStart = key == 0 || isSpace(out[key - 1]) || out[key - 1] == '?' || out[key - 1] == '&';
    std::size_t p = key + 8;
    while (p < out.size() && isSpace(out[p])) ++p;
    if (!wordStart || p >= out.size() || out[p] != '=') {
      result.append(out, from, key + 8 - from);
      from = key + 8;
      continue;
    }
    ++p;
    while (p < out.size() && isSpace(out[p])) ++p;
    std::size_t end = p;
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end)
        if (out[end] == '\\' && end + 1 < out.size()) ++end;
      if (end < out.size()) ++end;  // the closing quote
    } else {
      while (end < out.size() && !isSpace(out[end]) && out[end] != '&') ++end;
    }
    result.append(out, from, p - from);
    result += "****";
    from = end;
  }
  result.append(out, from, std::string::npos);
  return result;
}

void getIniSettings(const std::string& theFileName) {
  std::ifstream in(theFileName);
  if (!in) {
    osError << ts() << "agentmain: agent.ini file not found." << std::endl;
    std::exit(8);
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
      // More than 32 bits counts as not numeric rather than wrapping to a small buffer.
      if (isAllDigits(value) && value.size() <= 10 && std::stoull(value) <= UINT32_MAX) {
        OBX_buffer = uint32_t(std::stoull(value));
      } else {
        osLog << "   ***ERROR*** OBX_buffer must be numeric." << std::endl;
        OBX_buffer = 64000;
      }
    } else if (key == "ack_timer") {
      if (isAllDigits(value) && value.size() <= 10 && std::stoull(value) * 1000 <= UINT32_MAX) {
        ACK_timer = uint32_t(std::stoull(value) * 1000);
      } else {
        osLog << "   ***ERROR*** ACK_timer must be numeric (seconds)." << std::endl;
        ACK_timer = 10000;
      }
    } else if (key == "debugmode") {
      DebugOn = lowerCase(value) == "on" ? 1 : 0;
    } else if (key == "obx_indent") {
      OBX_indent = lowerCase(value) == "yes" ? 1 : 0;
    } else if (key == "database") {
      Database_conninfo = value;
    } else {
      osLog << "   ***ERROR*** unrecognized key" << std::endl;
    }
  }
}
