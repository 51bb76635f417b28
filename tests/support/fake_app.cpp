/*
 * Stands in for the application by recording points under one mutex and announcing changes on one
 * condition variable. A held write enters WritePointsHeld, which may store its ticket, and goes on
 * to WritePoints, which waits at the gate, records the point and reports success or failure. The
 * waiting methods sleep on that same condition variable.
 */
#include "support/fake_app.h"

#include <cstdlib>
#include <utility>

#include "support/log_capture.h"

namespace testsupport {

FakeApp::FakeApp() : logFile_(std::tmpfile()), logger_(logFile_, base::Level::kDebug, false) {}

FakeApp::~FakeApp() {
  base::FlushLogs();  // the writer thread may still hold lines for logFile_
  std::fclose(logFile_);
}

sdkapi::Client& FakeApp::ApiClient() { std::abort(); }

int FakeApp::Start(runtime::Driver&, const std::vector<runtime::Handler*>&) { std::abort(); }

base::Error FakeApp::WritePointsHeld(const runtime::Point& point,
                                     transport::DeliveryTicket ticket) {
  {
    // This scope ends before WritePoints locks mu_ again, since std::mutex is not recursive.
    std::lock_guard lock(mu_);
    if (keepTickets_ && ticket) tickets_.push_back(std::move(ticket));
  }
  return WritePoints(point);
}

base::Error FakeApp::WritePoints(const runtime::Point& point) {
  std::unique_lock lock(mu_);
  ++writersInside_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !holdWrites_; });
  --writersInside_;
  points_.push_back(point);
  changed_.notify_all();
  // The point is already recorded, so a failed write still shows up in Points(). The flag is read
  // after the gate, so a test can change it while a writer waits.
  if (failWrites_) return base::Fail("broker down");
  return {};
}

void FakeApp::KeepTickets(bool on) {
  std::lock_guard lock(mu_);
  keepTickets_ = on;
}

void FakeApp::SettleAll() {
  std::vector<transport::DeliveryTicket> settled;  // released outside the lock
  std::lock_guard lock(mu_);
  // The lock was declared last and so is released first; the tickets are destroyed after that.
  settled.swap(tickets_);
}

void FakeApp::FailWrites(bool on) {
  std::lock_guard lock(mu_);
  failWrites_ = on;
}

void FakeApp::HoldWrites(bool on) {
  {
    std::lock_guard lock(mu_);
    holdWrites_ = on;
  }
  changed_.notify_all();
}

bool FakeApp::WaitForWriterInside(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Call HoldWrites(true) first: a writer that is not held may leave again before this wait sees
  // it.
  return changed_.wait_for(lock, timeout, [this] { return writersInside_ > 0; });
}

bool FakeApp::WaitForPoints(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return points_.size() >= n; });
}

std::vector<runtime::Point> FakeApp::Points() {
  std::lock_guard lock(mu_);
  return points_;
}

void FakeApp::ClearPoints() {
  std::lock_guard lock(mu_);
  points_.clear();
}

std::string FakeApp::Log() { return ReadWhole(logFile_); }

}  // namespace testsupport
