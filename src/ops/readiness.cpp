/*
 * Keeps the last known readiness in ready_ and compares each new evaluation with it, so only
 * changes are logged. Requests and the watch timer both go through Check, and mu_ makes their
 * evaluations and log lines follow one another. Probes run under that mutex and must not call back
 * into Check or SetProbe.
 */
#include "ops/readiness.h"

#include <utility>

#include "base/log.h"

namespace ops {

Readiness::Readiness(std::vector<std::string> parts, base::Logger& logger) : logger_(logger) {
  for (auto& name : parts) parts_.push_back(Part{std::move(name), {}});
}

Readiness::Readiness()
    : Readiness({kBrokerPart, kControlChannelPart, kDriverStartPart, kJournalPart},
                base::StdLogger()) {}

Readiness::~Readiness() { Stop(); }

void Readiness::SetProbe(const std::string& part, std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  // Every part of that name gets the probe: copies for all but the last, which takes it over.
  Part* last = nullptr;
  for (auto& p : parts_) {
    if (p.name != part) continue;
    if (last != nullptr) last->probe = probe;
    last = &p;
  }
  if (last != nullptr) last->probe = std::move(probe);
}

std::vector<std::string> Readiness::Check() {
  std::vector<std::string> notReady;
  std::lock_guard lock(mu_);
  for (const auto& p : parts_) {
    // Evaluation goes on after a part that is down, so the result names all of them.
    if (!p.probe || !p.probe()) notReady.push_back(p.name);
  }
  const bool ready = notReady.empty();
  if (ready != ready_) {
    ready_ = ready;
    if (ready) {
      logger_.Info("服务已就绪");
    } else {
      std::string names;
      // The separator is skipped while the text is empty: "broker" and "journal" give
      // "broker,journal".
      for (const auto& n : notReady) names += (names.empty() ? "" : ",") + n;
      logger_.Warn("服务未就绪: " + names);
    }
  }
  return notReady;
}

void Readiness::StartWatch(boost::asio::io_context& loop, std::chrono::milliseconds every) {
  watch_.Start(loop, every, [this] { Check(); });
}

void Readiness::Stop() { watch_.Stop(); }

}  // namespace ops
