#include "support/alarm_load.h"

#include <fmt/format.h>

#include "support/harness.h"

namespace testsupport {

std::string SingleAssetModel(int pushPort, int zavoPort) {
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":3600}},)"
      R"("tags":[{{"id":"chn1_bj","name":"alarm 1","chnName":"chn-1","tagType":"BJ"}}]}},)"
      R"("devices":[{{"id":"n1","uid":"asset01","device":{{"settings":{{"devname":"host-01"}}}}}}]}}])",
      pushPort, zavoPort);
}

std::string NumberedAlarm(int64_t number) {
  return fmt::format(
      R"({{"alarms":[{{"serialno":"SN0001","devip":"127.0.0.1","devport":0,"devname":"host-01",)"
      R"("chnname":"chn-1","chnno":1,"alarmtime":"2026-01-01 00:00:00","alarmmaintype":1001,)"
      R"("alarmsubtype":1011,"alarmstate":{},"uniquecode":"dev-01"}}]}})",
      number);
}

std::optional<int64_t> AlarmNumber(const std::string& payload) {
  auto p = ParsePoint(payload);
  if (!p || p->uid != "asset01") return std::nullopt;
  const auto* v = p->fields.if_contains("chn1_bj");
  if (v == nullptr) return std::nullopt;
  boost::system::error_code ec;
  auto n = v->to_number<int64_t>(ec);
  if (ec || n < kFirstAlarmNumber) return std::nullopt;
  return n;
}

}  // namespace testsupport
