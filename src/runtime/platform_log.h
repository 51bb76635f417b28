#pragma once
// Log messages published to the platform over MQTT: {"message","time"[,"uid"]} on topics under
// "logs/". Best effort: nothing is reported when a message cannot be built or sent.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace runtime {

// The levels of the per-asset topics "logs/<level>/<uid>".
enum class PlatformLogLevel { kDebug, kInfo, kWarn, kError };

// "logs/" + topic (the free-topic form).
std::string PlatformLogTopic(std::string_view topic);
// "logs/debug/" + uid, "logs/info/" + uid, "logs/warn/" + uid, "logs/error/" + uid.
std::string PlatformLogTopic(PlatformLogLevel level, std::string_view uid);

// The message as compact JSON, keys in the order "message", "time", "uid": "message" is the JSON
// form of `msg` (an empty Any gives null), "time" is `now` in local time as
// "2021-03-04 05:06:07", "uid" is left out when `uid` is null. Fails when `msg` has no JSON form.
base::Result<std::string> BuildPlatformLogMessage(const base::json::Any& msg,
                                                  const std::string* uid, std::time_t now);

// Builds the message with the current time and hands it to `send` (the caller's MQTT publishing
// step: not retained, the transport's QoS). Failures to build or to send are dropped silently.
using PlatformLogSend =
    std::function<base::Error(const std::string& topic, const std::string& payload)>;
void PublishPlatformLog(const PlatformLogSend& send, std::string topic, const std::string* uid,
                        const base::json::Any& msg);

}  // namespace runtime
