#pragma once
// Names of the alarm platform's alarm types, as written into worksheet rows.

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::logic {

// The name of a main alarm type code; "未知类型" for every code the table does not list.
std::string MainAlarm(int64_t i);

// The name of a sub alarm type code; "未知类型" for every code the table does not list.
std::string SubAlarm(int64_t i);

// The same names as views of static storage, for building texts without a copy in between.
std::string_view MainAlarmName(int64_t i);
std::string_view SubAlarmName(int64_t i);

}  // namespace bridge::logic
