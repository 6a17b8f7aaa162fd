// Zedu1Report: user ids between the two systems and the names of saved speech files.
#include "report/zedu1report.h"

#include <cstdlib>

#include "base/logs.h"
#include "reportdb/tqdbuser.h"

std::string Zedu1Report::getHISID(const std::string& theOrvaneID) {
  if (theOrvaneID.empty()) return std::string();
  TqDBUser user;
  user.setId(theOrvaneID);
  try {
    user.retrieve();
  } catch (const IDADataObjectNotFound&) {
    return std::string();
  }
  return user.physician_id();
}

std::string Zedu1Report::getOrvaneID(const std::string& theHISID) {
  TqDBUserManager users;
  try {
    users.select("physician_id = ?", {theHISID});
  } catch (const IDAException& e) {
    // An order stored with its physician silently dropped would be answered "AA" all the same.
    osError << ts() << "zedu1report: error searching TqUser for " << "orvane user id. DB2 code=" << e.errorCode()
            << std::endl;
    throw;
  }
  return users.items().isEmpty() ? std::string() : users.items().firstElement().id();
}

// ---- saved speech file ----

std::string Zedu1Report::speechFileName(const std::string& theReportId) {
  // Applied in this order; the '_' rule comes after the rules that insert '_', so their
  // underscores are escaped again ('!' -> "_c1"). Stored speech files carry these names.
  static constexpr struct {
    char from;
    const char* to;
  } rules[] = {{'!', "_1"}, {'@', "_2"}, {'#', "_3"}, {'$', "_4"}, {'%', "_5"}, {'^', "_6"}, {'&', "_7"},
               {'*', "_8"}, {'(', "_9"}, {')', "_0"}, {'~', "_a"}, {'`', "_b"}, {'_', "_c"}, {'{', "_d"},
               {'[', "_e"}, {'}', "_f"}, {']', "_g"}, {'|', "_h"}, {'\\', "_i"}, {':', "_j"}, {';', "_k"},
               {'"', "_l"}, {'\'', "_m"}, {'<', "_n"}, {',', "_o"}, {'>', "_p"}, {'.', "_q"}, {'?', "_r"},
               {'/', "_s"}, {' ', "_t"}};
  std::string name = theReportId;
  for (const auto& rule : rules) {
    if (name.find(rule.from) == std::string::npos) continue;
    std::string next;
    next.reserve(name.size() + 8);
    for (char c : name) {
      if (c == rule.from) {
        next += rule.to;
      } else {
        next += c;
      }
    }
    name.swap(next);
  }
  return name;
}

std::string Zedu1Report::speechFilePath(const std::string& theReportId) {
  const char* dir = std::getenv("SPEECH_SHR_DIR");
  // Unset or empty would name a file at the root of the file system: delete nothing.
  if (dir == nullptr || *dir == '\0') return std::string();
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path + "session/" + speechFileName(theReportId) + ".SpchSave";
}
