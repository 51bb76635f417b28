#pragma once
// The redial rules both transports share: how long to wait before the next dial, and which failed
// dials to log. No I/O, no clock of their own: time comes in as milliseconds.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace transport {

// Waits between dials: the step starts at `minMs` and doubles with each failed dial up to `maxMs`;
// each wait is drawn between half and all of the step, so that clients cut off together do not
// come back together.
class RedialBackoff {
 public:
  RedialBackoff(int64_t minMs, int64_t maxMs, uint64_t seed)
      : minMs_(minMs), maxMs_(maxMs), rand_(seed | 1) {}

  // The wait before the next dial after `failures` failed dials in a row (0: the connection was
  // up until now).
  int64_t Wait(int failures) {
    int64_t step = minMs_;
    for (int i = 1; i < failures && step < maxMs_; ++i) step *= 2;
    step = std::min(step, maxMs_);
    // xorshift64: enough for jitter
    rand_ ^= rand_ << 13;
    rand_ ^= rand_ >> 7;
    rand_ ^= rand_ << 17;
    const int64_t half = step / 2;
    return step - half + static_cast<int64_t>(rand_ % static_cast<uint64_t>(half + 1));
  }

 private:
  int64_t minMs_, maxMs_;
  uint64_t rand_;
};

// Failed dials are logged once per cause, then at most once per `repeatMs` while it lasts; a
// connection that comes up (Reset) makes every cause news again.
class FailureLog {
 public:
  explicit FailureLog(int64_t repeatMs) : repeatMs_(repeatMs) {}

  // Whether a failure with `cause` at `now` is to be logged.
  bool ShouldLog(const std::string& cause, int64_t now) {
    auto it = logged_.find(cause);
    if (it != logged_.end() && now - it->second < repeatMs_) return false;
    logged_[cause] = now;
    return true;
  }
  void Reset() { logged_.clear(); }

 private:
  int64_t repeatMs_;
  std::map<std::string, int64_t> logged_;  // causes logged, with when
};

}  // namespace transport
