// The built binary under more pushes than it can handle, and under clients that hold connections:
// a slow platform holds back worksheet rows, never points or pushes, while the row queue has room;
// once it is full, pushes wait for room in the bounded push queue instead of being lost, every
// push dropped past the wait limit is logged and counted, memory stays bounded, other routes stay
// responsive, idle and slow-drip connections neither starve other clients nor stay forever, and
// an oversized body is answered 413. The measured figures are printed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_rig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::DriverRig;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

#if defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKiB = 512 * 1024;
#else
constexpr long kGrowthBoundKiB = 128 * 1024;
#endif

// Push handling: 4 workers behind a queue of 8 pushes, with 8 more waiting at most 1 s for room.
// Rows: 32 in flight, from a queue that holds every row of the floods.
const std::vector<std::string> kSmallQueue{"PUSH.QUEUESIZE=8", "PUSH.WAITLIMIT=1", "PUSH.WORKERS=4",
                                           "WORKSHEET.CONCURRENCY=32"};
// The same with a row queue of 8 rows, 4 in flight: a slow platform soon fills it, and then the
// handlers wait for room.
const std::vector<std::string> kSmallRowQueue{"PUSH.QUEUESIZE=8", "PUSH.WAITLIMIT=1",
                                              "PUSH.WORKERS=4", "WORKSHEET.QUEUESIZE=8",
                                              "WORKSHEET.CONCURRENCY=4"};

// An alarm push of host-01's channel 1, padded with a member the decoder ignores.
std::string AlarmBody(size_t padding) {
  return R"({"alarms":[{"devname":"host-01","chnname":"chn-1","alarmtime":"2026-01-02 03:04:05",)"
         R"("alarmmaintype":1001,"alarmsubtype":1011,"alarmstate":1,"pad":")" +
         std::string(padding, 'x') + R"("}]})";
}

// What a group of senders saw.
struct SendFigures {
  size_t sent = 0;
  size_t acknowledged = 0;
  std::vector<double> latencyMs;  // sorted
  double Quantile(double q) const {
    if (latencyMs.empty()) return 0;
    return latencyMs[std::min(latencyMs.size() - 1, size_t(q * double(latencyMs.size())))];
  }
};

// `senders` threads, each posting `each` copies of `body` one after another.
SendFigures Flood(const std::string& url, const std::string& body, int senders, int each) {
  std::mutex mu;  // guards figures
  SendFigures figures;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        net::http::Request req;
        req.method = "POST";
        req.url = url;
        req.body = body;
        req.connectTimeout = 5s;
        req.timeout = 30s;
        const auto t0 = Clock::now();
        auto r = net::http::Do(req);
        const double ms = Ms(Clock::now() - t0);
        std::lock_guard lock(mu);
        ++figures.sent;
        if (r.ok() && r->status == 200 && r->body.find(R"("code":0)") != std::string::npos) {
          ++figures.acknowledged;
        }
        figures.latencyMs.push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(figures.latencyMs.begin(), figures.latencyMs.end());
  return figures;
}

// Samples the driver's resident memory and the latency of another route while it runs.
class Watch {
 public:
  Watch(int pid, std::string otherUrl)
      : thread_([this, pid, otherUrl] {
          while (!stop_.load()) {
            const long rss = testsupport::RssKiB(pid);
            const auto t0 = Clock::now();
            auto r = Call("GET", otherUrl);
            const double ms = Ms(Clock::now() - t0);
            {
              std::lock_guard lock(mu_);
              peakRssKiB_ = std::max(peakRssKiB_, rss);
              maxOtherMs_ = std::max(maxOtherMs_, ms);
              ++otherCalls_;
              otherFailures_ += !(r.ok() && r->status == 200);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Watch() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long peakRssKiB() {
    std::lock_guard lock(mu_);
    return peakRssKiB_;
  }
  double maxOtherMs() {
    std::lock_guard lock(mu_);
    return maxOtherMs_;
  }
  int otherCalls() {
    std::lock_guard lock(mu_);
    return otherCalls_;
  }
  int otherFailures() {
    std::lock_guard lock(mu_);
    return otherFailures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards the figures below
  long peakRssKiB_ = 0;
  double maxOtherMs_ = 0;
  int otherCalls_ = 0;
  int otherFailures_ = 0;
  std::thread thread_;
};

// The drop lines of the driver: the size each names and the running count.
struct Drops {
  std::vector<size_t> sizes;
  std::vector<uint64_t> counts;
};
Drops DropLines(testsupport::ChildProcess& driver) {
  static constexpr std::string_view kDrop = "推送队列已满, 丢弃推送, 大小: ";
  static constexpr std::string_view kCount = " 字节, 累计丢弃: ";
  Drops d;
  for (const auto& line : driver.Lines()) {
    const auto at = line.find(kDrop);
    if (at == std::string::npos) continue;
    size_t end = 0;
    const std::string rest = line.substr(at + kDrop.size());
    d.sizes.push_back(std::stoul(rest, &end));
    if (rest.compare(end, kCount.size(), kCount) != 0) continue;
    d.counts.push_back(std::stoull(rest.substr(end + kCount.size())));
  }
  return d;
}

// A blocking loopback TCP connection; -1 on failure.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// True once the peer has closed the connection (end of stream or reset), without waiting.
bool ClosedByPeer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Overload : public ::testing::Test {
 protected:
  explicit Overload(std::vector<std::string> env = kSmallQueue) : env_(std::move(env)) {}

  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto rig = DriverRig::Start({});
    ASSERT_TRUE(rig.ok()) << rig.error().text();
    rig_ = std::move(rig.value());
    {
      auto err = rig_->StartDriver(env_);
      ASSERT_TRUE(err) << err.text() << "\n" << rig_->Diagnostics();
    }
    ASSERT_TRUE(Eventually(
        [&] { return rig_->Registrations().find("/zavo/alarm") != std::string::npos; }, 30s))
        << rig_->Diagnostics();
  }

  size_t PushedPoints() {
    size_t n = 0;
    for (const auto& m : rig_->Points()) {
      n += m.payload.find(R"("fields":{"chn1_bj":10})") != std::string::npos;
    }
    return n;
  }

  // Worksheet rows saved by the platform so far.
  size_t Rows() {
    auto r = Call("GET", rig_->platformUrl + "/sim/rows?table=alarm_log");
    if (!r.ok() || r->status != 200) return 0;
    size_t n = 0;
    for (size_t at = 0; (at = r->body.find("\"dev\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Worksheet rows answer after `ms`.
  void SlowWorksheets(int ms) {
    auto r =
        Call("POST", fmt::format("{}/sim/fault?path=/core/ext/&delayMs={}", rig_->platformUrl, ms));
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
  }

  std::string DocUrl() { return rig_->pushUrl + "/swagger/doc.json"; }

  const std::vector<std::string> env_;
  std::unique_ptr<DriverRig> rig_;
};

class OverloadSmallRowQueue : public Overload {
 protected:
  OverloadSmallRowQueue() : Overload(kSmallRowQueue) {}
};

TEST_F(Overload, SlowRowsHoldBackNoPushAndNoPointAndEveryRowIsWritten) {
  const std::string url = rig_->pushUrl + "/alarm";
  const size_t rowsBefore = Rows();

  // rows answered in 100 ms, then in 1 s: the pushes are handled at once, their points go out,
  // and the rows follow at 32 in flight
  SlowWorksheets(100);
  size_t points = PushedPoints();
  const auto slowed = Flood(url, AlarmBody(100), 16, 15);
  EXPECT_EQ(slowed.acknowledged, slowed.sent);
  EXPECT_TRUE(Eventually([&] { return PushedPoints() == points + slowed.sent; }, 20s))
      << PushedPoints() - points << " of " << slowed.sent << "\n"
      << rig_->Diagnostics();

  SlowWorksheets(1000);
  points = PushedPoints();
  const std::string body = AlarmBody(16 * 1024);
  Watch floodWatch(rig_->driver().Pid(), DocUrl());
  const auto flood = Flood(url, body, 64, 6);
  const auto flooded = Clock::now();
  EXPECT_TRUE(Eventually([&] { return PushedPoints() == points + flood.sent; }, 20s))
      << PushedPoints() - points << " of " << flood.sent << "\n"
      << rig_->Diagnostics();
  const double pointsMs = Ms(Clock::now() - flooded);
  floodWatch.Stop();
  EXPECT_EQ(flood.acknowledged, flood.sent);
  EXPECT_TRUE(DropLines(rig_->driver()).counts.empty()) << rig_->Diagnostics();
  EXPECT_EQ(floodWatch.otherFailures(), 0);

  // every row of both floods is written, once
  const size_t want = rowsBefore + slowed.sent + flood.sent;
  EXPECT_TRUE(Eventually([&] { return Rows() >= want; }, 60s))
      << Rows() - rowsBefore << " of " << want - rowsBefore << " rows\n"
      << rig_->Diagnostics();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Rows(), want);
  std::printf(
      "figure: slow rows: %zu + %zu pushes (rows answered in 100 ms, then 1 s), all acknowledged, "
      "0 dropped; the flood's last point %.0f ms after its last push; push latency median %.0f "
      "ms, max %.0f ms; every row written\n",
      slowed.sent, flood.sent, pointsMs, flood.Quantile(0.5), flood.latencyMs.back());
}

TEST_F(OverloadSmallRowQueue, FloodBeyondAFullRowQueueIsSlowedThenDroppedWithEveryDropCounted) {
  const long idleRss = testsupport::RssKiB(rig_->driver().Pid());
  const std::string url = rig_->pushUrl + "/alarm";

  // 64 senders with 16 KiB bodies, rows answered in 1 s, 4 at a time: the row queue fills, the
  // handlers wait for room, the push queue fills and pushes past their wait limit are dropped
  SlowWorksheets(1000);
  const size_t points = PushedPoints();
  const std::string body = AlarmBody(16 * 1024);
  Watch floodWatch(rig_->driver().Pid(), DocUrl());
  const auto flood = Flood(url, body, 64, 6);
  // what was queued is handled in the end
  size_t handled = 0;
  size_t dropped = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        handled = PushedPoints() - points;
        dropped = DropLines(rig_->driver()).counts.size();
        return handled + dropped == flood.sent;
      },
      60s))
      << handled << " handled + " << dropped << " dropped != " << flood.sent << " sent\n"
      << rig_->Diagnostics();
  floodWatch.Stop();
  EXPECT_EQ(flood.acknowledged, flood.sent);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(handled, 0u);

  // every drop line names the push's size, and the running count goes 1, 2, 3, ... without gaps
  const Drops drops = DropLines(rig_->driver());
  std::vector<uint64_t> counts = drops.counts;
  std::sort(counts.begin(), counts.end());
  for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], i + 1) << "drop line " << i;
  for (size_t size : drops.sizes) ASSERT_EQ(size, body.size());
  // a dropped push was answered only once its wait limit had passed
  const size_t waitedTheLimit =
      size_t(flood.latencyMs.end() -
             std::lower_bound(flood.latencyMs.begin(), flood.latencyMs.end(), 950.0));
  EXPECT_GE(waitedTheLimit, dropped);

  // memory: bounded by the queue and the connections, not by the number of pushes; the bound
  // leaves room for the sanitizers' own keeping (ASan's quarantine of freed memory, TSan's shadow)
  const long peak = floodWatch.peakRssKiB();
  EXPECT_LT(peak - idleRss, kGrowthBoundKiB)
      << "idle " << idleRss << " KiB, peak " << peak << " KiB";
  // the other route answered all along
  EXPECT_EQ(floodWatch.otherFailures(), 0);
  EXPECT_LT(floodWatch.maxOtherMs(), 2000.0);
  std::printf(
      "figure: flood: %zu pushes of %zu bytes from 64 senders, %zu acknowledged, %zu "
      "handled, %zu dropped and logged; push latency median %.0f ms, max %.0f ms; "
      "RSS idle %ld KiB, peak %ld KiB; doc.json during the flood: %d calls, max %.0f ms\n",
      flood.sent, body.size(), flood.acknowledged, handled, dropped, flood.Quantile(0.5),
      flood.latencyMs.back(), idleRss, peak, floodWatch.otherCalls(), floodWatch.maxOtherMs());
}

TEST_F(Overload, IdleAndSlowDripConnectionsDoNotStarveOtherClientsAndAreCutAtTheirLimits) {
  // 1,000 connections that never send a byte
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(rig_->pushPort);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // and clients that send a byte a second: 10 in the request head, 5 in the body
  const std::string head = "POST /zavo/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = AlarmBody(10);
  const std::string bodyHead = fmt::format(
      "POST /zavo/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      body.size());
  std::vector<int> headDrip, bodyDrip;
  for (int i = 0; i < 10; ++i) headDrip.push_back(Connect(rig_->pushPort));
  for (int i = 0; i < 5; ++i) {
    const int fd = Connect(rig_->pushPort);
    ASSERT_EQ(::send(fd, bodyHead.data(), bodyHead.size(), MSG_NOSIGNAL), ssize_t(bodyHead.size()));
    bodyDrip.push_back(fd);
  }
  const auto opened = Clock::now();
  for (int fd : headDrip) ASSERT_GE(fd, 0);

  // while they drip for 12 s, other clients are served
  double maxDocMs = 0, maxPushMs = 0;
  int served = 0, calls = 0;
  for (size_t second = 0; second < 12; ++second) {
    const auto tick = Clock::now();
    for (int fd : headDrip) ::send(fd, &head[second % head.size()], 1, MSG_NOSIGNAL);
    for (int fd : bodyDrip) ::send(fd, &body[second % body.size()], 1, MSG_NOSIGNAL);
    auto t0 = Clock::now();
    auto doc = Call("GET", DocUrl());
    maxDocMs = std::max(maxDocMs, Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto push = Call("POST", rig_->pushUrl + "/alarm", AlarmBody(10));
    maxPushMs = std::max(maxPushMs, Ms(Clock::now() - t0));
    calls += 2;
    served += (doc.ok() && doc->status == 200) + (push.ok() && push->status == 200);
    std::this_thread::sleep_until(tick + 1s);
  }
  EXPECT_EQ(served, calls) << rig_->Diagnostics();
  EXPECT_LT(maxDocMs, 2000.0);
  EXPECT_LT(maxPushMs, 2000.0);

  // the head limit (10 s from the first byte or from the accept) has cut the idle and head-drip
  // connections; the body drippers are within their 30 s body limit and still open
  size_t idleClosed = 0, headClosed = 0, bodyClosed = 0;
  for (int fd : idle) idleClosed += ClosedByPeer(fd);
  for (int fd : headDrip) headClosed += ClosedByPeer(fd);
  for (int fd : bodyDrip) bodyClosed += ClosedByPeer(fd);
  const double after = std::chrono::duration<double>(Clock::now() - opened).count();
  EXPECT_EQ(idleClosed, idle.size());
  EXPECT_EQ(headClosed, headDrip.size());
  EXPECT_EQ(bodyClosed, 0u);
  for (int fd : idle) ::close(fd);
  for (int fd : headDrip) ::close(fd);
  for (int fd : bodyDrip) ::close(fd);
  std::printf(
      "figure: 1000 idle + 10 head-drip + 5 body-drip connections: %d/%d other requests "
      "served, doc.json max %.0f ms, push max %.0f ms; after %.1f s the server had closed "
      "%zu idle and %zu head-drip connections\n",
      served, calls, maxDocMs, maxPushMs, after, idleClosed, headClosed);
}

// Reads the status code of the first answer on `fd`; 0 when none came.
int ReadStatus(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST_F(Overload, BodyOverTheLimitIsAnswered413) {
  constexpr size_t kLimit = 16 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string head;
    size_t send;  // body bytes sent before the answer is read
  };
  const Case cases[] = {
      {"announced length", fmt::format("Content-Length: {}\r\n", kLimit + 1), 0},
      {"chunked", "Transfer-Encoding: chunked\r\n", kLimit + 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(rig_->pushPort);
    ASSERT_GE(fd, 0);
    // reading 16 MiB under the sanitizers takes a while before the answer comes
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head = "POST /zavo/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + "\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    std::thread writer([&] {
      // one chunk after another; the server may stop reading and close at any point
      const std::string chunk(64 * 1024, 'x');
      const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      for (size_t sent = 0; sent < c.send; sent += chunk.size()) {
        if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
    const int status = ReadStatus(fd);
    writer.join();
    ::close(fd);
    EXPECT_EQ(status, 413);
  }
  // and the server goes on serving
  auto doc = Call("GET", DocUrl());
  EXPECT_TRUE(doc.ok() && doc->status == 200);
}

}  // namespace
