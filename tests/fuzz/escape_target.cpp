// Inbound formatted text: any text, any encoding characters, a bounded result.
#include <string>

#include "hl7/hl7escape.h"
#include "fuzz/fuzztargets.h"

int FuzzEscape(const uint8_t* theData, std::size_t theSize) {
  if (theSize < 5) return 0;
  const std::string encoding(reinterpret_cast<const char*>(theData), 5);
  std::string text(reinterpret_cast<const char*>(theData + 5), theSize - 5);
  const std::size_t before = text.size();
  HL7Escape::processEsc(encoding, text);
  // Each escape sequence yields at most MaxCount line ends or blanks; nothing else grows.
  const std::size_t sequences = before / 2 + 1;
  FUZZ_CHECK(text.size() <= before + sequences * (2 * HL7Escape::MaxCount + 2));
  return 0;
}
