#pragma once
// Forced REST answers for fault tests: requests whose path begins with a given prefix are answered
// with a given status instead of the normal answer, or the normal answer comes late.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platformsim {

struct Fault {
  int status = 0;                      // 0: the normal answer; else this status with a short text
  std::chrono::milliseconds delay{0};  // the answer waits this long
};

// The faults in force, by path prefix. Thread-safe.
class Faults {
 public:
  void Set(std::string prefix, Fault fault);
  void Clear();
  // The fault of the longest prefix that `path` begins with.
  std::optional<Fault> Match(std::string_view path) const;
  // [{"path":…,"status":…,"delayMs":…}, …]
  std::string Json() const;

 private:
  mutable std::mutex mu_;  // guards faults_
  std::map<std::string, Fault> faults_;
};

// Runs callbacks after a delay on one thread of its own. Callbacks still pending when it stops
// are run at once, so no request stays unanswered.
class Delayer {
 public:
  Delayer();
  ~Delayer();  // stops
  Delayer(const Delayer&) = delete;
  Delayer& operator=(const Delayer&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  void Stop();

 private:
  void loop();

  std::mutex mu_;  // guards pending_ and stopping_
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platformsim
