#pragma once
// The process's configuration: every key the process reads, read once at start from a
// base::Config (defaults, then ./etc/config.<ext>, then the environment) and checked as a whole
// before anything starts. The entry hands each component the part it needs, by reference.
//
// Environment names: a key "a.b" is overridden by the variable "A.B" or, when that one is not set,
// "A_B" (a variable set to empty text counts as not set); the key table lives in base::Config.
// Integer keys with a default below take it when absent, zero or negative, as documented per key;
// text that is not a whole number is a problem.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "bridge/push_journal.h"
#include "bridge/push_queue.h"
#include "bridge/row_writer.h"
#include "bridge/zavo_client.h"
#include "net/allow_list.h"
#include "platform_api/servicev2.h"
#include "runtime/app.h"

namespace process {

struct ProcessConfig {
  // The runtime's keys: "log.level", "host", "port", "credentials.*", "driver.*", "mqtt.*",
  // "rabbit.*", "*.tls.*", with "mqtt.passwordFile" and "credentials.skFile" already read.
  runtime::AppSettings app;
  // "server.port": the push endpoint's TCP port as text, as given (the server's Listen judges it);
  // empty lets the system pick one.
  std::string serverPort;
  // "server.allowFrom": the sources that may call the HTTP server; empty allows everyone.
  std::shared_ptr<const net::AllowList> allowFrom = std::make_shared<const net::AllowList>();
  // "loop.threads": threads that run the event loop, 1 to 4 (default 1; values outside are
  // brought into the range).
  int loopThreads = 1;
  // "ui.enabled": the commissioning page; on unless false, 0, no or off (any letter case).
  bool uiEnabled = true;
  // "push.queueSize" (default 1024), "push.queueBytes" (default 512 KiB), "push.waitLimit"
  // (seconds, default 10), "push.workers" (default 1). Waiters are bounded by the push server's
  // connection limit.
  bridge::PushQueueSettings push;
  // "worksheet.concurrency" (rows in flight, default 8), "worksheet.queueSize" (rows waiting to
  // start, default 10,000), "worksheet.queueBytes" (their bytes, default 8 MiB),
  // "worksheet.retryFor" (seconds a row that did not reach the platform is tried again, default
  // 60).
  bridge::RowWriterSettings worksheet;
  // "http.maxIdlePerHost": kept-alive connections of the outgoing HTTP client per server
  // (default 8).
  size_t httpMaxIdlePerHost = 8;
  // "zavo.connectTimeout" (seconds, default 30) and "zavo.requestTimeout" (seconds, default 60).
  bridge::logic::Limits zavoLimits;
  // "journal.path" (default empty: pushes kept in memory only), "journal.maxPushes" (default
  // 1,000,000), "journal.maxBytes" (default 512 MiB).
  bridge::JournalSettings journal;
  // The driver's service client, in direct mode: "services.core", "services.event",
  // "services.warning", "services.gateway", "services.driver" (host names; default core, event,
  // warning, gateway, driver), "services.port" (default 9000); https with "platform.tls.*" when
  // "platform.tls.enabled".
  servicev2::Settings services;
};

// Reads every key of `config` and checks the whole. Fails with one error holding every problem
// found, one line each; a line is the text that reports that problem on its own:
// "驱动id或name不能为空" for a missing driver identity, "连接mqtt错误, mqtt.port: ..." and
// "连接rabbit错误, rabbit.port: ..." (only in "rabbit" mode) for the brokers' ports,
// "读取配置, <key>: ..." for the rest.
base::Result<ProcessConfig> ReadProcessConfig(const base::Config& config);

// Reads the configuration file in `dir` and the environment; when that fails, logs the fatal line
// "读取配置, <error>" on the process-wide logger, which ends the process with status 1.
base::Config LoadConfigOrExit(const std::filesystem::path& dir = "etc");
// ReadProcessConfig; when it fails, logs its error as one fatal line on the process-wide logger,
// which ends the process with status 1.
ProcessConfig CheckConfigOrExit(const base::Config& config);

}  // namespace process
