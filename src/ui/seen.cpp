/*
 * Records the driver's events and hands out copies of them. The last start and the last polling
 * run are single values under runMu_; channel states and alarms go into bounded maps with locks of
 * their own. Polls, polling runs and alarms raise the version counter, but the end of a start
 * sequence does not, so a reader has to fetch Start() each time.
 */
#include "ui/seen.h"

#include <chrono>

namespace ui {

Seen::Seen() : Seen(Options{}) {}

Seen::Seen(Options options)
    : clock_(std::move(options.nowMs)), states_(options.capacity), alarms_(options.capacity) {}

int64_t Seen::NowMs() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Seen::StartEnded(bool ok, std::string_view error, bool retrying) {
  const int64_t now = NowMs();
  std::lock_guard lock(runMu_);
  start_.sinceMs = now;
  if (ok) {
    start_.kind = StartState::Kind::kStarted;
    start_.error.clear();
    start_.failures = 0;
    return;
  }
  start_.kind = retrying ? StartState::Kind::kRetrying : StartState::Kind::kFailed;
  start_.error = std::string(error);
  // Counts failures in a row: two failures and then a success give 1, 2 and 0.
  ++start_.failures;
}

void Seen::ChannelPolled(const bridge::model::GetChnInfoById& msg) {
  if (msg.Chnuniquecode.empty()) return;
  // Built from empty, so a state type that this answer lacks becomes absent instead of keeping its
  // earlier value. If a type is repeated, the last one wins.
  ChannelStates next;
  for (const auto& s : msg.Status) {
    switch (s.Statustype) {
      case 1:
        next.online = s.Statusvalue;
        break;
      case 6:
        next.armed = s.Statusvalue;
        break;
      case 7:
        next.alarm = s.Statusvalue;
        break;
      default:
        break;
    }
  }
  next.timeMs = NowMs();
  states_.Update(msg.Chnuniquecode, [&](ChannelStates& entry) {
    entry = next;
    entry.version = nextVersion();
  });
}

void Seen::PollEnded(std::chrono::steady_clock::duration took, size_t asked, size_t answered) {
  PollRun run;
  run.endMs = NowMs();
  run.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  run.asked = asked;
  run.answered = answered;
  std::lock_guard lock(runMu_);
  lastPoll_ = run;
  // Raises the version although no channel or alarm record carries this number.
  nextVersion();
}

void Seen::AlarmHandled(const bridge::model::Alarms& alarm, PointOutcome point, RowOutcome row) {
  // The key keeps the two names apart whatever they contain.
  std::string key = std::to_string(alarm.DevName.size());
  // Device "a" with channel "bc" gives "1:abc", and device "ab" with channel "c" gives "2:abc".
  key += ':';
  key += alarm.DevName;
  key += alarm.ChnName;
  const int64_t now = NowMs();
  alarms_.Update(key, [&](LastAlarm& entry) {
    // nextVersion() starts at 1, so 0 marks an entry that Update() has just created.
    if (entry.version == 0) {  // new: the names are set once
      entry.devName = alarm.DevName;
      entry.chnName = alarm.ChnName;
    }
    entry.mainType = alarm.AlarmMainType;
    entry.subType = alarm.AlarmSubType;
    entry.state = alarm.AlarmState;
    entry.alarmTime = alarm.AlarmTime;
    entry.timeMs = now;
    entry.point = point;
    entry.row = row;
    entry.version = nextVersion();
  });
}

SeenSnapshot Seen::Snapshot() const {
  SeenSnapshot out;
  // Must come before the copies: read afterwards, it could cover an update to a shard that was
  // already copied.
  out.version = Version();
  states_.ForEach([&](const std::string& key, const ChannelStates& s) { out.states[key] = s; });
  alarms_.ForEach([&](const std::string&, const LastAlarm& a) { out.alarms.push_back(a); });
  return out;
}

StartState Seen::Start() const {
  std::lock_guard lock(runMu_);
  return start_;
}

std::optional<PollRun> Seen::LastPoll() const {
  std::lock_guard lock(runMu_);
  return lastPoll_;
}

}  // namespace ui
