/*
 * Pairs counters that callers raise directly with values that are sampled only when a scrape asks
 * for them. The constructor registers the families and binds the reference members to objects
 * living in the registry, so counting code needs no lookup. Counts kept elsewhere enter through
 * probes: the setters store them under probesMu_, and Render calls them under the same mutex,
 * copies their answers into the registry and then turns the whole registry into text. Probes can
 * therefore be installed, replaced or removed while scrapes go on, but no probe may call back into
 * a method that takes that mutex.
 */
#include "ops/metrics.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>

namespace ops {

namespace {

// A counter is an atomic double changed by compare-and-swap: lock-free only where the platform's
// atomic double is.
static_assert(std::atomic<double>::is_always_lock_free);

// The registry owns the family and the returned reference points into it, so it is valid only as
// long as the registry lives.
prometheus::Family<prometheus::Counter>& counterFamily(prometheus::Registry& r,
                                                       const std::string& name,
                                                       const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

// Adding an empty label set makes the family's single unlabelled series. It exists from that
// moment with the value 0, so a scrape shows the counter before the first event is counted.
prometheus::Counter& counter(prometheus::Registry& r, const std::string& name,
                             const std::string& help) {
  return counterFamily(r, name, help).Add({});
}

prometheus::Gauge& gauge(prometheus::Registry& r, const std::string& name,
                         const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}

// The system clock is needed here because the value is compared with wall time outside the
// process; a steady clock has no fixed relation to the epoch. The double keeps the fraction: 1500
// ms after the epoch gives 1.5.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Polling runs query channels one after another: from milliseconds (a few channels on a near
// alarm platform) to minutes (hundreds of channels, slow answers).
const prometheus::Histogram::BucketBoundaries kPollingBuckets = {
    0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// A row waits for the platform: milliseconds on a near one, a minute or more through an outage.
const prometheus::Histogram::BucketBoundaries kRowBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
// A point reaches the broker within milliseconds; seconds only while the broker is away.
const prometheus::Histogram::BucketBoundaries kDeliveryBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 30};

// The boundaries are inclusive upper bounds and must be in ascending order. With kRowBuckets a row
// of 0.3 s is first counted at the bound 0.5, and one of 200 s lies above the last bound, 120, so
// it shows only in the +Inf bucket, the count and the sum.
prometheus::Histogram& histogram(prometheus::Registry& r, const std::string& name,
                                 const std::string& help,
                                 const prometheus::Histogram::BucketBoundaries& buckets) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, buckets);
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here, so
// registry_ must stay declared before every reference, and a family before the series taken from
// it. Series whose labels are known now, such as kind "alarm" or transport "mqtt", are added at
// once and appear as 0. The transport probe families, the broker gauge and the forbidden counter
// get a series only when Render or CountForbidden first names its label.
Metrics::Metrics()
    : registry_(std::make_unique<prometheus::Registry>()),
      pushesReceived_(counterFamily(*registry_, "zavo_pushes_received_total",
                                    "Pushes received on the push routes, by kind.")),
      pointsWritten_(counterFamily(*registry_, "zavo_points_written_total",
                                   "Points published, by transport.")),
      pointsFailed_(
          counterFamily(*registry_, "zavo_points_failed_total",
                        "Points that could not be converted or published, by transport.")),
      brokerConnected_(prometheus::BuildGauge()
                           .Name("zavo_broker_connected")
                           .Help("1 while the broker connection is up, else 0; sampled at scrape "
                                 "time.")
                           .Register(*registry_)),
      transportAcknowledged_(counterFamily(*registry_, "zavo_transport_messages_acknowledged_total",
                                           "Messages the broker acknowledged, by transport.")),
      transportDropped_(counterFamily(
          *registry_, "zavo_transport_messages_dropped_total",
          "Messages dropped from a transport's full buffer, the oldest first, by transport.")),
      transportFailed_(counterFamily(
          *registry_, "zavo_transport_messages_failed_total",
          "Messages that failed for good (refused, or lost on every attempt), by transport.")),
      transportResent_(counterFamily(
          *registry_, "zavo_transport_messages_resent_total",
          "Messages handed over again after a broken connection left them unacknowledged, by "
          "transport.")),
      transportInFlight_(prometheus::BuildGauge()
                             .Name("zavo_transport_messages_in_flight")
                             .Help("Messages written and waiting for the broker's "
                                   "acknowledgement, by transport; sampled at scrape time.")
                             .Register(*registry_)),
      transportBuffered_(prometheus::BuildGauge()
                             .Name("zavo_transport_messages_buffered")
                             .Help("Messages waiting to be written, by transport; sampled at "
                                   "scrape time.")
                             .Register(*registry_)),
      requestsForbidden_(counterFamily(
          *registry_, "zavo_http_requests_forbidden_total",
          "Requests refused because their source address is not allowed, by route group.")),
      httpOpened_(counter(*registry_, "zavo_http_connections_opened_total",
                          "Connections made by the outgoing HTTP client.")),
      httpReused_(counter(*registry_, "zavo_http_connections_reused_total",
                          "Outgoing requests sent on a kept-alive connection.")),
      httpOpen_(gauge(*registry_, "zavo_http_connections_open",
                      "Connections of the outgoing HTTP client open now, busy or idle; sampled at "
                      "scrape time.")),
      alarmPushes(pushesReceived_.Add({{"kind", "alarm"}})),
      statusPushes(pushesReceived_.Add({{"kind", "status"}})),
      heartbeatPushes(pushesReceived_.Add({{"kind", "heartbeat"}})),
      alarmsHandled(counter(*registry_, "zavo_alarms_handled_total",
                            "Alarms of alarm pushes taken by the handling.")),
      heartbeatEntriesHandled(counter(*registry_, "zavo_heartbeat_entries_handled_total",
                                      "Entries of heartbeat pushes taken by the handling.")),
      pushesDropped(counter(*registry_, "zavo_pushes_dropped_total",
                            "Pushes dropped because the push queue had no room in time.")),
      pointsWrittenMqtt(pointsWritten_.Add({{"transport", "mqtt"}})),
      pointsWrittenAmqp(pointsWritten_.Add({{"transport", "amqp"}})),
      pointsFailedMqtt(pointsFailed_.Add({{"transport", "mqtt"}})),
      pointsFailedAmqp(pointsFailed_.Add({{"transport", "amqp"}})),
      worksheetRowsWritten(counter(*registry_, "zavo_worksheet_rows_written_total",
                                   "Worksheet rows saved for alarms.")),
      worksheetRowsFailed(counter(*registry_, "zavo_worksheet_rows_failed_total",
                                  "Worksheet rows that could not be saved.")),
      worksheetRowsRetried(counter(*registry_, "zavo_worksheet_rows_retried_total",
                                   "Worksheet row requests made again after a failure that "
                                   "surely did not reach the platform.")),
      worksheetRowsQueued(
          gauge(*registry_, "zavo_worksheet_rows_queued", "Worksheet rows waiting to start.")),
      worksheetRowsInFlight(gauge(*registry_, "zavo_worksheet_rows_in_flight",
                                  "Worksheet rows started and not ended, also while waiting for "
                                  "a retry.")),
      worksheetRowSeconds(histogram(*registry_, "zavo_worksheet_row_seconds",
                                    "Time from a worksheet row's hand-over to its end.",
                                    kRowBuckets)),
      alarmDeliverySeconds(histogram(*registry_, "zavo_alarm_delivery_seconds",
                                     "Time from an alarm push's arrival to the broker's "
                                     "acknowledgement of its last point.",
                                     kDeliveryBuckets)),
      pollingRunDuration(prometheus::BuildHistogram()
                             .Name("zavo_polling_run_duration_seconds")
                             .Help("Duration of each channel polling run.")
                             .Register(*registry_)
                             .Add({}, kPollingBuckets)),
      channelsPolled(counter(*registry_, "zavo_channels_polled_total",
                             "Channel state queries made by polling runs.")),
      alarmPlatformRequestFailures(
          counter(*registry_, "zavo_alarm_platform_request_failures_total",
                  "Requests to the alarm platform without an answer or with an answer other "
                  "than 200.")),
      controlChannelReconnects(counter(*registry_, "zavo_control_channel_reconnects_total",
                                       "Control channel connections made after the first one.")),
      journalAppended(counter(*registry_, "zavo_journal_appended_total",
                              "Push records written to the push journal's database.")),
      journalDropped(counter(*registry_, "zavo_journal_dropped_total",
                             "Push records dropped from the journal by its bounds, the oldest "
                             "first.")),
      journalReplayed(counter(*registry_, "zavo_journal_replayed_total",
                              "Pushes found in the journal at start and handled again.")),
      journalPushes(gauge(*registry_, "zavo_journal_pushes",
                          "Push records in the journal: pushes whose handling has not finished.")),
      journalBytes(gauge(*registry_, "zavo_journal_bytes",
                         "Bytes of the push bodies recorded in the journal.")),
      journalDurable(gauge(*registry_, "zavo_journal_durable",
                           "1 while pushes are recorded on disk; 0 without a journal or after "
                           "a fault (memory only).")),
      processStartTime(prometheus::BuildGauge()
                           .Name("process_start_time_seconds")
                           .Help("Start time of the process since the Unix epoch in seconds.")
                           .Register(*registry_)
                           .Add({})) {
  // Set after all members are bound. The counters also begin at 0 with this object, so a changed
  // start time tells a reader of the metrics that they began again.
  processStartTime.Set(nowSeconds());
}

// Defined here, where prometheus::Registry is a complete type. The header only declares that
// class, and the unique_ptr could not delete it from there.
Metrics::~Metrics() = default;

void Metrics::CountForbidden(const std::string& group) {
  // Add returns the existing series when the labels are already known and makes it otherwise. Each
  // distinct group stays as a series of its own, so callers should pass a small fixed set of
  // groups, not text taken from requests.
  requestsForbidden_.Add({{"group", group}}).Increment();
}

// Waits for a scrape that is sampling, so once this returns the replaced probe is no longer
// running and what it captured may go away.
void Metrics::SetBrokerProbe(std::string transport, std::function<bool()> connected) {
  std::lock_guard lock(probesMu_);
  for (auto& [name, probe] : brokerProbes_) {
    if (name == transport) {
      probe = std::move(connected);
      return;
    }
  }
  brokerProbes_.emplace_back(std::move(transport), std::move(connected));
}

uint64_t Metrics::AddTransportProbe(std::string transport, std::function<TransportStats()> stats) {
  std::lock_guard lock(probesMu_);
  // Incremented before use, so the first id is 1 and 0 is never handed out.
  const uint64_t id = ++lastProbeId_;
  for (auto& p : transportProbes_) {
    if (p.transport == transport) {
      // The slot takes the new id together with the new probe, which makes the old id stale. If
      // "mqtt" was installed as 1 and replaced as 2, a late RemoveTransportProbe(1) from the old
      // owner matches nothing and probe 2 stays.
      p.id = id;
      p.stats = std::move(stats);
      return id;
    }
  }
  transportProbes_.push_back(TransportProbe{id, std::move(transport), std::move(stats)});
  return id;
}

// There is one slot, so a later probe replaces the earlier one. An empty function turns the
// sampling off, and the three metrics then keep their last values.
void Metrics::SetHttpPoolProbe(std::function<HttpPoolStats()> stats) {
  std::lock_guard lock(probesMu_);
  httpPoolProbe_ = std::move(stats);
}

void Metrics::RemoveTransportProbe(uint64_t id) {
  std::lock_guard lock(probesMu_);
  // An unknown or stale id removes nothing. Only the probe goes: the transport's series remain in
  // their families with the values last sampled.
  std::erase_if(transportProbes_, [id](const TransportProbe& p) { return p.id == id; });
}

namespace {

// Brings a counter up to a total counted elsewhere; a total below it (a transport made again)
// leaves it where it is, as counters never go down.
void raiseTo(prometheus::Counter& counter, uint64_t total) {
  // Reading the value and adding the difference are two steps, so calls for one counter must not
  // overlap; Render makes them under probesMu_. Otherwise two scrapes could both see 120 against a
  // total of 150 and both add 30.
  const double delta = static_cast<double>(total) - counter.Value();
  // With the counter at 120, a total of 150 adds 30. If the source then starts again and reports
  // 7, the difference is -143 and nothing is added until its total passes 150.
  if (delta > 0) counter.Increment(delta);
}

}  // namespace

std::string Metrics::Render() {
  {
    // Held while the probes run, so a slow probe delays other scrapes as well as the setters. The
    // mutex is not recursive: a probe that called Render or a setter would block on its own
    // thread.
    std::lock_guard lock(probesMu_);
    for (const auto& [transport, probe] : brokerProbes_) {
      // An empty probe is tested before the call, since calling an empty std::function throws; it
      // counts as not connected. The series is made at the first scrape after the probe was
      // installed.
      brokerConnected_.Add({{"transport", transport}}).Set(probe && probe() ? 1 : 0);
    }
    for (const auto& p : transportProbes_) {
      if (!p.stats) continue;
      // Called once per scrape, so all six values come from the same answer.
      const TransportStats s = p.stats();
      const prometheus::Labels labels{{"transport", p.transport}};
      raiseTo(transportAcknowledged_.Add(labels), s.acknowledged);
      raiseTo(transportDropped_.Add(labels), s.dropped);
      raiseTo(transportFailed_.Add(labels), s.failed);
      raiseTo(transportResent_.Add(labels), s.resent);
      // In-flight and buffered counts can fall as well as rise, so the gauges take the sampled
      // value as it is, unlike the counters above.
      transportInFlight_.Add(labels).Set(static_cast<double>(s.inFlight));
      transportBuffered_.Add(labels).Set(static_cast<double>(s.buffered));
    }
    if (httpPoolProbe_) {
      const HttpPoolStats s = httpPoolProbe_();
      raiseTo(httpOpened_, s.opened);
      raiseTo(httpReused_, s.reused);
      httpOpen_.Set(static_cast<double>(s.open));
    }
  }
  // Runs after the mutex is released, because the sampled values are already in the registry.
  // Collecting and formatting many series then does not hold up a setter.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace ops
