/*
 * Serves the page's static files and two JSON answers over HTTP routes. Files are answered
 * directly in the handler, while a JSON request goes through submit() to a worker thread that
 * builds the body and sends the reply. Both bodies take the registry and its generation from
 * current() and join them with what Seen has recorded. sample() keeps the link states fresh; it is
 * run on construction, by SetLinks, by the watch timer and before each status answer. Link state
 * and generation are under mu_, the queue and worker under jobsMu_, and the two locks are not held
 * together.
 */
#include "ui/page.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "ui/embedded.h"
#include "ui/mapping.h"

namespace ui {

namespace json = base::json;

namespace {

// ---- the status answer ----

struct DriverView {
  std::string state;  // "notStarted", "started", "retrying", "failed"
  int64_t since = 0;
  std::string error;
  uint64_t failures = 0;
  JSON_RECORD(DriverView, kLowerFirst, state, since, error, failures)
};

struct LinkView {
  std::string transport;
  std::optional<bool> connected;  // null: not known
  int64_t since = 0;
  JSON_RECORD(LinkView, kLowerFirst, transport, connected, since)
};

struct PlatformView {
  std::string host;
  int64_t port = 0;
  std::string url;
  JSON_RECORD(PlatformView, kLowerFirst, host, port, url)
};

struct PollView {
  int64_t end = 0;
  int64_t durationMs = 0;
  uint64_t asked = 0;
  uint64_t answered = 0;
  uint64_t failed = 0;
  JSON_RECORD(PollView, kLowerFirst, end, durationMs, asked, answered, failed)
};

struct PushesView {
  uint64_t alarm = 0;
  uint64_t status = 0;
  uint64_t heartbeat = 0;
  JSON_RECORD(PushesView, kLowerFirst, alarm, status, heartbeat)
};

struct StatusView {
  int64_t now = 0;
  DriverView driver;
  LinkView broker;
  LinkView controlChannel;
  PlatformView alarmPlatform;
  int64_t interval = 0;  // seconds between polling runs, as scheduled
  std::optional<PollView> lastPoll;
  PushesView pushes;
  uint64_t pointsWritten = 0;
  uint64_t generation = 0;
  uint64_t version = 0;
  JSON_RECORD(StatusView, kLowerFirst, now, driver, broker, controlChannel, alarmPlatform, interval,
              lastPoll, pushes, pointsWritten, generation, version)
};

// There is no default case, so compilers that warn about unhandled enum values point here when
// Kind grows. A value outside the enum gives an empty string.
std::string_view kindName(StartState::Kind kind) {
  switch (kind) {
    case StartState::Kind::kNotStarted:
      return "notStarted";
    case StartState::Kind::kStarted:
      return "started";
    case StartState::Kind::kRetrying:
      return "retrying";
    case StartState::Kind::kFailed:
      return "failed";
  }
  return "";
}

std::string platformUrl(const std::string& host, int64_t port) {
  if (host.empty() && port == 0) return "";
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Calling an empty std::function throws, so a source that was left out is tested first and counts
// as 0.
uint64_t count(const std::function<uint64_t()>& f) { return f ? f() : 0; }

// One decimal value of a query ("a=1&b=2"); none when absent or not a number.
std::optional<uint64_t> queryNumber(std::string_view query, std::string_view name) {
  // Each turn looks at one pair. For "since" in "generation=3&since=120" the first pair does not
  // match, 13 characters are dropped, and the second pair gives 120. The first pair with the name
  // decides, even if a later one repeats it.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      const std::string_view v = pair.substr(eq + 1);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first non-digit without an error, so the end is compared too:
      // "12x" gives none. An empty value, a sign or a number above 64 bits gives none as well.
      if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
      return n;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// An encoding error is not passed on to the caller: null is appended and the answer goes on.
template <class T>
void appendJson(std::string& out, const T& value) {
  if (auto err = json::Append(out, value); !err) out += "null";
}

}  // namespace

// Leaves `registry` empty, so the caller sets it before passing the result to Page. The counters
// are captured by reference and read anew at each call.
Sources MetricsSources(ops::Metrics& m) {
  Sources s;
  auto value = [](prometheus::Counter& c) {
    return [&c] { return static_cast<uint64_t>(c.Value()); };
  };
  s.alarmPushes = value(m.alarmPushes);
  s.statusPushes = value(m.statusPushes);
  s.heartbeatPushes = value(m.heartbeatPushes);
  s.pointsWritten = [&m] {
    return static_cast<uint64_t>(m.pointsWrittenMqtt.Value() + m.pointsWrittenAmqp.Value());
  };
  return s;
}

// No probe is set yet, so this first sample leaves both links as not known.
Page::Page(Seen& seen, Sources sources) : seen_(seen), sources_(std::move(sources)) { sample(); }

// The worker must be joined before worker_ is destroyed, since destroying a joinable std::thread
// ends the process.
Page::~Page() { Stop(); }

// Queues the job and starts a worker if none is active. The limit counts waiting jobs only,
// because work() takes a job off the queue before running it. On false the job will not run, and
// the caller still has to answer.
bool Page::submit(std::function<void()> job) {
  constexpr size_t kMaxWaiting = 8;
  {
    std::lock_guard lock(jobsMu_);
    if (stopping_ || jobs_.size() >= kMaxWaiting) return false;
    jobs_.push_back(std::move(job));
    // The flag changes only under jobsMu_, as the queue does. Either the active worker finds the
    // new job, or its end is already visible here and a new worker is started; no job is left
    // behind between the two.
    if (!workerActive_) {
      // A worker that ended after a quiet while has left its loop; only its return remains.
      if (worker_.joinable()) worker_.join();
      try {
        // The new thread blocks on jobsMu_ until this scope ends, so it finds the job queued and
        // the flag set.
        worker_ = std::thread([this] { work(); });
      } catch (const std::exception&) {
        // The lock is still held, so the last entry is the job just added. Taking it back keeps a
        // refused job from being run by a later worker.
        jobs_.pop_back();
        return false;
      }
      workerActive_ = true;
    }
  }
  jobsCv_.notify_one();
  return true;
}

void Page::work() {
  pthread_setname_np(pthread_self(), "zavo-ui");
  constexpr auto kQuiet = std::chrono::seconds(30);
  for (;;) {
    // Declared inside the loop so that a finished job, with the reply it holds, is destroyed
    // before the next wait.
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMu_);
      // False means that the quiet time passed with neither a job nor a stop. A job that arrives
      // just at the timeout still makes the predicate true and is run.
      if (!jobsCv_.wait_for(lock, kQuiet, [this] { return stopping_ || !jobs_.empty(); })) {
        workerActive_ = false;  // the next request starts another
        return;
      }
      // workerActive_ stays true here, which does no harm: submit() refuses on stopping_ before it
      // looks at the flag.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so requests can queue meanwhile. An exception that left the thread's
    // function would end the process.
    try {
      job();
    } catch (const std::exception&) {
      // the job's reply, dropped unanswered, answers 500
    }
  }
}

void Page::StartWatch(boost::asio::io_context& loop, std::chrono::milliseconds every) {
  watch_.Start(loop, every, [this] { sample(); });
}

// Ends the timer first, then refuses new jobs, drops the waiting ones and waits for the one being
// run. It must not be called from a job, as the worker would then join itself.
void Page::Stop() {
  watch_.Stop();
  {
    std::lock_guard lock(jobsMu_);
    stopping_ = true;
    jobs_.clear();
  }
  jobsCv_.notify_all();
  // The thread is moved out under the lock but joined outside it, because the worker needs jobsMu_
  // to see stopping_; joining with the lock held would deadlock. A later call finds an empty
  // thread and skips the join.
  std::thread worker;
  {
    std::lock_guard lock(jobsMu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Page::SetLinks(std::string brokerTransport, std::function<bool()> brokerConnected,
                    std::function<bool()> controlConnected) {
  {
    std::lock_guard lock(mu_);
    brokerTransport_ = std::move(brokerTransport);
    brokerConnected_ = std::move(brokerConnected);
    controlConnected_ = std::move(controlConnected);
  }
  // Sampled at once, so the links become known without waiting for the next timer tick.
  sample();
}

void Page::sample() {
  const int64_t now = seen_.NowMs();
  std::function<bool()> brokerProbe, controlProbe;
  {
    std::lock_guard lock(mu_);
    brokerProbe = brokerConnected_;
    controlProbe = controlConnected_;
  }
  // The probes run outside the lock: they take locks of their own. A link without a probe is
  // unknown and keeps its state.
  enum class Probed { kUnknown, kDown, kUp };
  const auto probe = [](const std::function<bool()>& f) {
    if (!f) return Probed::kUnknown;
    return f() ? Probed::kUp : Probed::kDown;
  };
  const Probed broker = probe(brokerProbe);
  const Probed control = probe(controlProbe);
  std::lock_guard lock(mu_);
  // The time moves only when a state is first learnt or changes: down at 1000, down at 2000 and up
  // at 3000 give sinceMs 1000, 1000 and 3000.
  auto note = [now](Link& link, Probed seen) {
    if (seen == Probed::kUnknown) return;
    const bool connected = seen == Probed::kUp;
    if (!link.known || link.connected != connected) {
      link.known = true;
      link.connected = connected;
      link.sinceMs = now;
    }
  };
  note(broker_, broker);
  note(control_, control);
}

// Snapshots are compared by address, not by content, so a new object with equal content also
// raises the generation. The first call gives 1, as lastRegistry_ starts out null. While the
// source has no registry, each call makes a new empty one and thus a new generation.
std::pair<std::shared_ptr<const bridge::Registry>, uint64_t> Page::current() {
  auto reg = sources_.registry ? sources_.registry() : nullptr;
  if (!reg) reg = std::make_shared<const bridge::Registry>();
  std::lock_guard lock(mu_);
  // Holding the last snapshot keeps its address from being reused by a later one.
  if (reg != lastRegistry_) {
    lastRegistry_ = reg;
    ++generation_;
  }
  return {reg, generation_};
}

std::string Page::StatusJson() {
  sample();
  const auto [reg, generation] = current();
  StatusView v;
  v.now = seen_.NowMs();
  const StartState start = seen_.Start();
  v.driver =
      DriverView{std::string(kindName(start.kind)), start.sinceMs, start.error, start.failures};
  {
    std::lock_guard lock(mu_);
    v.broker.transport = brokerTransport_;
    // A link not yet known keeps `connected` unset and `since` at 0.
    if (broker_.known) {
      v.broker.connected = broker_.connected;
      v.broker.since = broker_.sinceMs;
    }
    v.controlChannel.transport = "websocket";
    if (control_.known) {
      v.controlChannel.connected = control_.connected;
      v.controlChannel.since = control_.sinceMs;
    }
  }
  v.alarmPlatform = PlatformView{reg->platform.ZavoHost, reg->platform.ZavoPort,
                                 platformUrl(reg->platform.ZavoHost, reg->platform.ZavoPort)};
  // The schedule raises an interval below one second to one.
  v.interval =
      start.kind == StartState::Kind::kNotStarted ? 0 : std::max<int64_t>(1, reg->interval);
  // The min() keeps the unsigned difference from wrapping: 10 asked and 8 answered give 2 failed,
  // while 10 asked and 12 answered give 0.
  if (auto run = seen_.LastPoll()) {
    v.lastPoll = PollView{run->endMs, run->durationMs, run->asked, run->answered,
                          run->asked - std::min(run->asked, run->answered)};
  }
  v.pushes = PushesView{count(sources_.alarmPushes), count(sources_.statusPushes),
                        count(sources_.heartbeatPushes)};
  v.pointsWritten = count(sources_.pointsWritten);
  v.generation = generation;
  v.version = seen_.Version();
  std::string out;
  appendJson(out, v);
  out += '\n';
  return out;
}

std::string Page::MappingJson(std::string_view query) {
  const auto [reg, generation] = current();
  const SeenSnapshot seen = seen_.Snapshot();
  const std::optional<uint64_t> since = queryNumber(query, "since");
  // A missing generation compares unequal to every number. With generation 3 current,
  // "generation=3&since=120" gives only the changes, while "generation=2&since=120" or a query
  // without `since` gives all rows.
  const bool full = !since || queryNumber(query, "generation") != generation;
  const Mapping mapping =
      BuildMapping(*reg, seen, full ? std::nullopt : std::optional<uint64_t>(*since));

  // The version is the one read before the records were copied. An update that arrives during the
  // copy may be sent again next time, but is not skipped.
  std::string out = "{\"generation\":" + std::to_string(generation) +
                    ",\"version\":" + std::to_string(seen.version) +
                    ",\"full\":" + (full ? "true" : "false") + ",\"counts\":";
  appendJson(out, mapping.counts);
  out += ",\"rows\":[";
  bool first = true;
  for (const Row& row : mapping.rows) {
    if (!first) out += ',';
    first = false;
    appendJson(out, row);
  }
  out += ']';
  // A partial answer leaves these two keys out altogether; its "full":false tells the reader so.
  if (full) {
    out += ",\"missingHosts\":[";
    for (size_t i = 0; i < mapping.missingHosts.size(); ++i) {
      if (i) out += ',';
      appendJson(out, mapping.missingHosts[i]);
    }
    out += "],\"missingChannels\":[";
    for (size_t i = 0; i < mapping.missingChannels.size(); ++i) {
      if (i) out += ',';
      appendJson(out, mapping.missingChannels[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

void Page::Mount(net::http::RouteGroup& group) {
  using net::http::Reply;
  using net::http::ServerRequest;
  using net::http::ServerResponse;
  // The page's links are relative: without the slash they would leave "/ui".
  group.GET("/ui", [prefix = group.Prefix()](ServerRequest&, const Reply& reply) {
    ServerResponse r = ServerResponse::Empty(301);
    r.headers.Set("Location", prefix + "/ui/");
    reply(std::move(r));
  });
  // An empty name means the start page. Names are compared whole with the embedded table, so no
  // request reaches the file system.
  group.GET("/ui/*file", [](ServerRequest& request, const Reply& reply) {
    std::string_view name = request.Param("file");
    if (name.empty()) name = "index.html";
    for (const auto& f : web::Files()) {
      if (f.name == name) {
        ServerResponse r = ServerResponse::Bytes(
            200, f.contentType, std::string(reinterpret_cast<const char*>(f.data), f.size));
        r.headers.Set("Cache-Control", "no-cache");
        return reply(std::move(r));
      }
    }
    reply(ServerResponse::Text(404, "404 page not found"));
  });
  // The job holds its own copy of `reply`, because it runs after the handler has returned. When
  // submit() refuses, the handler's `reply` is still there to send the 503.
  auto answer = [this](const Reply& reply, std::function<std::string()> body) {
    const bool queued = submit([reply, body = std::move(body)] {
      ServerResponse r = ServerResponse::Json(200, body());
      // The files' "no-cache" lets a browser store them and ask again before use; "no-store"
      // forbids keeping these answers at all.
      r.headers.Set("Cache-Control", "no-store");
      reply(std::move(r));
    });
    if (!queued) reply(ServerResponse::Text(503, "503 busy"));
  };
  group.GET("/ui/api/status", [this, answer](ServerRequest&, const Reply& reply) {
    answer(reply, [this] { return StatusJson(); });
  });
  group.GET("/ui/api/mapping", [this, answer](ServerRequest& request, const Reply& reply) {
    // The query is captured by value, since the job must not refer to `request` after the handler
    // has returned.
    answer(reply, [this, query = request.query] { return MappingJson(query); });
  });
}

}  // namespace ui
