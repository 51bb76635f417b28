#pragma once
// Records of the bridge: the working configuration the platform hands over (a list of asset
// models), the device registry entry `Dev`, the alarm platform's answers and its push bodies.
//
// JSON keys are given letter for letter; records that mirror the alarm platform follow its
// spelling ("chnnno", the capital "Desc" of GetAllChn, ...). The configuration document is decoded
// strictly (any mismatch fails the whole document); answers and push bodies leniently (a
// mismatched member is skipped, the rest is filled, the first mismatch is the error).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runtime {
struct TagReading;
}

namespace bridge::model {

namespace json = base::json;

// ---- configuration document ----------------------------------------------------------------

// One data point definition of a model or an asset. Point fields carry the whole record; the
// runtime reads it through its JSON form, so these keys are also the runtime's keys.
struct Tag {
  std::string ID;        // the tag's identifier; the key of the tag merge
  std::string Name;      // display name
  std::string ChanName;  // the alarm platform's channel name this tag follows
  std::string TagType;   // which state of the channel: "ZX", "BF" or "BJ"
  std::map<std::string, json::Value> TagValue;
  json::Value Fixed;  // kept as it arrived
  json::Value Mod;    // kept as it arrived
  json::Value Range;  // kept as it arrived

  JSON_RECORD(Tag, kLowerFirst, (ID, "id"), Name, (ChanName, "chnName"), TagType, TagValue, Fixed,
              Mod, Range)
};

// One step of a command (decoded, not used).
struct Op {
  std::string Action;
  std::string Param;
  int64_t Speed = 0;  // an integer here, text inside "params"

  JSON_RECORD(Op, kLowerFirst, Action, Param, Speed)
};

// One input of a command form (decoded, not used).
struct FormItem {
  std::string Name;
  std::string Type;

  JSON_RECORD(FormItem, kLowerFirst, Name, Type)
};

// Parameters of a command (decoded, not used).
struct CmdParams {
  std::string Speed;  // text here, an integer inside an Op
  std::string Preset;

  JSON_RECORD(CmdParams, kLowerFirst, Speed, Preset)
};

// One model-level command definition (decoded, not used).
struct RunCMD {
  std::string Name;
  std::vector<FormItem> Form;
  std::vector<Op> Ops;
  CmdParams Params;

  JSON_RECORD(RunCMD, kLowerFirst, Name, Form, Ops, Params)
};

// The driver settings of a model.
struct ModelSettings {
  std::string IotHost;   // host under which the alarm platform reaches our push endpoint
  int64_t IotPort = 0;   // port of our push endpoint as the alarm platform must call it
  std::string ZavoHost;  // host of the alarm platform's HTTP API
  int64_t ZavoPort = 0;  // port of the alarm platform's HTTP API
  int64_t Interval = 0;  // polling interval in seconds
  std::string ExtName;   // model-level worksheet name; stored, not used

  JSON_RECORD(ModelSettings, kLowerFirst, IotHost, IotPort, ZavoHost, ZavoPort, Interval, ExtName)
};

// The driver part of a model.
struct ModelInfo {
  std::string Driver;  // not used
  ModelSettings Settings;
  std::vector<Tag> Tags;
  std::vector<RunCMD> Commands;  // not used

  JSON_RECORD(ModelInfo, kLowerFirst, Driver, Settings, Tags, Commands)
};

// The settings of one asset.
struct NodeSettings {
  std::string DevName;  // the alarm platform's device name of this asset; the registry key
  std::string ExtName;  // worksheet for this asset's alarm rows; empty means none

  JSON_RECORD(NodeSettings, kLowerFirst, (DevName, "devname"), ExtName)
};

// One command of an asset (decoded, not used).
struct NodeCommand {
  std::string ID;
  std::string Name;

  JSON_RECORD(NodeCommand, kLower, ID, Name)
};

// The driver part of an asset.
struct NodeDriverSetting {
  std::string Driver;  // not used
  NodeSettings Settings;
  std::vector<Tag> Tags;
  std::vector<NodeCommand> Commands;  // not used

  JSON_RECORD(NodeDriverSetting, kLowerFirst, Driver, Settings, Tags, Commands)
};

// One asset (node) of a model.
struct NodeInfo {
  std::string ID;
  std::string Uid;  // the asset's unique identifier
  ::bridge::model::NodeDriverSetting NodeDriverSetting;

  JSON_RECORD(NodeInfo, kLower, ID, Uid, (NodeDriverSetting, "device"))
};

// One asset model.
struct model {
  std::string ID;
  ::bridge::model::ModelInfo ModelInfo;
  // Missing or null is not the same as an empty list: a model without "devices" is skipped.
  std::optional<std::vector<NodeInfo>> NodeInfos;

  JSON_RECORD(model, kLower, ID, (ModelInfo, "device"), (NodeInfos, "devices"))
};

// The whole working configuration: a JSON list of models.
using Config = std::vector<model>;

// Decodes the configuration document strictly: malformed JSON, a document that is not a list or
// any member of the wrong JSON type fails it whole and leaves `out` empty.
base::Error DecodeConfig(std::string_view text, Config& out);

// ---- registry records ----------------------------------------------------------------------

// The alarm platform's address and the address under which it reaches our push endpoint.
struct Platform {
  std::string IotHost;
  int64_t IotPort = 0;
  std::string ZavoHost;
  int64_t ZavoPort = 0;

  JSON_RECORD(Platform, kAsIs, IotHost, IotPort, ZavoHost, ZavoPort)
};

// One entry of the device registry: an asset with its effective tag list. Made once by
// handleModels and never changed; held by shared reference.
struct Dev {
  std::string ModelId;
  std::string NodeId;
  std::string Uid;
  // Driver and Commands empty; Settings with DevName and ExtName; Tags the merged list.
  ::bridge::model::NodeDriverSetting NodeDriverSetting;
  // NodeDriverSetting.Tags as field tags, in the same order, made with the entry so that every
  // point value shares its tag record instead of copying it. Not part of the record's JSON form;
  // an entry made without them (empty) has its tags copied per value.
  std::vector<json::Any> TagValues;
  // TagValues read once as the point writer reads a field's tag (same order; empty when TagValues
  // is): no value reads its tag again.
  std::vector<std::shared_ptr<const runtime::TagReading>> TagsRead;

  JSON_RECORD(Dev, kAsIs, ModelId, NodeId, Uid, NodeDriverSetting)
};

// ---- alarm platform answers ----------------------------------------------------------------

// One device (alarm host) of the alarm platform.
struct DevicesFromZavo {
  std::string Uniquecode;  // key of devUniqueMap
  std::string Serialno;
  std::string Devip;
  int64_t Devport = 0;
  std::string Devname;  // leads to the asset in devMap
  json::Value Status;

  JSON_RECORD(DevicesFromZavo, kLowerFirst, Uniquecode, Serialno, Devip, Devport, Devname, Status)
};

// One channel (zone, keyboard or output) of a device.
struct ChannelsFromZavo {
  std::string Devuniquecode;
  std::string Chnuniquecode;  // key of chnUniqueMap; the code queried for channel state
  std::string Chnname;
  int64_t Chnno = 0;
  json::Value Status;

  JSON_RECORD(ChannelsFromZavo, kLowerFirst, Devuniquecode, Chnuniquecode, Chnname, Chnno, Status)
};

// Answer to the device list.
struct GetAllDevice {
  std::vector<DevicesFromZavo> Devices;
  int64_t Code = 0;
  std::string Desc;

  JSON_RECORD(GetAllDevice, kLowerFirst, Devices, Code, Desc)
};

// Answer to the channel list. "Desc" is keyed with a capital D here.
struct GetAllChn {
  std::vector<ChannelsFromZavo> Channels;
  int64_t Code = 0;
  std::string Desc;

  JSON_RECORD(GetAllChn, kLowerFirst, Channels, Code, (Desc, "Desc"))
};

// One state entry of a channel.
struct ChnStatus {
  int64_t Statustype = 0;
  int64_t Statusvalue = 0;

  JSON_RECORD(ChnStatus, kLowerFirst, Statustype, Statusvalue)
};

// Answer for one channel queried by its unique code. "chnnno" has a doubled n.
struct GetChnInfoById {
  std::string Devuniquecode;
  std::string Chnuniquecode;
  std::string Chnname;
  int64_t Chnnno = 0;
  std::vector<ChnStatus> Status;
  int64_t Code = 0;
  std::string Desc;

  JSON_RECORD(GetChnInfoById, kLowerFirst, Devuniquecode, Chnuniquecode, Chnname, Chnnno, Status,
              Code, Desc)
};

// ---- push bodies ---------------------------------------------------------------------------

// One alarm of an alarm push.
struct Alarms {
  std::string SerialNo;
  std::string DevIp;
  int64_t DevPort = 0;
  std::string DevName;  // selects the asset
  std::string ChnName;  // selects the tag
  int64_t ChnNo = 0;
  std::string AlarmTime;  // passed on unchanged into the worksheet row
  int64_t AlarmMainType = 0;
  int64_t AlarmSubType = 0;
  int64_t AlarmState = 0;  // the value written to the point
  std::string UniqueCode;

  JSON_RECORD(Alarms, kLower, SerialNo, DevIp, DevPort, DevName, ChnName, ChnNo, AlarmTime,
              AlarmMainType, AlarmSubType, AlarmState, UniqueCode)
};

// The whole alarm push.
struct AlarmsPut {
  std::vector<::bridge::model::Alarms> Alarms;

  JSON_RECORD(AlarmsPut, kLowerFirst, Alarms)
};

// One device status of a status push (only logged).
struct Statuses {
  std::string SerialNo;
  std::string DevIp;
  int64_t DevPort = 0;
  std::string Name;
  std::string UpdateTime;
  int64_t StatusType = 0;
  int64_t StatusValue = 0;
  std::string UniqueCode;

  JSON_RECORD(Statuses, kLower, SerialNo, DevIp, DevPort, Name, UpdateTime, StatusType, StatusValue,
              UniqueCode)
};

// The whole status push.
struct StatusesPut {
  std::vector<::bridge::model::Statuses> Statuses;

  JSON_RECORD(StatusesPut, kLowerFirst, Statuses)
};

// One state entry of one channel in a heartbeat push.
struct Infos {
  std::string DevUniqueCode;
  std::string ChnUniqueCode;  // an entry without it is skipped
  std::string ChnName;        // selects the tag
  int64_t ChnNo = 0;
  std::string DevIp;
  int64_t DevPort = 0;
  std::string DevName;  // selects the asset
  std::string SerialNo;
  int64_t StatusType = 0;   // 1 may end the handling; 7 is written
  int64_t StatusValue = 0;  // the value written to the point
  std::string UpdateTime;

  JSON_RECORD(Infos, kLower, DevUniqueCode, ChnUniqueCode, ChnName, ChnNo, DevIp, DevPort, DevName,
              SerialNo, StatusType, StatusValue, UpdateTime)
};

// The whole heartbeat push.
struct HeartBeatPut {
  std::vector<::bridge::model::Infos> Infos;

  JSON_RECORD(HeartBeatPut, kLowerFirst, Infos)
};

// Decodes an alarm platform answer or a push body leniently into `out` (reset first): a member
// of the wrong JSON type is skipped and named in the error while the others are filled; malformed
// JSON leaves `out` at its zero value.
template <class T>
base::Error DecodeLenient(std::string_view text, T& out) {
  return json::Decode(text, out, json::Mode::kLenient);
}

}  // namespace bridge::model
