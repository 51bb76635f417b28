// Decoding of push bodies and the log line formatter: the work done for every push.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.h"
#include "bridge/model.h"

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

void BM_FormatLogLine(benchmark::State& state) {
  const base::LogFields fields = {{"serviceName", "Zavo报警平台"}, {"uid", "asset07"}};
  for (auto _ : state) {
    auto line = base::FormatLogLine(1797390245, base::Level::kInfo, "资产 [asset07] 数据点为空",
                                    "bridge::driverZavo::handleAlarmsPut",
                                    "/src/bridge/push_handlers.cpp:120", fields);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
