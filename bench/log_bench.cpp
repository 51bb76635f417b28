// Logging: an info line with a few fields, formatted on the calling thread and handed to the log
// writer, which writes it into /dev/null; from 1 and 4 threads, in lines per second.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/log.h"

namespace {

base::Logger& DevNullLogger() {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  static base::Logger logger(devnull, base::Level::kInfo, false);
  return logger;
}

void BM_LogInfoLineWithFields(benchmark::State& state) {
  base::Logger& logger = DevNullLogger();
  const base::LogFields fields = {{"serviceName", "Zavo报警平台"},
                                  {"deviceId", "asset07"},
                                  {"tag", "zone1.BJ"},
                                  {"count", base::LogText(3)}};
  for (auto _ : state) logger.Log(base::Level::kInfo, "报警推送写数据成功", fields);
  // What is still queued (at most the writer's bound) is written outside the measured time.
  base::FlushLogs();
  state.SetItemsProcessed(state.iterations());  // lines per second
}
BENCHMARK(BM_LogInfoLineWithFields)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
