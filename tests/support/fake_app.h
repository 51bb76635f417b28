#pragma once
// The runtime's application object as a driver or the control channel sees it: records every
// point, fails writes on request, can hold writers at a gate and keep delivery tickets, and owns an
// application logger writing to a temporary file. The operations no test reaches abort.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/contract.h"

namespace testsupport {

class FakeApp final : public runtime::App {
 public:
  FakeApp();
  ~FakeApp() override;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  sdkapi::Client& ApiClient() override;  // aborts: no caller under test asks for it
  base::Logger& GetLogger() override { return logger_; }
  void LogDebug(std::string_view, const base::json::Any&) override {}
  void LogError(std::string_view, const base::json::Any&) override {}
  void LogInfo(std::string_view, const base::json::Any&) override {}
  void LogWarn(std::string_view, const base::json::Any&) override {}
  int Start(runtime::Driver&, const std::vector<runtime::Handler*>&) override;  // aborts

  // Keeps the point's ticket while KeepTickets is on, as a broker that has not acknowledged yet.
  base::Error WritePointsHeld(const runtime::Point& point,
                              transport::DeliveryTicket ticket) override;
  base::Error WritePoints(const runtime::Point& point) override;

  void KeepTickets(bool on);
  // The broker acknowledges everything written so far.
  void SettleAll();
  void FailWrites(bool on);
  // While held, WritePoints waits inside until released.
  void HoldWrites(bool on);
  bool WaitForWriterInside(std::chrono::milliseconds timeout);
  bool WaitForPoints(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<runtime::Point> Points();
  void ClearPoints();
  // The application logger's output so far.
  std::string Log();

 private:
  std::FILE* logFile_;
  base::Logger logger_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<runtime::Point> points_;
  bool failWrites_ = false;
  bool holdWrites_ = false;
  bool keepTickets_ = false;
  std::vector<transport::DeliveryTicket> tickets_;
  int writersInside_ = 0;
};

}  // namespace testsupport
