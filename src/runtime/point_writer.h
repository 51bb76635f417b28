#pragma once
// Point writing without the transport: checks a Point, converts its numeric values by the
// settings of their tags with exact decimal arithmetic, builds the point message and hands it to
// a sink that publishes it (MQTT or AMQP, chosen by the application).

#include <functional>
#include <optional>
#include <string>

#include "base/decimal.h"
#include "base/error.h"
#include "runtime/contract.h"

namespace base {
class Logger;
}

namespace runtime {

// Publishes one point message (uid, JSON text, handed over); the app chooses MQTT or AMQP.
using PointSink = std::function<base::Error(const std::string& uid, std::string message)>;

// Checks and converts `point`, builds its message
//   {"uid":…,"modelId":…,"nodeId":…,"fields":{<tag id>:<value>, keys ascending},"time":…}
// and returns what `sink` returns. Fields that cannot be used are skipped with a warning on
// `logger`; the message is logged at debug level before it is published. Fails without logging or
// publishing with "数据有空值" (identity or fields missing), "数据点为空值" (no field left) or the
// encoder's error (a converted value beyond the 64-bit float range). Keeps no state: safe to call
// from any thread as long as the logger and the sink are.
base::Error WritePoints(const Point& point, base::Logger& logger, const PointSink& sink);

// Reads the JSON form of a field's tag as a Tag (strictly), as WritePoints does for a field without
// a reading; a registry reads each of its tags once with it.
TagReading ReadTag(const json::Any& tag);

// Linear scaling by tag.TagValue (the mapping uses the raw value, clamping decides only when the
// mapping does not apply), then rounding to tag.Fixed places, then multiplying by tag.Mod.
// Float settings are expected finite (JSON has no other floats).
base::Decimal convertValue(const Tag& tag, const base::Decimal& raw);

// The range policy: the nearest 64-bit float of `v`, or a replacement when `v` lies outside
// [MinValue, MaxValue] ("fixed": FixedValue, "boundary": the crossed bound), or no result when the
// field is to be left out ("discard"). An incomplete range keeps the value.
std::optional<double> convertRange(const std::optional<Range>& range, const base::Decimal& v);

}  // namespace runtime
