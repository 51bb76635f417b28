/*
 * Drives the platform client over real loopback HTTP: building addresses, registering and
 * cancelling the push address, reading the device and channel lists, and running a round of
 * channel states. FakeZavo answers each path as a test sets it and records what it received, so a
 * test can check the request sent as well as how the answer was judged, decoded and logged. The
 * callback style of the channel round is turned into a blocking call by a local helper with its
 * own event loop. The last test makes the same calls to a simulator process instead.
 */
#include "bridge/zavo_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "net/async_client.h"
#include "net/client.h"
#include "net/server.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace bridge::logic {
namespace {

namespace http = net::http;
using namespace std::chrono_literals;
using testsupport::LogCapture;

// A loopback stand-in for the alarm platform that records every request and answers each path
// as the test set it (200 with "{}" by default; `hold` keeps the request unanswered).
class FakeZavo {
 public:
  struct Answer {
    Answer(int s = 200, std::string type = "application/json", std::string b = "{}")
        : status(s), contentType(std::move(type)), body(std::move(b)) {}
    int status;
    std::string contentType;
    std::string body;
    // Not a constructor argument, so it is set afterwards, as held() does. While true, the client
    // gets no answer and runs into its own request limit.
    bool hold = false;
  };
  struct Seen {
    std::string method, target, contentType, accept, body;
  };

  FakeZavo() {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      // One catch-all route per method leads to the same handler, so a request to an unexpected
      // path is recorded too and shows up in the checks.
      server_.Group("").Handle(method, "/*any", [this](http::ServerRequest& req, http::Reply r) {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen, so a request that is held back still counts as
        // seen.
        seen_.push_back({req.method, req.target, std::string(req.headers.Value("Content-Type")),
                         std::string(req.headers.Value("Accept")), req.body});
        auto it = answers_.find(req.path);
        const Answer a = it == answers_.end() ? Answer{} : it->second;
        if (a.hold) {
          // The reply is kept without being called, which leaves the request open.
          held_.push_back(std::move(r));
          return;
        }
        if (a.status == 204) {
          // A 204 answer has no body in HTTP, so the content type and body set for it are not
          // used.
          r(http::ServerResponse::Empty(204));
        } else {
          r(http::ServerResponse::Bytes(a.status, a.contentType, a.body));
        }
      });
    }
    // Port 0 lets the system pick a free port, which port() reads back. base::Error converts to
    // true on success, so !err is the failure branch.
    if (auto err = server_.Listen("127.0.0.1", uint16_t{0}); !err) ADD_FAILURE() << err.text();
  }
  // The handler uses mu_, seen_ and answers_, which are declared after server_ and so are
  // destroyed before it. Stopping here ends the serving while they still exist.
  ~FakeZavo() { server_.Stop(); }

  int64_t port() const { return server_.Port(); }
  void answer(std::string path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(a);
  }
  // Returns a copy, so a test can walk the list without the lock while requests may still arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  http::Server server_;
  mutable std::mutex mu_;  // guards the recorded requests and the answers
  std::vector<Seen> seen_;
  std::map<std::string, Answer> answers_;
  std::vector<http::Reply> held_;
};

const std::string kHost = "127.0.0.1";

FakeZavo::Answer held() {
  FakeZavo::Answer a;
  a.hold = true;
  return a;
}

// Talks to the simulator's own control paths without going through the client under test. The time
// limit keeps a hung simulator from blocking the test run.
base::Result<http::Response> simControl(std::string method, int64_t port, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.timeout = std::chrono::milliseconds(10'000);
  return http::Do(req);
}
// Small limits for requests that are meant to go unanswered.
const Limits kShort{.connect = 2000ms, .request = 300ms};

TEST(BuildURL, WritesIPv6HostsInBracketsAndEscapesThePath) {
  struct Case {
    std::string host;
    int64_t port;
    std::string path, want;
  };
  // A host with colons gets brackets, and the port is written even when it is 80 or 0. In the path
  // the slashes stay, while "?" becomes %3F so that it does not start a query, and "ü" becomes its
  // UTF-8 bytes, %C3%BC.
  const Case cases[] = {
      {"10.0.0.1", 9000, "/device/list", "http://10.0.0.1:9000/device/list"},
      {"zavo.local", 80, "/a b?c", "http://zavo.local:80/a%20b%3Fc"},
      {"::1", 9100, "/zavo/alarm", "http://[::1]:9100/zavo/alarm"},
      {"h", 0, "/ü/x", "http://h:0/%C3%BC/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildURL(c.host, c.port, c.path), c.want) << c.host;
}

TEST(RegisterPut, SendsTheExactBodyToTheKindsPath) {
  struct Case {
    std::string kind, iotHost, path, body;
  };
  // Bodies are compared as text, so the order of the members counts too. The kind "heatbeat" is
  // spelled this way, while the path and the url it leads to contain "heartbeat". An IPv6 iotHost
  // is put in brackets inside the url.
  const Case cases[] = {
      {"alarm", "10.0.0.5", "/register/alarmput",
       R"({"clientid":"cid-1","platformname":"zolt","url":"http://10.0.0.5:8080/zavo/alarm"})"},
      {"status", "::1", "/register/statusput",
       R"({"clientid":"cid-1","platformname":"zolt","url":"http://[::1]:8080/zavo/status"})"},
      {"heatbeat", "iot", "/register/statusput/heartbeat",
       R"({"clientid":"cid-1","platformname":"zolt","url":"http://iot:8080/zavo/heartbeat"})"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that its record holds just this one request.
    FakeZavo zavo;
    ASSERT_TRUE(registerPut(c.kind, "cid-1", c.iotHost, 8080, kHost, zavo.port())) << c.kind;
    const auto seen = zavo.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].accept, "application/json");
  }
  EXPECT_TRUE(registerPut("heartbeat", "cid", "h", 1, kHost, 1).failed());
}

// Canonical lower-case text of a version 4, RFC 4122 variant UUID.
bool isUuidV4(const std::string& id) {
  // 32 hexadecimal digits and four hyphens, at indices 8, 13, 18 and 23. Upper-case digits are
  // refused.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 starts the third group and holds the version. Index 19 starts the fourth group, where
  // the variant fixes the top two bits to 10, which leaves the digits 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(RegPut, UsesANewVersion4ClientIdEveryTime) {
  FakeZavo zavo;
  ASSERT_TRUE(RegPut("10.0.0.5", 8080, kHost, zavo.port()));
  ASSERT_TRUE(RegPut("10.0.0.5", 8080, kHost, zavo.port()));
  const auto seen = zavo.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string head = R"({"clientid":")";
  const std::string tail = R"(","platformname":"zolt","url":"http://10.0.0.5:8080/zavo/alarm"})";
  std::vector<std::string> ids;
  for (const auto& r : seen) {
    // Checked before the body is cut up: it fixes the id at 36 characters and keeps the substr
    // calls below within the text.
    ASSERT_EQ(r.body.size(), head.size() + 36 + tail.size()) << r.body;
    EXPECT_EQ(r.body.substr(0, head.size()), head);
    EXPECT_EQ(r.body.substr(head.size() + 36), tail);
    ids.push_back(r.body.substr(head.size(), 36));
    EXPECT_TRUE(isUuidV4(ids.back())) << ids.back();
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(seen[0].target, "/register/alarmput");
}

TEST(Registration, JudgesTheAnswerByStatus) {
  struct Case {
    FakeZavo::Answer answer;
    bool ok;
    std::string errorText;  // when failed; "*" means any non-empty text
    std::string infoLine;   // the answer object as logged
  };
  // Only 200 succeeds. A 200 text answer is not parsed and logs "{}", while a 200 JSON answer that
  // cannot be parsed fails. For other statuses the body becomes the error text: the JSON object
  // for 201, the text without its surrounding white space for 500, nothing for 204. Objects are
  // logged with sorted keys, so "desc","code" comes out as "code","desc".
  const Case cases[] = {
      {{200, "application/json", R"({"desc":"ok","code":0})"},
       true,
       "",
       R"({"code":0,"desc":"ok"})"},
      {{200, "text/plain", "fine"}, true, "", "{}"},
      {{200, "application/json", "not json"}, false, "*", ""},
      {{204, "", ""}, false, "", "{}"},
      {{201, "application/json", R"({"a":1})"}, false, R"({"a":1})", R"({"a":1})"},
      {{500, "text/plain", " \n\t boom \r\n "}, false, "boom", "{}"},
  };
  for (const auto& c : cases) {
    // Registering and cancelling judge answers alike, so each row runs against both, with the
    // answer set on the path that call uses.
    for (bool cancel : {false, true}) {
      FakeZavo zavo;
      zavo.answer(cancel ? "/clear/all/register" : "/register/alarmput", c.answer);
      LogCapture log;
      const auto err = cancel ? CancelRegisterPut(kHost, zavo.port())
                              : registerPut("alarm", "cid", "iot", 1, kHost, zavo.port());
      const std::string what = std::to_string(c.answer.status) + (cancel ? " cancel" : " register");
      EXPECT_EQ(err.ok(), c.ok) << what << ": " << err.text();
      if (!c.ok && c.errorText == "*") {
        EXPECT_FALSE(err.text().empty()) << what;
      } else if (!c.ok) {
        EXPECT_EQ(err.text(), c.errorText) << what;
      }
      // The unparsable answer has no object to log, so its empty infoLine skips this check.
      if (!c.infoLine.empty()) {
        EXPECT_EQ(log.CountExact("info", c.infoLine), 1u) << what;
      }
      if (c.answer.status != 200) {
        // The bare status code is logged as an error, separately from the error text handed to the
        // caller.
        EXPECT_EQ(log.CountExact("error", std::to_string(c.answer.status)), 1u) << what;
      }
    }
  }
}

TEST(CancelRegisterPut, SendsADeleteWithoutBody) {
  FakeZavo zavo;
  ASSERT_TRUE(CancelRegisterPut(kHost, zavo.port()));
  const auto seen = zavo.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/clear/all/register");
  EXPECT_EQ(seen[0].body, "");
  // The content type is sent even though the request has no body.
  EXPECT_EQ(seen[0].contentType, "application/json");
}

TEST(CancelRegisterPut, PortZeroFailsInTransport) {
  LogCapture log;
  const auto err = CancelRegisterPut(kHost, 0);
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("http://127.0.0.1:0/clear/all/register"), std::string::npos)
      << err.text();
  // A transport failure is only returned to the caller, unlike a refused status, which is also
  // logged.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Lists, DecodeA200AnswerAndFailOtherStatusesWithTheCode) {
  FakeZavo zavo;
  // devport is text where the client expects another type. That one mismatch is logged as an error
  // and does not fail the call.
  zavo.answer("/device/list",
              {200, "application/json",
               R"({"devices":[{"uniquecode":"d1","devname":"host-01","devport":"x"}],"code":0})"});
  zavo.answer("/channel/list",
              {200, "application/json", R"({"channels":[{"chnuniquecode":"c1"}],"desc":"ok"})"});
  LogCapture log;
  auto devices = GetAllDevice(kHost, zavo.port());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->Devices.size(), 1u);
  EXPECT_EQ(devices->Devices[0].Devname, "host-01");  // decoded around the mismatched member
  EXPECT_EQ(log.Count("error", "devport"), 1u);
  auto channels = GetAllChn(kHost, zavo.port());
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->Channels.size(), 1u);
  EXPECT_EQ(channels->Desc, "ok");
  EXPECT_EQ(log.Count("info", "查询所有设备"), 1u);
  EXPECT_EQ(log.Count("info", "chnuniquecode"), 1u);  // the raw body

  // A 200 answer that is not JSON gives success with an empty list, where the registration calls
  // would report an error. A caller cannot tell it from a platform without devices.
  zavo.answer("/device/list", {200, "application/json", "<html>"});
  devices = GetAllDevice(kHost, zavo.port());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->Devices.empty());

  zavo.answer("/device/list", {404, "text/plain", "404 page not found"});
  devices = GetAllDevice(kHost, zavo.port());
  ASSERT_FALSE(devices);
  // The error text is the status code alone; the body of the answer is not part of it.
  EXPECT_EQ(devices.error().text(), "404");
  EXPECT_EQ(log.CountExact("error", "404"), 1u);
}

TEST(Lists, ASilentPlatformEndsTheRequestAtTheLimit) {
  FakeZavo zavo;
  zavo.answer("/device/list", held());
  const auto start = std::chrono::steady_clock::now();
  auto devices = GetAllDevice(kHost, zavo.port(), kShort);
  ASSERT_FALSE(devices);
  // The limit passed is 300 ms. The bound is wide enough for a slow machine, yet far below the
  // default of 60 s, so passing shows that the given limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Limits{}.request, 60s);
}

std::string chnAnswer(const std::string& code) {
  return R"({"devuniquecode":"d1","chnuniquecode":")" + code +
         R"(","chnname":"chn","chnnno":1,"status":[{"statustype":7,"statusvalue":1}]})";
}

// What one channel-state round delivered.
struct ChnInfoResult {
  std::vector<model::GetChnInfoById> records;
  std::vector<base::Error> errors;
};

// Runs one round on an event loop of its own and waits for its end.
ChnInfoResult GetChnInfo(const std::string& host, int64_t port, std::vector<std::string> codes,
                         const Limits& limits = {}) {
  base::EventLoop loop(1);
  loop.Start();
  // Declared after the loop, so it is destroyed first, while the context it uses still exists.
  net::http::AsyncClient client(loop.context());
  // The callbacks hold references to result and ended, so the helper must not return while the
  // round can still call back. That is the reason for the wait, and for Abort when the wait runs
  // out.
  ChnInfoResult result;
  std::promise<void> ended;
  // The qualified name reaches the client's function. Plain GetChnInfo would find this helper in
  // the unnamed namespace first.
  logic::GetChnInfo(
      client, host, port, std::move(codes), limits, [] { return true; },
      [&](model::GetChnInfoById record) { result.records.push_back(std::move(record)); },
      [&](std::vector<base::Error> errors) {
        // Stored before the promise is set: waking the waiting thread through the future is what
        // lets it read result without a lock.
        result.errors = std::move(errors);
        ended.set_value();
      });
  if (ended.get_future().wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the round did not end";
    client.Abort();
  }
  return result;
}

TEST(GetChnInfo, KeepsTheAnsweredChannelsInOrder) {
  FakeZavo zavo;
  for (const char* code : {"c1", "c3"}) {
    zavo.answer(std::string("/channel/uniquecode/") + code,
                {200, "application/json", chnAnswer(code)});
  }
  zavo.answer("/channel/uniquecode/c2", {404, "text/plain", "no"});
  LogCapture log;
  // The 404 for c2 leaves neither a record nor an error, just log lines, so the caller sees two
  // records for three codes.
  const auto got = GetChnInfo(kHost, zavo.port(), {"c1", "c2", "c3"});
  EXPECT_TRUE(got.errors.empty());
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].Chnuniquecode, "c1");
  EXPECT_EQ(got.records[1].Chnuniquecode, "c3");
  ASSERT_EQ(got.records[0].Status.size(), 1u);
  EXPECT_EQ(got.records[0].Status[0].Statustype, 7);
  EXPECT_EQ(log.Count("info", "查询通道信息: c1"), 1u);
  EXPECT_EQ(log.CountExact("error", "404"), 1u);
  EXPECT_EQ(
      log.CountExact("info", R"({"devuniquecode":"","chnuniquecode":"","chnname":"","chnnno":0,)"
                             R"("status":null,"code":0,"desc":""})"),
      1u);  // the empty record
}

TEST(GetChnInfo, ErrorsOfOneChannelKeepTheOthers) {
  FakeZavo zavo;
  zavo.answer("/channel/uniquecode/c1", {200, "application/json", chnAnswer("c1")});
  zavo.answer("/channel/uniquecode/c2", held());
  zavo.answer("/channel/uniquecode/c3",
              {200, "application/json", R"({"chnuniquecode":"c3","chnnno":"7"})"});
  zavo.answer("/channel/uniquecode/c4", {200, "application/json", chnAnswer("c4")});
  LogCapture log;
  // Four codes give three records and two errors. c2 runs into the 300 ms limit and has only an
  // error, while c3, whose chnnno is text instead of a number, has both a record and an error.
  const auto got = GetChnInfo(kHost, zavo.port(), {"c1", "c2", "c3", "c4"}, kShort);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].Chnuniquecode, "c1");
  EXPECT_EQ(got.records[1].Chnuniquecode, "c3");  // decoded as far as it went
  EXPECT_EQ(got.records[2].Chnuniquecode, "c4");
  ASSERT_EQ(got.errors.size(), 2u);
  // The errors follow the order of the codes: the time-out of c2, then the decoding error of c3.
  EXPECT_NE(got.errors[0].text().find("/channel/uniquecode/c2"), std::string::npos);
  EXPECT_NE(got.errors[1].text().find("chnnno"), std::string::npos);
  EXPECT_EQ(log.CountExact("error", "0"), 1u);  // no answer counts as status 0
  // The failure of c2 did not end the round; c3 and c4 were still requested.
  EXPECT_EQ(zavo.seen().size(), 4u);
}

TEST(GetChnInfo, SendsEachCodeAsOneEscapedSegment) {
  FakeZavo zavo;
  // No answers are set, so each code gets the default "{}", which still counts as a record. A
  // slash inside a code becomes %2F so that it does not split the segment, and ".." becomes %2E%2E
  // so that it is not taken as a step up the path.
  const auto got = GetChnInfo(kHost, zavo.port(), {"a b", "x/y", "..", "通道?"});
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.records.size(), 4u);
  std::vector<std::string> targets;
  for (const auto& s : zavo.seen()) targets.push_back(s.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/channel/uniquecode/a%20b", "/channel/uniquecode/x%2Fy",
                                      "/channel/uniquecode/%2E%2E",
                                      "/channel/uniquecode/%E9%80%9A%E9%81%93%3F"}));

  // An empty list still has to report its end, or the helper would wait in vain. No request is
  // made for it, so the count stays at four.
  EXPECT_TRUE(GetChnInfo(kHost, zavo.port(), {}).records.empty());
  EXPECT_EQ(zavo.seen().size(), 4u);
}

// The client against the simulator binary: the start sequence's calls and a polling round.
TEST(ZavoSim, ServesTheClientsCalls) {
  std::string why;
  testsupport::ChildProcess::Options options;
  // Two hosts with three channels each give the six channels expected below. With port 0 the
  // simulator picks its port and prints it.
  options.argv = {testsupport::ToolPath("zavo-sim"),
                  "--port",
                  "0",
                  "--hosts",
                  "2",
                  "--channels",
                  "3",
                  "--seed",
                  "7"};
  auto sim = testsupport::ChildProcess::Start(options, &why);
  ASSERT_TRUE(sim) << why;
  const auto line = sim->WaitForLine("zavo-sim listening on 127.0.0.1:", 10s);
  ASSERT_TRUE(line);
  // The port is whatever follows the last colon of the line. The address has no colon of its own,
  // so the search from the end finds the right one.
  const int64_t port = std::stoll(line->substr(line->rfind(':') + 1));

  ASSERT_TRUE(CancelRegisterPut(kHost, port));
  ASSERT_TRUE(RegPut("10.1.2.3", 8080, kHost, port));
  auto regs = simControl("GET", port, "/sim/registrations");
  ASSERT_TRUE(regs);
  // The simulator returns each received body as a string inside its own JSON, so the quotes
  // searched for carry backslashes.
  EXPECT_NE(
      regs->body.find(R"(\"platformname\":\"zolt\",\"url\":\"http://10.1.2.3:8080/zavo/alarm\")"),
      std::string::npos)
      << regs->body;

  auto devices = GetAllDevice(kHost, port);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->Devices.size(), 2u);
  EXPECT_EQ(devices->Devices[0].Devname, "host-01");
  auto channels = GetAllChn(kHost, port);
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->Channels.size(), 6u);
  EXPECT_EQ(channels->Channels[2].Chnname, "chn-3");

  std::vector<std::string> codes;
  for (const auto& c : channels->Channels) codes.push_back(c.Chnuniquecode);
  // Seven codes go in and six records come back without an error: an unknown channel is left out.
  // It stands last, so the indices of the records still match those of the channel list.
  codes.push_back("no-such-channel");
  auto states = GetChnInfo(kHost, port, codes);
  EXPECT_TRUE(states.errors.empty());
  ASSERT_EQ(states.records.size(), 6u);
  EXPECT_EQ(states.records[4].Devuniquecode, channels->Channels[4].Devuniquecode);
  EXPECT_EQ(states.records[4].Status.size(), 3u);

  ASSERT_TRUE(CancelRegisterPut(kHost, port));
  regs = simControl("GET", port, "/sim/registrations");
  ASSERT_TRUE(regs);
  // An empty array shows that the cancel call removed the registration made above.
  EXPECT_EQ(regs->body, "[]");

  // Comes last because from here on the simulator leaves the client's requests unanswered. The
  // short limits keep the final call from waiting for the default time.
  auto silent = simControl("POST", port, "/sim/silent?on=1");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(GetAllDevice(kHost, port, kShort));
}

}  // namespace
}  // namespace bridge::logic
