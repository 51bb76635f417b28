// The start sequence, Start with its retry, Reload, and the cancellation of the registrations.

#include "bridge/start_sequence.h"

#include <fmt/format.h>
#include <malloc.h>

#include <utility>

#include "base/log.h"

namespace bridge {

StartSequence::StartSequence(RegistrySlot& registry, std::atomic<runtime::App*>& app,
                             Settings settings, base::Scheduler::Job poll,
                             std::function<void()> succeeded, Observer* observer)
    : registry_(registry),
      app_(app),
      settings_(settings),
      poll_(std::move(poll)),
      succeeded_(std::move(succeeded)),
      observer_(observer) {}

StartSequence::~StartSequence() {
  Close();
  StopPolling();
}

bool StartSequence::polling() const {
  std::lock_guard lock(sequenceMu_);
  return scheduler_ && scheduler_->Running();
}

void StartSequence::Close() {
  {
    std::lock_guard lock(retryMu_);
    closing_ = true;
  }
  lastStartOk_.store(false);
  retryCv_.notify_all();
}

void StartSequence::StopPolling() {
  std::lock_guard lock(sequenceMu_);
  if (scheduler_) scheduler_->Stop();
}

base::Error StartSequence::CancelRegistration() {
  // Waits for a start sequence in progress, so its registration is cancelled too.
  std::lock_guard lock(sequenceMu_);
  const auto reg = registry_.Current();
  return logic::CancelRegisterPut(reg->platform.ZavoHost, reg->platform.ZavoPort,
                                  settings_.zavoLimits);
}

// ---- the start sequence ----------------------------------------------------------------------

base::Error StartSequence::start(std::string_view models) {
  scheduler_ = std::make_unique<base::Scheduler>(settings_.scheduler);

  // Built apart and published as a whole when the sequence ends, whether it succeeds or not;
  // readers meanwhile keep the previous snapshot.
  Registry reg = FreshRegistry(registry_.Current().get());
  auto fail = [&](base::Error err) {
    registry_.Publish(std::move(reg));
    return err;
  };

  if (runtime::App* a = app()) {
    a->GetLogger().Debug(fmt::format("start {}", models));
  }
  if (auto err = handleModels(models, reg); !err) return fail(std::move(err));

  const logic::Limits& limits = settings_.zavoLimits;
  const model::Platform& p = reg.platform;
  if (auto err = logic::CancelRegisterPut(p.ZavoHost, p.ZavoPort, limits); !err) {
    return fail(std::move(err));
  }
  if (auto err = logic::RegPut(p.IotHost, p.IotPort, p.ZavoHost, p.ZavoPort, limits); !err) {
    return fail(std::move(err));
  }
  auto devices = logic::GetAllDevice(p.ZavoHost, p.ZavoPort, limits);
  if (!devices) return fail(devices.error());
  for (const auto& d : devices->Devices) reg.devUniqueMap[d.Uniquecode] = d;
  auto channels = logic::GetAllChn(p.ZavoHost, p.ZavoPort, limits);
  if (!channels) return fail(channels.error());
  for (const auto& c : channels->Channels) reg.chnUniqueMap[c.Chnuniquecode] = c;

  const int64_t interval = reg.interval;
  registry_.Publish(std::move(reg));

  scheduler_->Start();
  return scheduler_->AddFunc(fmt::format("@every {}s", interval), poll_);
}

StartSequence::Attempt StartSequence::attempt(std::string_view models, uint64_t supersededAfter,
                                              uint64_t* sequence, base::Error* error) {
  std::lock_guard lock(sequenceMu_);
  if (supersededAfter != 0) {
    std::lock_guard retry(retryMu_);
    if (closing_) return Attempt::kClosed;
    if (lastSucceeded_ > supersededAfter) return Attempt::kSuperseded;
  }
  // Only the newest scheduler is kept, so an earlier one must not poll on unseen.
  if (scheduler_ && scheduler_->Running()) scheduler_->Stop();
  *sequence = ++sequences_;
  *error = start(models);
  // Building the registry leaves the decoded documents' memory free in the heap: back to the
  // system with it, since the process may now idle for a long time.
  malloc_trim(0);
  lastStartOk_.store(!error->failed());
  if (error->failed()) return Attempt::kFailed;
  {
    std::lock_guard retry(retryMu_);
    lastSucceeded_ = *sequence;
  }
  retryCv_.notify_all();
  if (succeeded_) succeeded_();
  return Attempt::kSucceeded;
}

// ---- lifecycle operations ----------------------------------------------------------------------

base::Error StartSequence::StartRetrying(runtime::App& app, std::string_view config,
                                         std::stop_token giveUp) {
  app_.store(&app);
  base::Error err;
  // The number of this Start's first sequence: a later sequence that succeeds supersedes it.
  uint64_t first = 0;
  const Attempt firstAttempt = attempt(config, 0, &first, &err);
  if (observer_)
    observer_->StartEnded(!err.failed(), err.text(), firstAttempt != Attempt::kSucceeded);
  if (firstAttempt == Attempt::kSucceeded) return {};
  base::StdLogger().Error(err.text());
  // Cuts the wait short when the caller gives up (taking the lock orders the wake-up after the
  // wait has started or before its predicate is checked).
  std::stop_callback wake(giveUp, [this] {
    { std::lock_guard lock(retryMu_); }
    retryCv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(retryMu_);
      retryCv_.wait_for(lock, settings_.retryDelay, [&] {
        return closing_ || giveUp.stop_requested() || lastSucceeded_ > first;
      });
      if (closing_ || giveUp.stop_requested()) return err;
      if (lastSucceeded_ > first) return {};
    }
    uint64_t sequence = 0;
    const Attempt next = attempt(config, first, &sequence, &err);
    if (observer_ && next != Attempt::kSuperseded && next != Attempt::kClosed) {
      observer_->StartEnded(!err.failed(), err.text(), next == Attempt::kFailed);
    }
    switch (next) {
      case Attempt::kSucceeded:
      case Attempt::kSuperseded:
        return {};
      case Attempt::kClosed:
        return err;
      case Attempt::kFailed:
        base::StdLogger().Error(err.text());
        break;
    }
  }
}

base::Error StartSequence::Reload(runtime::App& app, std::string_view config) {
  app.GetLogger().Debug("Reload");
  app_.store(&app);
  base::Error err;
  uint64_t sequence = 0;
  const bool ok = attempt(config, 0, &sequence, &err) == Attempt::kSucceeded;
  if (observer_) observer_->StartEnded(ok, err.text(), false);
  if (!ok) {
    base::StdLogger().Error(err.text());
    return err;
  }
  app.GetLogger().Debug("Reload成功");
  return {};
}

}  // namespace bridge
