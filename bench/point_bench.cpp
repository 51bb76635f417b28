// Point writing: a field converted through a tag with tagValue, fixed, mod and range, and the
// point message encoder, without a transport (the sink only keeps the message).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "bridge/model.h"
#include "runtime/point_writer.h"

namespace {

bridge::model::Tag FullTag(std::string id) {
  bridge::model::Tag tag;
  tag.ID = std::move(id);
  tag.Name = "temperature";
  tag.ChanName = "chn-1";
  tag.TagType = "BJ";
  tag.TagValue = {{"minRaw", base::json::Value(0)},
                  {"maxRaw", base::json::Value(10)},
                  {"minValue", base::json::Value(0)},
                  {"maxValue", base::json::Value(100)}};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  tag.Range = boost::json::object{{"minValue", 0}, {"maxValue", 100}, {"active", "boundary"}};
  return tag;
}

// A logger that discards (the debug line is disabled at info level, as in production).
base::Logger& QuietLogger() {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  static base::Logger logger(devnull, base::Level::kInfo, false);
  return logger;
}

// Arguments: fields per point; whether each field carries its tag's reading as the registry makes
// it once (1), or the writer reads the tag's JSON form for every field (0, the reference).
void BM_WritePointsConvertedField(benchmark::State& state) {
  const int fields = static_cast<int>(state.range(0));
  const bool readOnce = state.range(1) != 0;
  runtime::Point point;
  point.Uid = "asset07";
  point.ModelId = "model-zavo";
  point.NodeId = "node-07";
  point.UnixTime = 1797390245123;
  for (int i = 0; i < fields; ++i) {
    point.Fields.push_back(runtime::Field{base::json::Any(FullTag("t" + std::to_string(i))),
                                          runtime::FieldValue(int64_t{7 + i})});
    if (readOnce) {
      point.Fields.back().Read =
          std::make_shared<const runtime::TagReading>(runtime::ReadTag(point.Fields.back().Tag));
    }
  }
  std::string last;
  const runtime::PointSink sink = [&last](const std::string&, const std::string& message) {
    last = message;
    return base::Error();
  };
  for (auto _ : state) {
    auto err = runtime::WritePoints(point, QuietLogger(), sink);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * fields);  // fields per second
  state.SetLabel(last.substr(0, 60));
}
BENCHMARK(BM_WritePointsConvertedField)->ArgsProduct({{1, 10}, {0, 1}});

void BM_ConvertValue(benchmark::State& state) {
  runtime::Tag tag;
  tag.ID = "t";
  tag.TagValue = runtime::TagValue{0.0, 100.0, 0.0, 10.0};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  const auto raw = *base::Decimal::FromDouble(7.345);
  for (auto _ : state) {
    auto v = runtime::convertValue(tag, raw);
    auto f = runtime::convertRange(runtime::Range{0.0, 100.0, "boundary", std::nullopt}, v);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertValue);

// The encoder alone: a point whose values need no conversion (text values are copied as JSON).
void BM_EncodePointMessage(benchmark::State& state) {
  runtime::Point point;
  point.Uid = "asset07";
  point.ModelId = "model-zavo";
  point.NodeId = "node-07";
  point.UnixTime = 1797390245123;
  bridge::model::Tag plain;
  plain.ID = "state";
  point.Fields.push_back(
      runtime::Field{base::json::Any(plain), runtime::FieldValue(std::string("on"))});
  const runtime::PointSink sink = [](const std::string&, const std::string& message) {
    benchmark::DoNotOptimize(message.data());
    return base::Error();
  };
  for (auto _ : state) {
    auto err = runtime::WritePoints(point, QuietLogger(), sink);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePointMessage);

}  // namespace
