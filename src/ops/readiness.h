#pragma once
// Readiness of the process: a fixed list of named parts, each with a probe that says whether the
// part is up now. The process is ready when every part is. A change between ready and not ready is
// logged once, when an evaluation first sees it: a warning "服务未就绪: <parts>" when it goes
// down, an info line "服务已就绪" when it comes back. Evaluations happen on every check (the
// readiness route) and, once StartWatch has been called, periodically on a timer of the event loop,
// so a change is logged even when nobody asks.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/periodic_timer.h"

namespace base {
class Logger;
}
namespace boost::asio {
class io_context;
}

namespace ops {

// The parts the driver process reports, in this order.
inline constexpr const char* kBrokerPart = "broker";                  // broker used for points
inline constexpr const char* kControlChannelPart = "controlChannel";  // control connection
inline constexpr const char* kDriverStartPart = "driverStart";        // last start sequence
inline constexpr const char* kJournalPart = "journal";  // push journal on disk (when configured)

class Readiness {
 public:
  // `parts` in the order they are reported; `logger` (not owned) receives the change lines.
  // Until the first evaluation the process counts as not ready, so a start that comes up logs
  // "服务已就绪" once and a start that never does logs nothing.
  explicit Readiness(std::vector<std::string> parts, base::Logger& logger);
  // The driver process's parts (broker, controlChannel, driverStart, journal) on the process-wide
  // logger.
  Readiness();
  ~Readiness();  // stops the watch
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Installs (or replaces) the probe of a part, of each part when several share the name; an
  // unknown part is ignored. A part without a probe is not ready. Probes run on the evaluating
  // thread (an HTTP I/O thread or the watch) and must be quick.
  void SetProbe(const std::string& part, std::function<bool()> probe);

  // Evaluates every probe, logs a change of readiness, and returns the parts that are not ready,
  // in list order (empty: ready). Safe from any thread; evaluations run one at a time.
  std::vector<std::string> Check();

  // Evaluates every `every` on a timer of `loop` until Stop. Call once.
  void StartWatch(boost::asio::io_context& loop, std::chrono::milliseconds every);
  // Ends the watch; an evaluation in progress is waited for. Idempotent.
  void Stop();

 private:
  struct Part {
    std::string name;
    std::function<bool()> probe;
  };

  base::Logger& logger_;
  std::mutex mu_;  // guards parts_ and ready_: one evaluation at a time, changes logged in order
  std::vector<Part> parts_;
  bool ready_ = false;

  base::PeriodicTimer watch_;  // last: stopped first, before what Check() reads goes away
};

}  // namespace ops
