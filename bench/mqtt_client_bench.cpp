// QoS 1 publishing to a local mosquitto, pipelined up to a window of unacknowledged messages,
// with three clients: the Paho C asynchronous client (its own threads), the transport as it was
// built on libmosquitto (driven from an io_context run by one thread; bench/mosquitto_mqtt) and
// the transport of the runtime (its own MQTT codec on an io_context run by one thread). Prints
// messages per second and CPU time per message (user + system time of the whole process over the
// run), and their ratio.
//
//   mqtt_client_bench HOST PORT [MESSAGES (default 200000)] [WINDOW (default 1000)]

#include <MQTTAsync.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "mosquitto_mqtt.h"
#include "transport/mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A point message of the usual size.
const std::string kPayload =
    R"({"uid":"asset0001","modelId":"model-bench","nodeId":"node-0001","fields":{"chn1_bj":1},"time":1781582400000})";
// Counted from the first publish, after the connection is up. A run that reaches it stops waiting
// and is reported as failed with whatever was acknowledged by then.
constexpr auto kRunLimit = 120s;

// The result of one run. `ok` starts false, so a run that returns early, before anything was
// measured, already reads as failed; `messages` counts acknowledgements, not publishes.
struct Figures {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  long messages = 0;
};

// User plus system time of the whole process so far, so the clients' own threads are included and
// the broker, a separate process, is not. 1.25 s user and 0.5 s system give 1.75.
double cpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// --- Paho C --------------------------------------------------------------------------------

struct PahoRun {
  // Each callback below takes this lock before it changes the fields, because Paho calls them from
  // its own threads while the benchmark's thread waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  long acked = 0;
  long inFlight = 0;
  bool failed = false;
  int connected = 0;  // 1 up, -1 failed
};

void pahoConnected(void* ctx, MQTTAsync_successData*) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  r->connected = 1;
  r->cv.notify_all();
}
void pahoConnectFailed(void* ctx, MQTTAsync_failureData*) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  r->connected = -1;
  r->cv.notify_all();
}
// With QoS 1 this runs once the broker's PUBACK has arrived. It frees one place in the window, and
// the wake-up serves both the publisher waiting for room and the final wait for the last message.
void pahoAcked(void* ctx, MQTTAsync_successData*) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  ++r->acked;
  --r->inFlight;
  r->cv.notify_all();
}
// One failed publish ends the whole run: the flag releases both waits, so `inFlight` need not be
// corrected. Paho may pass no failure data, or data without a message.
void pahoFailed(void* ctx, MQTTAsync_failureData* data) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::fprintf(stderr, "paho: publish failed: %d %s\n", data != nullptr ? data->code : 0,
               data != nullptr && data->message != nullptr ? data->message : "");
  std::lock_guard lock(r->mu);
  r->failed = true;
  r->cv.notify_all();
}

// Publishes from the calling thread, keeping at most `window` messages unacknowledged by its own
// count, which the callbacks lower. The clock covers the first publish to the last acknowledgement
// and leaves out connecting and disconnecting.
Figures runPaho(const std::string& host, int port, long messages, long window) {
  Figures f;
  PahoRun run;
  MQTTAsync client = nullptr;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.MQTTVersion = MQTTVERSION_3_1_1;
  // The client's queue of commands not yet written is bounded by this even while connected.
  create.maxBufferedMessages = static_cast<int>(window) * 2;
  const std::string uri = "tcp://" + host + ":" + std::to_string(port);
  if (MQTTAsync_createWithOptions(&client, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                  &create) != MQTTASYNC_SUCCESS) {
    return f;
  }
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  // MQTT 3.1.1 allows the empty client identifier given above only together with a clean session.
  opts.cleansession = 1;
  opts.keepAliveInterval = 60;
  // The same limit as the publisher's own count below, so the library does not narrow the window
  // being measured.
  opts.maxInflight = static_cast<int>(window);
  opts.onSuccess = &pahoConnected;
  opts.onFailure = &pahoConnectFailed;
  opts.context = &run;
  if (MQTTAsync_connect(client, &opts) == MQTTASYNC_SUCCESS) {
    std::unique_lock lock(run.mu);
    // The outcome comes through the two connect callbacks. After 20 s without either, `connected`
    // is still 0, the measurement is skipped and the result stays failed.
    run.cv.wait_for(lock, 20s, [&] { return run.connected != 0; });
  }
  if (run.connected == 1) {
    const double cpu0 = cpuNow();
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    for (long i = 0; i < messages && !run.failed; ++i) {
      {
        std::unique_lock lock(run.mu);
        if (!run.cv.wait_until(lock, deadline,
                               [&] { return run.inFlight < window || run.failed; })) {
          break;
        }
        // Counted before the send, since the acknowledgement may arrive on a library thread before
        // MQTTAsync_sendMessage returns.
        ++run.inFlight;
      }
      MQTTAsync_message msg = MQTTAsync_message_initializer;
      msg.payload = const_cast<char*>(kPayload.data());
      msg.payloadlen = static_cast<int>(kPayload.size());
      msg.qos = 1;
      MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
      response.onSuccess = &pahoAcked;
      response.onFailure = &pahoFailed;
      response.context = &run;
      if (const int rc = MQTTAsync_sendMessage(client, "bench/paho", &msg, &response);
          rc != MQTTASYNC_SUCCESS) {
        std::fprintf(stderr, "paho: send refused: %s\n", MQTTAsync_strerror(rc));
        std::lock_guard lock(run.mu);
        run.failed = true;
      }
    }
    std::unique_lock lock(run.mu);
    // Uses the same deadline as the publishing loop, so a run that used up its time there does not
    // wait again here.
    run.cv.wait_until(lock, deadline, [&] { return run.acked == messages || run.failed; });
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpuSeconds = cpuNow() - cpu0;
    f.messages = run.acked;
    f.ok = run.acked == messages;
  }
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 250;
  MQTTAsync_disconnect(client, &d);
  // MQTTAsync_disconnect only starts the disconnection; this outlasts its 250 ms time-out before
  // the client is destroyed.
  std::this_thread::sleep_for(300ms);
  MQTTAsync_destroy(&client);
  return f;
}

// --- A transport on an io_context: ours, or the one built on libmosquitto ----------------------

template <typename Client>
Figures runTransport(const std::string& host, int port, long messages, long window) {
  Figures f;
  boost::asio::io_context io(1);
  // Without the guard, run() could return before NewMqtt has put any work on the loop, and nothing
  // would drive the connection afterwards.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    auto mqtt =
        Client::NewMqtt(io, host, port, "", "", {.bufferSize = messages, .maxInflight = window});
    if (!mqtt.ok()) {
      std::fprintf(stderr, "transport: %s\n", mqtt.error().text().c_str());
    } else {
      auto& m = **mqtt;
      const double cpu0 = cpuNow();
      const auto start = Clock::now();
      const auto deadline = start + kRunLimit;
      for (long i = 0; i < messages; ++i) {
        if (!m.Publish("bench/transport", kPayload)) break;
      }
      while (m.Counters().acknowledged < static_cast<uint64_t>(messages) &&
             Clock::now() < deadline) {
        // Completion is polled, so the measured time can exceed the real one by about a
        // millisecond.
        std::this_thread::sleep_for(1ms);
      }
      f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      f.cpuSeconds = cpuNow() - cpu0;
      f.messages = static_cast<long>(m.Counters().acknowledged);
      f.ok = f.messages == messages;
      // Closed after the figures are taken, so its grace period is not measured, and while the
      // loop still exists, which the transport requires.
      m.Close();
    }
  }
  work.reset();
  io.stop();
  loop.join();
  return f;
}

// For example, 200000 messages in 2 s using 1 s of CPU print as 100000 msg/s and 5.00 CPU us/msg.
void print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-36s FAILED (%ld acknowledged)\n", name, f.messages);
    return;
  }
  std::printf("  %-36s %10.0f msg/s %8.2f CPU us/msg  (%ld messages in %.2f s)\n", name,
              f.messages / f.seconds, 1e6 * f.cpuSeconds / f.messages, f.messages, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [MESSAGES] [WINDOW]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const long messages = argc > 3 ? std::atol(argv[3]) : 200000;
  const long window = argc > 4 ? std::atol(argv[4]) : 1000;
  std::printf("== MQTT client: QoS 1, %ld messages of %zu bytes, window %ld ==\n", messages,
              kPayload.size(), window);
  // Each once to warm up the broker, then measured.
  runPaho(host, port, messages / 10, window);
  // The runs follow one another and must not overlap, as cpuNow would charge one client's CPU time
  // to another.
  const Figures paho = runPaho(host, port, messages, window);
  runTransport<bench::MosquittoMqtt>(host, port, messages / 10, window);
  const Figures mosq = runTransport<bench::MosquittoMqtt>(host, port, messages, window);
  runTransport<transport::Mqtt>(host, port, messages / 10, window);
  const Figures mine = runTransport<transport::Mqtt>(host, port, messages, window);
  print("Paho C async (library threads)", paho);
  print("libmosquitto on an io_context", mosq);
  print("the transport (own MQTT codec)", mine);
  // Ratios of a to b: 100000 msg/s against 50000 prints 2.00x, and 5 us against 10 us per message
  // prints 0.50x. So a does better when the first is above 1 and the second below 1.
  const auto compare = [](const char* what, const Figures& a, const Figures& b) {
    if (!a.ok || !b.ok) return;
    std::printf("  %s: %.2fx the messages per second, %.2fx the CPU per message\n", what,
                (a.messages / a.seconds) / (b.messages / b.seconds),
                (a.cpuSeconds / a.messages) / (b.cpuSeconds / b.messages));
  };
  compare("libmosquitto / Paho", mosq, paho);
  compare("transport / libmosquitto", mine, mosq);
  // The warm-up runs do not count towards the exit status; 2 is kept for wrong usage.
  return paho.ok && mosq.ok && mine.ok ? 0 : 1;
}
