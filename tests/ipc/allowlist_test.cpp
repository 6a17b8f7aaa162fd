/*
 * Checks ipcAllowList::Parse and Allows, which decide from a comma-separated list of single
 * addresses and CIDR ranges, IPv4 or IPv6, whether a peer address is accepted. A table of list and
 * peer pairs covers empty lists, prefixes off a byte boundary, family mismatches and IPv4-mapped
 * peers. A second test checks that one bad entry fails the whole parse.
 */
#include "ipc/allowlist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AllowCase {
  const char* name;
  const char* list;
  // Peer address as text, as given to Allows.
  const char* address;
  bool allowed;
};

constexpr AllowCase kCases[] = {
    {"EmptyListAllowsAny", "", "203.0.113.9", true},
    {"BlankListAllowsAny", "  ", "::1", true},
    {"SingleV4Inside", "10.1.2.3", "10.1.2.3", true},
    {"SingleV4Outside", "10.1.2.3", "10.1.2.4", false},
    {"V4CidrInside", "10.8.0.0/16", "10.8.255.1", true},
    {"V4CidrOutside", "10.8.0.0/16", "10.9.0.1", false},
    {"V4CidrOddPrefix", "192.168.4.0/22", "192.168.7.200", true},
    {"V4CidrOddPrefixOutside", "192.168.4.0/22", "192.168.8.1", false},
    {"V4ZeroPrefixAllowsEveryV4", "0.0.0.0/0", "8.8.8.8", true},
    {"V6SingleInside", "::1", "::1", true},
    {"V6CidrInside", "fd00:12::/32", "fd00:12:ffff::7", true},
    {"V6CidrOutside", "fd00:12::/32", "fd00:13::7", false},
    {"V6CidrOddPrefix", "2001:db8::/33", "2001:db8:7fff::1", true},
    {"V6CidrOddPrefixOutside", "2001:db8::/33", "2001:db8:8000::1", false},
    {"V4PeerNeverMatchesV6Range", "::/0", "127.0.0.1", false},
    {"V6PeerNeverMatchesV4Range", "0.0.0.0/0", "::1", false},
    {"MappedPeerMatchesV4Entry", "127.0.0.1", "::ffff:127.0.0.1", true},
    {"SecondEntryMatches", "10.0.0.1, 127.0.0.0/8 ,::1", "127.0.0.2", true},
    {"UnparsablePeerRefused", "10.0.0.0/8", "not-an-address", false},
};

class AllowListTable : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowListTable, Decides) {
  const AllowCase& c = GetParam();
  ipcAllowList list;
  std::string error;
  // Every row's list must parse, so the row checks Allows alone.
  ASSERT_TRUE(ipcAllowList::Parse(c.list, list, error)) << error;
  EXPECT_EQ(list.Allows(c.address), c.allowed) << c.list << " / " << c.address;
}

INSTANTIATE_TEST_SUITE_P(Table, AllowListTable, ::testing::ValuesIn(kCases),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// A bad entry refuses the whole list and names itself; the list is left empty rather than half-read.
TEST(AllowList, BadEntriesAreNamed) {
  // Each text holds one bad entry: a host name, a prefix past 32 or 128, an empty, non-numeric or
  // negative prefix, or an empty entry between commas.
  for (const char* text : {"10.0.0.1, example.org", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                           "10.0.0.1,,10.0.0.2", "1.2.3.4/-1"}) {
    ipcAllowList list;
    std::string error;
    EXPECT_FALSE(ipcAllowList::Parse(text, list, error)) << text;
    EXPECT_NE(error.find("not an address or CIDR range"), std::string::npos) << text << ": " << error;
    EXPECT_TRUE(list.Empty()) << text;
  }
}

}  // namespace
