#pragma once
// ipcAllowList: the peers a listener lets in, as a site writes them in agent.ini: addresses and
// CIDR ranges, IPv4 and IPv6, separated by commas ("10.1.2.3, 10.8.0.0/16, fd00::/8"). An empty
// list lets every address in. An IPv4 peer seen as an IPv6-mapped address (::ffff:a.b.c.d) is
// matched as the IPv4 address.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ipcAllowList {
 public:
  // Reads theText into theList. false with theError naming the first bad entry; theList is then
  // left empty.
  static bool Parse(std::string_view theText, ipcAllowList& theList, std::string& theError);

  // true when theAddress (numeric, v4 or v6) is inside one of the entries, or the list is empty.
  // An address that does not parse is never allowed by a non-empty list.
  bool Allows(std::string_view theAddress) const;
  bool Empty() const noexcept { return itsRanges.empty(); }

 private:
  struct Range {
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
    bool v6 = false;
    int prefix = 0;                   // bits that must match
  };
  static bool parseAddress(std::string_view theText, Range& theRange);
  std::vector<Range> itsRanges;
};
