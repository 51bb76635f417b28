#pragma once
// What the driver tells an onlooker (the commissioning page's store) about its work: start
// sequences, polled channel states, polling runs and handled alarms. The driver holds at most one
// observer, set at construction and not owned; without one nothing is called.
//
// The calls are made on the driver's hot paths (push workers, loop threads); an implementation
// returns quickly, takes at most one short lock and never blocks on I/O.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "bridge/model.h"

namespace bridge {

class Observer {
 public:
  // What became of an alarm's point.
  enum class PointOutcome { kNoAsset, kNoTag, kWritten, kFailed };
  // What became of an alarm's worksheet row (kNone: the asset names no worksheet, or no asset).
  enum class RowOutcome { kNone, kWritten, kFailed };

  virtual ~Observer() = default;

  // A start sequence ended, on the thread of the lifecycle operation, with `error` when not `ok`
  // (its text may be empty); `retrying`: a Start that failed tries again after its delay.
  virtual void StartEnded(bool ok, std::string_view error, bool retrying) = 0;
  // One channel's state answer of a polling run, before it is written (loop thread).
  virtual void ChannelPolled(const model::GetChnInfoById& msg) = 0;
  // A polling run ended after `took`: `asked` channels, `answered` of them answered with states.
  virtual void PollEnded(std::chrono::steady_clock::duration took, size_t asked,
                         size_t answered) = 0;
  // One alarm of a push has been handled (push worker).
  virtual void AlarmHandled(const model::Alarms& alarm, PointOutcome point, RowOutcome row) = 0;
};

}  // namespace bridge
