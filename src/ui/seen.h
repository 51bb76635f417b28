#pragma once
// What the driver has seen, kept for the commissioning page: the last polled states of each
// channel, the last alarm of each device and channel name, the outcome of the last start sequence
// and the last polling run.
//
// Updated by the driver's push workers and polling callbacks through bridge::Observer, read by
// the page's routes. The per-channel records sit in a fixed number of shards, each a
// least-recently-updated list of bounded length behind its own mutex: an update takes one shard's
// lock for a lookup and a few assignments, and a snapshot copies one shard at a time, so a reader
// never holds up an update for long. Every update takes the next number of one counter (the
// version), which lets the page ask only for what changed.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/observer.h"

namespace ui {

// The last polled states of one channel (state types 1, 6 and 7); absent when the answer had none.
struct ChannelStates {
  std::optional<int64_t> online;  // type 1
  std::optional<int64_t> armed;   // type 6
  std::optional<int64_t> alarm;   // type 7
  int64_t timeMs = 0;             // when the answer was handled
  uint64_t version = 0;
};

// The last alarm pushed for one device and channel name, and what became of it.
struct LastAlarm {
  std::string devName;
  std::string chnName;
  int64_t mainType = 0;
  int64_t subType = 0;
  int64_t state = 0;
  std::string alarmTime;  // as the alarm platform sent it
  int64_t timeMs = 0;     // when it was handled
  bridge::Observer::PointOutcome point = bridge::Observer::PointOutcome::kNoAsset;
  bridge::Observer::RowOutcome row = bridge::Observer::RowOutcome::kNone;
  uint64_t version = 0;
};

// The outcome of the newest start sequence.
struct StartState {
  enum class Kind { kNotStarted, kStarted, kRetrying, kFailed };
  Kind kind = Kind::kNotStarted;
  int64_t sinceMs = 0;    // when it ended
  std::string error;      // of a failed one
  uint64_t failures = 0;  // failed sequences in a row
};

struct PollRun {
  int64_t endMs = 0;
  int64_t durationMs = 0;
  uint64_t asked = 0;
  uint64_t answered = 0;
};

// A copy of the per-channel records.
struct SeenSnapshot {
  std::unordered_map<std::string, ChannelStates> states;  // by channel unique code
  std::vector<LastAlarm> alarms;
  // The counter when the copy began: every update numbered up to it is in the copy (later ones
  // may be too).
  uint64_t version = 0;
};

// A map of bounded length whose least recently updated entries make room for new ones, split
// into shards of their own lock. `V` is copyable.
template <class V>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : perShard_(std::max<size_t>(1, capacity / kShards)) {}

  // Runs `update` on the entry of `key` (a new entry is value-initialised) under its shard's lock.
  template <class F>
  void Update(const std::string& key, F&& update) {
    Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
    std::lock_guard lock(shard.mu);
    auto it = shard.index.find(key);
    if (it != shard.index.end()) {
      shard.order.splice(shard.order.begin(), shard.order, it->second);
    } else {
      if (shard.order.size() >= perShard_) {
        shard.index.erase(shard.order.back().first);
        shard.order.pop_back();
      }
      shard.order.emplace_front(key, V{});
      shard.index.emplace(key, shard.order.begin());
    }
    update(shard.order.front().second);
  }

  // Calls `visit(key, value)` for every entry, one shard at a time under its lock.
  template <class F>
  void ForEach(F&& visit) const {
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (const auto& [key, value] : shard.order) visit(key, value);
    }
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;                       // guards order and index
    std::list<std::pair<std::string, V>> order;  // most recently updated first
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index;
  };
  const size_t perShard_;
  std::array<Shard, kShards> shards_;
};

class Seen final : public bridge::Observer {
 public:
  struct Options {
    // Channels whose states are kept, and device and channel names whose last alarm is kept.
    size_t capacity = 32768;
    // Milliseconds since the Unix epoch; empty: the system clock.
    std::function<int64_t()> nowMs;
  };
  Seen();
  explicit Seen(Options options);

  // bridge::Observer: quick, one short lock each.
  void StartEnded(bool ok, std::string_view error, bool retrying) override;
  void ChannelPolled(const bridge::model::GetChnInfoById& msg) override;
  void PollEnded(std::chrono::steady_clock::duration took, size_t asked, size_t answered) override;
  void AlarmHandled(const bridge::model::Alarms& alarm, PointOutcome point,
                    RowOutcome row) override;

  // Copies of what was seen; safe from any thread.
  SeenSnapshot Snapshot() const;
  StartState Start() const;
  std::optional<PollRun> LastPoll() const;
  // The number of the newest update.
  uint64_t Version() const { return version_.load(); }
  int64_t NowMs() const;

 private:
  // Taken under the lock of what it numbers, so a snapshot that reads the counter first and then
  // copies finds every update numbered up to that value.
  uint64_t nextVersion() { return version_.fetch_add(1) + 1; }

  const std::function<int64_t()> clock_;
  std::atomic<uint64_t> version_{0};
  RecentMap<ChannelStates> states_;
  RecentMap<LastAlarm> alarms_;

  mutable std::mutex runMu_;  // guards start_ and lastPoll_
  StartState start_;
  std::optional<PollRun> lastPoll_;
};

}  // namespace ui
