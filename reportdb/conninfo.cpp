#include "reportdb/conninfo.h"

#include <algorithm>

#include "base/utils.h"

namespace {

// Replaces the text from theFrom up to theTo with "****".
void maskRange(std::string& theText, std::size_t theFrom, std::size_t theTo) {
  theText.replace(theFrom, theTo - theFrom, "****");
}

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

