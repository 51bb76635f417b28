#pragma once
// The start sequence: decode the configuration into a new registry, renew the push registrations at
// the alarm platform, learn its devices and channels, publish the registry and schedule polling.
// Sequences run one at a time (Start, its retries, Reload), on the runtime's tasks; a Start whose
// sequence failed runs it again after a delay until one succeeds, until a later sequence has
// succeeded, or until it is told to give up or Close is called.
//
// Shared state: sequences are serialised by `sequenceMu_`, which also guards the scheduler
// `scheduler_`; retrying Starts wait on `retryCv_` under `retryMu_`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/scheduler.h"
#include "bridge/observer.h"
#include "bridge/registry_slot.h"
#include "bridge/zavo_client.h"
#include "runtime/contract.h"

namespace bridge {

class StartSequence {
 public:
  struct Settings {
    // Limits of every request to the alarm platform.
    logic::Limits zavoLimits;
    // The polling scheduler's options, its loop included.
    base::Scheduler::Options scheduler;
    // Wait between two attempts of a failing Start.
    std::chrono::milliseconds retryDelay{10'000};
  };

  // Each sequence publishes the registry it built into `registry`, also when it fails, and
  // schedules `poll` every interval of that registry once it succeeds. `app` is where Start and
  // Reload store their application; `succeeded` (may be empty) runs after every sequence that
  // succeeded, under the sequence lock. The references and `observer` (may be null) are not owned
  // and must outlive this object.
  StartSequence(RegistrySlot& registry, std::atomic<runtime::App*>& app, Settings settings,
                base::Scheduler::Job poll, std::function<void()> succeeded, Observer* observer);
  // Close(), then stops the scheduler (runs in progress go on to their end).
  ~StartSequence();
  StartSequence(const StartSequence&) = delete;
  StartSequence& operator=(const StartSequence&) = delete;

  // Stores `app` and runs the start sequence; a failed sequence is logged and run again after the
  // retry delay until one succeeds, or until a later sequence (a Reload, another Start) has
  // succeeded; blocks its caller meanwhile. Gives up when `giveUp` is requested or Close is called:
  // no further attempt, the last attempt's error is returned; an attempt under way finishes first.
  base::Error StartRetrying(runtime::App& app, std::string_view config, std::stop_token giveUp);
  // Stores `app`, stops polling and runs the start sequence once; returns its error.
  base::Error Reload(runtime::App& app, std::string_view config);

  // Retrying Starts give up and later retries do not run; lastStartSucceeded turns false. For Stop
  // and the destructor. Safe from any thread.
  void Close();
  // Waits for a sequence in progress, then cancels the push registrations at the alarm platform
  // of the current registry.
  base::Error CancelRegistration();
  // Stops the polling scheduler, after a sequence in progress.
  void StopPolling();

  // True while the polling scheduler runs.
  bool polling() const;
  // True when the newest start sequence succeeded and Close has not been called since.
  bool lastStartSucceeded() const { return lastStartOk_.load(); }

 private:
  enum class Attempt { kSucceeded, kFailed, kSuperseded, kClosed };

  // The start sequence; publishes the registry it built, also when it fails.
  base::Error start(std::string_view models);
  // One start sequence under `sequenceMu_`: stops the running scheduler, then runs `start`, unless
  // (for a retry, `supersededAfter` > 0) the driver is closing or a sequence numbered above
  // `supersededAfter` has already succeeded. `*sequence` receives the number of the sequence run.
  Attempt attempt(std::string_view models, uint64_t supersededAfter, uint64_t* sequence,
                  base::Error* error);
  runtime::App* app() const { return app_.load(); }

  RegistrySlot& registry_;
  std::atomic<runtime::App*>& app_;
  const Settings settings_;
  const base::Scheduler::Job poll_;
  const std::function<void()> succeeded_;
  Observer* const observer_;

  mutable std::mutex sequenceMu_;  // one start sequence at a time; guards scheduler_, sequences_
  std::unique_ptr<base::Scheduler> scheduler_;
  uint64_t sequences_ = 0;
  std::atomic<bool> lastStartOk_{false};  // written by each start sequence and by Close

  std::mutex retryMu_;  // guards lastSucceeded_ and closing_ for retrying Starts
  std::condition_variable retryCv_;
  uint64_t lastSucceeded_ = 0;  // number of the newest start sequence that succeeded
  bool closing_ = false;        // Close: retrying Starts give up
};

}  // namespace bridge
