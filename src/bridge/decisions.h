#pragma once
// What a push or a polling answer becomes, decided apart from any I/O: plain functions of a
// registry snapshot, the decoded record and the time that fill a Plan with the steps to take
// (points to write, worksheet rows to save, log lines), in the order they are to be taken. The
// push handlers and the polling job only carry plans out (AlarmHandler::carryOut).
//
// One Plan is reused for every item of a push (an alarm, a heartbeat entry): Reset keeps its
// room, so a push allocates it once. A plan refers into the registry snapshot (tag records,
// worksheet names) it was decided from: the snapshot must outlive the plan.
//
// Lines for the process-wide logger are only built when `shown` (that logger's level) shows
// them; so are the success lines of point writes, when they are carried out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log.h"
#include "bridge/model.h"
#include "bridge/observer.h"
#include "bridge/registry.h"
#include "runtime/contract.h"

namespace bridge {

// A line for the process-wide logger.
struct LogLine {
  base::Level level;
  std::string text;
};

// A point for WritePoints. A failure is logged at error level on the application logger as
// "写数据, " and the error text; a success at `writtenLevel` on the process-wide logger as
// `written` followed by the point's "%+v" text.
struct PointWrite {
  runtime::Point point;
  base::Level writtenLevel;
  std::string_view written;
};

// A row for SaveExt into the worksheet `*sheet` (the asset's, in the registry snapshot). A
// failure is logged at error level with the error text; a success at warning level as
// "报警推送写入工作表成功".
struct RowWrite {
  const std::string* sheet;
  std::map<std::string, std::string> row;
};

using Action = std::variant<LogLine, PointWrite, RowWrite>;

struct Plan {
  // The room an alarm needs at most (a point, a line, a row); a channel answer needs two.
  static constexpr size_t kRoom = 3;

  Plan() { actions.reserve(kRoom); }
  // Empties the plan for the next item, keeping its room.
  void Reset() {
    actions.clear();
    point = Observer::PointOutcome::kNoAsset;
    endsPush = false;
  }

  std::vector<Action> actions;  // in the order they are to be carried out
  // What an alarm's point became when the plan writes none: kNoAsset or kNoTag.
  Observer::PointOutcome point = Observer::PointOutcome::kNoAsset;
  // A heartbeat entry that ends the push: it and every entry after it are left unhandled.
  bool endsPush = false;
};

// The success texts of point writes, followed by the point.
inline constexpr std::string_view kAlarmPointWritten = " 报警推送写数据成功,";
inline constexpr std::string_view kPointWritten = " 写数据成功,";

// One alarm of an alarm push at `nowMs` (milliseconds since the Unix epoch):
// - an asset missing from `reg.devMap`: the error line naming DevName, and nothing else;
// - the asset's first tag of the alarm's channel with type "BJ": a point of AlarmState in that tag
//   (written: a warning line); without one, the warning line " 报警推送fields长度为0";
// - an asset that names a worksheet: the alarm's row, after the point.
void DecideAlarm(const Registry& reg, const model::Alarms& alarm, int64_t nowMs, base::Level shown,
                 Plan& plan);

// The worksheet row of an alarm: "time" (AlarmTime unchanged), "dev" (DevName, and ":" ChnName
// when there is a channel) and "desc" (the main and sub type names joined by a comma).
std::map<std::string, std::string> AlarmRow(const model::Alarms& alarm);

// A status push: only its debug line.
void DecideStatusPush(const model::StatusesPut& put, base::Level shown, Plan& plan);

// A heartbeat push before its entries: only its debug line.
void DecideHeartbeatPush(const model::HeartBeatPut& put, base::Level shown, Plan& plan);

// One entry of a heartbeat push at `nowMs`: skipped without a channel code; ends the push when of
// state type 1 with a value other than 1; skipped unless of state type 7; the error line for an
// asset missing from `reg.devMap`; nothing without a tag of the channel (of any type); otherwise a
// point of StatusValue in the channel's first tag (written: a debug line).
void DecideHeartbeatEntry(const Registry& reg, const model::Infos& info, int64_t nowMs,
                          base::Level shown, Plan& plan);

// One channel's state answer of a polling run at `nowMs`: its debug line, then either the debug or
// error line that explains why nothing is written, or one point with a field for every state of
// types 1, 6 and 7 in every tag of the channel of the matching type "ZX", "BF" or "BJ" (written: a
// debug line).
void DecideChannelAnswer(const Registry& reg, const model::GetChnInfoById& msg, int64_t nowMs,
                         base::Level shown, Plan& plan);

}  // namespace bridge
