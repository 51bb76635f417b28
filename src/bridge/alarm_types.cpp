/*
 * Maps numeric alarm codes to Chinese names through two fixed tables, one for main and one for sub
 * codes, both read by a shared lookup that falls back to a fixed name.
 */
#include "bridge/alarm_types.h"

#include <string_view>
#include <unordered_map>

namespace bridge::logic {

namespace {

constexpr std::string_view kUnknown = "未知类型";

// Built on the first call and never changed afterwards; initialization of a local static is
// thread-safe, so readers need no lock.
const std::unordered_map<int64_t, std::string_view>& mainTable() {
  static const std::unordered_map<int64_t, std::string_view> table{
      {1001, "防区通信"},     {1002, "防区故障"}, {1003, "防区防拆"}, {1004, "防区入侵"},
      {1005, "防区紧急"},     {3001, "设备掉线"}, {3002, "设备故障"}, {3003, "设备防拆"},
      {4001, "输出模块故障"}, {4002, "键盘紧急"}, {4003, "键盘胁迫"},
  };
  return table;
}

// Codes overlap with the main table but differ in meaning: 1002 is 防区故障 there and 防区主电源故障 here, so
// a code must be looked up in its own table.
const std::unordered_map<int64_t, std::string_view>& subTable() {
  static const std::unordered_map<int64_t, std::string_view> table{
      {1001, "防区通讯"},          {1002, "防区主电源故障"},   {1003, "防区蓄电池故障"},
      {1004, "防区非法撤防/旁路"}, {1005, "防区防拆"},         {1006, "错码"},
      {1007, "短路报警"},          {1008, "断路报警"},         {1009, "触网报警"},
      {1010, "断线报警"},          {1011, "防区入侵报警"},     {1012, "防区紧急"},
      {1013, "欠压报警"},          {1014, "失电报警"},         {1015, "攀爬报警"},
      {3021, "设备通讯异常"},      {3022, "设备故障"},         {4023, "主电源断电"},
      {4024, "主电源电压过低"},    {4025, "蓄电池电压过低"},   {4026, "蓄电池电压异常"},
      {4027, "电话线断开"},        {4028, "电话线模块故障"},   {4029, "GPRS通信异常故障"},
      {4030, "GPRS模块故障"},      {4031, "有线网络异常故障"}, {4032, "RS485总线异常"},
      {4033, "带电总线过载故障"},  {4034, "键盘通信异常故障"}, {4035, "警号故障"},
      {4036, "USB存储设备异常"},   {4037, "RTC时钟异常"},      {4038, "输出模块通信异常"},
      {4039, "报警主机防拆"},      {4040, "键盘防拆"},         {4041, "键盘紧急"},
      {4042, "键盘胁迫"},
  };
  return table;
}

// An unlisted code, such as 0, gives kUnknown instead of an error. The views refer to string
// literals, so they stay valid for the whole run.
std::string_view lookup(const std::unordered_map<int64_t, std::string_view>& table, int64_t code) {
  auto it = table.find(code);
  return it == table.end() ? kUnknown : it->second;
}

}  // namespace

std::string_view MainAlarmName(int64_t i) { return lookup(mainTable(), i); }

std::string_view SubAlarmName(int64_t i) { return lookup(subTable(), i); }

std::string MainAlarm(int64_t i) { return std::string(MainAlarmName(i)); }

std::string SubAlarm(int64_t i) { return std::string(SubAlarmName(i)); }

}  // namespace bridge::logic
