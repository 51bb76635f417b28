// TLS to the brokers and the platform with certificates made at test time: a CA, a server
// certificate for "localhost", a client certificate, an expired server certificate and one from
// another CA. Real servers on 127.0.0.1: mosquitto with TLS listeners that require client
// certificates, rabbitmq-server with a TLS listener, the platform simulator behind a TLS front.
#include "net/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "net/async_client.h"
#include "net/client.h"
#include "platform_api/sdkapi.h"
#include "support/binary_rig.h"
#include "support/brokers.h"
#include "support/connect_proxy.h"
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/running_loop.h"
#include "support/tls_certs.h"
#include "transport/amqp.h"
#include "transport/mqtt.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The certificates of the whole executable, made once and removed at exit.
const testsupport::TestCertificates& Certs() {
  // Owns the directory of the test certificates: the one static instance below is destroyed at
  // normal program exit, and its destructor removes the files.
  struct Made {
    testsupport::TestCertificates certs;
    ~Made() {
      std::error_code ec;
      // An empty dir means that making the certificates failed and there is nothing to delete. The
      // error_code overload keeps a failed removal from throwing out of a destructor.
      if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
    }
  };
  static const Made made = [] {
    auto m = testsupport::MakeTestCertificates();
    // A failure is recorded in whichever test asks first. The empty set is then kept for the rest
    // of the run, so later callers get empty paths and no second attempt is made.
    if (!m) {
      ADD_FAILURE() << m.error().text();
      return Made{};
    }
    // Returned as a temporary, so it is built directly in the static. A named local that got
    // copied out would run ~Made on the way and delete the directory while the paths are still in
    // use.
    return Made{*m};
  }();
  return made.certs;
}

// A plain TCP server on loopback that records the first bytes each client sends and then closes:
// shows what a client writes before any TLS could protect it.
class FirstBytesRecorder {
 public:
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, so the caller can walk it while further sessions append.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Handles one accepted connection: collects what the client sends for up to 500 ms without ever
  // answering. A TLS client therefore gets no further than its first message, and that is what is
  // kept.
  void session(int c) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    // The size is tested before each read, so the result can pass 4096: with 4095 bytes held, one
    // more recv may add 4096 and give 8191. Polling in 50 ms steps lets the deadline be noticed
    // while the client is silent.
    while (std::chrono::steady_clock::now() < deadline && got.size() < 4096) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      char buf[4096];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      // 0 means the client closed and a negative value is an error. Either way the bytes so far
      // are still recorded, possibly an empty string, which the tests reject.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Recorded before the close that ends the client's attempt.
    std::lock_guard lock(mu_);
    received_.push_back(std::move(got));
  }

  // Guards received_, which the sessions write while the test reads it.
  std::mutex mu_;
  std::vector<std::string> received_;
  // last: its thread ends before what the sessions use goes away
  testsupport::LoopbackServer server_{[this](int fd, int) { session(fd); }};
};

using Loop = testsupport::RunningLoop;

// A client's settings that the good server accepts.
net::tls::Settings GoodClient() {
  // Built anew on each call, so a test can spoil a single field and know that this field alone
  // explains the refusal.
  net::tls::Settings s;
  s.enabled = true;
  s.caFile = Certs().caFile;
  s.certFile = Certs().clientCert;
  s.keyFile = Certs().clientKey;
  s.serverName = "localhost";
  return s;
}

// ---- MQTT ----

class MqttTls : public ::testing::Test {
 protected:
  // One broker serves all tests of the suite. Without mosquitto it stays null and SetUp skips each
  // test; if the start fails, it stays null too and SetUp fails each test.
  static void SetUpTestSuite() {
    if (!testsupport::MosquittoInstalled()) return;
    testsupport::MosquittoOptions options;
    // The order matters: tests pick a listener by index, tlsPort(0) for the valid certificate and
    // tlsPort(1) for the expired one.
    options.tlsListeners = {{Certs().serverCert, Certs().serverKey},
                            {Certs().expiredCert, Certs().expiredKey}};
    options.clientCaFile = Certs().caFile;
    auto broker = testsupport::Mosquitto::Start(options);
    if (!broker) {
      ADD_FAILURE() << broker.error().text();
      return;
    }
    // Ownership passes to the raw static pointer, and TearDownTestSuite is the place that gives it
    // back.
    broker_ = std::move(*broker).release();
  }
  static void TearDownTestSuite() {
    // Also runs when no broker was started; deleting a null pointer does nothing.
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_NE(broker_, nullptr);
  }

  static testsupport::Mosquitto* broker_;
  Loop loop_;
};
testsupport::Mosquitto* MqttTls::broker_ = nullptr;

// The collector subscribes on the plain port before anything is published, so TLS is exercised on
// the sending side alone and no point can go out ahead of the subscription.
TEST_F(MqttTls, PointsArriveOverTlsWithTheClientCertificate) {
  auto sub = testsupport::MqttCollector::Connect(broker_->host(), broker_->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", broker_->tlsPort(0), "", "",
                                       {}, GoodClient());
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*mqtt)->Publish("data/tls-asset", fmt::format("point {}", i)).ok());
  }
  // Waits for up to 10 s for three messages. The size is asserted before got[2] is read, which
  // would otherwise be out of range.
  const auto got = (*sub)->WaitFor(3, 10s);
  ASSERT_EQ(got.size(), 3u) << broker_->Log();
  EXPECT_EQ(got[2].payload, "point 2");
  (*mqtt)->Close();
}

// Each case differs from the accepted settings in one respect: the trusted CA, the expected name,
// the listener or the client certificate. The error has to carry the matching cause right after
// the transport's own prefix.
TEST_F(MqttTls, EachVerificationFailureIsRefusedNamingItsCause) {
  struct Case {
    const char* what;
    net::tls::Settings tls;
    // Index passed to tlsPort: 0 is the valid certificate, 1 the expired one.
    size_t listener;
    std::string cause;
  };
  auto wrongCa = GoodClient();
  wrongCa.caFile = Certs().otherCaFile;
  auto wrongName = GoodClient();
  wrongName.serverName = "broker.example";
  // Certificate and key are cleared together, as one without the other would be a different fault
  // from having no client certificate.
  auto noClientCert = GoodClient();
  noClientCert.certFile.clear();
  noClientCert.keyFile.clear();
  // The last case fixes only the start of its message, because what follows the colon is left
  // open. The other three name the verification fault itself.
  const Case cases[] = {
      {"wrong CA", wrongCa, 0, "certificate verification failed: unknown issuer"},
      {"wrong name", wrongName, 0, "certificate verification failed: name mismatch"},
      {"expired", GoodClient(), 1, "certificate verification failed: expired"},
      {"no client certificate", noClientCert, 0, "TLS handshake failed: "},
  };
  // Watches every ordinary topic from before the first attempt, so that the last check of the test
  // can show that none of these connections published anything.
  auto sub = testsupport::MqttCollector::Connect(broker_->host(), broker_->port(), "#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", broker_->tlsPort(c.listener),
                                         "", "", {}, c.tls);
    ASSERT_FALSE(mqtt.ok());
    EXPECT_THAT(mqtt.error().text(), StartsWith("消息队列连接错误," + c.cause));
  }
  // Insecure mode skips exactly these checks (the broker still wants the client certificate).
  auto insecure = GoodClient();
  // Two faults at once, a CA that did not issue the certificate and the expired listener. Either
  // one alone is refused above, so success here shows that both checks are skipped.
  insecure.caFile = Certs().otherCaFile;
  insecure.insecureSkipVerify = true;
  auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", broker_->tlsPort(1), "", "",
                                       {}, insecure);
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  (*mqtt)->Close();
  // The wait is short because it runs out in full whenever the test passes.
  EXPECT_TRUE((*sub)->WaitFor(1, 200ms).empty());
}

// A local file problem has to be told apart from a refused handshake: the message gives the
// setting's full name and the path, so an operator knows which entry to correct.
TEST_F(MqttTls, AFileThatCannotBeLoadedNamesTheSettingAndTheFile) {
  auto tls = GoodClient();
  tls.caFile = "/nonexistent/ca.pem";
  auto mqtt =
      transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", broker_->tlsPort(0), "", "", {}, tls);
  ASSERT_FALSE(mqtt.ok());
  EXPECT_THAT(mqtt.error().text(),
              StartsWith("消息队列连接错误,mqtt.tls.caFile: cannot load /nonexistent/ca.pem"));
}

// Restarts a broker of its own, as the suite's shared one must stay up for the other tests. The
// transport connects once with a valid certificate, then meets an expired one, then the valid one
// again, and a message published in between has to survive.
TEST(MqttTlsRedial, AVerificationFailureWhileRedialingIsLoggedOnceAndTheRedialsGoOn) {
  if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  const auto& c = Certs();
  testsupport::MosquittoOptions options;
  options.tlsListeners = {{c.serverCert, c.serverKey}};
  options.clientCaFile = c.caFile;
  // The collector's session outlives the restarts: whichever of it and the transport is back
  // first, what the transport sends reaches it.
  options.persistent = true;
  auto broker = testsupport::Mosquitto::Start(options);
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  auto& b = **broker;
  Loop loop;
  testsupport::LogCapture log;
  auto mqtt =
      transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", b.tlsPort(0), "", "", {}, GoodClient());
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();

  // The broker comes back with an expired certificate on the same port.
  const auto conf = b.dir() / "mosquitto.conf";
  // The empty TestCertificates serves only to reach its Read helper. The text stays in memory, and
  // both swaps edit this same copy.
  std::string text = testsupport::TestCertificates{}.Read(conf.string());
  const auto swap = [&](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // string cannot match itself for ever. Putting "ab" for "a" at position 0, for example,
    // continues at position 2.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the broker is restarted and reads it.
    std::ofstream(conf) << text;
  };
  // Only file paths change and the port stays as it was, so the transport's redials reach the same
  // listener. Certificate and key have to be swapped as a pair, since a key that does not belong
  // to its certificate would break the listener itself.
  swap(c.serverCert, c.expiredCert);
  swap(c.serverKey, c.expiredKey);
  ASSERT_TRUE(b.Restart().ok());
  // Publishing has to succeed although the broker is refusing the transport: the message is
  // accepted now and delivered after the reconnect, as the end of the test checks.
  ASSERT_TRUE((*mqtt)->Publish("data/redial", "while refused"));
  // The fixed client id ties the collector to the session that the persistent broker keeps over
  // the next restart. It uses the plain port, so the expired certificate does not keep it out.
  auto sub = testsupport::MqttCollector::Connect(b.host(), b.port(), "data/#", "tls-redial-sink");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  // Redials after 1 s and 2 s more: both refused, one line.
  std::this_thread::sleep_for(4500ms);
  // Flushed first so that the count covers everything logged up to here.
  base::FlushLogs();
  const std::string expired = "消息队列连接错误,certificate verification failed: expired";
  size_t lines = 0;
  // The comparison adds 0 or 1, so this counts lines that contain the text. Two refused redials
  // must still give 1.
  for (const auto& line : log.Lines()) lines += line.find(expired) != std::string::npos;
  EXPECT_EQ(lines, 1u) << log.Text();
  // Proves that the refused transport delivered nothing, neither before nor beside the failed
  // handshakes.
  EXPECT_TRUE((*sub)->WaitFor(1, 100ms).empty());

  // The right certificate again: the next redial gets through and the message arrives.
  swap(c.expiredCert, c.serverCert);
  swap(c.expiredKey, c.serverKey);
  ASSERT_TRUE(b.Restart().ok());
  // The limit is generous because the wait between redials grows, so the next attempt may start
  // some seconds after the broker is back.
  ASSERT_TRUE(testsupport::Eventually([&] { return (*mqtt)->IsConnected(); }, 20s)) << log.Text();
  ASSERT_TRUE((*mqtt)->Publish("data/redial", "after"));
  // What waited while the broker was refused goes out first.
  const auto got = (*sub)->WaitFor(2, 10s);
  // The order is checked as well as the number: the message held back must not be overtaken by the
  // one published after the reconnect.
  ASSERT_EQ(got.size(), 2u) << log.Text();
  EXPECT_EQ(got[0].payload, "while refused");
  EXPECT_EQ(got[1].payload, "after");
  (*mqtt)->Close();
}

// The client is given a login so that there is something to leak. The server never answers the
// handshake, the connection has to fail, and the recorded bytes show what left the client by then.
TEST(MqttTlsOnTheWire, AServerThatSpeaksNoTlsNeverSeesPlainText) {
  FirstBytesRecorder server;
  Loop loop;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", server.port(), "user",
                                       "pw-Xq81", {}, GoodClient());
  ASSERT_FALSE(mqtt.ok());
  const auto got = server.received();
  // Without this check and the one on each entry, a client that sent nothing would pass the
  // searches below without proving anything.
  ASSERT_FALSE(got.empty());
  for (const auto& bytes : got) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16) << "not a TLS handshake record";
    // An MQTT CONNECT packet carries the protocol name as readable text, so finding it would mean
    // that the packet went out unencrypted.
    EXPECT_EQ(bytes.find("MQTT"), std::string::npos);
    EXPECT_EQ(bytes.find("pw-Xq81"), std::string::npos);
  }
}

// ---- AMQP ----

class AmqpTls : public ::testing::Test {
 protected:
  // Follows the same scheme as the MQTT suite: one server for the suite, null when it is not
  // installed or did not start, and SetUp turns those into a skip or a failure.
  static void SetUpTestSuite() {
    if (!testsupport::RabbitInstalled()) return;
    testsupport::RabbitOptions options;
    options.tlsCertFile = Certs().serverCert;
    options.tlsKeyFile = Certs().serverKey;
    // The CA against which client certificates are checked; the case without one below has to fail
    // its handshake.
    options.tlsCaFile = Certs().caFile;
    auto rabbit = testsupport::Rabbit::Start(options);
    if (!rabbit) {
      ADD_FAILURE() << rabbit.error().text();
      return;
    }
    rabbit_ = std::move(*rabbit).release();
  }
  static void TearDownTestSuite() {
    delete rabbit_;
    rabbit_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::RabbitInstalled()) GTEST_SKIP() << "rabbitmq-server is not installed";
    ASSERT_NE(rabbit_, nullptr);
  }
  static testsupport::Rabbit* rabbit_;
};
testsupport::Rabbit* AmqpTls::rabbit_ = nullptr;

// First the good path, with the sink bound on the plain port before the first publish, then one
// refusal for each spoiled setting, and finally TLS spoken to a port that does not expect it.
TEST_F(AmqpTls, PointsArriveOverTlsAndVerificationFailuresNameTheirCause) {
  auto sink = testsupport::AmqpCollector::Connect(rabbit_->host(), rabbit_->port(), "data", "#");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  auto amqp = transport::Amqp::NewAmqp("127.0.0.1", rabbit_->tlsPort(), "guest", "guest", "/", {},
                                       GoodClient());
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*amqp)->Publish("data", "data.tls-asset", fmt::format("point {}", i)));
  }
  // Allows 15 s for all three. The last body is compared to show that the order was kept, not just
  // the number.
  const auto got = (*sink)->WaitFor(3, 15s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, "point 2");
  (*amqp)->Close();

  auto wrongCa = GoodClient();
  wrongCa.caFile = Certs().otherCaFile;
  auto wrongName = GoodClient();
  wrongName.serverName = "rabbit.example";
  auto noClientCert = GoodClient();
  noClientCert.certFile.clear();
  noClientCert.keyFile.clear();
  // There is a single TLS port here with a valid certificate, so the cases vary the client's
  // settings alone and an expired certificate is not among them.
  const std::pair<net::tls::Settings, std::string> cases[] = {
      {wrongCa, "certificate verification failed: unknown issuer"},
      {wrongName, "certificate verification failed: name mismatch"},
      {noClientCert, "TLS handshake failed: "},
  };
  for (const auto& [tls, cause] : cases) {
    auto refused =
        transport::Amqp::NewAmqp("127.0.0.1", rabbit_->tlsPort(), "guest", "guest", "/", {}, tls);
    ASSERT_FALSE(refused.ok()) << cause;
    EXPECT_THAT(refused.error().text(), StartsWith("创建Amqp连接错误," + cause));
    // User name and password are the same word, so this one search covers both.
    EXPECT_THAT(refused.error().text(), Not(HasSubstr("guest")));
  }
  // TLS towards the plain listener: a failed handshake, never a login in plain text.
  auto plain = transport::Amqp::NewAmqp("127.0.0.1", rabbit_->port(), "guest", "guest", "/", {},
                                        GoodClient());
  // Only the prefix is compared, as the reason behind it depends on how the plain listener reacts
  // to a handshake.
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().text(), StartsWith("创建Amqp连接错误,"));
}

TEST(AmqpTlsOnTheWire, AServerThatSpeaksNoTlsNeverSeesPlainText) {
  // Same check as for MQTT, with a password that cannot occur by chance. It could not be "guest",
  // which is also the user name.
  FirstBytesRecorder server;
  auto amqp = transport::Amqp::NewAmqp("127.0.0.1", server.port(), "guest", "pw-Zk30", "/", {},
                                       GoodClient());
  ASSERT_FALSE(amqp.ok());
  const auto got = server.received();
  ASSERT_FALSE(got.empty());
  for (const auto& bytes : got) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16) << "not a TLS handshake record";
    // An AMQP connection opens with a header that starts with these four letters, so they would be
    // the first thing seen if TLS were left out.
    EXPECT_EQ(bytes.find("AMQP"), std::string::npos);
    EXPECT_EQ(bytes.find("pw-Zk30"), std::string::npos);
  }
}

// ---- platform REST over https ----

// A plain HTTP server behind TLS fronts with the good, the expired and the other CA's
// certificates.
class HttpsFronts : public ::testing::Test {
 protected:
  // Runs before each test, so each has its own simulator and fronts, and neither connection counts
  // nor output carry over from another test.
  void SetUp() override {
    if (!testsupport::SocatInstalled()) GTEST_SKIP() << "socat is not installed";
    auto sim = testsupport::StartSim(
        "platform-sim", {"--require-token", "--appkey", "ak", "--appsecret", "sk-Rt61"});
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(*sim);
    // The position in this list is the front number that the tests use: 0 valid, 1 expired, 2
    // issued by the other CA. All three forward to the same simulator, so they differ in the
    // certificate alone.
    for (const auto& [cert, key] : {std::pair{Certs().serverCert, Certs().serverKey},
                                    std::pair{Certs().expiredCert, Certs().expiredKey},
                                    std::pair{Certs().otherServerCert, Certs().otherServerKey}}) {
      auto front = testsupport::TlsFront::Start(cert, key, sim_.port);
      ASSERT_TRUE(front.ok()) << front.error().text();
      fronts_.push_back(std::move(*front));
    }
  }
  // The URL holds the address, not a name. A test that wants "localhost" checked sets serverName
  // in its settings.
  std::string Url(size_t front, const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", fronts_[front]->port(), path);
  }
  testsupport::Sim sim_;
  // Declared after sim_ and therefore destroyed first: the fronts go away before the simulator
  // they forward to.
  std::vector<std::unique_ptr<testsupport::TlsFront>> fronts_;
};

TEST_F(HttpsFronts, RequestsVerifyTheChainAndTheNameAndNameTheCause) {
  auto tls = std::make_shared<net::tls::Settings>(GoodClient());
  // The fronts ask for no client certificate, so the requests here have to work without one.
  tls->certFile.clear();
  tls->keyFile.clear();
  // Without a url the request goes to the chosen front's status page. The plain URL check further
  // down passes its own and the front number is then ignored.
  auto request = [&](size_t front, std::shared_ptr<const net::tls::Settings> settings,
                     std::string url = {}) {
    net::http::Request r;
    r.url = url.empty() ? Url(front, "/sim/status") : url;
    r.timeout = 10s;
    r.tls = std::move(settings);
    return net::http::Do(r);
  };
  auto ok = request(0, tls);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  // The address itself is in the certificate too: without a server name it verifies.
  auto byAddress = std::make_shared<net::tls::Settings>(*tls);
  // With no name set, the host of the URL is what gets verified, here 127.0.0.1.
  byAddress->serverName.clear();
  EXPECT_TRUE(request(0, byAddress).ok());

  auto wrongCa = std::make_shared<net::tls::Settings>(*tls);
  wrongCa->caFile = Certs().otherCaFile;
  auto wrongName = std::make_shared<net::tls::Settings>(*tls);
  wrongName->serverName = "platform.example";
  // The first two cases spoil the client's settings against the good front; the last two keep good
  // settings and pick a bad front. An unknown issuer is thus reached from both sides.
  const std::tuple<const char*, size_t, std::shared_ptr<const net::tls::Settings>, std::string>
      cases[] = {
          {"wrong CA", 0, wrongCa, "certificate verification failed: unknown issuer"},
          {"wrong name", 0, wrongName, "certificate verification failed: name mismatch"},
          {"expired", 1, tls, "certificate verification failed: expired"},
          {"another CA's server", 2, tls, "certificate verification failed: unknown issuer"},
      };
  for (const auto& [what, front, settings, cause] : cases) {
    SCOPED_TRACE(what);
    auto r = request(front, settings);
    ASSERT_FALSE(r.ok());
    // The quote and colon in front pin the cause to the place right behind the quoted part of the
    // message.
    EXPECT_THAT(r.error().text(), HasSubstr("\": " + cause)) << r.error().text();
    // The handshake fails before the request is written, so the error has to say that the server
    // did not get it. Callers can tell this from a failure whose outcome is unknown.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kNotDelivered);
  }
  // With TLS on, a plain URL is refused before anything is sent.
  auto plain = request(0, tls, sim_.url + "/sim/status");
  // The simulator does answer plain HTTP on this address, so the failure can come only from the
  // client's own refusal.
  ASSERT_FALSE(plain.ok());
  // Wrong CA and expired front together, so both checks have to be off for this to succeed.
  auto insecure = std::make_shared<net::tls::Settings>(*wrongCa);
  insecure->insecureSkipVerify = true;
  EXPECT_TRUE(request(1, insecure).ok());
}

// Uses one AsyncClient for all requests, since the pool belongs to it. A connection verified under
// one set of TLS settings must not serve a request with another, or the second name would go
// unchecked.
TEST_F(HttpsFronts, PooledConnectionsAreKeptPerTlsSettingsAndVerifiedOnce) {
  testsupport::RunningLoop loop;
  // Declared after the loop and so destroyed before it, as it works on the loop's context.
  net::http::AsyncClient client(loop.context());
  auto tls = std::make_shared<net::tls::Settings>(GoodClient());
  auto wrongName = std::make_shared<net::tls::Settings>(*tls);
  wrongName->serverName = "platform.example";
  auto request = [&](std::shared_ptr<const net::tls::Settings> settings) {
    net::http::Request r;
    r.url = Url(0, "/sim/status");
    r.timeout = 10s;
    r.tls = std::move(settings);
    return client.Wait(r);
  };
  // The simulator's count of accepted connections; each query opens one of its own.
  auto accepted = [&]() -> uint64_t {
    net::http::Request r;
    r.url = sim_.url + "/sim/connections-accepted";
    r.timeout = 10s;
    auto got = net::http::Do(r);
    // A failed query gives 0 rather than an exception. The number is read from behind the first
    // colon, and stoull stops at the first character that is not a digit: a rest of "7}" gives 7.
    if (!got.ok() || got->body.find(':') == std::string::npos) return 0;
    return std::stoull(got->body.substr(got->body.find(':') + 1));
  };
  // If this returns 5, the pooled connection raises the count to 6 and the second query to 7,
  // which is before + 2. A fresh connection for each of the three requests would give 9.
  const uint64_t before = accepted();
  for (int i = 0; i < 3; ++i) {
    auto ok = request(tls);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
  }
  // The first request opens the connection and the two after it reuse it.
  EXPECT_EQ(client.Stats().opened, 1u);
  EXPECT_EQ(client.Stats().reused, 2u);
  EXPECT_EQ(accepted(), before + 2);  // the three requests' one connection and the query's
  // Other settings never share the verified connection: this one is checked, and fails.
  auto mismatch = request(wrongName);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error().text(),
              HasSubstr("\": certificate verification failed: name mismatch"));
  EXPECT_EQ(mismatch.error().kind(), base::ErrorKind::kNotDelivered);
  // The connection whose handshake failed counts as opened too, hence 1 + 1.
  EXPECT_EQ(client.Stats().opened, 2u);
}

TEST_F(HttpsFronts, ThroughAProxysTunnelTheServerIsStillVerified) {
  testsupport::ConnectProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto tls = std::make_shared<net::tls::Settings>(GoodClient());
  auto wrongName = std::make_shared<net::tls::Settings>(*tls);
  wrongName->serverName = "platform.example";
  auto request = [&](std::shared_ptr<const net::tls::Settings> settings) {
    net::http::Request r;
    r.url = Url(0, "/sim/status");
    r.timeout = 10s;
    r.tls = std::move(settings);
    return net::http::Do(r);
  };
  // Both requests finish and the proxy variable is removed before the first ASSERT. An ASSERT that
  // fails leaves the test at once, and the variable would then redirect later tests as well.
  auto ok = request(tls);
  auto mismatch = request(wrongName);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error().text(),
              HasSubstr("\": certificate verification failed: name mismatch"));
  const auto heads = proxy.heads();
  // Two tunnels: the mismatching request got through the proxy too, so it was refused by the check
  // of the server's certificate inside the tunnel.
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    // The proxy is asked for the URL's address and port; the name used for verification does not
    // show up here.
    EXPECT_THAT(head, StartsWith(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", fronts_[0]->port())));
  }
}

TEST_F(HttpsFronts, TheRuntimeClientsTokenExchangeGoesOverHttpsAndNamesNoSecret) {
  auto tls = std::make_shared<const net::tls::Settings>(GoodClient());
  // Created before the clients so that the lines of both exchanges are captured.
  testsupport::LogCapture log;
  auto client =
      sdkapi::NewClient("https", "127.0.0.1", fronts_[0]->port(), "ak", "sk-Rt61", {}, tls);
  // The result is not asserted, as the node need not exist. What counts is that the simulator
  // logged a successful token exchange and that the text of any error is free of the secret.
  const auto err = client->FindNodeById("missing", nullptr);
  EXPECT_NE(sim_.process->Output().find("rest GET /core/auth/token 200"), std::string::npos)
      << sim_.process->Output();
  // The expired front: the exchange fails naming the cause, not the secret.
  auto expired =
      sdkapi::NewClient("https", "127.0.0.1", fronts_[1]->port(), "ak", "sk-Rt61", {}, tls);
  const auto refused = expired->FindNodeById("missing", nullptr);
  base::FlushLogs();
  EXPECT_THAT(log.Text(), HasSubstr("token查询错误:Get"));
  EXPECT_THAT(log.Text(), HasSubstr("https://127.0.0.1:"));
  EXPECT_THAT(log.Text(), HasSubstr("certificate verification failed: expired"));
  // The cause has to reach the caller as well as the log, because the request itself goes through
  // the same expired front.
  EXPECT_THAT(refused.text(), HasSubstr("certificate verification failed: expired"));
  // Covers all the places a secret could slip into: the log and the errors of both calls.
  for (const auto& text : {log.Text(), err.text(), refused.text()}) {
    EXPECT_EQ(text.find("sk-Rt61"), std::string::npos) << text;
  }
}

// ---- the driver, all of it over TLS ----

// A raw request from a chosen loopback source address; the status line and body.
std::string PostFrom(const char* from, int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Limits each single recv to 5 s, not the whole exchange, so a server that never answers cannot
  // hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty if the connection fails, and the callers' checks for a status line then fail.
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" makes the end of the answer visible: the server closes and recv returns
    // 0. On a connection kept open, the loop below would sit until the receive timeout.
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n{}",
        path, body.size(), body);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Ends on 0 or on an error, including the timeout, and keeps what had arrived by then.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs the built driver four times against one rig: everything valid, the broker's certificate
// expired, the same with verification off, and a platform CA that is not trusted. The first run
// also covers the allow list for pushes.
TEST(DriverOverTls, PointsRowsAndControlOverTlsAndPushesOnlyFromAllowedSources) {
  if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  if (!testsupport::SocatInstalled()) GTEST_SKIP() << "socat is not installed";
  const auto& c = Certs();
  // Captured by reference because of a circle: the front needs the rig's platform port, while the
  // driver's settings need the front's port. The value must be filled in before StartDriver, and
  // being declared before the rig it outlives it.
  int frontPort = 0;
  testsupport::DriverRig::Options options;
  // Index 0 is the valid certificate and 1 the expired one. The runs switch between them by port
  // alone.
  options.mosquitto.tlsListeners = {{c.serverCert, c.serverKey}, {c.expiredCert, c.expiredKey}};
  options.mosquitto.clientCaFile = c.caFile;
  options.driverSettings = [&frontPort](testsupport::DriverDirSettings& s) {
    // The gateway, the control channel and the direct-mode services: all through the TLS front.
    s.platformPort = frontPort;
  };
  auto rig = testsupport::DriverRig::Start(options);
  ASSERT_TRUE(rig.ok()) << rig.error().text();
  auto& r = **rig;
  auto front = testsupport::TlsFront::Start(c.serverCert, c.serverKey, r.platformPort);
  ASSERT_TRUE(front.ok()) << front.error().text();
  frontPort = (*front)->port();

  // The later runs change this list by position: entry 0 is the broker's port, entry 7 the
  // platform's CA, and the last entry the allow list, which one run drops. Adding or moving an
  // entry means adjusting those places.
  const std::vector<std::string> tlsEnv = {
      "MQTT_PORT=" + std::to_string(r.mosquitto().tlsPort(0)),
      "MQTT_TLS_ENABLED=true",
      "MQTT_TLS_CAFILE=" + c.caFile,
      "MQTT_TLS_CERTFILE=" + c.clientCert,
      "MQTT_TLS_KEYFILE=" + c.clientKey,
      "MQTT_TLS_SERVERNAME=localhost",
      "PLATFORM_TLS_ENABLED=true",
      "PLATFORM_TLS_CAFILE=" + c.caFile,
      "SERVER_ALLOWFROM=127.0.0.1,::1",
  };
  ASSERT_TRUE(r.StartDriver(tlsEnv).ok()) << r.Diagnostics();
  auto& driver = r.driver();

  // "start" came over wss and the configuration over https: the driver registers its endpoint.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return r.Registrations().find("/zavo/alarm") != std::string::npos; }, 60s))
      << r.Diagnostics();
  // An alarm pushed by the alarm platform (from 127.0.0.1): its point arrives over MQTT with TLS,
  // its worksheet row over https.
  auto push = testsupport::Call("POST", r.zavoUrl +
                                            "/sim/push?kind=alarm&devname=host-01&"
                                            "chnname=chn-1&main=1001&sub=1011&state=1");
  ASSERT_TRUE(push.ok()) << push.error().text();
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        // All points so far are searched on every attempt, since other points may come first.
        for (const auto& m : r.Points()) {
          if (m.topic == "data/asset01" && m.payload.find("chn1_bj") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      15s))
      << r.Diagnostics();
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto rows = testsupport::Call("GET", r.platformUrl + "/sim/rows?table=alarm_log");
        // A failed query counts as not there yet and is tried again until the time is up.
        return rows.ok() && rows->body.find("host-01:chn-1") != std::string::npos;
      },
      15s))
      << r.Diagnostics();

  // The same push from 127.0.0.2: refused before its body is read, counted, warned about.
  const std::string alarm =
      R"({"alarms":[{"devname":"host-01","chnname":"chn-1","alarmtime":"2026-12-16 05:00:00",)"
      R"("alarmmaintype":1001,"alarmsubtype":1011,"alarmstate":1}]})";
  // Three refusals, so that the counter can be told from the warning: the metric has to reach 3
  // while the log keeps to a single line.
  for (int i = 0; i < 3; ++i) {
    const std::string answer = PostFrom("127.0.0.2", r.pushPort, "/zavo/alarm", alarm);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403"));
    EXPECT_THAT(answer, HasSubstr(R"({"code":403,"desc":"forbidden"})"));
  }
  // The same body from an allowed address is accepted, so it is the source that decides and not
  // the content.
  EXPECT_THAT(PostFrom("127.0.0.1", r.pushPort, "/zavo/alarm", alarm), StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(driver.WaitForLine("拒绝未允许地址的请求: ::ffff:127.0.0.2, 累计: 1", 10s))
      << r.Diagnostics();
  // The allow list covers /metrics too. This refusal is counted under the group "/", apart from
  // the three pushes under "/zavo".
  EXPECT_TRUE(PostFrom("127.0.0.2", 0 + r.pushPort, "/metrics", "").starts_with("HTTP/1.1 403"));
  auto metrics = testsupport::Call("GET", fmt::format("http://127.0.0.1:{}/metrics", r.pushPort));
  ASSERT_TRUE(metrics.ok()) << metrics.error().text();
  EXPECT_THAT(metrics->body, HasSubstr(R"(zavo_http_requests_forbidden_total{group="/zavo"} 3)"));
  EXPECT_THAT(metrics->body, HasSubstr(R"(zavo_http_requests_forbidden_total{group="/"} 1)"));
  // Only one warning line within 10 s for the source.
  EXPECT_EQ(driver.Output().find("累计: 2"), std::string::npos) << driver.Output();
  // An allow list is set in this run, so the notice about a missing one must not appear; the last
  // run expects it.
  EXPECT_EQ(driver.Output().find("server.allowFrom 未设置"), std::string::npos);

  driver.Signal(SIGTERM);
  auto status = driver.Wait(30s);
  ASSERT_TRUE(status.has_value()) << r.Diagnostics();
  EXPECT_EQ(*status, 0) << r.Diagnostics();

  // The broker's certificate has expired: the start fails naming that, nothing goes out.
  std::vector<std::string> expired = tlsEnv;
  // Everything else stays valid, so the expired certificate alone can explain the failure.
  expired[0] = "MQTT_PORT=" + std::to_string(r.mosquitto().tlsPort(1));
  // Success here means only that the process was started. The refusal shows in its exit status,
  // which has to be 1. From this run on the process is looked up through r.driver() again, as the
  // earlier reference belongs to the first run.
  ASSERT_TRUE(r.StartDriver(expired).ok()) << r.Diagnostics();
  status = r.driver().Wait(30s);
  ASSERT_TRUE(status.has_value()) << r.Diagnostics();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(r.driver().WaitForLine(
      "连接mqtt错误, 消息队列连接错误,certificate verification failed: expired", 1s))
      << r.Diagnostics();

  // The same broker with verification off: the driver starts, and says once that it is off.
  expired.push_back("MQTT_TLS_INSECURESKIPVERIFY=true");
  // Still the expired listener's port, with the one extra setting, so the start can succeed only
  // because the check is skipped.
  ASSERT_TRUE(r.StartDriver(expired).ok()) << r.Diagnostics();
  ASSERT_TRUE(r.driver().WaitForLine("mqtt.tls.insecureSkipVerify 已开启", 10s)) << r.Diagnostics();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return r.Registrations().find("/zavo/alarm") != std::string::npos; }, 60s))
      << r.Diagnostics();
  r.driver().Signal(SIGTERM);
  status = r.driver().Wait(30s);
  ASSERT_TRUE(status.has_value()) << r.Diagnostics();
  EXPECT_EQ(*status, 0) << r.Diagnostics();
  // Verification was turned off for the broker alone, and the platform's must not be reported as
  // off.
  EXPECT_EQ(r.driver().Output().find("platform.tls.insecureSkipVerify"), std::string::npos);
  size_t warnings = 0;
  for (const auto& line : r.driver().Lines()) {
    warnings += line.find("insecureSkipVerify 已开启") != std::string::npos;
  }
  // Counted over the whole run after the exit, so a repeated warning would show.
  EXPECT_EQ(warnings, 1u) << r.Diagnostics();

  // The platform's CA is not the one trusted: the control channel names the cause and redials;
  // without an allow list the start says that anyone may push.
  std::vector<std::string> wrongCa(tlsEnv.begin(), tlsEnv.end() - 1);
  // Entry 7 is still the platform's CA here, because only the last entry of the list was left out.
  wrongCa[7] = "PLATFORM_TLS_CAFILE=" + c.otherCaFile;
  // Spelled out as false, which must leave verification on: the unknown issuer still has to be
  // refused.
  wrongCa.push_back("PLATFORM_TLS_INSECURESKIPVERIFY=false");
  ASSERT_TRUE(r.StartDriver(wrongCa).ok()) << r.Diagnostics();
  // The longest wait comes first, for the failed connection. The other two lines then get a second
  // each.
  EXPECT_TRUE(r.driver().WaitForLine("certificate verification failed: unknown issuer", 30s))
      << r.Diagnostics();
  EXPECT_TRUE(r.driver().WaitForLine("尝试重新连接WebSocket第 1 次失败", 1s)) << r.Diagnostics();
  EXPECT_TRUE(r.driver().WaitForLine("server.allowFrom 未设置", 1s)) << r.Diagnostics();
}

}  // namespace
