/*
 * Wraps a JSON value, the local time and an optional uid in one JSON object and passes it to a
 * send function supplied by the caller. Publishing uses the topic exactly as given, so the "logs/"
 * prefix must already have been added by one of the topic builders.
 */
#include "runtime/platform_log.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <utility>

namespace runtime {

std::string PlatformLogTopic(std::string_view topic) { return fmt::format("logs/{}", topic); }

std::string PlatformLogTopic(PlatformLogLevel level, std::string_view uid) {
  // Stays in force for a level outside the enumerators, which no case matches.
  std::string_view name = "error";
  switch (level) {
    case PlatformLogLevel::kDebug:
      name = "debug";
      break;
    case PlatformLogLevel::kInfo:
      name = "info";
      break;
    case PlatformLogLevel::kWarn:
      name = "warn";
      break;
    case PlatformLogLevel::kError:
      name = "error";
      break;
  }
  return fmt::format("logs/{}/{}", name, uid);
}

base::Result<std::string> BuildPlatformLogMessage(const base::json::Any& msg,
                                                  const std::string* uid, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = "{\"message\":";
  // A base::Error tests true on success, so `!err` is the failure branch.
  if (auto err = msg.encode(out); !err) return err;
  // tm_year counts from 1900 and tm_mon from 0: 121 and 2 print as 2021-03.
  fmt::format_to(std::back_inserter(out), ",\"time\":\"{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\"",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Only null omits the key; an empty uid is still written, as "".
  if (uid != nullptr) {
    auto encoded = base::json::Encode(*uid);
    if (!encoded.ok()) return encoded.error();
    out += ",\"uid\":";
    out += *encoded;
  }
  out += '}';
  return out;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): runtime/app.cpp moves its topic in
void PublishPlatformLog(const PlatformLogSend& send, std::string topic, const std::string* uid,
                        const base::json::Any& msg) {
  auto payload = BuildPlatformLogMessage(msg, uid, std::time(nullptr));
  if (!payload.ok() || !send) return;
  try {
    (void)send(topic, *payload);
  } catch (const std::exception&) {
    // best effort: a failed publish is not reported
  }
}

}  // namespace runtime
