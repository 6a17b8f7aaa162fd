#include "reportdb/conninfo.h"

#include <algorithm>

#include "base/utils.h"

namespace {

// Replaces the text from theFrom up to theTo with "****".
void maskRange(std::string& theText, std::size_t theFrom, std::size_t theTo) {
  theText.replace(theFrom, theTo - theFrom, "****");
}

// An ODBC connection string: attributes key=value separated by ';', a value in braces may hold
// ';' (and '}}' for a brace). PWD and PASSWORD, in any case, are secrets.
std::string maskOdbc(std::string_view theText) {
  std::string result;
  std::size_t at = 0;
  while (at < theText.size()) {
    const std::size_t eq = theText.find('=', at);
    const std::size_t semicolon = theText.find(';', at);
    if (eq == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < eq)) {
      // An attribute without a value: copy it up to the next ';'.
      const std::size_t end = semicolon == std::string_view::npos ? theText.size() : semicolon + 1;
      result.append(theText, at, end - at);
      at = end;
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
    result.append(theText, at, eq + 1 - at);
    if (key == "pwd" || key == "password") {
      result += "****";
    } else {
      result.append(theText, eq + 1, end - eq - 1);
    }
    if (end < theText.size()) result += ';';
    at = end + 1;
  }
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

