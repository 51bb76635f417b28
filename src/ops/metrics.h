#pragma once
// The process's operational metrics, in the Prometheus model: one set of metric objects, made once
// and never removed. The process entry makes the one set and hands it to the components that count;
// code on a hot path holds a reference to its metric and only increments it: a counter is one
// atomic double updated by compare-and-swap, with no lookup and no lock. Rendering (a scrape) walks
// the registry under its locks.
//
// This header depends only on prometheus-cpp's core metric types, so the runtime and the bridge
// include it without the HTTP routes.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
}

namespace ops {

// The text exposition's content type (format version 0.0.4).
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A message transport's counts (acknowledged, dropped, failed and resent only grow).
struct TransportStats {
  uint64_t acknowledged = 0;
  uint64_t inFlight = 0;
  uint64_t buffered = 0;
  uint64_t dropped = 0;
  uint64_t failed = 0;
  uint64_t resent = 0;
};

// The pooled HTTP client's connection counts (opened and reused only grow).
struct HttpPoolStats {
  uint64_t opened = 0;  // connections made
  uint64_t reused = 0;  // requests sent on a connection kept from an earlier one
  uint64_t open = 0;    // connections open now, busy or idle
};

class Metrics {
 public:
  // Makes every metric; "process_start_time_seconds" is the time of construction.
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Installs the probe sampled at every scrape into zavo_broker_connected{transport=...} (1 when
  // it answers true, else 0). A transport without a probe has no series. Probes run on the
  // scraping thread and must be quick.
  void SetBrokerProbe(std::string transport, std::function<bool()> connected);

  // Installs the probe of a message transport's counts, sampled at every scrape into
  //   zavo_transport_messages_acknowledged_total{transport}, ..._dropped_total, ..._failed_total,
  //   ..._resent_total (handed over again after a broken connection), and the gauges
  //   zavo_transport_messages_in_flight{transport} and zavo_transport_messages_buffered{transport}.
  // A later probe for the same transport replaces it. Returns the id that removes it. Probes run
  // on the scraping thread and must be quick.
  uint64_t AddTransportProbe(std::string transport, std::function<TransportStats()> stats);
  // Removes the probe `id` unless a later one replaced it. After the call it is not running.
  void RemoveTransportProbe(uint64_t id);

  // Installs the probe of the pooled HTTP client's counts, sampled at every scrape into
  // zavo_http_connections_opened_total, zavo_http_connections_reused_total and the gauge
  // zavo_http_connections_open. Runs on the scraping thread and must be quick.
  void SetHttpPoolProbe(std::function<HttpPoolStats()> stats);

  // Samples the broker probes and renders every metric in the text exposition format.
  std::string Render();

 private:
  // First: the families and metrics below live in it.
  std::unique_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& pushesReceived_;
  prometheus::Family<prometheus::Counter>& pointsWritten_;
  prometheus::Family<prometheus::Counter>& pointsFailed_;
  prometheus::Family<prometheus::Gauge>& brokerConnected_;
  prometheus::Family<prometheus::Counter>& transportAcknowledged_;
  prometheus::Family<prometheus::Counter>& transportDropped_;
  prometheus::Family<prometheus::Counter>& transportFailed_;
  prometheus::Family<prometheus::Counter>& transportResent_;
  prometheus::Family<prometheus::Gauge>& transportInFlight_;
  prometheus::Family<prometheus::Gauge>& transportBuffered_;
  prometheus::Family<prometheus::Counter>& requestsForbidden_;
  prometheus::Counter& httpOpened_;
  prometheus::Counter& httpReused_;
  prometheus::Gauge& httpOpen_;

 public:
  // zavo_http_requests_forbidden_total{group}: requests refused because their source is not in
  // "server.allowFrom", by route group ("/zavo", or "/" for the operators' routes). Adding to a
  // labelled series looks it up under the family's lock: refused requests only, not a hot path.
  void CountForbidden(const std::string& group);

  // zavo_pushes_received_total{kind}: pushes received on the push routes.
  prometheus::Counter& alarmPushes;
  prometheus::Counter& statusPushes;
  prometheus::Counter& heartbeatPushes;
  // zavo_alarms_handled_total: alarms of alarm pushes taken by the handling.
  prometheus::Counter& alarmsHandled;
  // zavo_heartbeat_entries_handled_total: entries of heartbeat pushes taken by the handling.
  prometheus::Counter& heartbeatEntriesHandled;
  // zavo_pushes_dropped_total: pushes dropped because the push queue had no room in time.
  prometheus::Counter& pushesDropped;
  // zavo_points_written_total{transport} / zavo_points_failed_total{transport}: WritePoints
  // outcomes by the broker that carries points.
  prometheus::Counter& pointsWrittenMqtt;
  prometheus::Counter& pointsWrittenAmqp;
  prometheus::Counter& pointsFailedMqtt;
  prometheus::Counter& pointsFailedAmqp;
  // zavo_worksheet_rows_written_total / zavo_worksheet_rows_failed_total.
  prometheus::Counter& worksheetRowsWritten;
  prometheus::Counter& worksheetRowsFailed;
  // zavo_worksheet_rows_retried_total: tries of rows made again after a failure that surely did
  // not reach the platform; zavo_worksheet_rows_queued / zavo_worksheet_rows_in_flight: rows
  // waiting to start / started and not ended (also while waiting for a retry).
  prometheus::Counter& worksheetRowsRetried;
  prometheus::Gauge& worksheetRowsQueued;
  prometheus::Gauge& worksheetRowsInFlight;
  // zavo_worksheet_row_seconds: from a row's hand-over to its end (written or failed).
  prometheus::Histogram& worksheetRowSeconds;
  // zavo_alarm_delivery_seconds: from an alarm push's arrival to the broker's acknowledgement of
  // the last of its points (pushes that wrote points only); one observation per push.
  prometheus::Histogram& alarmDeliverySeconds;
  // zavo_polling_run_duration_seconds: duration of each polling run (its _count is the number of
  // runs). Observing takes the histogram's own lock: once per run, not per channel.
  prometheus::Histogram& pollingRunDuration;
  // zavo_channels_polled_total: channel state queries made by polling runs.
  prometheus::Counter& channelsPolled;
  // zavo_alarm_platform_request_failures_total: requests to the alarm platform that failed
  // (no answer, or an answer other than 200).
  prometheus::Counter& alarmPlatformRequestFailures;
  // zavo_control_channel_reconnects_total: control connections made after the first one.
  prometheus::Counter& controlChannelReconnects;
  // The push journal: zavo_journal_appended_total (records written), zavo_journal_dropped_total
  // (records dropped by the bounds), zavo_journal_replayed_total (pushes handled again at start);
  // the gauges zavo_journal_pushes and zavo_journal_bytes (what it holds as of the last commit)
  // and zavo_journal_durable (1 while records reach the disk).
  prometheus::Counter& journalAppended;
  prometheus::Counter& journalDropped;
  prometheus::Counter& journalReplayed;
  prometheus::Gauge& journalPushes;
  prometheus::Gauge& journalBytes;
  prometheus::Gauge& journalDurable;
  // process_start_time_seconds.
  prometheus::Gauge& processStartTime;

 private:
  struct TransportProbe {
    uint64_t id;
    std::string transport;
    std::function<TransportStats()> stats;
  };
  // Guards the probes: installed at start, sampled by scrapes.
  std::mutex probesMu_;
  std::vector<std::pair<std::string, std::function<bool()>>> brokerProbes_;
  std::vector<TransportProbe> transportProbes_;
  std::function<HttpPoolStats()> httpPoolProbe_;
  uint64_t lastProbeId_ = 0;
};

}  // namespace ops
