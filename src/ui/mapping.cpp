/*
 * Joins the registry's channels with the devices, the assets and the alarms and states last seen,
 * to build the page's rows. BuildMapping resolves each channel to its device by code and to the
 * asset by device name, derives and counts a status, and makes a row if the caller wants it. A
 * full build also gathers the channel names under each host and afterwards checks the configured
 * assets and tags against them. The lookup maps hold string views into both arguments, so neither
 * may change during the call.
 */
#include "ui/mapping.h"

#include <algorithm>
#include <set>
#include <utility>

#include "bridge/alarm_types.h"

namespace ui {

namespace {

using bridge::Observer;

AssetRef assetRef(const bridge::model::Dev& dev) {
  return AssetRef{dev.Uid, dev.NodeId, dev.ModelId, dev.NodeDriverSetting.Settings.DevName,
                  dev.NodeDriverSetting.Settings.ExtName};
}

std::string pointName(Observer::PointOutcome p) {
  switch (p) {
    case Observer::PointOutcome::kNoAsset:
      return "noAsset";
    case Observer::PointOutcome::kNoTag:
      return "noTag";
    case Observer::PointOutcome::kWritten:
      return "written";
    case Observer::PointOutcome::kFailed:
      return "failed";
  }
  return "";
}

std::string rowName(Observer::RowOutcome r) {
  switch (r) {
    case Observer::RowOutcome::kNone:
      return "none";
    case Observer::RowOutcome::kWritten:
      return "written";
    case Observer::RowOutcome::kFailed:
      return "failed";
  }
  return "";
}

AlarmView alarmView(const LastAlarm& a) {
  AlarmView v;
  v.mainType = a.mainType;
  v.subType = a.subType;
  v.typeName = bridge::logic::MainAlarm(a.mainType) + "," + bridge::logic::SubAlarm(a.subType);
  v.state = a.state;
  v.alarmTime = a.alarmTime;
  v.time = a.timeMs;
  v.point = pointName(a.point);
  v.row = rowName(a.row);
  return v;
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kMapped:
      return "mapped";
    case Status::kHostNoAsset:
      return "hostNoAsset";
    case Status::kNoTag:
      return "noTag";
    case Status::kNoBJ:
      return "noBJ";
  }
  return "";
}

Mapping BuildMapping(const bridge::Registry& registry, const SeenSnapshot& seen,
                     std::optional<uint64_t> changedAfter) {
  Mapping out;
  for (Status s : kAllStatuses) out.counts[std::string(StatusName(s))] = 0;
  const bool all = !changedAfter;

  std::map<std::pair<std::string_view, std::string_view>, const LastAlarm*> alarms;
  // When two alarms carry the same device and channel names, the later one in the list replaces
  // the earlier.
  for (const auto& a : seen.alarms) alarms[{a.devName, a.chnName}] = &a;

  // Channel names of every listed host name, for the configuration's leftovers.
  std::map<std::string_view, std::set<std::string_view>> channelsOfHost;
  if (all) {
    // A device without channels gets an empty set here, which keeps its asset from being reported
    // as a missing host. Devices that share a name share one set.
    for (const auto& [code, device] : registry.devUniqueMap) channelsOfHost[device.Devname];
  }

  if (all) out.rows.reserve(registry.chnUniqueMap.size());
  for (const auto& [code, channel] : registry.chnUniqueMap) {
    // The status and the newest update first, without copying: with `changedAfter` most rows are
    // only counted.
    const bridge::model::DevicesFromZavo* device = nullptr;
    if (auto d = registry.devUniqueMap.find(channel.Devuniquecode);
        d != registry.devUniqueMap.end()) {
      device = &d->second;
    }
    const bridge::model::Dev* dev = device ? registry.findDev(device->Devname) : nullptr;
    // Stays as it is in two cases: the channel's device code is not listed, or the device's name
    // leads to no asset.
    Status status = Status::kHostNoAsset;
    if (dev) {
      // One matching "BJ" tag is enough, wherever it stands: a channel with tags of type "X" and
      // "BJ" is kMapped, one with "X" alone is kNoBJ.
      bool tagged = false, bj = false;
      for (const auto& tag : dev->NodeDriverSetting.Tags) {
        if (tag.ChanName != channel.Chnname) continue;
        tagged = true;
        bj = bj || tag.TagType == "BJ";
      }
      status = !tagged ? Status::kNoTag : (bj ? Status::kMapped : Status::kNoBJ);
    }
    ++out.counts[std::string(StatusName(status))];
    const LastAlarm* alarm = nullptr;
    if (device) {
      channelsOfHost[device->Devname].insert(channel.Chnname);
      if (auto a = alarms.find({device->Devname, channel.Chnname}); a != alarms.end()) {
        alarm = a->second;
      }
    }
    const ChannelStates* states = nullptr;
    if (auto st = seen.states.find(code); st != seen.states.end()) states = &st->second;
    const uint64_t version =
        std::max(alarm ? alarm->version : 0, states ? states->version : uint64_t{0});
    // Placed after the count, so that skipped rows are still counted. With `changedAfter` 7, an
    // alarm at version 5 and states at 8 give 8 and the row is made; a row at 7 is skipped, and so
    // is one never seen, whose version is 0.
    if (!all && version <= *changedAfter) continue;

    Row row;
    row.chnCode = code;
    row.devCode = channel.Devuniquecode;
    row.chnName = channel.Chnname;
    row.chnNo = channel.Chnno;
    row.status = std::string(StatusName(status));
    row.version = version;
    if (device) row.devName = device->Devname;
    if (dev) {
      row.asset = assetRef(*dev);
      for (const auto& tag : dev->NodeDriverSetting.Tags) {
        if (tag.ChanName == channel.Chnname)
          row.tags.push_back(TagRef{tag.TagType, tag.ID, tag.Name});
      }
    }
    if (alarm) row.alarm = alarmView(*alarm);
    if (states)
      row.states = StatesView{states->online, states->armed, states->alarm, states->timeMs};
    out.rows.push_back(std::move(row));
  }
  // The channel code is the registry's key, so it settles ties between equal names and numbers.
  // Rows whose device is not listed have an empty name and come first.
  std::sort(out.rows.begin(), out.rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.devName, a.chnNo, a.chnCode) < std::tie(b.devName, b.chnNo, b.chnCode);
  });
  if (!all) return out;

  // In the order of the names, as the page lists them.
  std::vector<std::pair<std::string_view, const bridge::model::Dev*>> assets;
  assets.reserve(registry.devMap.size());
  for (const auto& [devName, dev] : registry.devMap) assets.emplace_back(devName, dev.get());
  std::sort(assets.begin(), assets.end());
  for (const auto& [devName, dev] : assets) {
    const auto host = channelsOfHost.find(devName);
    if (host == channelsOfHost.end()) {
      out.missingHosts.push_back(MissingHost{assetRef(*dev)});
      // The tags of such an asset are not checked one by one: the missing host entry stands for
      // them all.
      continue;
    }
    for (const auto& tag : dev->NodeDriverSetting.Tags) {
      // For a listed host without channels the set is empty, so each tag of its asset is reported.
      if (host->second.count(tag.ChanName) == 0) {
        out.missingChannels.push_back(
            MissingChannel{assetRef(*dev), TagRef{tag.TagType, tag.ID, tag.Name}, tag.ChanName});
      }
    }
  }
  return out;
}

}  // namespace ui
