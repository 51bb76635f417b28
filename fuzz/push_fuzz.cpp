// Push bodies from the alarm platform: one body is decoded as an alarm, a status and a heartbeat
// push, as the three routes decode it, and each decoded push is handled as its route's worker
// does, against a registry with assets, up to the point messages and worksheet rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/model.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& h = fuzzing::DriverHarness::Get();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  bridge::model::AlarmsPut alarms;
  (void)bridge::model::DecodeLenient(body, alarms);
  h.driver().handleAlarmsPut(alarms);

  bridge::model::StatusesPut statuses;
  (void)bridge::model::DecodeLenient(body, statuses);
  const std::string printed = base::json::SprintRefV(statuses);  // the route prints it
  h.driver().handleStatusPut(statuses);

  bridge::model::HeartBeatPut heartbeat;
  (void)bridge::model::DecodeLenient(body, heartbeat);
  h.driver().handleHeartbeatPut(heartbeat);
  return 0;
}
