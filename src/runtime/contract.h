#pragma once
// The contract between the runtime and a driver: what a driver offers (Driver), what the runtime
// offers (App), optional companions (Handler), and the records in which a driver hands values to
// the runtime (Point, Field) with the runtime's view of a tag definition (Tag, TagValue, Range).

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "transport/delivery.h"

namespace base {
class Logger;
}
namespace sdkapi {
class Client;
}

namespace runtime {

namespace json = base::json;

// A measured value: an integer of any width and signedness, a 32- or 64-bit float, or any other
// JSON value (text, boolean, object, list). std::monostate means absent.
using FieldValue =
    std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                 uint64_t, float, double, bool, std::string, json::Value>;

struct TagReading;

// One value of one tag. The runtime reads `Tag` only through its JSON form.
struct Field {
  json::Any Tag;     // the tag definition; empty means absent
  FieldValue Value;  // the measured value
  // `Tag` already read (ReadTag(Tag) of the point writer), for a tag written again and again; null:
  // the writer reads `Tag` itself. Not part of the record's JSON form.
  std::shared_ptr<const TagReading> Read = nullptr;

  JSON_RECORD(Field, kLowerFirst, Tag, Value)
};

// One set of values of one asset at one moment.
struct Point {
  std::string Uid;      // the asset's unique identifier; selects the topic
  std::string ModelId;  // the asset's model
  std::string NodeId;   // the asset's node record
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since the Unix epoch, passed on unchanged

  JSON_RECORD(Point, kLowerFirst, Uid, ModelId, NodeId, Fields, (UnixTime, "time"))
};

// Linear mapping of the raw interval [MinRaw, MaxRaw] onto [MinValue, MaxValue].
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;

  JSON_RECORD(TagValue, kLowerFirst, MinValue, MaxValue, MinRaw, MaxRaw)
};

// Valid range of a converted value and what to do outside it.
struct Range {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<std::string> Active;  // "fixed", "boundary", "discard"; other texts keep the value
  std::optional<double> FixedValue;   // the replacement used by "fixed"

  JSON_RECORD(Range, kLowerFirst, MinValue, MaxValue, Active, FixedValue)
};

// The runtime's view of a tag definition, decoded strictly from the JSON form of Field::Tag.
struct Tag {
  std::string ID;    // key of the value in the point message
  std::string Name;  // display name
  std::optional<runtime::TagValue> TagValue;
  std::optional<int32_t> Fixed;  // decimal places to round to
  std::optional<double> Mod;     // multiplier applied after rounding
  std::optional<runtime::Range> Range;

  JSON_RECORD(Tag, kLowerFirst, (ID, "id"), Name, TagValue, Fixed, Mod, Range)
};

// A field's tag as the point writer reads it from its JSON form: the Tag, or the step that failed
// (encoding the definition, or decoding its JSON as a Tag) with the error's text.
struct TagReading {
  enum class Failed { kNo, kEncode, kDecode };
  Failed failed = Failed::kNo;
  std::string error;
  runtime::Tag tag;
};

class App;

// Implemented by a driver; called by the runtime from its connection task (one control request at
// a time), its configuration-poll task (StartRetrying, at most once) and the main task (Stop).
class Driver {
 public:
  virtual ~Driver() = default;
  // "debug": `data` is the JSON text of the request's data. An empty Any replies null.
  virtual base::Result<json::Any> Debug(App& app, std::string_view data) = 0;
  // "reload": `config` is the driver configuration as the platform returned it.
  virtual base::Error Reload(App& app, std::string_view config) = 0;
  // "run": an empty Any result means nothing to report.
  virtual base::Result<json::Any> Run(App& app, std::string_view deviceId,
                                      std::string_view command) = 0;
  // "schema": the driver's configuration schema as text.
  virtual base::Result<std::string> Schema(App& app) = 0;
  // "start", and once by the configuration poll.
  virtual base::Error Start(App& app, std::string_view config) = 0;
  // Start as the runtime calls it (control channel and configuration poll), with a way to end it:
  // a Start that retries gives up once `giveUp` is requested, makes no further attempt and returns
  // the last attempt's error; an attempt under way finishes first. The default, for a driver whose
  // Start does not retry, is Start.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides take it by value
  virtual base::Error StartRetrying(App& app, std::string_view config, std::stop_token giveUp) {
    static_cast<void>(giveUp);
    return Start(app, config);
  }
  // Once, at shutdown, before the transports close.
  virtual base::Error Stop(App& app) = 0;
};

// An optional companion service started and stopped with the runtime.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Implemented by the runtime's application object. WritePoints and the logging operations are
// safe to call from any thread at once.
class App {
 public:
  virtual ~App() = default;
  virtual sdkapi::Client& ApiClient() = 0;
  virtual base::Logger& GetLogger() = 0;
  virtual void LogDebug(std::string_view uid, const json::Any& msg) = 0;
  virtual void LogError(std::string_view uid, const json::Any& msg) = 0;
  virtual void LogInfo(std::string_view uid, const json::Any& msg) = 0;
  virtual void LogWarn(std::string_view uid, const json::Any& msg) = 0;
  // Runs the application until a termination signal, shuts it down and returns the process's exit
  // status (the process ends by returning it from main).
  virtual int Start(Driver& driver, const std::vector<Handler*>& handlers) = 0;
  virtual base::Error WritePoints(const Point& point) = 0;
  // The same, with the point's message holding `ticket` until the broker has acknowledged it (or
  // it failed for good, see Delivery). An application without such tracking writes the point and
  // lets the caller's ticket go.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides take it by value
  virtual base::Error WritePointsHeld(const Point& point, transport::DeliveryTicket ticket) {
    (void)ticket;
    return WritePoints(point);
  }
};

}  // namespace runtime
