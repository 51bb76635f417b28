/*
 * Decides whether a peer's address may call the HTTP server and how often its refusals are
 * reported. AllowList::Parse splits the setting into entries, and parseEntry turns each into a
 * range. Allows reads the peer's text with the same parseAddress, so both sides have the same form
 * before covers compares their bits. RefusalLog works apart from the list and keeps its counts
 * under its own lock.
 */
#include "net/allow_list.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address text as a range of one; IPv4-mapped IPv6 addresses become IPv4.
std::optional<AddressRange> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string s(text);
  AddressRange r;
  if (::inet_pton(AF_INET, s.c_str(), r.bytes.data()) == 1) {
    r.prefix = 32;
    return r;
  }
  if (::inet_pton(AF_INET6, s.c_str(), r.bytes.data()) != 1) return std::nullopt;
  r.v6 = true;
  r.prefix = 128;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), r.bytes.begin())) {
    std::memmove(r.bytes.data(), r.bytes.data() + 12, 4);
    // Clears what is left of the IPv6 form, so the result equals the same address written as plain
    // IPv4.
    std::fill(r.bytes.begin() + 4, r.bytes.end(), 0);
    r.v6 = false;
    r.prefix = 32;
  }
  return r;
}

bool covers(const AddressRange& range, const AddressRange& address) {
  if (range.v6 != address.v6) return false;
  int bits = range.prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((range.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

base::Result<AddressRange> parseEntry(std::string_view entry) {
  const auto slash = entry.find('/');
  auto range = parseAddress(entry.substr(0, slash));
  if (!range) return base::Fail(fmt::format("\"{}\" is not an address or CIDR range", entry));
  if (slash == std::string_view::npos) return *range;
  const std::string_view bitsText = entry.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // A mapped IPv6 entry was turned into IPv4 above: its prefix counts from bit 96.
  const bool mapped = !range->v6 && entry.substr(0, slash).find(':') != std::string_view::npos;
  if (mapped) bits -= 96;
  const int maxBits = range->v6 ? 128 : 32;
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() ||
      bits < 0 || bits > maxBits) {
    return base::Fail(fmt::format("\"{}\" has an invalid prefix length", entry));
  }
  range->prefix = bits;
  return *range;
}

}  // namespace

base::Result<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  size_t i = 0;
  while (i < text.size()) {
    const auto isSeparator = [](char c) {
      return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSeparator(text[j])) ++j;
    // Trailing separators leave an empty piece, which is skipped. Text of separators alone
    // therefore gives an empty list, which allows everyone.
    if (j > i) {
      auto range = parseEntry(text.substr(i, j - i));
      if (!range) return range.error();
      list.ranges_.push_back(*range);
    }
    i = j;
  }
  return list;
}

bool AllowList::Allows(std::string_view address) const {
  if (ranges_.empty()) return true;
  const auto a = parseAddress(address);
  if (!a) return false;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& r) { return covers(r, *a); });
}

std::optional<uint64_t> RefusalLog::Refused(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= maxSources_) {
      // Scans all remembered sources under the lock, but only when a new source arrives at a full
      // map.
      sources_.erase(std::min_element(sources_.begin(), sources_.end(), [](auto& a, auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
      }));
    }
    it = sources_.emplace(source, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.count;
  e.lastSeen = now;
  // With a 10 s interval, refusals at 0, 3 and 11 s return 1, nothing and 3. lastLine moves only
  // when a line is due, so a steady stream of refusals still gets its lines.
  if (e.lastLine && now - *e.lastLine < interval_) return std::nullopt;
  e.lastLine = now;
  return e.count;
}

}  // namespace net
