/*
 * Turns one decoded push item or channel answer into the steps of a Plan and does no I/O itself.
 * Each Decide function resets the plan it is given, then appends actions in the order they are to
 * run. The functions that write points first look the asset up in the registry snapshot and leave
 * early when there is nothing to write, in some cases with a log line giving the reason. Points
 * share their tag records with that snapshot where it holds them, and a worksheet row points to
 * its sheet name there.
 */
#include "bridge/decisions.h"

#include <utility>

#include "bridge/alarm_types.h"

namespace bridge {

namespace {

using base::Level;

// Levels compare by their number: a line passes when its number is not above that of `shown`.
bool shows(Level shown, Level level) { return static_cast<int>(level) <= static_cast<int>(shown); }

// `text` is built by the caller before the level is checked here, so callers with a costly text
// test shows() first.
void log(Plan& plan, Level shown, Level level, std::string text) {
  if (shows(shown, level)) plan.actions.emplace_back(LogLine{level, std::move(text)});
}

// The first tag of `dev` on channel `chnName` whose type is `tagType`; any type when empty.
const model::Tag* firstTag(const model::Dev& dev, const std::string& chnName,
                           std::string_view tagType) {
  for (const auto& tag : dev.NodeDriverSetting.Tags) {
    if (tag.ChanName == chnName && (tagType.empty() || tag.TagType == tagType)) return &tag;
  }
  return nullptr;
}

// A field of `value` in `tag`, one of `dev`'s tags: the tag and its reading are shared with the
// registry entry when it has them.
runtime::Field fieldOf(const model::Dev& dev, const model::Tag& tag, int64_t value) {
  // The index comes from the tag's address, so `tag` must be an element of this very Tags vector;
  // a reference to a copy would give a meaningless index.
  const auto index = static_cast<size_t>(&tag - dev.NodeDriverSetting.Tags.data());
  // TagValues and TagsRead run parallel to Tags but may be shorter. With three tags, three values
  // and no readings, tag 2 shares its value and gets a null reading.
  if (index < dev.TagValues.size()) {
    return runtime::Field{dev.TagValues[index], value,
                          index < dev.TagsRead.size() ? dev.TagsRead[index] : nullptr};
  }
  return runtime::Field{base::json::Any(tag), value};
}

runtime::Point pointOf(const model::Dev& dev) {
  runtime::Point point;
  point.Uid = dev.Uid;
  point.ModelId = dev.ModelId;
  point.NodeId = dev.NodeId;
  return point;
}

// A point of one field: `value` in `tag`.
PointWrite onePoint(const model::Dev& dev, const model::Tag& tag, int64_t value, int64_t nowMs,
                    Level writtenLevel, std::string_view written) {
  PointWrite write{pointOf(dev), writtenLevel, written};
  write.point.Fields.reserve(1);
  write.point.Fields.push_back(fieldOf(dev, tag, value));
  write.point.UnixTime = nowMs;
  return write;
}

void logMissingDev(Plan& plan, Level shown, const std::string& devName) {
  // Two blanks before the name: the text ends in one and the line joins its parts with another.
  if (shows(shown, Level::kError)) {
    std::string text = "写数据更新失败: 该设备未加入平台, 设备名称:  ";
    text += devName;
    plan.actions.emplace_back(LogLine{Level::kError, std::move(text)});
  }
}

// The tag type that receives a state type of a channel answer; empty for the types not written.
std::string_view tagTypeOf(int64_t statusType) {
  switch (statusType) {
    case 1:
      return "ZX";
    case 6:
      return "BF";
    case 7:
      return "BJ";
    default:
      return {};
  }
}

}  // namespace

std::map<std::string, std::string> AlarmRow(const model::Alarms& alarm) {
  std::string dev = alarm.DevName;
  if (!alarm.ChnName.empty()) {
    dev += ':';
    dev += alarm.ChnName;
  }
  const std::string_view main = logic::MainAlarmName(alarm.AlarmMainType);
  const std::string_view sub = logic::SubAlarmName(alarm.AlarmSubType);
  std::string desc;
  // The 1 is the comma, so the text is built in one allocation at most.
  desc.reserve(main.size() + 1 + sub.size());
  desc += main;
  desc += ',';
  desc += sub;
  return {{"time", alarm.AlarmTime}, {"dev", std::move(dev)}, {"desc", std::move(desc)}};
}

void DecideAlarm(const Registry& reg, const model::Alarms& alarm, int64_t nowMs, Level shown,
                 Plan& plan) {
  // The plan still holds the previous item's actions; without this they would be carried out
  // again.
  plan.Reset();
  const model::Dev* dev = reg.findDev(alarm.DevName);
  if (!dev) {
    logMissingDev(plan, shown, alarm.DevName);
    return;
  }
  if (const model::Tag* tag = firstTag(*dev, alarm.ChnName, "BJ")) {
    plan.actions.emplace_back(
        onePoint(*dev, *tag, alarm.AlarmState, nowMs, Level::kWarning, kAlarmPointWritten));
  } else {
    // Replaces the kNoAsset set by Reset, so the two reasons for a missing point stay distinct.
    // There is no return here: the row below is added even without a point.
    plan.point = Observer::PointOutcome::kNoTag;
    log(plan, shown, Level::kWarning, " 报警推送fields长度为0");
  }
  // Bound by reference because RowWrite keeps its address; a local copy would leave that pointer
  // dangling.
  const std::string& extName = dev->NodeDriverSetting.Settings.ExtName;
  if (!extName.empty()) plan.actions.emplace_back(RowWrite{&extName, AlarmRow(alarm)});
}

void DecideStatusPush(const model::StatusesPut& put, Level shown, Plan& plan) {
  plan.Reset();
  if (shows(shown, Level::kDebug)) {
    log(plan, shown, Level::kDebug, "状态推送\n" + base::json::SprintV(put) + "\n");
  }
}

void DecideHeartbeatPush(const model::HeartBeatPut& put, Level shown, Plan& plan) {
  plan.Reset();
  if (shows(shown, Level::kDebug)) {
    log(plan, shown, Level::kDebug, "handleHeartbeatPut\n" + base::json::SprintV(put) + "\n");
  }
}

void DecideHeartbeatEntry(const Registry& reg, const model::Infos& info, int64_t nowMs, Level shown,
                          Plan& plan) {
  plan.Reset();
  if (info.ChnUniqueCode.empty()) return;
  // Comes after the channel code check, so an entry without a code cannot end the push. Type 1
  // with value 0 ends it; type 1 with value 1 is merely skipped by the next test.
  if (info.StatusType == 1 && info.StatusValue != 1) {
    plan.endsPush = true;
    return;
  }
  if (info.StatusType != 7) return;
  const model::Dev* dev = reg.findDev(info.DevName);
  if (!dev) {
    logMissingDev(plan, shown, info.DevName);
    return;
  }
  const model::Tag* tag = firstTag(*dev, info.ChnName, "");
  if (!tag) return;
  plan.actions.emplace_back(
      onePoint(*dev, *tag, info.StatusValue, nowMs, Level::kDebug, kPointWritten));
}

void DecideChannelAnswer(const Registry& reg, const model::GetChnInfoById& msg, int64_t nowMs,
                         Level shown, Plan& plan) {
  plan.Reset();
  if (shows(shown, Level::kDebug)) {
    log(plan, shown, Level::kDebug, "查询设备状态:\n" + base::json::SprintV(msg) + "\n");
  }
  if (msg.Chnuniquecode.empty() || msg.Devuniquecode.empty()) {
    log(plan, shown, Level::kDebug, " 无通道号退出");
    return;
  }
  // The answer's device code leads to a device record, and that record's name leads to the asset;
  // either step can fail.
  auto device = reg.devUniqueMap.find(msg.Devuniquecode);
  if (device == reg.devUniqueMap.end()) {
    log(plan, shown, Level::kDebug, " 根据devName未查询对应的设备");
    return;
  }
  const model::Dev* dev = reg.findDev(device->second.Devname);
  if (!dev) {
    if (shows(shown, Level::kError)) {
      log(plan, shown, Level::kError, "写数据更新失败: 该通道未加入平台, 名称: " + msg.Chnname);
    }
    return;
  }

  PointWrite write{pointOf(*dev), Level::kDebug, kPointWritten};
  for (const auto& status : msg.Status) {
    const std::string_view tagType = tagTypeOf(status.Statustype);
    if (tagType.empty()) continue;
    // All matching tags are filled, not just the first: states 1 and 7 with one "ZX" tag and two
    // "BJ" tags give three fields in one point.
    for (const auto& tag : dev->NodeDriverSetting.Tags) {
      if (tag.ChanName == msg.Chnname && tag.TagType == tagType) {
        write.point.Fields.push_back(fieldOf(*dev, tag, status.Statusvalue));
      }
    }
  }
  write.point.UnixTime = nowMs;
  if (write.point.Fields.empty()) {
    log(plan, shown, Level::kDebug, "len(fields) == 0");
    return;
  }
  plan.actions.emplace_back(std::move(write));
}

}  // namespace bridge
