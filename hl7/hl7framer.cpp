#include "hl7/hl7framer.h"

#include <algorithm>
#include <cstring>

HL7Framer::HL7Framer(std::size_t theCapacity) : itsCapacity(std::max<std::size_t>(theCapacity, HL7EndBlockLen + 1)) {}

void HL7Framer::Feed(const char* theData, std::size_t theLength) {
  // Consumed text is released here, once per read, not once per message.
  if (itsStart > 0) {
    itsBuffer.erase(0, itsStart);
    itsScanned -= itsStart;
    itsStart = 0;
  }
  itsBuffer.append(theData, theLength);
}

std::size_t HL7Framer::FindEnd() {
  // A message may span at most itsCapacity - 1 bytes from the start of the pending text.
  const std::size_t limit = std::min(itsBuffer.size(), itsStart + itsCapacity - 1);
  std::size_t from = std::max(itsScanned, itsStart);
  while (from + 1 < limit) {
    const void* hit = std::memchr(itsBuffer.data() + from, HL7EndBlock[0], limit - 1 - from);
    if (!hit) break;
    const std::size_t at = std::size_t(static_cast<const char*>(hit) - itsBuffer.data());
    if (itsBuffer[at + 1] == HL7EndBlock[1]) return at + HL7EndBlockLen;
    from = at + 1;
  }
  // A trailing 0x1C may be completed by the next read, so it is looked at again.
  itsScanned = limit > itsStart ? limit - 1 : itsStart;
  return std::string::npos;
}

bool HL7Framer::Next(std::string_view& theMessage) {
  const std::size_t end = FindEnd();
  if (end == std::string::npos) return false;
  theMessage = std::string_view(itsBuffer.data() + itsStart, end - itsStart);
  itsStart = end;
  itsScanned = end;
  return true;
}

std::size_t HL7Framer::DiscardOverflow() {
  const std::size_t pending = Pending();
  if (pending <= itsCapacity - 1 || FindEnd() != std::string::npos) return 0;
  Clear();
  return pending;
}

void HL7Framer::Clear() noexcept {
  itsBuffer.clear();
  itsStart = 0;
  itsScanned = 0;
}

std::string HL7Framer::Frame(const HL7Message& theMessage) {
  std::string out(HL7StartBlock);
  theMessage.AppendTo(out, "\r");
  out += HL7EndBlock;
  return out;
}
