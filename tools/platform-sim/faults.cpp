/*
 * Keeps the forced answers by path prefix and runs callbacks late on a single thread. Callbacks
 * wait in a map ordered by due time; the thread sleeps until the earliest one, and a new entry or
 * a stop wakes it to look again. After a stop nothing waits: leftovers and newcomers run at once.
 */
#include "faults.h"

#include <boost/json.hpp>
#include <utility>
#include <vector>

namespace platformsim {

void Faults::Set(std::string prefix, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[std::move(prefix)] = fault;
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> Faults::Match(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::optional<Fault> found;
  size_t longest = 0;
  for (const auto& [prefix, fault] : faults_) {
    // With "/core/" and "/core/ext/" set, "/core/ext/t" takes the second. An empty prefix matches
    // every path but loses to a longer one.
    if (path.substr(0, prefix.size()) == prefix && (!found || prefix.size() >= longest)) {
      found = fault;
      longest = prefix.size();
    }
  }
  return found;
}

std::string Faults::Json() const {
  std::lock_guard lock(mu_);
  boost::json::array out;
  for (const auto& [prefix, fault] : faults_) {
    out.push_back(boost::json::object{
        {"path", prefix}, {"status", fault.status}, {"delayMs", fault.delay.count()}});
  }
  return boost::json::serialize(out);
}

Delayer::Delayer() : thread_([this] { loop(); }) {}

Delayer::~Delayer() { Stop(); }

void Delayer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      pending_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
      changed_.notify_one();
      return;
    }
  }
  // Runs on the caller's thread, outside the lock.
  fn();
}

void Delayer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Delayer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = pending_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    // Unlocked, so a callback may call After() without deadlocking.
    lock.unlock();
    fn();
    lock.lock();
  }
  auto rest = std::move(pending_);
  pending_.clear();
  lock.unlock();
  for (auto& [due, fn] : rest) fn();
}

}  // namespace platformsim
