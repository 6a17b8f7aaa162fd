#include "reportdb/conninfo.h"

#include <algorithm>

#include "base/utils.h"

namespace {

// Replaces the text from theFrom up to theTo with "****".
void maskRange(std::string& theText, std::size_t theFrom, std::size_t theTo) {
  theText.replace(theFrom, theTo - theFrom, "****");
}

// Calls theVisit(key, eq, end) for each attribute of an ODBC connection string: key=value
// separated by ';', a value in braces may hold ';' (and '}}' for a brace). key is lower case
// and stripped; eq is the position of '=' (npos for an attribute without one); end is where the
// attribute ends (its ';' or the end of the text).
template <class Visit>
void forEachOdbcAttribute(std::string_view theText, Visit theVisit) {
  std::size_t at = 0;
  while (at < theText.size()) {
    const std::size_t eq = theText.find('=', at);
    const std::size_t semicolon = theText.find(';', at);
    if (eq == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < eq)) {
      const std::size_t end = semicolon == std::string_view::npos ? theText.size() : semicolon;
      theVisit(std::string(), std::string_view::npos, end);
      at = end + 1;
      continue;
    }
    const std::string key = lowerCase(strip(theText.substr(at, eq - at)));
    std::size_t end = eq + 1;
    while (end < theText.size() && isBlank(theText[end])) ++end;
    if (end < theText.size() && theText[end] == '{') {
      for (++end; end < theText.size(); ++end) {
        if (theText[end] != '}') continue;
        if (end + 1 < theText.size() && theText[end + 1] == '}') {
          ++end;
          continue;
        }
        ++end;
        break;
      }
    }
    end = std::min(theText.find(';', end), theText.size());
    theVisit(key, eq, end);
    at = end + 1;
  }
}

// PWD and PASSWORD, in any case, are secrets.
std::string maskOdbc(std::string_view theText) {
  std::string result;
  std::size_t at = 0;
  forEachOdbcAttribute(theText, [&](const std::string& theKey, std::size_t theEq, std::size_t theEnd) {
    if (theEq == std::string_view::npos) {
      result.append(theText, at, theEnd - at);  // an attribute without a value, as it is
    } else {
      result.append(theText, at, theEq + 1 - at);
      if (theKey == "pwd" || theKey == "password") {
        result += "****";
      } else {
        result.append(theText, theEq + 1, theEnd - theEq - 1);
      }
    }
    if (theEnd < theText.size()) result += ';';
    at = theEnd + 1;
  });
  return result;
}

}  // namespace

std::string maskConninfo(std::string_view theConninfo) {
  if (lowerCase(theConninfo.substr(0, 5)) == "odbc:")
    return std::string(theConninfo.substr(0, 5)) + maskOdbc(theConninfo.substr(5));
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
    const bool wordStart = key == 0 || isBlank(out[key - 1]) || out[key - 1] == '?' || out[key - 1] == '&';
    std::size_t p = key + 8;
    while (p < out.size() && isBlank(out[p])) ++p;
    if (!wordStart || p >= out.size() || out[p] != '=') {
      result.append(out, from, key + 8 - from);
      from = key + 8;
      continue;
    }
    ++p;
    while (p < out.size() && isBlank(out[p])) ++p;
    std::size_t end = p;
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end)
        if (out[end] == '\\' && end + 1 < out.size()) ++end;
      if (end < out.size()) ++end;  // the closing quote
    } else {
      while (end < out.size() && !isBlank(out[end]) && out[end] != '&') ++end;
    }
    result.append(out, from, p - from);
    result += "****";
    from = end;
  }
  result.append(out, from, std::string::npos);
  return result;
}


bool odbcSetsLoginTimeout(std::string_view theConnectionString) {
  bool found = false;
  forEachOdbcAttribute(theConnectionString, [&](const std::string& theKey, std::size_t theEq, std::size_t theEnd) {
    std::string key;
    for (char c : theKey)
      if (c != ' ' && c != '_') key += c;
    if (key == "logintimeout" || key == "connecttimeout" || key == "connectiontimeout" || key == "conntimeout")
      found = true;
    // PostgreSQL's driver passes libpq options through: pqopt={connect_timeout=10 ...}.
    if (key == "pqopt" &&
        lowerCase(theConnectionString.substr(theEq + 1, theEnd - theEq - 1)).find("connect_timeout") != std::string::npos)
      found = true;
  });
  return found;
}
