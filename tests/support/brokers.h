#pragma once
// Real message brokers for integration tests: mosquitto and rabbitmq-server, each started on free
// loopback ports in a temporary directory of its own and stopped by PID. Plus a subscriber and a
// consumer that collect what arrives, with bounded waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

// Whether the broker programs are installed on this machine.
bool MosquittoInstalled();
bool RabbitInstalled();

// One TLS listener of mosquitto: its certificate and key.
struct MosquittoTlsListener {
  std::string certFile, keyFile;
};

struct MosquittoOptions {
  // Keep sessions across restarts (a persistence file in dir(), written at stop) and queue QoS 0
  // messages without limit for persistent sessions that are disconnected.
  bool persistent = false;
  // TLS listeners beside the plain one (ports in tlsPort(i)), each requiring a client
  // certificate signed by `clientCaFile`.
  std::vector<MosquittoTlsListener> tlsListeners{};
  std::string clientCaFile{};
  // Joined to the mosquitto on this port by mosquitto's own bridge: this broker subscribes to
  // "data/#" there at QoS 1 and publishes what arrives here, so a subscriber here sees what is
  // published to either. 0: no bridge.
  int bridgeFromPort = 0;
};

// mosquitto on 127.0.0.1, anonymous clients allowed, no persistence unless asked, every log type
// written to dir()/mosquitto.log (connect lines show protocol, clean session, keep-alive and user
// name).
class Mosquitto {
 public:
  // Starts and waits (at most 5 s) until the port accepts connections.
  static base::Result<std::unique_ptr<Mosquitto>> Start(const MosquittoOptions& options = {});
  // The same, but only `user` with `password` may connect (a password file); every other login,
  // anonymous ones included, is refused.
  static base::Result<std::unique_ptr<Mosquitto>> StartWithLogin(const std::string& user,
                                                                 const std::string& password);
  ~Mosquitto();  // Stop()
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // The port of TLS listener `i` of the options.
  int tlsPort(size_t i) const { return tlsPorts_.at(i); }
  const std::filesystem::path& dir() const { return dir_; }
  // The broker's log so far.
  std::string Log() const;

  // Ends the broker (SIGTERM, SIGKILL after 5 s) and waits for it; does nothing when stopped.
  void Stop();
  // Stop, then start again on the same port.
  base::Error Restart();

 private:
  Mosquitto() = default;
  base::Error launch();

  std::filesystem::path dir_;
  int port_ = 0;
  std::vector<int> tlsPorts_;
  pid_t pid_ = -1;
};

struct RabbitOptions {
  // Declare "data" durable, so that it and the bindings of durable queues survive a restart.
  bool durableData = false;
  // With a certificate: a TLS listener too (tlsPort()), requiring a client certificate signed by
  // `tlsCaFile`.
  std::string tlsCertFile{}, tlsKeyFile{}, tlsCaFile{};
  // RabbitMQ's MQTT plugin (rabbitmq_mqtt) on mqttPort(), anonymous logins refused; MQTT
  // publishes reach the exchange "amq.topic" with '/' in topics turned into '.'.
  bool mqtt = false;
};

// rabbitmq-server as node test@localhost with its own epmd, all on 127.0.0.1; user guest/guest,
// vhost "/". The topic exchange "data" is declared after every start.
class Rabbit {
 public:
  // Starts and waits (at most 120 s) until the AMQP port accepts a login.
  static base::Result<std::unique_ptr<Rabbit>> Start(const RabbitOptions& options = {});
  ~Rabbit();  // Stop(), then ends the node's epmd
  Rabbit(const Rabbit&) = delete;
  Rabbit& operator=(const Rabbit&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }    // 0 without TLS
  int mqttPort() const { return mqttPort_; }  // 0 without the MQTT plugin
  const std::filesystem::path& dir() const { return dir_; }

  // Ends the node (SIGTERM, SIGKILL after 10 s) and waits for it; epmd stays. Nothing if stopped.
  void Stop();
  // Stop, then start again on the same ports (and declare "data" again).
  base::Error Restart();

  // Declares an exchange from a client connection (rabbitmqctl cannot).
  base::Error DeclareExchange(const std::string& name, const std::string& type,
                              bool durable = false);

 private:
  Rabbit() = default;
  base::Error launch();
  void stopEpmd();

  std::filesystem::path dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int mqttPort_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  pid_t pid_ = -1;
  RabbitOptions options_;
};

// The rabbit node shared by all tests of one test executable: started on first use, stopped at
// process exit. nullptr (with the reason in *error) when it cannot be started.
Rabbit* SharedRabbit(std::string* error);

struct MqttMessage {
  std::string topic;
  std::string payload;
};

// An MQTT subscriber on a real broker that collects every message on its topic filter.
class MqttCollector {
 public:
  // Connects (clean session, QoS 0 subscription) and waits until the subscription is granted.
  // With a `sessionId` the session is persistent instead (clean session off, that client id, a
  // QoS 1 subscription) and the collector reconnects by itself, so a broker that keeps sessions
  // delivers what arrived while the collector was away, and what it had not yet delivered when it
  // stopped.
  static base::Result<std::unique_ptr<MqttCollector>> Connect(const std::string& host, int port,
                                                              const std::string& topicFilter,
                                                              const std::string& sessionId = "");
  ~MqttCollector();
  MqttCollector(const MqttCollector&) = delete;
  MqttCollector& operator=(const MqttCollector&) = delete;

  // Waits until at least `count` messages have arrived or `timeout` has passed; returns all
  // messages received so far, in arrival order.
  std::vector<MqttMessage> WaitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit MqttCollector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct AmqpMessage {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::string contentType;
  int deliveryMode = 0;
};

// An AMQP consumer on a server-named exclusive queue bound to `exchange` with `bindingKey`, or on
// the durable queue `durableQueue` (declared and bound here), which survives a broker restart:
// the collector then connects again inside WaitFor when the connection is lost.
// Single-threaded: messages are read inside WaitFor.
class AmqpCollector {
 public:
  static base::Result<std::unique_ptr<AmqpCollector>> Connect(const std::string& host, int port,
                                                              const std::string& exchange,
                                                              const std::string& bindingKey,
                                                              const std::string& durableQueue = "");
  ~AmqpCollector();
  AmqpCollector(const AmqpCollector&) = delete;
  AmqpCollector& operator=(const AmqpCollector&) = delete;

  // Reads until at least `count` messages have arrived in total or `timeout` has passed; returns
  // all messages received so far.
  std::vector<AmqpMessage> WaitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit AmqpCollector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
