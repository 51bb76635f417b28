#pragma once
// Bounded polling for tests that wait on another thread or process.

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `pred` holds, evaluating it every `poll` for at most `limit`; the last evaluation,
// at or after the limit, decides.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace testsupport
