#pragma once
// The orders the tests, the load tool and the benchmarks send: one typical new case (patient,
// location, new accession, one part, one two-line section) and its pieces, defined once.

#include <string>
#include <vector>

namespace testorders {

inline const std::string kPID =
    "PID|1||00012345||DOE^JANE^Q^JR^MRS||19500101|F|||1 MAIN ST^APT 2^SPRINGFIELD^IL^62701^USA||555-0100|555-0199"
    "|||||123-45-6789";
inline const std::string kPV1 = "PV1|1|I|ICU^12^B^MAIN";
inline const std::string kOBX = "OBX|1|FT|HIST^History||Patient with lesion^on left arm.";

// Segments joined with CR, as they arrive on the wire (without framing).
inline std::string join(const std::vector<std::string>& theSegments) {
  std::string out;
  for (const auto& s : theSegments) out += s + "\r";
  return out;
}

inline std::string msh(const std::string& theControlId, const std::string& theTime = "199703151430") {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|" + theTime + "||ORM^O01|" + theControlId + "|P|2.1";
}

// The typical OBR: case theId of report type SURG, one part, the referring physician and the two
// users' physician ids in OBR-32 and OBR-33.
inline std::string obrTypical(const std::string& theId) {
  return "OBR|1||" + theId +
         "^SURG||||199703151200||||||clinical notes||P1^SKIN^Skin, left arm|1234^SMITH^JOHN^A^^DR^MD||SYNC1"
         "|||||||||||||U1|U2";
}

// The typical new case under theId with control id theControlId (MSH-7 theTime).
inline std::string typical(const std::string& theControlId, const std::string& theId = "S97-104",
                           const std::string& theTime = "199703151430") {
  return join({msh(theControlId, theTime), kPID, kPV1, "ORC|NW", obrTypical(theId), kOBX});
}

}  // namespace testorders
