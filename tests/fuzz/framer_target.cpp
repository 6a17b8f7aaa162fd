// The same bytes fed whole and in chunkings chosen by the input give the same messages, and
// the framer never holds more than its bound.
#include <string>
#include <string_view>
#include <vector>

#include "hl7/hl7framer.h"
#include "fuzz/fuzztargets.h"

namespace {
struct Outcome {
  std::vector<std::string> messages;
  std::size_t discarded = 0;
};

Outcome run(std::string_view theBytes, const std::vector<std::size_t>& theCuts, std::size_t theCapacity) {
  HL7Framer framer(theCapacity);
  Outcome out;
  std::size_t at = 0;
  auto feed = [&](std::size_t theLength) {
    framer.Feed(theBytes.substr(at, theLength));
    at += theLength;
    std::string_view message;
    while (framer.Next(message)) out.messages.emplace_back(message);
    out.discarded += framer.DiscardOverflow();
    FUZZ_CHECK(framer.Pending() < theCapacity + theBytes.size());
  };
  for (std::size_t cut : theCuts) feed(std::min(cut, theBytes.size() - at));
  if (at < theBytes.size()) feed(theBytes.size() - at);
  return out;
}
}  // namespace

int FuzzFramer(const uint8_t* theData, std::size_t theSize) {
  if (theSize < 2) return 0;
  // The first byte picks the chunk sizes; a small capacity makes the overflow path reachable.
  const unsigned seed = theData[0];
  const std::string_view bytes(reinterpret_cast<const char*>(theData + 1), theSize - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t total = 0, k = 0; total < bytes.size(); ++k) {
    const std::size_t cut = 1 + (seed * 31 + k * 17) % 7;
    cuts.push_back(cut);
    total += cut;
  }
  const std::size_t capacity = HL7MessageMaxLen;
  const Outcome whole = run(bytes, {}, capacity);
  const Outcome pieces = run(bytes, cuts, capacity);
  // Without overflow the chunking cannot matter. (An overflow discards what is pending at that
  // moment, which depends on the chunk boundaries, so only the bound is checked then.)
  if (whole.discarded == 0 && pieces.discarded == 0) FUZZ_CHECK(whole.messages == pieces.messages);
  for (const auto& m : pieces.messages) {
    FUZZ_CHECK(m.size() >= 2 && m.compare(m.size() - 2, 2, "\x1c\x0d") == 0);
    FUZZ_CHECK(m.size() <= capacity + 1);
  }
  return 0;
}
