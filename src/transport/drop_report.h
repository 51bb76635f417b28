#pragma once
// Reporting of messages a transport's bounded offline buffer had to drop: the first drop is
// logged at once, later ones at most once per interval with the running total, so that a long
// broker outage does not flood the log.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"

namespace transport {

// The text of the drop line, with the running total.
inline std::string DropLogLine(uint64_t total) {
  return fmt::format("消息缓冲已满, 丢弃最早的消息, 累计丢弃: {}", total);
}

// The text logged when a transport closes with messages still waiting for the broker.
inline std::string DiscardLogLine(uint64_t count) {
  return fmt::format("关闭连接, 丢弃未发送的缓冲消息: {}", count);
}

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(5);

  // Records that the running total of drops is now `total`; logs a line on the process-wide
  // logger when it is the first drop or the interval has passed since the last line. Safe to
  // call from any thread.
  void Dropped(uint64_t total) {
    std::optional<uint64_t> report;
    {
      std::lock_guard lock(mu_);
      if (total <= logged_) return;
      const auto now = Clock::now();
      if (!lastLine_ || now - *lastLine_ >= kInterval) {
        lastLine_ = now;
        logged_ = total;
        report = total;
      }
    }
    if (report) base::StdLogger().Warn(DropLogLine(*report));
  }

  // Logs the total when drops have happened since the last line (for example when the
  // connection is back or the transport closes), so the last figure of an outage is not lost.
  void Flush(uint64_t total) {
    {
      std::lock_guard lock(mu_);
      if (total <= logged_) return;
      lastLine_ = Clock::now();
      logged_ = total;
    }
    base::StdLogger().Warn(DropLogLine(total));
  }

 private:
  std::mutex mu_;  // guards the two fields below
  std::optional<Clock::time_point> lastLine_;
  uint64_t logged_ = 0;  // total shown by the last line
};

}  // namespace transport
