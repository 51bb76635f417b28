#pragma once
// A steady load of numbered alarms for tests of the built binary: one asset whose alarm tag
// carries each alarm's number unchanged into its point, so that what arrives at a broker can be
// matched against what the driver acknowledged.

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// Alarm states are numbered from here.
inline constexpr int64_t kFirstAlarmNumber = 1000000;

// One asset ("asset01") on the simulator's host-01 with one alarm tag on chn-1 and no conversion;
// polling an hour away and no worksheet: the points on the broker are the pushes' points only.
std::string SingleAssetModel(int pushPort, int zavoPort);

// An alarm push for host-01, chn-1 with `number` as its state.
std::string NumberedAlarm(int64_t number);

// The number a point message of SingleAssetModel carries, if it is one of ours.
std::optional<int64_t> AlarmNumber(const std::string& payload);

}  // namespace testsupport
