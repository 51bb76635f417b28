/*
 * Checks the text that Metrics::Render produces for counters, a histogram, gauges and sampled
 * probes. Each test builds its own Metrics, changes counts or registers callbacks, renders, and
 * looks up single sample lines by their full series name. Plain counters are pushed in by the
 * caller, whereas broker state and transport counts are pulled from the callbacks during Render,
 * so a change to a captured variable shows up in the next rendered text and not in an earlier one.
 */
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>

namespace ops {
namespace {

// The value of the sample line `series` (name with its labels) in a text exposition, or "" when
// there is no such line.
std::string sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The added space makes the match cover the whole series: without it, a name would also match
    // a longer one that begins with the same text. For the line "zavo_alarms_handled_total 3" the
    // value starts one character past the series, giving "3".
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// Uses the wall clock, since the result is compared with a start time counted from the epoch; a
// steady clock has no such fixed origin.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TEST(MetricsTest, RenderShowsEveryMetricWithItsTypeAndExactValues) {
  const double before = nowSeconds();
  Metrics m;
  const double after = nowSeconds();
  m.alarmPushes.Increment();
  m.alarmPushes.Increment();
  m.heartbeatPushes.Increment();
  m.alarmsHandled.Increment(3);
  m.pointsWrittenMqtt.Increment();
  m.pointsFailedAmqp.Increment();
  m.channelsPolled.Increment(8);
  // Buckets are cumulative, each counting the observations up to its bound. 0.3 is above 0.25 and
  // so first counts at le="0.5"; 7 joins it by le="10", so that bucket and "+Inf" both hold 2. The
  // sum is 0.3 + 7 = 7.3.
  m.pollingRunDuration.Observe(0.3);
  m.pollingRunDuration.Observe(7);

  const std::string text = m.Render();
  struct Row {
    const char* series;
    const char* value;
  };
  for (const Row& row : {
           Row{"zavo_pushes_received_total{kind=\"alarm\"}", "2"},
           Row{"zavo_pushes_received_total{kind=\"status\"}", "0"},
           Row{"zavo_pushes_received_total{kind=\"heartbeat\"}", "1"},
           Row{"zavo_alarms_handled_total", "3"},
           Row{"zavo_heartbeat_entries_handled_total", "0"},
           Row{"zavo_pushes_dropped_total", "0"},
           Row{"zavo_points_written_total{transport=\"mqtt\"}", "1"},
           Row{"zavo_points_written_total{transport=\"amqp\"}", "0"},
           Row{"zavo_points_failed_total{transport=\"mqtt\"}", "0"},
           Row{"zavo_points_failed_total{transport=\"amqp\"}", "1"},
           Row{"zavo_worksheet_rows_written_total", "0"},
           Row{"zavo_worksheet_rows_failed_total", "0"},
           Row{"zavo_channels_polled_total", "8"},
           Row{"zavo_alarm_platform_request_failures_total", "0"},
           Row{"zavo_control_channel_reconnects_total", "0"},
           Row{"zavo_polling_run_duration_seconds_count", "2"},
           Row{"zavo_polling_run_duration_seconds_sum", "7.3"},
           Row{"zavo_polling_run_duration_seconds_bucket{le=\"0.25\"}", "0"},
           Row{"zavo_polling_run_duration_seconds_bucket{le=\"0.5\"}", "1"},
           Row{"zavo_polling_run_duration_seconds_bucket{le=\"10\"}", "2"},
           Row{"zavo_polling_run_duration_seconds_bucket{le=\"+Inf\"}", "2"},
       }) {
    EXPECT_EQ(sample(text, row.series), row.value) << row.series;
  }
  for (const char* type : {"# TYPE zavo_pushes_received_total counter",
                           "# TYPE zavo_polling_run_duration_seconds histogram",
                           "# TYPE process_start_time_seconds gauge"}) {
    EXPECT_NE(text.find(type), std::string::npos) << type;
  }
  const double started = std::stod(sample(text, "process_start_time_seconds"));
  // The start time should fall between the clock readings taken around the constructor. The second
  // of slack on each side lets a value rounded to whole seconds pass too.
  EXPECT_GE(started, before - 1);
  EXPECT_LE(started, after + 1);
}

TEST(MetricsTest, BrokerStateIsSampledAtScrapeTimeOnlyForTransportsWithAProbe) {
  Metrics m;
  // The brace limits the search to labelled sample lines, so a HELP or TYPE line carrying the bare
  // name would not fail the test.
  EXPECT_EQ(m.Render().find("zavo_broker_connected{"), std::string::npos);

  std::atomic<bool> up{true};
  m.SetBrokerProbe("mqtt", [&] { return up.load(); });
  EXPECT_EQ(sample(m.Render(), "zavo_broker_connected{transport=\"mqtt\"}"), "1");
  up = false;
  const std::string text = m.Render();
  EXPECT_EQ(sample(text, "zavo_broker_connected{transport=\"mqtt\"}"), "0");
  // The helper returns "" for a line that does not exist, which keeps a transport without a probe
  // apart from one whose probe reports "0".
  EXPECT_EQ(sample(text, "zavo_broker_connected{transport=\"amqp\"}"), "");

  // A replaced probe is the one sampled.
  m.SetBrokerProbe("mqtt", [] { return true; });
  EXPECT_EQ(sample(m.Render(), "zavo_broker_connected{transport=\"mqtt\"}"), "1");
}

TEST(MetricsTest, TransportCountsAreSampledAtScrapeTimeUntilTheProbeIsRemoved) {
  Metrics m;
  TransportStats stats{.acknowledged = 5, .inFlight = 2, .buffered = 7, .dropped = 1};
  // The lambda reads `stats` by reference at each Render, so the later writes need no new
  // registration. The id is kept because removal goes by id and not by transport name.
  const uint64_t id = m.AddTransportProbe("mqtt", [&] { return stats; });
  std::string text = m.Render();
  EXPECT_EQ(sample(text, "zavo_transport_messages_acknowledged_total{transport=\"mqtt\"}"), "5");
  EXPECT_EQ(sample(text, "zavo_transport_messages_in_flight{transport=\"mqtt\"}"), "2");
  EXPECT_EQ(sample(text, "zavo_transport_messages_buffered{transport=\"mqtt\"}"), "7");
  EXPECT_EQ(sample(text, "zavo_transport_messages_dropped_total{transport=\"mqtt\"}"), "1");
  EXPECT_EQ(sample(text, "zavo_transport_messages_failed_total{transport=\"mqtt\"}"), "0");

  stats.acknowledged = 9;
  stats.resent = 3;
  text = m.Render();
  EXPECT_EQ(sample(text, "zavo_transport_messages_acknowledged_total{transport=\"mqtt\"}"), "9");
  EXPECT_EQ(sample(text, "zavo_transport_messages_resent_total{transport=\"mqtt\"}"), "3");

  // A transport made again starts from 0: the counter does not go down.
  m.RemoveTransportProbe(id);
  // The new probe reports 2 where the removed one last gave 9. The expected value is the 9 already
  // shown, neither a drop to 2 nor the sum 11.
  m.AddTransportProbe("mqtt", [] { return TransportStats{.acknowledged = 2}; });
  EXPECT_EQ(sample(m.Render(), "zavo_transport_messages_acknowledged_total{transport=\"mqtt\"}"),
            "9");
}

}  // namespace
}  // namespace ops
