/*
 * Turns the comma-separated allow list into Range entries and tests peer addresses against them.
 * parseAddress serves both Parse and Allows, so configured ranges and peers are normalized alike,
 * with IPv4-mapped IPv6 folded to four-byte IPv4; matching compares whole prefix bytes, then masks
 * the remaining bits.
 */
#include "ipc/allowlist.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

std::string_view trim(std::string_view theText) {
  while (!theText.empty() && (theText.front() == ' ' || theText.front() == '\t')) theText.remove_prefix(1);
  while (!theText.empty() && (theText.back() == ' ' || theText.back() == '\t')) theText.remove_suffix(1);
  return theText;
}

// Example: prefix 20 compares two whole bytes, then masks the third byte with 0xf0, keeping its
// top four bits.
bool matches(const uint8_t* theAddress, const uint8_t* theRange, int thePrefix) {
  const int whole = thePrefix / 8;
  if (std::memcmp(theAddress, theRange, std::size_t(whole)) != 0) return false;
  const int rest = thePrefix % 8;
  if (rest == 0) return true;
  const auto mask = uint8_t(0xff << (8 - rest));
  return (theAddress[whole] & mask) == (theRange[whole] & mask);
}

}  // namespace

bool ipcAllowList::parseAddress(std::string_view theText, Range& theRange) {
  if (theText.empty() || theText.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, theText.data(), theText.size());
  if (::inet_pton(AF_INET, text, theRange.bytes.data()) == 1) {
    theRange.v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text, theRange.bytes.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An address in ::ffff:0:0/96 moves its last four bytes to the front and clears the rest, so it
  // equals the plain IPv4 form.
  if (std::memcmp(theRange.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(theRange.bytes.data(), theRange.bytes.data() + 12, 4);
    std::memset(theRange.bytes.data() + 4, 0, 12);
    theRange.v6 = false;
    return true;
  }
  theRange.v6 = true;
  return true;
}

bool ipcAllowList::Parse(std::string_view theText, ipcAllowList& theList, std::string& theError) {
  theList.itsRanges.clear();
  theText = trim(theText);
  if (theText.empty()) return true;
  std::vector<Range> ranges;
  while (true) {
    const std::size_t comma = theText.find(',');
    const std::string_view entry = trim(theText.substr(0, comma));
    const std::size_t slash = entry.find('/');
    Range range;
    bool ok = parseAddress(trim(entry.substr(0, slash)), range);
    // A bare address gets the full width as prefix, so it matches only itself.
    const int width = range.v6 ? 128 : 32;
    range.prefix = width;
    if (ok && slash != std::string_view::npos) {
      const std::string_view bits = trim(entry.substr(slash + 1));
      int prefix = 0;
      // At most three digits keep the sum small before the width check; a non-digit is still
      // added, but ok is already false.
      ok = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        if (c < '0' || c > '9') ok = false;
        prefix = prefix * 10 + (c - '0');
      }
      ok = ok && prefix <= width;
      range.prefix = prefix;
    }
    if (!ok) {
      theError = "not an address or CIDR range: '" + std::string(entry) + "'";
      return false;
    }
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    theText.remove_prefix(comma + 1);
  }
  theList.itsRanges = std::move(ranges);
  return true;
}

bool ipcAllowList::Allows(std::string_view theAddress) const {
  if (itsRanges.empty()) return true;
  Range peer;
  if (!parseAddress(trim(theAddress), peer)) return false;
  // An IPv4 range never matches an IPv6 peer or the other way round, since both kinds start their
  // bytes at index 0.
  for (const Range& range : itsRanges)
    if (range.v6 == peer.v6 && matches(peer.bytes.data(), range.bytes.data(), range.prefix)) return true;
  return false;
}
