#include "runtime/point_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace runtime {

namespace {

using base::Decimal;

// Settings come from decoded JSON and a tag with a non-finite float does not encode, so every
// setting is finite here; zero only keeps a misuse defined.
Decimal SettingDecimal(double d) { return Decimal::FromDouble(d).value_or(Decimal()); }

// One member of "fields": a converted number, or the field's own value written as its JSON.
// `id` points into the field's tag reading, which outlives the message.
struct Entry {
  std::string_view id;
  std::variant<double, const FieldValue*> value;
};

void Store(std::vector<Entry>& entries, std::string_view id,
           std::variant<double, const FieldValue*> value) {
  for (auto& e : entries) {
    if (e.id == id) {  // a later field with the same tag replaces the earlier one
      e.value = value;
      return;
    }
  }
  entries.push_back(Entry{id, value});
}

enum class RawKind { kNumber, kNotFinite, kOther };

// Sorts a value into numbers (made exact decimals), floats without a decimal form, and the rest.
RawKind RawValue(const FieldValue& value, Decimal& out, double& notFinite) {
  return std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          out = Decimal(v);
          return RawKind::kNumber;
        } else if constexpr (std::is_floating_point_v<T>) {
          auto d = std::is_same_v<T, float> ? Decimal::FromFloat(static_cast<float>(v))
                                            : Decimal::FromDouble(static_cast<double>(v));
          if (!d) {
            notFinite = static_cast<double>(v);
            return RawKind::kNotFinite;
          }
          out = std::move(*d);
          return RawKind::kNumber;
        } else {
          return RawKind::kOther;
        }
      },
      value);
}

bool IsAbsent(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  const auto* v = std::get_if<json::Value>(&value);
  return v != nullptr && v->is_null();
}

base::Error AppendMessage(std::string& out, const Point& point, const std::vector<Entry>& entries) {
  out += "{\"uid\":";
  json::AppendQuoted(out, point.Uid);
  out += ",\"modelId\":";
  json::AppendQuoted(out, point.ModelId);
  out += ",\"nodeId\":";
  json::AppendQuoted(out, point.NodeId);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, e.id);
    out.push_back(':');
    base::Error err = std::holds_alternative<double>(e.value)
                          ? json::AppendDouble(out, std::get<double>(e.value))
                          : json::Append(out, *std::get<const FieldValue*>(e.value));
    if (!err) return err;
  }
  out += "},\"time\":";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, point.UnixTime);
  out.append(buf, r.ptr);
  out.push_back('}');
  return {};
}

}  // namespace

TagReading ReadTag(const json::Any& tag) {
  TagReading reading;
  std::string tagJson;
  if (auto err = tag.encode(tagJson); !err) {
    reading.failed = TagReading::Failed::kEncode;
    reading.error = err.text();
    return reading;
  }
  // A tag's JSON is small: parsing it in a stack buffer saves the tree's allocations.
  unsigned char parseBuf[2048];
  boost::json::monotonic_resource parseMemory(parseBuf, sizeof parseBuf);
  auto parsed = json::Parse(tagJson, &parseMemory);
  if (!parsed) {
    reading.failed = TagReading::Failed::kDecode;
    reading.error = parsed.error().text();
    return reading;
  }
  if (auto err = json::DecodeValue(*parsed, reading.tag, json::Mode::kStrict); !err) {
    reading.failed = TagReading::Failed::kDecode;
    reading.error = err.text();
  }
  return reading;
}

Decimal convertValue(const Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    std::optional<Decimal> minRaw;
    std::optional<Decimal> maxRaw;
    if (tv.MinRaw) {
      minRaw = SettingDecimal(*tv.MinRaw);
      if (raw < *minRaw) v = *minRaw;
    }
    if (tv.MaxRaw) {
      maxRaw = SettingDecimal(*tv.MaxRaw);
      if (v > *maxRaw) v = *maxRaw;
    }
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue && *maxRaw != *minRaw) {
      // Maps the raw value, not the clamped one: values outside the raw interval map beyond the
      // engineering interval.
      const Decimal minValue = SettingDecimal(*tv.MinValue);
      const Decimal maxValue = SettingDecimal(*tv.MaxValue);
      auto q = (raw - *minRaw).DivRound(*maxRaw - *minRaw, 16);
      if (q) v = *q * (maxValue - minValue) + minValue;
    }
  }
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v * SettingDecimal(*tag.Mod);
  return v;
}

std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& v) {
  const double f = v.ToDouble();
  if (!range || !range->MinValue || !range->MaxValue || !range->Active) return f;
  const Decimal minValue = SettingDecimal(*range->MinValue);
  const Decimal maxValue = SettingDecimal(*range->MaxValue);
  if (minValue <= v && v <= maxValue) return f;
  const std::string& active = *range->Active;
  if (active == "fixed") return range->FixedValue ? *range->FixedValue : f;
  if (active == "boundary") {
    if (v < minValue) return *range->MinValue;
    if (v > maxValue) return *range->MaxValue;
    return f;
  }
  if (active == "discard") return std::nullopt;
  return f;
}

base::Error WritePoints(const Point& point, base::Logger& logger, const PointSink& sink) {
  if (point.Uid.empty() || point.NodeId.empty() || point.ModelId.empty() || point.Fields.empty()) {
    return base::Fail("数据有空值");
  }
  const auto warn = [&](const std::string& text) { logger.Log(base::Level::kWarning, text); };

  std::vector<Entry> entries;
  entries.reserve(point.Fields.size());
  // Readings of the fields that come without one; reserved whole before the first, so that the
  // entries' ids keep pointing into them.
  std::vector<TagReading> readHere;
  for (const Field& field : point.Fields) {
    if (field.Tag.empty() || IsAbsent(field.Value)) {
      warn(fmt::format("资产 [{}] 数据点为空", point.Uid));
      continue;
    }
    const TagReading* reading = field.Read.get();
    if (reading == nullptr) {
      if (readHere.capacity() == 0) readHere.reserve(point.Fields.size());
      reading = &readHere.emplace_back(ReadTag(field.Tag));
    }
    if (reading->failed == TagReading::Failed::kEncode) {
      warn(fmt::format("资产 [{}] 数据点序列化错误: {}", point.Uid, reading->error));
      continue;
    }
    if (reading->failed == TagReading::Failed::kDecode) {
      warn(fmt::format("资产 [{}] 数据点序列化tag结构体错误: {}", point.Uid, reading->error));
      continue;
    }
    const Tag& tag = reading->tag;
    Decimal raw;
    double notFinite = 0;
    switch (RawValue(field.Value, raw, notFinite)) {
      case RawKind::kNumber: {
        auto converted = convertRange(tag.Range, convertValue(tag, raw));
        if (converted) Store(entries, tag.ID, *converted);
        break;
      }
      case RawKind::kNotFinite: {
        std::string text;
        json::PrintDouble(text, notFinite);
        warn(fmt::format("资产 [{}] 数据点值非法: {}", point.Uid, text));
        break;
      }
      case RawKind::kOther:
        Store(entries, tag.ID, &field.Value);
        break;
    }
  }
  if (entries.empty()) return base::Fail("数据点为空值");

  // Byte order of the keys, as std::string compares them.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::string message;
  message.reserve(96 + point.Uid.size() + point.ModelId.size() + point.NodeId.size() +
                  entries.size() * 24);
  if (auto err = AppendMessage(message, point, entries); !err) return err;

  if (logger.Enabled(base::Level::kDebug)) {
    logger.Log(base::Level::kDebug, fmt::format("保存数据,{}", message));
  }
  return sink(point.Uid, std::move(message));
}

}  // namespace runtime
