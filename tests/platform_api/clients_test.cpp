// The two platform REST clients against a recording server on loopback: what each operation puts
// on the wire in each mode, the token exchange and its renewal, the judgement of answers, and the
// token under concurrent use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/async_client.h"
#include "platform_api/core.h"
#include "platform_api/recording_server.h"
#include "platform_api/sdkapi.h"
#include "platform_api/servicev2.h"
#include "support/log_capture.h"
#include "support/running_loop.h"

namespace platform_api {
namespace {

using testing::Canned;
using testing::Recorded;
using testing::RecordingServer;

// Whole seconds, the unit the clients' clock callback returns. Tests move time by assigning now_
// relative to this value, so no test waits for a token to age.
constexpr int64_t kStart = 1'700'000'000;
// The exchange's lifetime as the platform writes it: 7200 seconds scaled by 10^10.
constexpr int64_t kTwoHours = 72'000'000'000'000;

// Loopback addresses standing for the gateway and, in direct mode, for each platform service.
const std::string kGatewayHost = "127.0.0.6";
// One address per service, all on the same port, so the local address on which a request arrives
// shows which service the client chose. An address added here must also be in the list the
// fixture's server is given.
const std::map<Service, std::string> kServiceHost = {{Service::kCore, "127.0.0.1"},
                                                     {Service::kEvent, "127.0.0.2"},
                                                     {Service::kWarning, "127.0.0.3"},
                                                     {Service::kGateway, "127.0.0.4"},
                                                     {Service::kDriver, "127.0.0.5"}};

// A recording platform: the token exchange answers with a numbered token and two hours of
// lifetime unless a test says otherwise; every other request gets `answer`.
class PlatformFixture : public ::testing::Test {
 protected:
  // The server gets all six addresses at once, so a request sent to the wrong service is still
  // recorded and shows up as a wrong localAddress instead of a refused connection.
  PlatformFixture()
      : server_([this](const Recorded& r) { return respond(r); },
                {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", kGatewayHost}) {}

  // Picks the answer by path while holding mu_, and a custom token answer runs under that lock
  // too. Such a function must therefore not call answerWith or answerTokenWith, which would lock
  // the same non-recursive mutex again; if it sleeps, other requests wait for their answers as
  // well.
  Canned respond(const Recorded& r) {
    std::lock_guard lock(mu_);
    if (r.path == "core/auth/token") {
      // An override returns before tokens_ is advanced, so tokens_ counts default answers only.
      // Tests that install an override count exchanges through server_.count instead.
      if (tokenAnswer_) return tokenAnswer_(r);
      ++tokens_;
      // The first answer is {"token":"tok-1","expires":72000000000000}. The running number lets a
      // test tell from the Authorization header which exchange a request's token came from.
      return {200, "application/json",
              R"({"token":"tok-)" + std::to_string(tokens_.load()) + R"(","expires":)" +
                  std::to_string(kTwoHours) + "}"};
    }
    return answer_;
  }

  // Takes effect for requests answered from now on and stays until replaced. It does not touch the
  // token exchange, which respond handles first.
  void answerWith(Canned c) {
    std::lock_guard lock(mu_);
    answer_ = std::move(c);
  }
  // Replaces the numbered tokens for the rest of the test. Whatever the function captures by
  // reference has to live as long as exchanges can still arrive.
  void answerTokenWith(std::function<Canned(const Recorded&)> f) {
    std::lock_guard lock(mu_);
    tokenAnswer_ = std::move(f);
  }

  // The clock callback reads now_ at the moment it is called, so moving now_ ages the token of a
  // client that already exists. It captures the fixture, which the client must not outlive.
  std::unique_ptr<sdkapi::Client> runtimeClient() {
    return sdkapi::NewClient("http", kGatewayHost, server_.port(), "ak-1", "sk-secret",
                             [this] { return now_.load(); });
  }
  // Fills in the gateway address and all the service addresses in both modes, leaving Enable as
  // the only difference. A client that ignores the mode then reaches a listening address and is
  // caught by the localAddress checks.
  servicev2::Settings serviceSettings(bool viaGateway) {
    servicev2::Settings s;
    s.Host = kGatewayHost;
    s.Port = server_.port();
    s.AppKey = "ak-1";
    s.AppSecret = "sk-secret";
    s.Enable = viaGateway;
    s.CoreHost = kServiceHost.at(Service::kCore);
    s.EventHost = kServiceHost.at(Service::kEvent);
    s.WarningHost = kServiceHost.at(Service::kWarning);
    s.GatewayHost = kServiceHost.at(Service::kGateway);
    s.DriverHost = kServiceHost.at(Service::kDriver);
    s.ServicesPort = server_.port();
    s.now = [this] { return now_.load(); };
    return s;
  }
  std::unique_ptr<servicev2::Client> serviceClient(bool viaGateway) {
    return servicev2::NewClient(serviceSettings(viaGateway));
  }

  // Drops the token exchanges from the server's log and keeps the order of the rest, so a test can
  // index the operations it made whether or not a token had to be fetched first.
  std::vector<Recorded> resourceRequests() const {
    std::vector<Recorded> out;
    for (auto& r : server_.requests())
      if (r.path != "core/auth/token") out.push_back(r);
    return out;
  }
  std::string hostOf(const std::string& address) const {
    return address + ":" + std::to_string(server_.port());
  }

  RecordingServer server_;
  // Atomic because the clients' clock callback may run on other threads than the one that moves
  // the time, as in the concurrent test.
  std::atomic<int64_t> now_{kStart};
  std::mutex mu_;  // guards the answers below, read on the server's thread
  Canned answer_{200, "application/json", ""};
  std::function<Canned(const Recorded&)> tokenAnswer_;
  // Advanced on the server's thread and read by the tests without mu_, hence atomic. Unlike the
  // server's log it is not reset by server_.clear(), so it gives the total over a whole run of
  // cases.
  std::atomic<int> tokens_{0};
};

// ---- what each operation sends ---------------------------------------------------------------

struct WireCase {
  // Names the case in failure output through SCOPED_TRACE; nothing is looked up by it.
  std::string name;
  std::string method;
  std::string path;   // escaped, as on the wire
  std::string query;  // encoded, as on the wire
  std::string body;   // empty: none
  // The service that should receive the request in direct mode. The tests that go through the
  // gateway do not use it, as there one address receives everything.
  Service service;
};

template <class C>
struct OpCase {
  WireCase want;
  // Runs the operation and reduces its outcome to a base::Error, which converts to true on
  // success. Operations that return data pass on the error of their result, so one table can hold
  // both kinds.
  std::function<base::Error(C&)> call;
};

const std::map<std::string, int> kQuery = {{"a", 1}};  // {"a":1}
const std::map<std::string, int> kData = {{"b", 2}};   // {"b":2}
// The JSON text of kQuery, percent-encoded: { becomes %7B, the quotation mark %22, the colon %3A
// and } %7D, while the letter and the digit stay. The comparison is on the exact string, so a
// different but equivalent encoding would fail.
const char* const kQueryParam = "query=%7B%22a%22%3A1%7D";
const char* const kAlarmTable = "报警记录";
// The table name above as UTF-8, with each byte escaped: four characters of three bytes give
// twelve escapes, the first character being %E6%8A%A5.
const char* const kAlarmTablePath = "core/ext/%E6%8A%A5%E8%AD%A6%E8%AE%B0%E5%BD%95";

// The six operations of one resource family with the paths and service the platform expects.
#define FAMILY_CASES(Stem, kPath, kService)                                                  \
  {{"Find" #Stem "Query", "GET", kPath, kQueryParam, "", Service::kService},                 \
   [](C& c) { return c.Find##Stem##Query(kQuery, nullptr); }},                               \
      {{"Find" #Stem "ById", "GET", kPath "/id-1", "", "", Service::kService},               \
       [](C& c) { return c.Find##Stem##ById("id-1", nullptr); }},                            \
      {{"Save" #Stem, "POST", kPath, "", R"({"b":2})", Service::kService},                   \
       [](C& c) { return c.Save##Stem(kData, nullptr); }},                                   \
      {{"Del" #Stem "ById", "DELETE", kPath "/id-1", "", "", Service::kService},             \
       [](C& c) { return c.Del##Stem##ById("id-1", nullptr); }},                             \
      {{"Update" #Stem "ById", "PATCH", kPath "/id-1", "", R"({"b":2})", Service::kService}, \
       [](C& c) { return c.Update##Stem##ById("id-1", kData, nullptr); }},                   \
  {                                                                                          \
    {"Replace" #Stem "ById", "PUT", kPath "/id-1", "", R"({"b":2})", Service::kService},     \
        [](C& c) { return c.Replace##Stem##ById("id-1", kData, nullptr); }                   \
  }

// Operations both clients offer.
template <class C>
std::vector<OpCase<C>> commonCases() {
  // A FAMILY_CASES line expands to six initialisers without a trailing comma. Its lambdas take a
  // C&, so C must name the client type wherever the macro is used, and the path must be a string
  // literal because "/id-1" is appended by literal concatenation. With Event, the first entry is
  // named FindEventQuery and calls c.FindEventQuery on event/event.
  return {
      FAMILY_CASES(Event, "event/event", kEvent),
      FAMILY_CASES(Handler, "event/eventHandler", kEvent),
      FAMILY_CASES(Model, "core/model", kCore),
      FAMILY_CASES(Node, "core/node", kCore),
      FAMILY_CASES(Setting, "core/setting", kCore),
      FAMILY_CASES(Table, "core/table", kCore),
      FAMILY_CASES(User, "core/user", kCore),
      {{"FindWarnQuery", "GET", "warning/warning", "archive=true&query=%7B%22a%22%3A1%7D", "",
        Service::kWarning},
       [](C& c) { return c.FindWarnQuery(true, kQuery, nullptr); }},
      {{"FindWarnById", "GET", "warning/warning/w1", "archive=false", "", Service::kWarning},
       [](C& c) { return c.FindWarnById("w1", false, nullptr); }},
      {{"SaveWarn", "POST", "warning/warning", "archive=true", R"({"b":2})", Service::kWarning},
       [](C& c) { return c.SaveWarn(kData, true, nullptr); }},
      {{"DelWarnById", "DELETE", "warning/warning/w1", "archive=false", "", Service::kWarning},
       [](C& c) { return c.DelWarnById("w1", false, nullptr); }},
      {{"UpdateWarnById", "PATCH", "warning/warning/w1", "archive=true", R"({"b":2})",
        Service::kWarning},
       [](C& c) { return c.UpdateWarnById("w1", true, kData, nullptr); }},
      {{"ReplaceWarnById", "PUT", "warning/warning/w1", "archive=false", R"({"b":2})",
        Service::kWarning},
       [](C& c) { return c.ReplaceWarnById("w1", false, kData, nullptr); }},
      {{"FindExtQuery", "GET", kAlarmTablePath, kQueryParam, "", Service::kCore},
       [](C& c) { return c.FindExtQuery(kAlarmTable, kQuery, nullptr); }},
      {{"FindExtById", "GET", "core/ext/alarms/r1", "", "", Service::kCore},
       [](C& c) { return c.FindExtById("alarms", "r1", nullptr); }},
      {{"SaveExt", "POST", kAlarmTablePath, "", R"({"b":2})", Service::kCore},
       [](C& c) { return c.SaveExt(kAlarmTable, kData, nullptr); }},
      {{"SaveManyExt", "POST", "core/ext/alarms/many", "", R"([{"b":2}])", Service::kCore},
       [](C& c) { return c.SaveManyExt("alarms", std::vector{kData}, nullptr); }},
      {{"DelExtById", "DELETE", "core/ext/alarms/r1", "", "", Service::kCore},
       [](C& c) { return c.DelExtById("alarms", "r1", nullptr); }},
      {{"UpdateExtById", "PATCH", "core/ext/alarms/r1", "", R"({"b":2})", Service::kCore},
       [](C& c) { return c.UpdateExtById("alarms", "r1", kData, nullptr); }},
      {{"ReplaceExtById", "PUT", "core/ext/alarms/r1", "", R"({"b":2})", Service::kCore},
       [](C& c) { return c.ReplaceExtById("alarms", "r1", kData, nullptr); }},
      {{"GetLatest", "GET", "core/data/latest", kQueryParam, "", Service::kCore},
       [](C& c) { return c.GetLatest(kQuery).error(); }},
      {{"PostLatest", "POST", "core/data/latest", "", R"({"a":1})", Service::kCore},
       [](C& c) { return c.PostLatest(kQuery).error(); }},
      {{"GetQuery", "GET", "core/data/query", kQueryParam, "", Service::kCore},
       [](C& c) { return c.GetQuery(kQuery).error(); }},
      {{"PostQuery", "POST", "core/data/query", "", R"({"a":1})", Service::kCore},
       [](C& c) { return c.PostQuery(kQuery).error(); }},
      {{"ChangeCommand", "POST", "driver/driver/d1/command", "", R"({"b":2})", Service::kDriver},
       [](C& c) { return c.ChangeCommand("d1", kData, nullptr); }},
  };
}

// Operations only the service client offers.
std::vector<OpCase<servicev2::Client>> serviceOnlyCases() {
  using C = servicev2::Client;
  // The alias C above is what the macro's lambdas refer to, since this function is not a template.
  // The gateway family belongs to the gateway service, so direct mode expects it at 127.0.0.4.
  return {
      FAMILY_CASES(Gateway, "gateway/gateway", kGateway),
      FAMILY_CASES(Log, "core/log", kCore),
      {{"FindTagsById", "GET", "core/node/tag/n1", "", "", Service::kCore},
       [](C& c) { return c.FindTagsById("n1", nullptr); }},
      {{"FindGatewayByType", "GET", "gateway/gateway/type/modbus", "", "", Service::kGateway},
       [](C& c) { return c.FindGatewayByType("modbus", nullptr); }},
  };
}

#undef FAMILY_CASES

// Declared without a general definition: the specialisations below differ only in return type, so
// callers must name the client type explicitly. A further client type needs its own specialisation
// before checkAll can be used with it.
template <class C>
std::vector<OpCase<C>> allCases();
// The runtime client lacks the methods called in serviceOnlyCases, so its table is the common one
// alone.
template <>
std::vector<OpCase<sdkapi::Client>> allCases() {
  return commonCases<sdkapi::Client>();
}
// The service client must pass the shared cases as well as its own; the two lists are joined so
// that one pass of checkAll covers them.
template <>
std::vector<OpCase<servicev2::Client>> allCases() {
  auto out = commonCases<servicev2::Client>();
  for (auto& c : serviceOnlyCases()) out.push_back(std::move(c));
  return out;
}

class ClientWire : public PlatformFixture {
 protected:
  // Runs every case on a fresh server log and checks the one resource request it made.
  template <class C>
  void checkAll(C& client, const std::function<void(const WireCase&, const Recorded&)>& check) {
    // One client serves the whole table, so a token fetched for the first case is carried over to
    // the later ones. The cases therefore also show that a valid token is reused.
    for (const auto& op : allCases<C>()) {
      SCOPED_TRACE(op.want.name);
      // Without this the log would still hold the previous case's request and the size check below
      // would fail from the second case on. It also removes the recorded token exchange, which is
      // why the callers count exchanges with tokens_.
      server_.clear();
      // A true Error means success. The default answer is a 200 with an empty body, which has to
      // count as success both for operations without a target and for those that return data.
      ASSERT_TRUE(op.call(client)) << op.want.name;
      const auto sent = resourceRequests();
      ASSERT_EQ(sent.size(), 1u);
      const Recorded& r = sent[0];
      EXPECT_EQ(r.method, op.want.method);
      EXPECT_EQ(r.path, op.want.path);
      // Compared as raw text, so the order of parameters matters: for FindWarnQuery archive comes
      // before query.
      EXPECT_EQ(r.query, op.want.query);
      EXPECT_EQ(r.body, op.want.body);
      // Expected on requests without a body too, such as GET and DELETE.
      EXPECT_EQ(r.header("content-type"), "application/json");
      check(op.want, r);
    }
  }
};

// The clock stays at kStart throughout, so the token from the first operation remains valid and
// tok-1 is expected on all the requests.
TEST_F(ClientWire, RuntimeClientSendsEveryOperationToTheGatewayWithTheToken) {
  auto client = runtimeClient();
  checkAll<sdkapi::Client>(*client, [&](const WireCase& want, const Recorded& r) {
    EXPECT_EQ(r.localAddress, kGatewayHost);
    EXPECT_EQ(r.header("authorization"), "tok-1");  // the bare token, no scheme word
    // Only POST carries "Request-Type".
    if (want.method == "POST") {
      EXPECT_EQ(r.header("request-type"), "service");
    } else {
      EXPECT_FALSE(r.has("request-type"));
    }
  });
  EXPECT_EQ(tokens_.load(), 1);
}

TEST_F(ClientWire, ServiceClientInDirectModeAddressesEachServiceWithoutToken) {
  auto client = serviceClient(false);
  checkAll<servicev2::Client>(*client, [&](const WireCase& want, const Recorded& r) {
    // All services share one port, so the address is what separates them; the Host header must
    // agree with it, since the client builds both from its settings.
    EXPECT_EQ(r.localAddress, kServiceHost.at(want.service));
    EXPECT_EQ(r.header("host"), hostOf(kServiceHost.at(want.service)));
    EXPECT_EQ(r.header("request-type"), "service");
    EXPECT_FALSE(r.has("authorization"));
  });
  EXPECT_EQ(server_.count("core/auth/token"), 0u);
}

// Differs from the runtime client in one header: here Request-Type goes out with every method, not
// just with POST.
TEST_F(ClientWire, ServiceClientInGatewayModeSendsEverythingToTheGatewayWithTheToken) {
  auto client = serviceClient(true);
  checkAll<servicev2::Client>(*client, [&](const WireCase&, const Recorded& r) {
    EXPECT_EQ(r.localAddress, kGatewayHost);
    EXPECT_EQ(r.header("request-type"), "service");
    EXPECT_EQ(r.header("authorization"), "tok-1");
  });
  EXPECT_EQ(tokens_.load(), 1);
}

TEST_F(ClientWire, ServiceClientInGatewayModeExchangesItsKeyForTheToken) {
  servicev2::Settings s = serviceSettings(true);
  // Overrides the fixture's key pair so that the exchange can be seen to use the values from the
  // settings.
  s.AppKey = "ak-g";
  s.AppSecret = "sk-g";
  auto client = servicev2::NewClient(s);
  ASSERT_TRUE(client->FindNodeById("n1", nullptr));
  const auto sent = server_.requests();
  // The unfiltered log is used here because the exchange itself is under test. It has to come
  // first, as the resource request needs its token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/core/auth/token?appkey=ak-g&appsecret=sk-g");
  EXPECT_EQ(sent[1].target, "/core/node/n1");
}

// Ids and table names are data, so characters with a meaning in a URL are escaped: the slash in
// "a/b c" becomes %2F and the space %20, which keeps it one path segment, and the question mark in
// "x?y" becomes %3F so that it does not start a query.
TEST_F(ClientWire, TextArgumentsStayOneSegment) {
  auto client = serviceClient(false);
  ASSERT_TRUE(client->FindNodeById("a/b c", nullptr));
  ASSERT_TRUE(client->FindExtById("..", "x?y", nullptr));
  const auto sent = resourceRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "core/node/a%2Fb%20c");
  // The dots are escaped as well, since a bare .. segment would be read as a step up the path.
  EXPECT_EQ(sent[1].path, "core/ext/%2E%2E/x%3Fy");
}

// JSON has no way to write NaN, so turning the argument into the query parameter fails, whether
// the NaN stands alone or inside an array.
TEST_F(ClientWire, UnencodableQueryFailsBeforeAnyRequest) {
  auto client = runtimeClient();
  EXPECT_FALSE(client->FindNodeQuery(std::nan(""), nullptr));
  EXPECT_FALSE(client->GetLatest(std::vector{std::nan("")}).ok());
  // Checks the full log, exchanges included: the argument is encoded before a token is fetched, so
  // a bad argument costs no round trip.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientWire, VerbsSendCallerBuiltUrls) {
  auto client = runtimeClient();
  Url url;
  url.authority = hostOf(kGatewayHost);
  // The path of a Url is given unescaped and is escaped on sending, so the space goes out as %20.
  // The raw query below is expected on the wire as written.
  url.path = "core/custom path";
  url.rawQuery = "x=1";
  ASSERT_TRUE(client->Put(url, "raw text", nullptr));
  const auto sent = resourceRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/core/custom%20path?x=1");
  EXPECT_EQ(sent[0].body, "raw text");  // text is sent unchanged, not as a JSON string
}

TEST_F(ClientWire, RuntimeClientAccessors) {
  auto client = sdkapi::NewClient("http", "::1", 9000, "k", "s");
  // An IPv6 literal needs brackets here, because otherwise its colons could not be told from the
  // one before the port. No request is made, so nothing has to listen on that port.
  EXPECT_EQ(client->Host(), "[::1]:9000");
  EXPECT_EQ(client->AK(), "k");
  EXPECT_EQ(client->SK(), "s");
}

// ---- the driver configuration --------------------------------------------------------------

class DriverConfigTest : public PlatformFixture {};

// DriverConfig judges answers more strictly than the other operations: 201 and 204 are failures
// here, while AnswerTest expects both to succeed. A good body comes back byte for byte, spaces and
// newline included, whereas the error text carries the status and the trimmed body, so " [] " with
// status 201 ends in "[]".
TEST_F(DriverConfigTest, OnlyStatus200ReturnsTheRawBody) {
  struct Case {
    Canned answer;
    bool ok;
    std::string want;  // the body or the error text
  };
  const std::vector<Case> cases = {
      {{200, "application/json", "[]"}, true, "[]"},
      {{200, "text/plain", ""}, true, ""},
      {{200, "application/json", " [ {\"id\":1} ] \n"}, true, " [ {\"id\":1} ] \n"},
      {{500, "text/plain", "boom"}, false, "请求状态:500,响应:boom"},
      {{204, "", ""}, false, "请求状态:204,响应:"},
      {{201, "application/json", " [] "}, false, "请求状态:201,响应:[]"},
  };
  auto runtime = runtimeClient();
  auto direct = serviceClient(false);
  auto gateway = serviceClient(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    answerWith(c.answer);
    // The three clients share one expectation: neither the client type nor the mode may change how
    // the answer is judged.
    for (auto got : {runtime->DriverConfig("drv", "svc-1"), direct->DriverConfig("drv", "svc-1"),
                     gateway->DriverConfig("drv", "svc-1")}) {
      ASSERT_EQ(got.ok(), c.ok);
      EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
    }
  }
}

TEST_F(DriverConfigTest, NoTokenAndTheHeadersOfEachClient) {
  answerWith({200, "application/json", "[]"});
  ASSERT_TRUE(runtimeClient()->DriverConfig("drv", "svc-1").ok());
  ASSERT_TRUE(serviceClient(false)->DriverConfig("drv", "svc-1").ok());
  ASSERT_TRUE(serviceClient(true)->DriverConfig("drv", "svc-1").ok());
  // The calls block and run one after another, so the log order is runtime, direct, gateway, and
  // the indexes below rely on it.
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 3u);  // no token exchange in any mode
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "driver/driver/drv/svc-1/config");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has("authorization"));
  }
  EXPECT_EQ(sent[0].localAddress, kGatewayHost);
  // As with the runtime client's other GET requests, there is no Request-Type header.
  EXPECT_FALSE(sent[0].has("request-type"));
  EXPECT_EQ(sent[1].localAddress, kServiceHost.at(Service::kDriver));
  EXPECT_EQ(sent[1].header("request-type"), "service");
  EXPECT_EQ(sent[2].localAddress, kGatewayHost);
  EXPECT_EQ(sent[2].header("request-type"), "service");
}

TEST_F(DriverConfigTest, RefusedConnectionIsATransportError) {
  servicev2::Settings s = serviceSettings(false);
  // In direct mode the service addresses are combined with ServicesPort, so changing it is enough
  // to make the connection fail while Port keeps its value.
  s.ServicesPort = 1;  // nothing listens there
  auto got = servicev2::NewClient(s)->DriverConfig("drv", "svc-1");
  ASSERT_FALSE(got.ok());
  // With no answer there is no status or body to report, so the text has to name the request that
  // failed.
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("driver/driver/drv/svc-1/config"));
}

// ---- the token -----------------------------------------------------------------------------

class TokenTest : public PlatformFixture {};

TEST_F(TokenTest, FirstRequestExchangesWithOnlyTheContentTypeHeader) {
  auto client = runtimeClient();
  ASSERT_TRUE(client->FindNodeById("n1", nullptr));
  const auto sent = server_.requests();
  // Creating the client sends nothing; the exchange happens when the first operation needs a
  // token, which gives two requests for one call.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/core/auth/token?appkey=ak-1&appsecret=sk-secret");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].has("authorization"));
  EXPECT_FALSE(sent[0].has("request-type"));
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].header("authorization"), "tok-1");
}

// Renewal is due when the time left is strictly under five seconds. With the token good until
// kStart + 7200, a request at expiry - 5 has exactly five left and keeps it, while one at expiry -
// 4 has four left and renews.
TEST_F(TokenTest, RenewsOnceFewerThanFiveSecondsRemain) {
  auto runtime = runtimeClient();
  auto gateway = serviceClient(true);
  const int64_t expiry = kStart + 7200;
  // Each step: the clock, then whether that request renews the token.
  const std::vector<std::pair<int64_t, bool>> steps = {
      {kStart, true}, {expiry - 6, false}, {expiry - 5, false}, {expiry - 4, true}};
  auto runAll = [&](auto& client) {
    now_ = kStart;
    int renewals = 0;
    for (const auto& [at, renews] : steps) {
      SCOPED_TRACE(at - expiry);
      now_ = at;
      // The log is shared by both clients and not cleared between steps, so the count is taken as
      // a difference around the one request.
      const size_t before = server_.count("core/auth/token");
      EXPECT_TRUE(client.FindModelById("m1", nullptr));
      EXPECT_EQ(server_.count("core/auth/token") - before, renews ? 1u : 0u);
      renewals += renews ? 1 : 0;
    }
    // The last request went out with the renewed token.
    EXPECT_EQ(resourceRequests().back().header("authorization"),
              "tok-" + std::to_string(tokens_.load()));
    return renewals;
  };
  // Each client holds its own token: the second run begins with the clock back at kStart, where
  // the first client's token would still be good, and yet it makes its own first exchange.
  EXPECT_EQ(runAll(*runtime), 2);
  EXPECT_EQ(runAll(*gateway), 2);
}

// The division is an integer one that truncates toward zero: 9,999,999,999 gives 0 and
// -15,000,000,000 gives -1, not -2. The lifetime shows only through whether the second request
// renews, which it must for anything under five seconds.
TEST_F(TokenTest, LifetimeIsTheAnswerDividedByTenToTheTen) {
  struct Case {
    int64_t answered;
    int64_t lifetime;
  };
  for (const auto& c :
       std::vector<Case>{{kTwoHours, 7200}, {9'999'999'999, 0}, {-15'000'000'000, -1}}) {
    SCOPED_TRACE(c.answered);
    // Captures the case by reference. That holds because the next iteration installs a new
    // function before it sends anything.
    answerTokenWith([&](const Recorded&) {
      return Canned{200, "application/json",
                    R"({"token":"t","expires":)" + std::to_string(c.answered) + "}"};
    });
    now_ = kStart;
    // A new client for each case, so that no token from the previous lifetime is still held.
    auto client = runtimeClient();
    ASSERT_TRUE(client->FindUserById("u1", nullptr));
    // A lifetime under five seconds is due at once: the next request renews again.
    const size_t before = server_.count("core/auth/token");
    ASSERT_TRUE(client->FindUserById("u1", nullptr));
    EXPECT_EQ(server_.count("core/auth/token") - before, c.lifetime >= 5 ? 0u : 1u);
  }
}

// An exchange answered with 201 yields no token, yet the operation is still sent. The caller then
// gets the platform's own answer to that request, trimmed, and not an error about the exchange.
TEST_F(TokenTest, FailedExchangeSendsTheRequestWithAnEmptyTokenAndRetriesNextTime) {
  answerTokenWith([](const Recorded&) { return Canned{201, "text/plain", " created \n"}; });
  answerWith({401, "text/plain", "  unauthorized\n"});
  auto client = serviceClient(true);
  for (int i = 0; i < 2; ++i) {
    auto err = client->FindNodeById("n1", nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.text(), "unauthorized");  // the platform's refusal reaches the caller
  }
  EXPECT_EQ(server_.count("core/auth/token"), 2u);  // every request tries again
  for (const auto& r : resourceRequests()) {
    // Asked first so that a header sent with an empty value is told apart from one that is
    // missing.
    ASSERT_TRUE(r.has("authorization"));
    EXPECT_EQ(r.header("authorization"), "");
  }
}

TEST_F(TokenTest, DirectModeNeverExchanges) {
  auto client = serviceClient(false);
  ASSERT_TRUE(client->SaveExt("alarms", kData, nullptr));
  // Well past the two hours a token lasts, so a client that did track a token would have to
  // exchange here.
  now_ = kStart + 100'000;
  ASSERT_TRUE(client->SaveExt("alarms", kData, nullptr));
  EXPECT_EQ(server_.count("core/auth/token"), 0u);
}

// The request that finds no token starts the exchange and the others must wait for its result. If
// each thread exchanged for itself, the count below would be up to eight instead of one.
TEST_F(TokenTest, ConcurrentRequestsInGatewayModeRenewOnce) {
  answerTokenWith([](const Recorded&) {
    // A slow exchange, so that every request arrives while it is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Canned{200, "application/json", R"({"token":"shared","expires":72000000000000})"};
  });
  auto client = serviceClient(true);
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop goes on changing it while the threads run; the rest is
    // captured by reference, which is sound as the threads are joined before those variables go
    // away.
    threads.emplace_back([&, i] {
      if (!client->FindNodeById("n" + std::to_string(i), nullptr)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Read from the server's log, since a custom token answer leaves tokens_ at zero.
  EXPECT_EQ(server_.count("core/auth/token"), 1u);
  const auto sent = resourceRequests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads));
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "shared");
}

// Rows go through the process's client on the loop: callers that do not wait renew the token once
// between them, and the gateway's 502, 503 and 504 say the row never reached the service.
TEST_F(TokenTest, RowsOnTheLoopRenewTheTokenOnceAndTellUnseenAnswersApart) {
  answerTokenWith([](const Recorded&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Canned{200, "application/json", R"({"token":"shared","expires":72000000000000})"};
  });
  // The order of declaration matters: the HTTP client uses the loop's context and the platform
  // client uses the HTTP client through a plain pointer, so they must be destroyed in reverse, the
  // platform client first.
  testsupport::RunningLoop loop;
  net::http::AsyncClient http(loop.context());
  servicev2::Settings settings = serviceSettings(true);
  settings.http = &http;
  auto client = servicev2::NewClient(settings);

  // Starts n saves without waiting in between and returns once all have reported. The callbacks
  // write to locals of this lambda by reference, so it has to wait for them before returning.
  // Outcomes are in order of completion, not of sending.
  auto saveAll = [&](int n) {
    std::mutex mu;
    std::vector<base::Error> outcomes;
    std::condition_variable done;
    for (int i = 0; i < n; ++i) {
      client->SaveExtAsync("alarms", kData, [&](base::Error err) {
        std::lock_guard lock(mu);
        outcomes.push_back(std::move(err));
        // Notifies while still holding the lock, so the waiter cannot wake, return and destroy the
        // condition variable during this call.
        done.notify_all();
      });
    }
    std::unique_lock lock(mu);
    // The predicate compares the count, so callbacks that finished before the wait began are not
    // missed. The ten seconds only bound a hang; the slow exchange takes 200 milliseconds.
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10),
                              [&] { return outcomes.size() == static_cast<size_t>(n); }));
    return outcomes;
  };
  for (const auto& err : saveAll(8)) EXPECT_TRUE(err) << err.text();
  EXPECT_EQ(server_.count("core/auth/token"), 1u);
  const auto sent = resourceRequests();
  ASSERT_EQ(sent.size(), 8u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "core/ext/alarms");
    EXPECT_EQ(r.header("authorization"), "shared");
  }

  // The kind depends on the status alone. A caller can use kNotDelivered to tell a row the service
  // has not seen from one it answered with 500 or 400, which are reported as kOther.
  const std::pair<int, base::ErrorKind> kinds[] = {{502, base::ErrorKind::kNotDelivered},
                                                   {503, base::ErrorKind::kNotDelivered},
                                                   {504, base::ErrorKind::kNotDelivered},
                                                   {500, base::ErrorKind::kOther},
                                                   {400, base::ErrorKind::kOther}};
  for (const auto& [status, kind] : kinds) {
    SCOPED_TRACE(status);
    answerWith({status, "text/plain", " busy \n"});
    const auto outcomes = saveAll(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0]);
    // The classification does not replace the message: the text is still the trimmed body for all
    // five statuses.
    EXPECT_EQ(outcomes[0].text(), "busy");
    EXPECT_EQ(outcomes[0].kind(), kind);
  }
  // A blocking operation over the same client waits for the loop's answer.
  answerWith({200, "application/json", ""});
  EXPECT_TRUE(client->SaveExt("alarms", kData, nullptr));
}

// ---- judging answers -----------------------------------------------------------------------

struct Node {
  std::string Name;
  int64_t Count = 0;
  // Binds the JSON keys name and count to the fields, which is how the decoder finds its way from
  // an answer to this struct.
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::Member{"Name", "name", &Node::Name},
                      base::json::Member{"Count", "count", &Node::Count}};
  }
};

class AnswerTest : public PlatformFixture {};

// Covers three things at once: which statuses succeed, when the body is decoded, and what happens
// to a target that already holds a value. A 2xx status is not enough, as 205 fails; and a 200 is
// decoded only when its content type is JSON, with parameters such as charset allowed.
TEST_F(AnswerTest, StatusJudgementAndDecoding) {
  struct Case {
    std::string name;
    Canned answer;
    bool ok;
    std::optional<std::string> error;  // the error text, when it is to be checked
    std::optional<Node> decoded;       // the target afterwards, which starts as {"old", 7}
  };
  // Both fields are non-default so that three outcomes can be told apart: untouched stays {"old",
  // 7}, decoded takes the answer's values, and a key the answer lacks is reset. For {"NAME":"n"}
  // the result is {"n", 0}: Count does not keep its 7.
  const Node old{"old", 7};
  const std::vector<Case> cases = {
      {"200 JSON decodes",
       {200, "application/json", R"({"name":"n","count":3,"x":1})"},
       true,
       std::nullopt,
       Node{"n", 3}},
      {"key case folds",
       {200, "application/json; charset=utf-8", R"({"NAME":"n"})"},
       true,
       std::nullopt,
       Node{"n", 0}},
      {"201 JSON decodes",
       {201, "application/json", R"({"name":"c"})"},
       true,
       std::nullopt,
       Node{"c", 0}},
      {"200 without JSON type leaves target",
       {200, "text/plain", R"({"name":"n"})"},
       true,
       std::nullopt,
       old},
      {"204 succeeds untouched", {204, "", ""}, true, std::nullopt, old},
      {"205 fails with empty text", {205, "", ""}, false, "", old},
      {"404 fails with trimmed body",
       {404, "text/plain", "  not found\n"},
       false,
       "not found",
       old},
      {"wrong type is a decoding error",
       {200, "application/json", R"({"count":"3"})"},
       false,
       std::nullopt,
       std::nullopt},
  };
  auto client = serviceClient(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.answer);
    // A fresh copy per case, so one case's decoding cannot pass for the next one's untouched
    // target.
    Node target = old;
    auto err = client->FindNodeById("n1", target);
    ASSERT_EQ(err.ok(), c.ok) << err.text();
    if (c.error) {
      EXPECT_EQ(err.text(), *c.error);
    }
    // Skipped for the wrong-type case, where neither the target's state after the failure nor the
    // error's wording is laid down.
    if (c.decoded) {
      EXPECT_EQ(target.Name, c.decoded->Name);
      EXPECT_EQ(target.Count, c.decoded->Count);
    }
  }
}

// These operations return their data in the result instead of filling a target, but judge statuses
// in the same way: the 404 gives its trimmed body as the error, and an empty array is a success
// with no records.
TEST_F(AnswerTest, DataOperationsReturnTheirRecords) {
  auto client = runtimeClient();
  answerWith({404, "text/plain", " no data \n"});
  auto missing = client->GetLatest(kQuery);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no data");

  answerWith({200, "application/json", "[]"});
  auto empty = client->GetLatest(kQuery);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  answerWith({200, "application/json",
              R"([{"tagId":"t1","uid":"u1","time":1700000000000,"value":12.5}])"});
  // The GET and POST forms differ only in how the query is sent, so the test uses one or the other
  // for each kind of answer.
  auto latest = client->PostLatest(kQuery);
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].TagId, "t1");
  EXPECT_EQ((*latest)[0].Time, 1700000000000);
  EXPECT_EQ((*latest)[0].Value.as_double(), 12.5);

  answerWith(
      {200, "application/json",
       R"({"results":[{"series":[{"name":"s","columns":["time","v"],"values":[[1,"x"]]}]}]})"});
  auto query = client->GetQuery(kQuery);
  ASSERT_TRUE(query.ok());
  ASSERT_EQ(query->Results.size(), 1u);
  ASSERT_EQ(query->Results[0].Series.size(), 1u);
  EXPECT_EQ(query->Results[0].Series[0].Columns, (std::vector<std::string>{"time", "v"}));
  // Values holds rows whose cells follow the order of Columns: row 0 is [1,"x"], so cell 1 belongs
  // to column v.
  EXPECT_EQ(query->Results[0].Series[0].Values[0][1].as_string(), "x");

  // A success without a body still yields a value, a default one with no results, so callers need
  // not treat 204 apart.
  answerWith({204, "", ""});
  auto none = client->PostQuery(kQuery);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Results.empty());
}

// ---- logging -------------------------------------------------------------------------------

// The first line of `text` that contains `needle`.
std::string lineWith(const std::string& text, const std::string& needle) {
  // Finds the needle, then widens to the line breaks around it. In "a\nbc\n" with needle "c" the
  // match is at 3, the break before it at 1 and the line starts at 2, giving "bc". Without a break
  // before the match the line starts at 0; without one after it, substr stops at the end of the
  // text. A missing needle gives a message naming it, which then shows in the failed matcher.
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "<no line with " + needle + ">";
  const size_t begin = text.rfind('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// Goes through three failing exchanges and a good one, using a new client for each so that no
// earlier token or attempt plays a part. The operations' own results are discarded, as only the
// log matters.
TEST_F(TokenTest, ExchangeFailuresAreLoggedWithoutSecrets) {
  // Has to exist before the first request, so that the capture covers all four exchanges.
  testsupport::LogCapture log;
  // A status other than 200: a warning with the status and the trimmed body.
  answerTokenWith([](const Recorded&) { return Canned{201, "text/plain", "  later \n"}; });
  (void)runtimeClient()->FindNodeById("n1", nullptr);
  // A 200 whose body is not a token: an error.
  answerTokenWith([](const Recorded&) { return Canned{200, "application/json", "[1]"}; });
  (void)runtimeClient()->FindNodeById("n1", nullptr);
  // Nothing listens: an error naming the request but not its query.
  (void)sdkapi::NewClient("http", "127.0.0.1", 1, "ak-1", "sk-secret")->FindNodeById("n1", nullptr);
  // A good exchange logs nothing, and the token it brings never shows.
  answerTokenWith([](const Recorded&) {
    return Canned{200, "application/json", R"({"token":"tok-hidden","expires":72000000000000})"};
  });
  // Makes the operation after the good exchange fail. That error goes to the caller and must not
  // add a log line, which the count at the end confirms.
  answerWith({500, "text/plain", "x"});
  (void)runtimeClient()->FindNodeById("n1", nullptr);

  const std::string text = log.Text();
  EXPECT_THAT(lineWith(text, "token查询错误,状态:201,信息:later"),
              ::testing::HasSubstr("level=warning"));
  // The colon right after the prefix keeps this from matching the warning, where a comma and the
  // status follow the same words.
  EXPECT_THAT(lineWith(text, "token查询错误:"), ::testing::HasSubstr("level=error"));
  // This path can only come from the exchange's request URL, and the two checks after it make sure
  // that the query with the key pair was cut off.
  EXPECT_THAT(text, ::testing::HasSubstr("core/auth/token"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("sk-secret")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("appsecret")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tok-hidden")));
  // One line for each failed exchange: the 201, the body that is not a token and the refused
  // connection. Any extra message, or a message spread over two lines, would change the count; the
  // log is printed if it does.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

}  // namespace
}  // namespace platform_api
