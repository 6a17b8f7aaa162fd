#pragma once
// The IS's side of the results link, for tests and benchmarks that play it: the fields of a result
// the agent sent, and the acknowledgement to answer it with. Header-only.

#include <string>
#include <vector>

namespace testresults {

// theText cut at every theSeparator: n separators give n + 1 pieces.
inline std::vector<std::string> split(const std::string& theText, char theSeparator) {
  std::vector<std::string> out(1);
  for (const char c : theText) {
    if (c == theSeparator) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// MSH-10 of a result, from its first segment (the start block there or not); "" without one.
inline std::string controlIdOf(const std::string& theResult) {
  const std::string msh = theResult.substr(0, theResult.find('\r'));
  std::size_t at = 0;
  for (int bars = 0; bars < 9; ++bars) {
    at = msh.find('|', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return msh.substr(at, msh.find('|', at) - at);
}

// The IS's acknowledgement (unframed) of control id theControlId: MSA-1 theCode, MSA-3 theText
// (the field left out when empty), MSH-9 theType.
inline std::string ackFor(const std::string& theCode, const std::string& theControlId, const std::string& theText = "",
                          const std::string& theType = "ACK") {
  return "MSH|^~\\&|LAB||||||" + theType + "|900|P|2.1\rMSA|" + theCode + "|" + theControlId +
         (theText.empty() ? "" : "|" + theText) + "\r";
}

}  // namespace testresults
