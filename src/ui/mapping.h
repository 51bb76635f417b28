#pragma once
// The mapping shown by the commissioning page: one row per channel that the alarm platform listed
// at the last start, with the asset and tags it reaches and what was last seen of it, and what the
// configuration names that the alarm platform does not have. BuildMapping is a pure function of
// the registry snapshot (which holds the device and channel lists of the last start) and a copy
// of what the driver has seen; the records encode as the page's JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "bridge/registry.h"
#include "ui/seen.h"

namespace ui {

// Why a channel's pushes and states do or do not reach a point.
enum class Status {
  kMapped,       // the channel's host is an asset and one of its tags has type "BJ"
  kHostNoAsset,  // the channel's host device name is no asset's "devname" (or the host is unlisted)
  kNoTag,        // the asset has no tag whose "chnName" is the channel's name
  kNoBJ,         // the asset has tags on the channel, none of type "BJ": alarms make no point
};
// "mapped", "hostNoAsset", "noTag", "noBJ": the JSON names.
std::string_view StatusName(Status status);
inline constexpr Status kAllStatuses[] = {Status::kMapped, Status::kHostNoAsset, Status::kNoTag,
                                          Status::kNoBJ};

namespace json = base::json;

struct AssetRef {
  std::string uid;
  std::string nodeId;
  std::string modelId;
  std::string devName;
  std::string extName;  // worksheet; empty: none
  JSON_RECORD(AssetRef, kLowerFirst, uid, nodeId, modelId, devName, extName)
};

struct TagRef {
  std::string type;  // "tagType" as configured
  std::string id;
  std::string name;
  JSON_RECORD(TagRef, kLowerFirst, type, id, name)
};

struct StatesView {
  std::optional<int64_t> online;
  std::optional<int64_t> armed;
  std::optional<int64_t> alarm;
  int64_t time = 0;  // ms since the Unix epoch
  JSON_RECORD(StatesView, kLowerFirst, online, armed, alarm, time)
};

struct AlarmView {
  int64_t mainType = 0;
  int64_t subType = 0;
  std::string typeName;  // main and sub type names, as in the worksheet row
  int64_t state = 0;
  std::string alarmTime;  // as sent by the alarm platform
  int64_t time = 0;       // when handled, ms since the Unix epoch
  std::string point;      // "written", "failed", "noTag" (no "BJ" tag), "noAsset"
  std::string row;        // worksheet row: "written", "failed", "none"
  JSON_RECORD(AlarmView, kLowerFirst, mainType, subType, typeName, state, alarmTime, time, point,
              row)
};

struct Row {
  std::string chnCode;  // the channel's unique code: the row's key
  std::string devCode;
  std::string devName;  // empty when the device is not in the device list
  std::string chnName;
  int64_t chnNo = 0;
  std::string status;  // StatusName
  std::optional<AssetRef> asset;
  std::vector<TagRef> tags;  // the asset's tags on the channel, in the asset's order
  std::optional<StatesView> states;
  std::optional<AlarmView> alarm;
  uint64_t version = 0;  // newest update of its states or alarm (0: none)
  JSON_RECORD(Row, kLowerFirst, chnCode, devCode, devName, chnName, chnNo, status, asset, tags,
              states, alarm)
};

// An asset whose "devname" is no listed device's name.
struct MissingHost {
  AssetRef asset;
  JSON_RECORD(MissingHost, kLowerFirst, asset)
};

// A tag whose "chnName" is not the name of a channel of its asset's host.
struct MissingChannel {
  AssetRef asset;
  TagRef tag;
  std::string chnName;
  JSON_RECORD(MissingChannel, kLowerFirst, asset, tag, chnName)
};

struct Mapping {
  std::vector<Row> rows;  // by device name, channel number, channel code
  std::vector<MissingHost> missingHosts;
  std::vector<MissingChannel> missingChannels;
  std::map<std::string, int64_t> counts;  // rows per status name, every status present
};

// The rows and the configuration's leftovers. A channel leads to its host through its device
// code (the device list) and to the asset through the host's device name, exactly as polling
// does; its tags are the asset's tags whose "chnName" equals the channel name exactly. The last
// alarm of a row is the one pushed with the row's device and channel names (the names an alarm
// push is matched by). With `changedAfter` only the rows updated after that version are made, and
// no leftovers; the counts always cover every row.
Mapping BuildMapping(const bridge::Registry& registry, const SeenSnapshot& seen,
                     std::optional<uint64_t> changedAfter = std::nullopt);

}  // namespace ui
