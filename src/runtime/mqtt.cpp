#include "runtime/mqtt.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "base/log.h"

namespace runtime {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::minutes(10);
// The connect token is completed by the client within its connect time-out; this only guards
// against a client that never reports back.
constexpr auto kConnectWait = kConnectTimeout + std::chrono::seconds(5);
constexpr auto kPublishWait = std::chrono::seconds(30);
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
constexpr auto kDisconnectWait = std::chrono::seconds(5);

// A publish topic is a non-empty name without the subscription wildcards.
base::Error checkTopic(const std::string& topic) {
  if (topic.empty()) return base::Fail("invalid MQTT topic for publish: empty");
  if (topic.find_first_of("+#") != std::string::npos) {
    return base::Fail(
        fmt::format("invalid MQTT topic for publish: \"{}\" holds a wildcard ('+' or '#')", topic));
  }
  return {};
}

}  // namespace

struct Mqtt::Impl {
  explicit Impl(const std::string& uri) : client(uri, "") {}
  mqtt::async_client client;
  std::atomic<bool> closed{false};
};

Mqtt::Mqtt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mqtt::~Mqtt() { Close(); }

base::Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(const std::string& host, int64_t port,
                                                  const std::string& username,
                                                  const std::string& password) {
  try {
    auto impl = std::make_unique<Impl>(fmt::format("tcp://{}:{}", host, port));
    auto builder = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .clean_session(true)
                       .keep_alive_interval(kKeepAlive)
                       .connect_timeout(kConnectTimeout)
                       .automatic_reconnect(kReconnectMin, kReconnectMax);
    if (!username.empty()) {
      builder.user_name(username);
      if (!password.empty()) builder.password(password);
    }
    // Runs on the client's own thread; the logger is safe to call from any thread.
    impl->client.set_connection_lost_handler([](const std::string& cause) {
      base::StdLogger().Error(fmt::format("消息队列连接错误,{}", cause));
    });
    auto token = impl->client.connect(builder.finalize());
    if (!token->wait_for(kConnectWait)) {
      return base::Fail("消息队列连接错误,connect did not complete in time");
    }
    return std::unique_ptr<Mqtt>(new Mqtt(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("消息队列连接错误,{}", e.what()));
  }
}

base::Error Mqtt::Send(const std::string& topic, const std::string& message) {
  if (auto err = checkTopic(topic)) return err;
  if (impl_->closed.load()) return base::Fail("MQTT client is closed");
  try {
    auto token = impl_->client.publish(topic, message.data(), message.size(), 0, false);
    if (!token->wait_for(kPublishWait)) return base::Fail("MQTT publish did not complete in time");
    return {};
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

void Mqtt::Close() {
  if (impl_->closed.exchange(true)) return;
  try {
    // Also stops automatic reconnection when the connection is down at this moment.
    impl_->client.disconnect(kDisconnectGrace)->wait_for(kDisconnectWait);
  } catch (const std::exception&) {
    // Not connected: nothing to release.
  }
}

bool Mqtt::IsConnected() const {
  try {
    return impl_->client.is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace runtime
