// The runtime's tag decoding and value conversion: a tag definition and values of every kind a
// driver can hand over, through point writing with a sink that checks the message is JSON.
//
// Input: the first line is the tag (JSON; any other text is handed over as a text tag), every
// further line one value, its first character naming the kind: i/h/w/I (int8/16/32/64),
// u/x/y/U (uint8/16/32/64), f (float), d (double), b (bool), s (text), j (JSON value), n (absent).
// The tag is also decoded and converted directly, through convertValue and convertRange.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/json.h"
#include "harness.h"
#include "runtime/contract.h"
#include "runtime/point_writer.h"

namespace {

template <class T>
runtime::FieldValue integer(std::string_view text) {
  T v{};
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

runtime::FieldValue valueOf(std::string_view line) {
  if (line.empty()) return std::monostate{};
  const std::string rest(line.substr(1));
  switch (line[0]) {
    case 'i':
      return integer<int8_t>(rest);
    case 'h':
      return integer<int16_t>(rest);
    case 'w':
      return integer<int32_t>(rest);
    case 'I':
      return integer<int64_t>(rest);
    case 'u':
      return integer<uint8_t>(rest);
    case 'x':
      return integer<uint16_t>(rest);
    case 'y':
      return integer<uint32_t>(rest);
    case 'U':
      return integer<uint64_t>(rest);
    case 'f':
      return std::strtof(rest.c_str(), nullptr);
    case 'd':
      return std::strtod(rest.c_str(), nullptr);
    case 'b':
      return rest == "1";
    case 's':
      return rest;
    case 'j': {
      auto v = base::json::Parse(rest);
      if (v) return std::move(*v);
      return rest;
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::DiscardingApp& app = *new fuzzing::DiscardingApp();
  fuzzing::QuietLogs();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  size_t nl = input.find('\n');
  const std::string_view tagText = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto tagJson = base::json::Parse(tagText);
  const base::json::Any tag =
      tagJson ? base::json::Any(*tagJson) : base::json::Any(std::string(tagText));

  runtime::Point point{"u1", "m1", "n1", {}, 1700000000000};
  while (!input.empty()) {
    nl = input.find('\n');
    point.Fields.push_back(runtime::Field{tag, valueOf(input.substr(0, nl))});
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  (void)app.WritePoints(point);

  // The same tag decoded and applied directly, to a value from the tag's own text.
  runtime::Tag decoded;
  if (tagJson && base::json::DecodeValue(*tagJson, decoded, base::json::Mode::kStrict)) {
    for (double raw : {0.0, -1.5, 1e300, -4.9e-324}) {
      const base::Decimal v = runtime::convertValue(decoded, *base::Decimal::FromDouble(raw));
      (void)runtime::convertRange(decoded.Range, v);
    }
  }
  return 0;
}
