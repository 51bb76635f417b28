#pragma once
// Who may send requests to the HTTP server: a list of addresses and CIDR ranges, IPv4 and IPv6,
// matched against a peer's address. Plus the throttle of the warning about refused sources.
// Plain values without sockets; the server and the entry use them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

// One range: the network's bytes (4 for IPv4, 16 for IPv6) and the prefix length in bits.
struct AddressRange {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  int prefix = 0;
};

class AllowList {
 public:
  // Reads entries separated by commas and/or white space: "10.0.0.5", "10.1.0.0/16", "::1",
  // "fd00::/8". An address alone is a range of one. Host bits below the prefix are ignored
  // ("10.1.2.3/16" is 10.1.0.0/16); an IPv4-mapped IPv6 entry ("::ffff:10.0.0.0/104") is its IPv4
  // range. Fails on the first entry that is not an address or range, naming it.
  static base::Result<AllowList> Parse(std::string_view text);

  // True when no entry is set: everyone is allowed.
  bool empty() const { return ranges_.empty(); }
  // Whether an address text (without port or brackets) may send requests: always when the list
  // is empty; otherwise when one range covers it. IPv4-mapped IPv6 addresses ("::ffff:127.0.0.1",
  // as a dual-stack listener sees IPv4 peers) count as their IPv4 address. Text that is not an
  // address is refused by a non-empty list.
  bool Allows(std::string_view address) const;
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;
};

// The throttle of the warning line about refused sources: at most one line per source every
// `interval`, carrying the source's running count of refusals. Remembers at most `maxSources`
// sources; when full, the one seen least recently is forgotten (its count starts again).
// Thread-safe (one lock).
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(10), size_t maxSources = 4096)
      : interval_(interval), maxSources_(maxSources) {}

  // Counts one refusal of `source` at `now`; returns the running count when a line is due.
  std::optional<uint64_t> Refused(const std::string& source, Clock::time_point now);

 private:
  struct Entry {
    uint64_t count = 0;
    std::optional<Clock::time_point> lastLine;
    Clock::time_point lastSeen;
  };
  const Clock::duration interval_;
  const size_t maxSources_;
  std::mutex mu_;  // guards sources_
  std::map<std::string, Entry, std::less<>> sources_;
};

}  // namespace net
