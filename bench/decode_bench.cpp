// Decoding of push bodies, deciding what an alarm push becomes, and the log line formatter: the
// work done for every push.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "base/log.h"
#include "bridge/decisions.h"
#include "bridge/model.h"
#include "bridge/registry.h"

namespace {

std::string AlarmBody(int alarms) {
  std::string body = R"({"alarms":[)";
  for (int i = 0; i < alarms; ++i) {
    if (i) body += ',';
    body += R"({"serialno":"SN00012)" + std::to_string(i) +
            R"(","devip":"10.0.0.12","devport":5000,"devname":"host-07","chnname":"chn-)" +
            std::to_string(i % 8 + 1) +
            R"(","chnno":3,"alarmtime":"2026-12-16 03:04:05","alarmmaintype":1,)"
            R"("alarmsubtype":3,"alarmstate":1,"uniquecode":"U-7-3"})";
  }
  return body + "]}";
}

void BM_DecodeAlarmPush10(benchmark::State& state) {
  const std::string body = AlarmBody(10);
  for (auto _ : state) {
    bridge::model::AlarmsPut put;
    auto err = bridge::model::DecodeLenient(body, put);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(put);
  }
  state.SetItemsProcessed(state.iterations() * 10);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeAlarmPush10);

// host-07 with a converting "BJ" tag on each of its eight channels and a worksheet, as the
// alarms of AlarmBody name them.
bridge::Registry AlarmRegistry() {
  auto dev = std::make_shared<bridge::model::Dev>();
  dev->ModelId = "model-zavo";
  dev->NodeId = "node-07";
  dev->Uid = "asset07";
  dev->NodeDriverSetting.Settings.DevName = "host-07";
  dev->NodeDriverSetting.Settings.ExtName = "alarm-sheet";
  for (int c = 1; c <= 8; ++c) {
    bridge::model::Tag tag;
    tag.ID = "bj-" + std::to_string(c);
    tag.Name = "zone alarm";
    tag.ChanName = "chn-" + std::to_string(c);
    tag.TagType = "BJ";
    tag.TagValue = {{"minRaw", base::json::Value(0)}, {"maxRaw", base::json::Value(1)}};
    tag.Range = boost::json::object{{"minValue", 0}, {"maxValue", 1}, {"active", "boundary"}};
    dev->NodeDriverSetting.Tags.push_back(std::move(tag));
  }
  // As the registry makes its entries: the tags' field forms once, shared by every point.
  for (const auto& tag : dev->NodeDriverSetting.Tags) dev->TagValues.emplace_back(tag);
  bridge::Registry reg;
  reg.devMap["host-07"] = std::move(dev);
  return reg;
}

// The plans of a decoded 10-alarm push: a point and a worksheet row per alarm, the plan reused
// from one alarm to the next as the handler does.
void BM_DecideAlarmPush10(benchmark::State& state) {
  const bridge::Registry reg = AlarmRegistry();
  bridge::model::AlarmsPut put;
  (void)bridge::model::DecodeLenient(AlarmBody(10), put);
  for (auto _ : state) {
    bridge::Plan plan;
    for (const auto& alarm : put.Alarms) {
      bridge::DecideAlarm(reg, alarm, 1797390245123, base::Level::kInfo, plan);
      benchmark::DoNotOptimize(plan.actions.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_DecideAlarmPush10);

void BM_FormatLogLine(benchmark::State& state) {
  const base::LogFields fields = {{"serviceName", "Zavo报警平台"}, {"uid", "asset07"}};
  for (auto _ : state) {
    auto line = base::FormatLogLine(1797390245, base::Level::kInfo, "资产 [asset07] 数据点为空",
                                    "bridge::AlarmHandler::handleAlarmsPut",
                                    "/src/bridge/alarm_handler.cpp:122", fields);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
