/*
 * Runs private mosquitto and rabbitmq-server processes for tests and collects the messages they
 * deliver. Each broker gets a temporary directory and free loopback ports, writes its
 * configuration once, and goes through launch, which forks the server and waits until it can be
 * used. Restart stops the process and calls launch again on the same directory, so ports and
 * stored data carry over. The MQTT collector is filled by the client library's callback, whereas
 * the AMQP collector reads its socket only while WaitFor runs. Both keep every message received
 * and return the full list on each call.
 */
#include "support/brokers.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Full paths are needed because execve does not search PATH.
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kRabbitServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr auto kMosquittoReady = 5s;
// About 8 s on an idle machine; over a minute when the machine is busy with builds.
constexpr auto kRabbitReady = 120s;

// A connection succeeds as soon as the kernel is listening on the port, which can be before the
// server answers its own protocol. Rabbit::launch therefore tests a login as well.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Signal 0 delivers nothing and only checks that the process exists. An error other than ESRCH,
// such as EPERM, still means that it is there. Zero and negative values are ruled out first
// because kill takes them as process groups.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// Starts `argv` with the test's environment plus `extraEnv` (KEY=VALUE, replacing), its output
// appended to `logFile`. Everything the child needs is prepared before fork.
base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnv, const fs::path& logFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The equals sign is part of the comparison, so an inherited HOME gives way to "HOME=/tmp/x"
    // but not to "HOMEDIR=/tmp/x".
    for (const auto& x : extraEnv) replaced |= x.compare(0, key.size() + 1, key + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These arrays point into the strings of argv and env, so neither vector may change between here
  // and execve.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Appending keeps the output of earlier launches, so after a Restart the log covers each run.
  int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail(fmt::format("open {}: {}", logFile.string(), strerror(errno)));
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork so that the child has something to compare its parent with.
  pid_t parent = ::getpid();
  // The test process may have other threads, and a lock one of them holds stays locked in the
  // child. Between fork and execve the child therefore makes plain system calls only, with no
  // allocation.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A broker must not outlive a test process that died without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come, and the changed
    // parent id reveals that. Linux ties the death signal to the thread that forked, so brokers
    // should be started from a thread that lives as long as they are needed.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // Saved at once because the close calls below may overwrite errno.
  int forkErrno = errno;
  ::close(out);
  if (in >= 0) ::close(in);
  if (pid < 0) return base::Fail(fmt::format("fork: {}", strerror(forkErrno)));
  return pid;
}

// Reaps our child if it has ended; true when it is gone.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  // waitpid gives 0 while the child is still running. ECHILD means there is nothing left to wait
  // for, for instance because an earlier call has already collected the child.
  return r == pid || (r < 0 && errno == ECHILD);
}

// Asks with SIGTERM, polls until the grace period is over, then kills. The pid is taken by
// reference and set to -1 at the end, so a second call, such as the destructor's after an explicit
// Stop, returns at once.
void stopChild(pid_t& pid, std::chrono::seconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (!reaped(pid)) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
}

// Waits until `port` accepts a connection while `pid` keeps running.
base::Error waitForPort(pid_t pid, int port, std::chrono::seconds limit, const char* what) {
  auto deadline = Clock::now() + limit;
  while (!portAccepts(port)) {
    // Ends the wait early when the server has died, instead of using up the full limit, which is
    // two minutes for rabbitmq-server.
    if (reaped(pid)) return base::Fail(fmt::format("{} ended during start-up", what));
    if (Clock::now() > deadline) {
      return base::Fail(
          fmt::format("{} did not open port {} within {} s", what, port, limit.count()));
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// A file that cannot be opened reads as an empty string, so callers can put the result straight
// into an error message.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

base::Error writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check that follows also catches a write that fails only at
  // that point.
  out.close();
  if (!out) return base::Fail("cannot write " + path.string());
  return {};
}

// Frees the connection and its socket without the AMQP closing handshake. Error paths rely on
// this, while closeGuest does the orderly close.
struct AmqpConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
using AmqpConn = std::unique_ptr<amqp_connection_state_t_, AmqpConnDeleter>;

// Turns a failed reply into "step: reason". A refused redeclaration, for example, reads
// "exchange.declare: 406 PRECONDITION_FAILED ...", with the code and text taken from the server's
// close method.
std::string replyError(const amqp_rpc_reply_t& r, const char* step) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return fmt::format("{}: {}", step, amqp_error_string2(r.library_error));
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD || r.reply.id == AMQP_CONNECTION_CLOSE_METHOD)) {
    // Both close methods start with reply_code and reply_text.
    auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
    // AMQP strings carry a length and no terminating zero, so the text is built from pointer and
    // length.
    return fmt::format("{}: {} {}", step, m->reply_code,
                       std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
  }
  return fmt::format("{}: failed", step);
}

// A logged-in connection as guest with channel 1 open.
base::Result<AmqpConn> openGuest(const std::string& host, int port) {
  AmqpConn conn(amqp_new_connection());
  // The socket belongs to the connection and is freed with it.
  amqp_socket_t* socket = amqp_tcp_socket_new(conn.get());
  timeval tv{5, 0};
  if (int st = amqp_socket_open_noblock(socket, host.c_str(), port, &tv); st != AMQP_STATUS_OK) {
    return base::Fail(fmt::format("connect: {}", amqp_error_string2(st)));
  }
  // Limits each later wait for an answer to 10 s, so a broker that accepts connections but is not
  // ready to reply cannot hang the test.
  timeval rpc{10, 0};
  amqp_set_rpc_timeout(conn.get(), &rpc);
  amqp_set_handshake_timeout(conn.get(), &rpc);
  // The zero after the frame size turns heartbeats off. The library handles them only inside its
  // own calls, so a collector that is not being read could otherwise be dropped as dead.
  auto r = amqp_login(conn.get(), "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(replyError(r, "login"));
  amqp_channel_open(conn.get(), 1);
  // The outcome of the channel request is fetched separately, and the same pattern follows the
  // other AMQP requests here.
  r = amqp_get_rpc_reply(conn.get());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(replyError(r, "channel.open"));
  return conn;
}

void closeGuest(AmqpConn& conn) {
  // The connection is empty when AmqpCollector lost it and did not get it back.
  if (!conn) return;
  amqp_channel_close(conn.get(), 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn.get(), AMQP_REPLY_SUCCESS);
  conn.reset();
}

}  // namespace

bool MosquittoInstalled() { return ::access(kMosquitto, X_OK) == 0; }
bool RabbitInstalled() { return ::access(kRabbitServer, X_OK) == 0; }

// ---------------------------------------------------------------------------------------------
// mosquitto

base::Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(const MosquittoOptions& options) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  m->dir_ = MakeTempDir("zavo-mosquitto");
  m->port_ = FreePort();
  if (m->dir_.empty() || m->port_ == 0) return base::Fail("no temp dir or free port");
  std::string conf = fmt::format(
      "listener {} 127.0.0.1\n"
      "allow_anonymous true\n"
      "log_dest stdout\n"
      "log_type all\n",
      m->port_);
  // With these settings a named session keeps its subscription and its undelivered messages, QoS 0
  // ones included, across a restart of the broker.
  if (options.persistent) {
    // Saved when mosquitto ends, read when it starts again; 0 queued messages means no limit.
    conf += fmt::format(
        "persistence true\n"
        "persistence_location {}/\n"
        "autosave_interval 0\n"
        "queue_qos0_messages true\n"
        "max_queued_messages 0\n",
        m->dir_.string());
  } else {
    conf += "persistence false\n";
  }
  // Ports are added in the order of tlsListeners, so entry i of tlsPorts_ belongs to listener i.
  // All of these listeners share one client CA and demand a client certificate.
  for (const auto& listener : options.tlsListeners) {
    const int port = FreePort();
    if (port == 0) return base::Fail("no free port");
    m->tlsPorts_.push_back(port);
    conf += fmt::format(
        "listener {} 127.0.0.1\n"
        "certfile {}\nkeyfile {}\ncafile {}\n"
        "require_certificate true\n",
        port, listener.certFile, listener.keyFile, options.clientCaFile);
  }
  // The direction "in" pulls data/# from the other broker into this one at QoS 1. With a clean
  // session the other broker stores nothing for the bridge while it is disconnected.
  if (options.bridgeFromPort != 0) {
    // Redialled at once after a loss, so the bridge is back within moments of the other broker.
    conf += fmt::format(
        "connection to-first\n"
        "address 127.0.0.1:{}\n"
        "topic data/# in 1\n"
        "cleansession true\n"
        "restart_timeout 1\n",
        options.bridgeFromPort);
  }
  // Started as root, mosquitto would switch to its own user and could not read our files.
  if (::geteuid() == 0) conf += "user root\n";
  if (auto err = writeFile(m->dir_ / "mosquitto.conf", conf); !err) return err;
  if (auto err = m->launch(); !err) return err;
  return m;
}

base::Result<std::unique_ptr<Mosquitto>> Mosquitto::StartWithLogin(const std::string& user,
                                                                   const std::string& password) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  m->dir_ = MakeTempDir("zavo-mosquitto");
  m->port_ = FreePort();
  if (m->dir_.empty() || m->port_ == 0) return base::Fail("no temp dir or free port");
  const fs::path passwords = m->dir_ / "passwords";
  // mosquitto_passwd is called without its create option, so the file has to exist beforehand.
  if (auto err = writeFile(passwords, ""); !err) return err;
  ::chmod(passwords.c_str(), 0600);
  const std::string passwd = "/usr/bin/mosquitto_passwd";
  const std::string command = fmt::format("{} -b '{}' '{}' '{}' >/dev/null 2>&1", passwd,
                                          passwords.string(), user, password);
  // A single quote would end the quoting in the shell command, so such a name or password is
  // refused here, and the short circuit keeps the command from running.
  if (user.find('\'') != std::string::npos || password.find('\'') != std::string::npos ||
      std::system(command.c_str()) != 0) {
    return base::Fail("mosquitto_passwd could not write the password file");
  }
  std::string conf = fmt::format(
      "listener {} 127.0.0.1\n"
      "allow_anonymous false\n"
      "password_file {}\n"
      "persistence false\n"
      "log_dest stdout\n"
      "log_type all\n",
      m->port_, passwords.string());
  if (::geteuid() == 0) conf += "user root\n";
  if (auto err = writeFile(m->dir_ / "mosquitto.conf", conf); !err) return err;
  if (auto err = m->launch(); !err) return err;
  return m;
}

base::Error Mosquitto::launch() {
  auto pid =
      spawn({kMosquitto, "-c", (dir_ / "mosquitto.conf").string()}, {}, dir_ / "mosquitto.log");
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  if (auto err = waitForPort(pid_, port_, kMosquittoReady, "mosquitto"); !err) {
    // Stopped before Log is read, so the message includes whatever the server wrote while ending.
    stopChild(pid_, 5s);
    return base::Fail(err.text() + "; log: " + Log());
  }
  return {};
}

Mosquitto::~Mosquitto() {
  // The server has to be gone before its directory is removed, since a persistent one saves its
  // state there as it ends.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Mosquitto::Log() const { return readFile(dir_ / "mosquitto.log"); }

void Mosquitto::Stop() { stopChild(pid_, 5s); }

// Also works after an explicit Stop, because stopping twice does nothing.
base::Error Mosquitto::Restart() {
  Stop();
  return launch();
}

// ---------------------------------------------------------------------------------------------
// rabbitmq-server

base::Result<std::unique_ptr<Rabbit>> Rabbit::Start(const RabbitOptions& options) {
  std::unique_ptr<Rabbit> r(new Rabbit());
  r->options_ = options;
  r->dir_ = MakeTempDir("zavo-rabbit");
  r->port_ = FreePort();
  r->distPort_ = FreePort();
  r->epmdPort_ = FreePort();
  // The three ports serve separate listeners, and two equal ones would leave one of them unable to
  // bind.
  if (r->dir_.empty() || r->port_ == 0 || r->distPort_ == 0 || r->epmdPort_ == 0 ||
      r->port_ == r->distPort_ || r->port_ == r->epmdPort_ || r->distPort_ == r->epmdPort_) {
    return base::Fail("no temp dir or free ports");
  }
  std::string conf = fmt::format("listeners.tcp.default = 127.0.0.1:{}\n", r->port_);
  if (!options.tlsCertFile.empty()) {
    r->tlsPort_ = FreePort();
    if (r->tlsPort_ == 0 || r->tlsPort_ == r->port_) return base::Fail("no free port");
    conf += fmt::format(
        "listeners.ssl.default = 127.0.0.1:{}\n"
        "ssl_options.cacertfile = {}\n"
        "ssl_options.certfile = {}\n"
        "ssl_options.keyfile = {}\n"
        "ssl_options.verify = verify_peer\n"
        "ssl_options.fail_if_no_peer_cert = true\n",
        r->tlsPort_, options.tlsCaFile, options.tlsCertFile, options.tlsKeyFile);
  }
  if (options.mqtt) {
    r->mqttPort_ = FreePort();
    if (r->mqttPort_ == 0 || r->mqttPort_ == r->port_) return base::Fail("no free port");
    conf += fmt::format(
        "mqtt.listeners.tcp.default = 127.0.0.1:{}\n"
        "mqtt.allow_anonymous = false\n",
        r->mqttPort_);
  }
  if (auto err = writeFile(r->dir_ / "rabbitmq.conf", conf); !err) return err;
  // The file holds an Erlang list ended by a period; the empty list enables no plugins.
  if (auto err =
          writeFile(r->dir_ / "enabled_plugins", options.mqtt ? "[rabbitmq_mqtt].\n" : "[].\n");
      !err) {
    return err;
  }
  if (auto err = r->launch(); !err) return err;
  return r;
}

base::Error Rabbit::launch() {
  const std::string d = dir_.string();
  // Everything the node reads or writes is kept inside the temporary directory, and its own epmd
  // port separates it from any other Erlang node on the machine. The node name and data directory
  // must stay the same between launches, or durable exchanges and queues would not be found again.
  // Logging to "-" goes to standard output and so into rabbit.log.
  std::vector<std::string> env = {
      "HOME=" + d,
      "RABBITMQ_NODENAME=test@localhost",
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      fmt::format("RABBITMQ_NODE_PORT={}", port_),
      fmt::format("RABBITMQ_DIST_PORT={}", distPort_),
      "ERL_EPMD_ADDRESS=127.0.0.1",
      fmt::format("ERL_EPMD_PORT={}", epmdPort_),
      "RABBITMQ_MNESIA_BASE=" + d + "/data",
      "RABBITMQ_LOG_BASE=" + d + "/log",
      "RABBITMQ_LOGS=-",
      "RABBITMQ_PID_FILE=" + d + "/rabbit.pid",
      "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
  };
  auto pid = spawn({kRabbitServer}, env, dir_ / "rabbit.log");
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  // The login attempts below share this limit with the wait for the port: if the port opens after
  // 100 s, about 20 s remain.
  auto deadline = Clock::now() + kRabbitReady;
  auto fail = [&](const std::string& why) {
    stopChild(pid_, 10s);
    std::string log = readFile(dir_ / "rabbit.log");
    // Keeps the end of the log, where the cause of a failure is likely to be: of 10000 bytes,
    // those from 6000 on.
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return base::Fail(fmt::format("rabbitmq-server: {}; log tail: {}", why, log));
  };
  if (auto err = waitForPort(pid_, port_, kRabbitReady, "rabbitmq-server"); !err)
    return fail(err.text());
  // The port may open a moment before logins work.
  base::Error last;
  while (Clock::now() < deadline) {
    // Serves as the login test and also creates the exchange that tests publish to. Declaring it
    // again after a restart succeeds because type and durability are the same.
    last = DeclareExchange("data", "topic", options_.durableData);
    if (last) return {};
    std::this_thread::sleep_for(200ms);
  }
  return fail("declaring the exchange \"data\": " + last.text());
}

void Rabbit::Stop() { stopChild(pid_, 10s); }

// epmd outlives the node and is not our child: find it by its listening port.
void Rabbit::stopEpmd() {
  std::string cmd = fmt::format("ss -Hltnp 'sport = :{}' 2>/dev/null", epmdPort_);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  // ss prints the owner as ("epmd",pid=1234,fd=3), and atoi stops at the comma, giving 1234.
  // Without a match there is nothing to end.
  auto at = out.find("(\"epmd\",pid=");
  if (at == std::string::npos) return;
  pid_t pid = std::atoi(out.c_str() + at + std::strlen("(\"epmd\",pid="));
  // A pid of 0 would direct the signal at the test's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // waitpid works only for children, so the end of epmd is watched by probing the pid.
  auto deadline = Clock::now() + 5s;
  while (alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

// The node goes before epmd, with which it is registered. Restart leaves epmd running, so this is
// where it ends.
Rabbit::~Rabbit() {
  Stop();
  stopEpmd();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

base::Error Rabbit::Restart() {
  Stop();
  return launch();
}

base::Error Rabbit::DeclareExchange(const std::string& name, const std::string& type,
                                    bool durable) {
  auto conn = openGuest(host(), port_);
  if (!conn.ok()) return conn.error();
  // The numeric arguments are passive, durable, auto-delete and internal, in that order.
  amqp_exchange_declare(conn->get(), 1, amqp_cstring_bytes(name.c_str()),
                        amqp_cstring_bytes(type.c_str()), 0, durable ? 1 : 0, 0, 0,
                        amqp_empty_table);
  auto r = amqp_get_rpc_reply(conn->get());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(replyError(r, "exchange.declare"));
  closeGuest(*conn);
  return {};
}

// Gives all callers in the process one broker, started on first use and kept until the process
// exits. The pointer remains owned here and must not be deleted.
Rabbit* SharedRabbit(std::string* error) {
  static std::mutex mu;
  static std::unique_ptr<Rabbit> rabbit;
  static std::string startError;
  static bool tried = false;
  std::lock_guard lock(mu);
  if (!tried) {
    // Set before the attempt, so a failed start is remembered and later callers get the same error
    // without waiting for another timeout.
    tried = true;
    auto r = Rabbit::Start();
    if (r.ok()) {
      rabbit = std::move(*r);
    } else {
      startError = r.error().text();
    }
  }
  if (!rabbit && error != nullptr) *error = startError;
  return rabbit.get();
}

// ---------------------------------------------------------------------------------------------
// MQTT subscriber

struct MqttCollector::Impl {
  Impl(const std::string& uri, const std::string& clientId) : client(uri, clientId) {}
  mqtt::async_client client;
  std::mutex mu;  // guards messages
  std::condition_variable arrived;
  std::vector<MqttMessage> messages;
};

MqttCollector::MqttCollector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<MqttCollector>> MqttCollector::Connect(const std::string& host,
                                                                    int port,
                                                                    const std::string& topicFilter,
                                                                    const std::string& sessionId) {
  try {
    auto impl = std::make_unique<Impl>(fmt::format("tcp://{}:{}", host, port), sessionId);
    // The callback holds this raw pointer. It stays valid when impl is moved into the collector,
    // because the Impl object itself does not move.
    Impl* p = impl.get();
    // Installed before connecting, since a resumed session may deliver its stored messages right
    // after the connect. It runs on a thread of the client library, hence the lock.
    impl->client.set_message_callback([p](mqtt::const_message_ptr msg) {
      std::lock_guard lock(p->mu);
      p->messages.push_back({msg->get_topic(), msg->get_payload_str()});
      p->arrived.notify_all();
    });
    // A session id makes the broker keep the subscription while the client is away. The automatic
    // reconnect can then carry on without subscribing again.
    auto builder = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .clean_session(sessionId.empty())
                       .connect_timeout(5s);
    if (!sessionId.empty()) builder.automatic_reconnect(1s, 2s);
    auto opts = builder.finalize();
    if (!impl->client.connect(opts)->wait_for(10s))
      return base::Fail("subscriber connect timed out");
    // QoS 1 is asked for with a session so that stored messages are delivered with
    // acknowledgement; a one-off subscriber makes do with QoS 0.
    if (!impl->client.subscribe(topicFilter, sessionId.empty() ? 0 : 1)->wait_for(10s)) {
      return base::Fail("subscribe timed out");
    }
    return std::unique_ptr<MqttCollector>(new MqttCollector(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("subscriber: {}", e.what()));
  }
}

MqttCollector::~MqttCollector() {
  // Disconnecting throws when the broker is already gone, and an exception must not leave a
  // destructor.
  try {
    impl_->client.disconnect(100ms)->wait_for(5s);
  } catch (const std::exception&) {
  }
}

std::vector<MqttMessage> MqttCollector::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Returns at once when count is 0 or already reached. After the timeout the caller gets whatever
  // has arrived, which may be fewer than count.
  impl_->arrived.wait_for(lock, timeout, [&] { return impl_->messages.size() >= count; });
  return impl_->messages;
}

// ---------------------------------------------------------------------------------------------
// AMQP consumer

struct AmqpCollector::Impl {
  AmqpConn conn;
  // No lock guards this list, so WaitFor must not be called from two threads at once.
  std::vector<AmqpMessage> messages;
  // Where to connect again after a lost connection (durable queue only).
  std::string host;
  int port = 0;
  std::string exchange, bindingKey, durableQueue;
};

namespace {

// Declares the collector's queue, binds it and starts consuming (no acknowledgements).
base::Error subscribeCollector(amqp_connection_state_t c, const std::string& wanted,
                               const std::string& exchange, const std::string& bindingKey) {
  // A name selects a durable queue that outlives the connection. Without one the server invents a
  // name, and the queue is exclusive and deleted with its consumer.
  const bool durable = !wanted.empty();
  amqp_queue_declare_ok_t* q =
      amqp_queue_declare(c, 1, durable ? amqp_cstring_bytes(wanted.c_str()) : amqp_empty_bytes, 0,
                         durable ? 1 : 0, durable ? 0 : 1, durable ? 0 : 1, amqp_empty_table);
  if (q == nullptr) return base::Fail(replyError(amqp_get_rpc_reply(c), "queue.declare"));
  // Read back from the reply because the server may have chosen the name, and copied because the
  // reply lives in the connection's buffers.
  std::string queue(static_cast<char*>(q->queue.bytes), q->queue.len);
  amqp_queue_bind(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(bindingKey.c_str()), amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return base::Fail(replyError(r, "queue.bind"));
  }
  // Acknowledgements are off, so the broker forgets a message once it is sent. A durable queue is
  // consumed non-exclusively, so a reconnect is not refused while the broker still counts the old
  // consumer.
  amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1,
                     durable ? 0 : 1, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return base::Fail(replyError(r, "basic.consume"));
  }
  return {};
}

}  // namespace

AmqpCollector::AmqpCollector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AmqpCollector::~AmqpCollector() { closeGuest(impl_->conn); }

base::Result<std::unique_ptr<AmqpCollector>> AmqpCollector::Connect(
    const std::string& host, int port, const std::string& exchange, const std::string& bindingKey,
    const std::string& durableQueue) {
  auto conn = openGuest(host, port);
  if (!conn.ok()) return conn.error();
  if (auto err = subscribeCollector(conn->get(), durableQueue, exchange, bindingKey); !err)
    return err;
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  impl->host = host;
  impl->port = port;
  impl->exchange = exchange;
  impl->bindingKey = bindingKey;
  impl->durableQueue = durableQueue;
  return std::unique_ptr<AmqpCollector>(new AmqpCollector(std::move(impl)));
}

// Reads from the connection until count messages are held or the time is up, then returns the
// whole history. Messages already read survive a lost connection, and a call with count 0 does not
// touch the network.
std::vector<AmqpMessage> AmqpCollector::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (impl_->messages.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!impl_->conn) {
      // Lost with a durable queue: connect again and go on consuming.
      auto conn = openGuest(impl_->host, impl_->port);
      // A connection that fails to subscribe is destroyed at the end of this round, and the pause
      // keeps a stopped broker from being dialled in a tight loop.
      if (conn.ok() && subscribeCollector(conn->get(), impl_->durableQueue, impl_->exchange,
                                          impl_->bindingKey)) {
        impl_->conn = std::move(*conn);
      } else {
        std::this_thread::sleep_for(200ms);
      }
      continue;
    }
    amqp_connection_state_t c = impl_->conn.get();
    // Splits the remaining time because the microsecond field must stay below one million: 2350000
    // µs becomes 2 s and 350000 µs.
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_envelope_t env;
    // Lets the library reuse memory from earlier frames. This is allowed here because each stored
    // message is a copy.
    amqp_maybe_release_buffers(c);
    auto r = amqp_consume_message(c, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // Running out of time is the normal end of a read and leaves the connection in place.
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        break;
      }
      // An unnamed queue disappears with its connection, so there is nothing to resume and the
      // messages held so far are returned.
      if (impl_->durableQueue.empty()) break;
      impl_->conn.reset();
      continue;
    }
    AmqpMessage m;
    m.exchange.assign(static_cast<char*>(env.exchange.bytes), env.exchange.len);
    m.routingKey.assign(static_cast<char*>(env.routing_key.bytes), env.routing_key.len);
    m.body.assign(static_cast<char*>(env.message.body.bytes), env.message.body.len);
    const auto& props = env.message.properties;
    // The flags tell which properties the sender set; the other fields hold no meaningful value.
    if (props._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
      m.contentType.assign(static_cast<char*>(props.content_type.bytes), props.content_type.len);
    }
    if (props._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.deliveryMode = props.delivery_mode;
    impl_->messages.push_back(std::move(m));
    // Frees the memory the fields above pointed into, so it has to come after the last copy.
    amqp_destroy_envelope(&env);
  }
  return impl_->messages;
}

}  // namespace testsupport
