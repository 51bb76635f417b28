#pragma once
// What the platform REST clients take and return: request bodies (Payload), decoding targets
// (Target), request URLs (Url) and the records of the token exchange and the data operations.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace platform_api {

namespace json = base::json;

class Payload;
class Target;

// A request body or a query document, fixed when it is made.
// - none (default, nullptr): no body is sent;
// - text (std::string, std::string_view, const char*) and bytes (std::vector<uint8_t>,
//   std::span<const uint8_t>): sent unchanged;
// - anything else encodable by base::json (records, maps, lists, json::Value, json::Any): sent as
//   its compact JSON text. An encoding failure is kept and reported by the operation, which then
//   sends nothing.
class Payload {
 public:
  enum class Kind { kNone, kText, kBytes, kJson };

  Payload() = default;
  Payload(std::nullptr_t) {}                                                 // NOLINT: implicit
  Payload(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}  // NOLINT
  Payload(std::string_view text) : kind_(Kind::kText), text_(text) {}        // NOLINT
  Payload(const char* text) : kind_(Kind::kText), text_(text) {}             // NOLINT
  Payload(std::span<const uint8_t> bytes)                                    // NOLINT
      : kind_(Kind::kBytes), text_(bytes.begin(), bytes.end()) {}
  Payload(const std::vector<uint8_t>& bytes)  // NOLINT
      : Payload(std::span<const uint8_t>(bytes)) {}
  template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view> &&
             !std::is_convertible_v<const T&, std::span<const uint8_t>> &&
             !std::is_same_v<std::decay_t<T>, Payload> &&
             !std::is_same_v<std::decay_t<T>, Target> && !std::is_same_v<T, std::nullptr_t>)
  Payload(const T& value) : kind_(Kind::kJson) {  // NOLINT: implicit, like an interface value
    if (auto err = json::Append(text_, value); !err) {
      error_ = std::move(err);
      text_.clear();
    }
  }

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::kNone; }
  // The encoding failure of a JSON payload; no error otherwise.
  const base::Error& error() const { return error_; }
  // The bytes sent as a body: the text or bytes unchanged, or the JSON text.
  const std::string& body() const { return text_; }
  // The JSON text of the document, as a query parameter carries it: a JSON payload's own text,
  // text and bytes as a JSON string, none as null.
  std::string jsonText() const;

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
  base::Error error_;
};

// Where a successful JSON response is decoded: a reference to the caller's record, map, list or
// json::Value (the caller owns it and keeps it alive for the call). Decoding follows the system's
// JSON rules in lenient mode: members that fit are filled, the first mismatch is the error.
// A default (or nullptr) target discards the body.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}  // NOLINT: implicit
  template <class T>
    requires(!std::is_const_v<T> && !std::is_same_v<T, Target> && !std::is_same_v<T, Payload>)
  Target(T& out)  // NOLINT: implicit, so callers pass their record directly
      : decode_([&out](const json::Value& v) {
          return json::DecodeValue(v, out, json::Mode::kLenient);
        }) {}

  bool empty() const { return !decode_; }
  // Parses `body` and decodes it into the target; a discarding target parses nothing.
  base::Error decode(std::string_view body) const;

 private:
  std::function<base::Error(const json::Value&)> decode_;
};

// A request URL: scheme "://" authority "/" path, then "?" and the query when there is one.
// `path` is written without a leading slash and escaped as a URL path when rendered; `rawPath`,
// when set, is the already escaped form and is used as it is.
struct Url {
  std::string scheme = "http";
  std::string authority;  // host:port, IPv6 literals in brackets
  std::string path;
  std::string rawPath;
  std::string rawQuery;  // already form-encoded

  std::string String() const;
};

// The body of the token exchange's answer.
struct AuthToken {
  int64_t Expires = 0;
  std::string Token;

  JSON_RECORD(AuthToken, kLowerFirst, Expires, Token)
};

// One latest value of a data point.
struct RealTimeData {
  std::string TagId;
  std::string Uid;
  int64_t Time = 0;  // in the platform's unit
  json::Value Value;

  JSON_RECORD(RealTimeData, kLowerFirst, TagId, Uid, Time, Value)
};

struct Series {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::vector<json::Value>> Values;

  JSON_RECORD(Series, kLowerFirst, Name, Columns, Values)
};

struct Results {
  std::vector<::platform_api::Series> Series;

  JSON_RECORD(Results, kLowerFirst, Series)
};

// The result of a data query.
struct QueryData {
  std::vector<::platform_api::Results> Results;

  JSON_RECORD(QueryData, kLowerFirst, Results)
};

// The wall clock in whole Unix seconds; replaceable so tests can move time.
using Clock = std::function<int64_t()>;
int64_t SystemNow();

}  // namespace platform_api
