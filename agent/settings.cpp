/*
 * Holds the process-wide settings and fills them from agent.ini. getIniSettings reads the file
 * line by line, skips blank and ';' lines, splits each line at its first '=' and lowercases the
 * key. It echoes the line to the log, with the database password masked, and then stores the
 * value. Numbers that do not read fall back to their defaults, but allow lists and TLS modes that
 * do not read end the start through refuseSetting. After the last line it warns once about a
 * readable password and then loads the TLS contexts the modes ask for.
 */
#include "agent/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/fatalerror.h"
#include "base/utils.h"
#include "reportdb/conninfo.h"

std::string LIS_host;
std::string LIS_host_port;
std::string LIS_listen_port;
std::string app_listen_port;
// These initial values are the defaults that resetSettings restores, so the two lists must stay
// the same.
std::string OBR_specimen_class = "seq3";
uint32_t OBX_buffer = 64000;
uint32_t ACK_timer = 10000;
int OBX_indent = 0;
std::string Database_conninfo;
Charset LIS_charset = Charset::automatic;
std::string Journal_setting = "on";
uint32_t Journal_days = 30;
ipcAllowList LIS_allow;
ipcAllowList APP_allow;
bool LIS_tls = false;
ListenTls LIS_listen_tls = ListenTls::off;
std::string TLS_ca;
std::string TLS_cert;
std::string TLS_key;
std::unique_ptr<ipcTlsContext> LIS_client_tls;
std::unique_ptr<ipcTlsContext> LIS_server_tls;

ISAgent* theAgent = nullptr;

// A setting added above but not reset here would carry a previous file's value into the next read.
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
  Journal_setting = "on";
  Journal_days = 30;
  LIS_allow = ipcAllowList();
  APP_allow = ipcAllowList();
  LIS_tls = false;
  LIS_listen_tls = ListenTls::off;
  TLS_ca.clear();
  TLS_cert.clear();
  TLS_key.clear();
  LIS_client_tls.reset();
  LIS_server_tls.reset();
}

namespace {

// theValue times theScale, or theDefault with an error line when it is not a number or the product
// passes 32 bits (counted as not numeric rather than wrapping to a small value).
uint32_t readUnsigned(const std::string& theValue, uint64_t theScale, uint32_t theDefault, const char* theError) {
  // The limit of ten digits keeps stoull in range, so the product is checked in 64 bits. For
  // example, ack_timer "4294968" times 1000 is 4294968000, which is above UINT32_MAX (4294967295),
  // so it takes the default.
  if (isAllDigits(theValue) && theValue.size() <= 10 && std::stoull(theValue) * theScale <= UINT32_MAX)
    return uint32_t(std::stoull(theValue) * theScale);
  osLog << "   ***ERROR*** " << theError << std::endl;
  return theDefault;
}

// A security setting that does not read is never replaced by its default (which lets more in):
// the start ends.
[[noreturn]] void refuseSetting(const std::string& theKey, const std::string& theError) {
  osLog << "   ***ERROR*** " << theKey << " " << theError << std::endl;
  osError << ts() << "agentmain: " << theKey << ": " << theError << std::endl;
  throw FatalError(theKey + ": " + theError);
}

void readAllowList(const std::string& theKey, const std::string& theValue, ipcAllowList& theList) {
  std::string error;
  // On a parse error the list is never left empty, because an empty list lets any peer in; the
  // start ends instead.
  if (!ipcAllowList::Parse(theValue, theList, error)) refuseSetting(theKey, error);
}

// The certificates of the links that use TLS, loaded once; a file that cannot be used ends the start.
void loadTls() {
  std::string error;
  if (LIS_tls) {
    LIS_client_tls = ipcTlsContext::Load(ipcTlsContext::client, TLS_ca, TLS_cert, TLS_key, true, error);
    if (!LIS_client_tls) {
      osError << ts() << "agentmain: lis_tls: " << error << std::endl;
      throw FatalError("lis_tls: " + error);
    }
  }
  // Only the server context asks for a client certificate, and only when the mode is
  // require-client-cert.
  if (LIS_listen_tls != ListenTls::off) {
    LIS_server_tls = ipcTlsContext::Load(ipcTlsContext::server, TLS_ca, TLS_cert, TLS_key,
                                         LIS_listen_tls == ListenTls::requireClientCert, error);
    if (!LIS_server_tls) {
      osError << ts() << "agentmain: lis_listen_tls: " << error << std::endl;
      throw FatalError("lis_listen_tls: " + error);
    }
  }
}

// A password in a file that other users can read is theirs too: say so once at start.
void warnReadablePassword(const std::string& theFileName) {
  // The masked text equals the original only when the connection text holds no password, and then
  // there is nothing to warn about.
  if (maskConninfo(Database_conninfo) == Database_conninfo) return;
  struct stat st {};
  // If stat fails, or the file is readable by neither group nor others, nothing is written.
  if (::stat(theFileName.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  // The permission bits are printed in octal, so a mode of 0644 shows as "0644".
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  osError << ts() << "agentmain: warning: agent.ini holds a database password and can be read by other users (mode "
          << mode << "); make it readable by the agent's user alone (chmod 600)." << std::endl;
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
    // Lines are stripped first, so a ';' comment may be indented.
    if (line.empty() || line.front() == ';') continue;

    auto [rawKey, rawValue] = splitFirst(line, '=');
    const std::string key = lowerCase(strip(rawKey));
    const std::string value = strip(rawValue);

    if (key == "database") {
      // The connection text may carry a password; the log must not.
      const std::size_t eq = line.find('=');
      // The echo cuts the raw line at the same first '=' and masks only the value part. A line
      // with no '=' is echoed as it is.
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
      // Any word other than seq3 or seq4, including an empty value, is logged and falls back to
      // seq3.
      if (OBR_specimen_class != "seq3" && OBR_specimen_class != "seq4") {
        osLog << "   ***ERROR*** invalid specimen_class" << std::endl;
        OBR_specimen_class = "seq3";
      }
    } else if (key == "obx_buffer") {
      OBX_buffer = readUnsigned(value, 1, 64000, "OBX_buffer must be numeric.");
    } else if (key == "ack_timer") {
      // The file gives seconds and the setting holds milliseconds, so "30" becomes 30000.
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
    } else if (key == "journal") {
      const std::string lower = lowerCase(value);
      // "ON" and "Off" become the keywords. Any other text is a file name and keeps its case.
      Journal_setting = lower == "on" || lower == "off" ? lower : value;
      if (value.empty()) {
        osLog << "   ***ERROR*** journal must be on, off or a file" << std::endl;
        Journal_setting = "on";
      }
    } else if (key == "journal_days") {
      Journal_days = readUnsigned(value, 1, 30, "journal_days must be numeric (days).");
    } else if (key == "lis_tls") {
      const std::string mode = lowerCase(value);
      // An empty value leaves TLS off without an error. Any word other than on or off ends the
      // start.
      LIS_tls = mode == "on";
      if (mode != "on" && mode != "off" && !mode.empty()) refuseSetting(key, "is on or off");
    } else if (key == "lis_listen_tls") {
      const std::string mode = lowerCase(value);
      // An empty value means off, just as "off" does.
      LIS_listen_tls = mode == "on" ? ListenTls::on
                       : mode == "require-client-cert" ? ListenTls::requireClientCert
                                                       : ListenTls::off;
      if (mode != "on" && mode != "off" && mode != "require-client-cert" && !mode.empty())
        refuseSetting(key, "is off, on or require-client-cert");
    } else if (key == "tls_ca") {
      TLS_ca = value;
    } else if (key == "tls_cert") {
      TLS_cert = value;
    } else if (key == "tls_key") {
      TLS_key = value;
    } else if (key == "lis_allow") {
      readAllowList(key, value, LIS_allow);
    } else if (key == "app_allow") {
      readAllowList(key, value, APP_allow);
    } else {
      // Unknown keys are only logged, and reading goes on.
      osLog << "   ***ERROR*** unrecognized key" << std::endl;
    }
  }
  // These run after the loop, so they see the final database value and every tls_ file setting,
  // whatever order the keys came in.
  warnReadablePassword(theFileName);
  loadTls();
}
