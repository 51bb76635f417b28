#pragma once
// The commissioning page on the push endpoint's server: a read-only view of what maps to what.
//   GET /zavo/ui/                the page (HTML, CSS and JavaScript embedded in the binary)
//   GET /zavo/ui/api/status      the header: driver state, connections, polling, push counts
//   GET /zavo/ui/api/mapping     the rows (BuildMapping) and the configuration's leftovers;
//                                ?generation=G&since=V gives only the rows changed after V while
//                                the registry is still generation G
// The answers carry no password, token or key: only the registry, what was seen and the counts.
//
// Threads: the JSON answers are built on a thread of the page's own ("zavo-ui"): with thousands of
// channels building and encoding the rows takes milliseconds to tens of milliseconds, which must
// not hold up a thread of the event loop that serves the pushes. At most 8 answers wait for it;
// more are answered 503 at once. The connection probes are sampled on a timer of the event loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/periodic_timer.h"
#include "bridge/registry.h"
#include "ui/seen.h"

namespace net::http {
class RouteGroup;
}
namespace boost::asio {
class io_context;
}
namespace ops {
class Metrics;
}

namespace ui {

// Where the header's facts come from; every probe is quick and safe from any thread.
struct Sources {
  // The driver's current registry snapshot (required).
  std::function<std::shared_ptr<const bridge::Registry>()> registry;
  // Pushes received by kind and points written since start; may be empty (counted as 0).
  std::function<uint64_t()> alarmPushes, statusPushes, heartbeatPushes, pointsWritten;
};

// Sources whose counts are those of `metrics`, which must outlive them.
Sources MetricsSources(ops::Metrics& metrics);

class Page {
 public:
  // `seen` must outlive the page.
  Page(Seen& seen, Sources sources);
  ~Page();  // stops the watch and the page's thread
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Adds the routes under "/ui" to `group` (the "/zavo" group). Call before the server listens.
  void Mount(net::http::RouteGroup& group);

  // The connection probes, once the application that owns the connections exists: the broker
  // that carries points ("mqtt" or "amqp") and whether it is connected, and whether the control
  // channel is. Until then the connections are shown as not known.
  void SetLinks(std::string brokerTransport, std::function<bool()> brokerConnected,
                std::function<bool()> controlConnected);

  // Samples the connection probes every `every` on `loop`, so that "since" is right to within
  // that, also while nobody looks. Call once.
  void StartWatch(boost::asio::io_context& loop, std::chrono::milliseconds every);
  // Ends the watch and the page's thread; answers still waiting are dropped. Idempotent.
  void Stop();

  // The JSON answers (the routes' bodies).
  std::string StatusJson();
  // `query`: the request's query text ("generation=3&since=120"), empty for all rows.
  std::string MappingJson(std::string_view query);

 private:
  struct Link {
    bool known = false;
    bool connected = false;
    int64_t sinceMs = 0;
  };
  // Samples the probes and notes changes.
  void sample();
  // The current registry and its generation: a number that changes when the snapshot does.
  std::pair<std::shared_ptr<const bridge::Registry>, uint64_t> current();

  Seen& seen_;
  const Sources sources_;

  std::mutex mu_;  // guards the probes, the two links, lastRegistry_ and generation_
  std::string brokerTransport_;
  std::function<bool()> brokerConnected_, controlConnected_;
  Link broker_, control_;
  std::shared_ptr<const bridge::Registry> lastRegistry_;
  uint64_t generation_ = 0;

  // Runs `job` on the page's thread; false when too many wait or the page has stopped.
  bool submit(std::function<void()> job);
  void work();

  std::mutex jobsMu_;  // guards jobs_, stopping_, workerActive_ and worker_
  std::condition_variable jobsCv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // The worker starts with the first request and ends after a quiet while, so that an idle driver
  // has no thread for the page.
  bool workerActive_ = false;
  std::thread worker_;

  base::PeriodicTimer watch_;  // last: stopped first, before what sample() reads goes away
};

}  // namespace ui
