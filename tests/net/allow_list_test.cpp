/*
 * Checks which peer addresses a parsed allow list lets through, which list texts are refused, and
 * how often refusals are reported. The list tests go through AllowList::Parse, whose result holds
 * either a list to query with Allows or an error naming the entry. RefusalLog is driven with
 * made-up times passed to Refused, so no test has to sleep. It keeps state from call to call, so
 * the order of those calls matters.
 */
#include "net/allow_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(AllowList, MatchesAddressesAndRangesOfBothFamilies) {
  struct Case {
    std::string list;
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", "203.0.113.9", true},  // empty: everyone
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/16", "10.1.200.7", true},  // host bits ignored
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 range never covers IPv6
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.2", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.9.9.9", false},
      // Commas, blanks and line breaks all separate; any entry may match.
      {"10.0.0.1, 127.0.0.0/8 ,::1", "127.9.9.9", true},
      {"10.0.0.1\n::1\t192.0.2.1", "192.0.2.1", true},
      {"127.0.0.1", "not-an-address", false},
      {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    auto list = AllowList::Parse(c.list);
    ASSERT_TRUE(list.ok()) << c.list << ": " << list.error().text();
    EXPECT_EQ(list->Allows(c.address), c.allowed) << "list \"" << c.list << "\", " << c.address;
  }
}

TEST(AllowList, RefusesEntriesThatAreNotAddressesOrRangesNamingThem) {
  // The mapped range with /95 is refused because a prefix below 96 would reach outside the mapped
  // IPv4 block.
  for (const std::string bad :
       {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1", "1.2.3.4.5",
        "127.0.0.1:8080", "::ffff:10.0.0.0/95", "10.0.0.1,, bogus"}) {
    auto list = AllowList::Parse(bad);
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_NE(list.error().text().find('"'), std::string::npos) << list.error().text();
  }
  // Separators alone make an empty list, which by the first row of the table above admits
  // everyone.
  auto list = AllowList::Parse(" , ,\n");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST(RefusalLog, OneLinePerSourceAndIntervalWithTheRunningCount) {
  RefusalLog log(10s, 2);
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  EXPECT_EQ(log.Refused("10.0.0.1", t0), 1u);
  EXPECT_EQ(log.Refused("10.0.0.1", t0 + 1s), std::nullopt);
  EXPECT_EQ(log.Refused("10.0.0.1", t0 + 9s), std::nullopt);
  EXPECT_EQ(log.Refused("10.0.0.2", t0 + 9s), 1u);  // each source on its own
  // The interval ends at exactly 10 s. The count is the total so far, from the calls at 0, 1, 9
  // and 10 s, and not the number since the last line.
  EXPECT_EQ(log.Refused("10.0.0.1", t0 + 10s), 4u);
  EXPECT_EQ(log.Refused("10.0.0.1", t0 + 11s), std::nullopt);
  // Full: a new source pushes out the one seen least recently (10.0.0.2), whose count restarts.
  EXPECT_EQ(log.Refused("10.0.0.3", t0 + 12s), 1u);
  // No line is due because the last one was at 10 s; a forgotten source would have given 1 here.
  EXPECT_EQ(log.Refused("10.0.0.1", t0 + 13s), std::nullopt);
  EXPECT_EQ(log.Refused("10.0.0.2", t0 + 14s), 1u);
}

}  // namespace
}  // namespace net
