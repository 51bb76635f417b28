#include "runtime/mqtt.h"

#include <MQTTAsync.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "runtime/drop_report.h"
#include "runtime/publish_ledger.h"

// The transport talks to the Paho C client directly rather than through the C++ wrapper: when the
// offline buffer is full the C client frees the oldest publish without calling it back, and the
// wrapper would keep that message's delivery token (payload included) for the life of the client.
// Here a silent drop is found from the transport's own ordered record of what it handed over.
//
// Messages go out with QoS 1: a message counts as sent once the broker has acknowledged it. The
// client forgets the unacknowledged ones when a connection breaks (clean session) and fails them;
// the transport hands those over again, so that what a stopping broker never took is not lost.

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 60;
constexpr int kConnectTimeoutSeconds = 20;
constexpr int kReconnectMinSeconds = 1;
constexpr int kReconnectMaxSeconds = 600;
// The client reports the first connection within its connect time-out; this only guards against
// a client that never reports back.
constexpr auto kConnectWait = std::chrono::seconds(kConnectTimeoutSeconds + 5);
constexpr auto kPublishWait = std::chrono::seconds(30);
// While a Send waits for its write it looks at the connection this often: once the connection
// is down the message stays buffered and Send returns.
constexpr auto kPublishPoll = std::chrono::milliseconds(100);
constexpr int kDisconnectGraceMs = 250;
constexpr auto kDisconnectWait = std::chrono::seconds(5);
constexpr int kQos = 1;
// How often one message is handed to the client before a broken connection counts as its
// failure: enough for a broker restart or two, and a message that itself makes the broker drop
// the connection does not circulate for ever.
constexpr int kMaxAttempts = 5;

// A publish topic is a non-empty name without the subscription wildcards.
base::Error checkTopic(const std::string& topic) {
  if (topic.empty()) return base::Fail("invalid MQTT topic for publish: empty");
  if (topic.find_first_of("+#") != std::string::npos) {
    return base::Fail(
        fmt::format("invalid MQTT topic for publish: \"{}\" holds a wildcard ('+' or '#')", topic));
  }
  return {};
}

std::string codeText(int code, const char* message) {
  if (message != nullptr && *message != '\0') return message;
  if (const char* text = MQTTAsync_strerror(code); text != nullptr) return text;
  return fmt::format("error code {}", code);
}

// Publish callbacks carry the transport and the message's sequence number packed into the
// context pointer, so a message the client drops silently leaves nothing behind.
static_assert(sizeof(void*) >= sizeof(uint64_t), "the publish context packs 64 bits");
constexpr int kSlotBits = 16;

}  // namespace

struct Mqtt::Impl {
  explicit Impl(int64_t bound) : ledger(bound, kMaxAttempts) {}
  ~Impl();

  using Entry = PublishLedger::Entry;
  using Waiter = PublishLedger::Waiter;

  MQTTAsync client = nullptr;
  uint32_t slot = 0;  // this transport's entry in the publish registry
  std::string username, password;
  std::atomic<bool> closed{false};
  DropReport dropReport;

  // Serialises hand-overs, so that the ledger's order is the client's queue order. Never held by
  // the client's callbacks.
  std::mutex orderMu;

  // Guards the ledger and the first-connect and disconnect results.
  mutable std::mutex mu;
  std::condition_variable changed;
  PublishLedger ledger;
  std::optional<std::string> connectResult;  // "" on success
  bool disconnected = false;
  bool stopResending = false;
  std::thread resender;  // hands the ledger's resend list back to the client

  // Hands a message to the client behind everything handed over before; a `waiter` learns
  // when the message is settled. Returns the client's refusal code, or MQTTASYNC_SUCCESS.
  int handOver(Entry& entry, Waiter* waiter, uint64_t* newlyDropped, uint64_t* total);
  void resendLoop();
  void settle(uint64_t seq, const char* error);
  static void settlePacked(void* context, const char* error);

  static void onPublished(void* context, MQTTAsync_successData* data);
  static void onPublishFailed(void* context, MQTTAsync_failureData* data);
  static void onConnected(void* context, MQTTAsync_successData* data);
  static void onConnectFailed(void* context, MQTTAsync_failureData* data);
  static void onReconnected(void* context, char* cause);
  static void onConnectionLost(void* context, char* cause);
  static void onDisconnected(void* context, MQTTAsync_successData* data);
  static void onDisconnectFailed(void* context, MQTTAsync_failureData* data);
};

namespace {

// Transports (their Impl) by slot, for the publish callbacks. A slot is released only after the
// client has been destroyed, when no callback of it can run any more.
struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> bySlot;
  uint32_t next = 1;

  uint32_t add(void* impl) {
    constexpr uint32_t kMask = (1u << kSlotBits) - 1;
    std::lock_guard lock(mu);
    while (next == 0 || bySlot.count(next) != 0) next = (next + 1) & kMask;
    const uint32_t slot = next;
    next = (next + 1) & kMask;
    bySlot[slot] = impl;
    return slot;
  }
  void remove(uint32_t slot) {
    std::lock_guard lock(mu);
    bySlot.erase(slot);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every transport, also at process exit
  return *r;
}

void* packContext(uint32_t slot, uint64_t seq) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>((seq << kSlotBits) | slot));
}

}  // namespace

// Settles the message of a packed context while the transport cannot go away.
void Mqtt::Impl::settlePacked(void* context, const char* error) {
  const auto packed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  const auto slot = static_cast<uint32_t>(packed & ((1u << kSlotBits) - 1));
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.bySlot.find(slot);
  if (it != r.bySlot.end()) static_cast<Impl*>(it->second)->settle(packed >> kSlotBits, error);
}

Mqtt::Impl::~Impl() {
  {
    std::lock_guard lock(mu);
    stopResending = true;
  }
  changed.notify_all();
  if (resender.joinable()) resender.join();
  if (client != nullptr) MQTTAsync_destroy(&client);
  if (slot != 0) registry().remove(slot);
}

int Mqtt::Impl::handOver(Entry& entry, Waiter* waiter, uint64_t* newlyDropped, uint64_t* total) {
  // Called with `orderMu` held.
  {
    std::lock_guard lock(mu);
    ledger.Add(entry, waiter);
  }
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(entry.payload.data());  // copied by the client
  msg.payloadlen = static_cast<int>(entry.payload.size());
  msg.qos = kQos;
  msg.retained = 0;
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &Impl::onPublished;
  response.onFailure = &Impl::onPublishFailed;
  response.context = packContext(slot, entry.seq);
  const int rc = MQTTAsync_sendMessage(client, entry.topic.c_str(), &msg, &response);
  std::lock_guard lock(mu);
  if (rc != MQTTASYNC_SUCCESS) {
    ledger.Withdraw(entry.seq);  // not taken: no callback will come
    return rc;
  }
  *newlyDropped += ledger.Trim();
  *total = ledger.Dropped();
  return rc;
}

// Hands the messages a broken connection lost back to the client; they wait in its offline
// buffer for the reconnection.
void Mqtt::Impl::resendLoop() {
  for (;;) {
    std::deque<Entry> batch;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return stopResending || ledger.HasResend(); });
      if (stopResending) return;
      batch = ledger.TakeResend();
    }
    uint64_t newlyDropped = 0, total = 0;
    for (auto& entry : batch) {
      std::lock_guard order(orderMu);
      const int rc = handOver(entry, nullptr, &newlyDropped, &total);
      if (rc != MQTTASYNC_SUCCESS) {
        {
          std::lock_guard lock(mu);
          ledger.CountFailed();
        }
        base::StdLogger().Error(
            fmt::format("消息队列发送失败, 丢弃消息: {}", codeText(rc, nullptr)));
      }
    }
    if (newlyDropped > 0) dropReport.Dropped(total);
  }
}

// A message was acknowledged (error null) or its publish failed.
void Mqtt::Impl::settle(uint64_t seq, const char* error) {
  PublishLedger::Outcome out;
  uint64_t total = 0;
  {
    std::lock_guard lock(mu);
    out = ledger.Settle(seq, error, closed.load());
    total = ledger.Dropped();
  }
  if (out.resend) changed.notify_all();
  if (out.newlyDropped > 0) dropReport.Dropped(total);
  if (out.givenUp) {
    base::StdLogger().Error(fmt::format("消息队列发送失败, 丢弃消息: {}", *out.givenUp));
  }
}

void Mqtt::Impl::onPublished(void* context, MQTTAsync_successData*) {
  settlePacked(context, nullptr);
}

void Mqtt::Impl::onPublishFailed(void* context, MQTTAsync_failureData* data) {
  const std::string text = codeText(data != nullptr ? data->code : MQTTASYNC_FAILURE,
                                    data != nullptr ? data->message : nullptr);
  settlePacked(context, text.c_str());
}

// The connect callbacks also run for the client's automatic reconnection attempts: only the
// first result counts.
void Mqtt::Impl::onConnected(void* context, MQTTAsync_successData*) {
  auto* impl = static_cast<Impl*>(context);
  {
    std::lock_guard lock(impl->mu);
    if (impl->connectResult) return;
    impl->connectResult = "";
  }
  impl->changed.notify_all();
}

void Mqtt::Impl::onConnectFailed(void* context, MQTTAsync_failureData* data) {
  auto* impl = static_cast<Impl*>(context);
  {
    std::lock_guard lock(impl->mu);
    if (impl->connectResult) return;
    impl->connectResult = codeText(data != nullptr ? data->code : MQTTASYNC_FAILURE,
                                   data != nullptr ? data->message : nullptr);
    if (impl->connectResult->empty()) impl->connectResult = "connect failed";
  }
  impl->changed.notify_all();
}

void Mqtt::Impl::onReconnected(void* context, char*) {
  auto* impl = static_cast<Impl*>(context);
  uint64_t total = 0;
  {
    std::lock_guard lock(impl->mu);
    total = impl->ledger.Dropped();
  }
  // The last total of an outage, if the throttling held it back.
  impl->dropReport.Flush(total);
}

void Mqtt::Impl::onConnectionLost(void*, char* cause) {
  // The client gives no cause for a connection the broker closed or that broke.
  const char* text = cause != nullptr && *cause != '\0' ? cause : "connection lost";
  base::StdLogger().Error(fmt::format("消息队列连接错误,{}", text));
}

void Mqtt::Impl::onDisconnected(void* context, MQTTAsync_successData*) {
  auto* impl = static_cast<Impl*>(context);
  {
    std::lock_guard lock(impl->mu);
    impl->disconnected = true;
  }
  impl->changed.notify_all();
}

void Mqtt::Impl::onDisconnectFailed(void* context, MQTTAsync_failureData*) {
  onDisconnected(context, nullptr);
}

Mqtt::Mqtt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mqtt::~Mqtt() { Close(); }

base::Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(const std::string& host, int64_t port,
                                                  const std::string& username,
                                                  const std::string& password, int64_t bufferSize) {
  if (bufferSize < 1) bufferSize = kDefaultBufferSize;
  bufferSize = std::min<int64_t>(bufferSize, INT_MAX);
  auto impl = std::make_unique<Impl>(bufferSize);
  impl->username = username;
  impl->password = password;

  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.MQTTVersion = MQTTVERSION_3_1_1;
  create.sendWhileDisconnected = 1;
  create.maxBufferedMessages = static_cast<int>(bufferSize);
  create.deleteOldestMessages = 1;
  create.persistQoS0 = 0;
  const std::string uri = fmt::format("tcp://{}:{}", host, port);
  // An empty client identifier: the broker assigns one.
  int rc = MQTTAsync_createWithOptions(&impl->client, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) {
    impl->client = nullptr;
    return base::Fail("消息队列连接错误," + codeText(rc, nullptr));
  }
  impl->slot = registry().add(impl.get());
  // The callbacks run on the client's own threads; the logger is safe to call from any thread.
  MQTTAsync_setConnectionLostCallback(impl->client, impl.get(), &Impl::onConnectionLost);
  MQTTAsync_setConnected(impl->client, impl.get(), &Impl::onReconnected);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.cleansession = 1;
  opts.keepAliveInterval = kKeepAliveSeconds;
  opts.connectTimeout = kConnectTimeoutSeconds;
  opts.automaticReconnect = 1;
  opts.minRetryInterval = kReconnectMinSeconds;
  opts.maxRetryInterval = kReconnectMaxSeconds;
  if (!impl->username.empty()) {
    opts.username = impl->username.c_str();
    if (!impl->password.empty()) opts.password = impl->password.c_str();
  }
  opts.onSuccess = &Impl::onConnected;
  opts.onFailure = &Impl::onConnectFailed;
  opts.context = impl.get();
  rc = MQTTAsync_connect(impl->client, &opts);
  if (rc != MQTTASYNC_SUCCESS) return base::Fail("消息队列连接错误," + codeText(rc, nullptr));

  std::unique_lock lock(impl->mu);
  if (!impl->changed.wait_for(lock, kConnectWait,
                              [&] { return impl->connectResult.has_value(); })) {
    return base::Fail("消息队列连接错误,connect did not complete in time");
  }
  if (!impl->connectResult->empty()) {
    return base::Fail("消息队列连接错误," + *impl->connectResult);
  }
  lock.unlock();
  impl->resender = std::thread([d = impl.get()] { d->resendLoop(); });
  return std::unique_ptr<Mqtt>(new Mqtt(std::move(impl)));
}

base::Error Mqtt::Send(const std::string& topic, const std::string& message) {
  if (auto err = checkTopic(topic)) return err;
  auto& d = *impl_;
  if (d.closed.load()) return base::Fail("MQTT client is closed");
  if (message.size() > static_cast<size_t>(INT_MAX)) return base::Fail("MQTT message too large");

  Impl::Entry entry{0, topic, message, 0};
  Impl::Waiter waiter;
  bool waiting = false;
  uint64_t newlyDropped = 0, total = 0;
  {
    std::lock_guard order(d.orderMu);
    waiting = MQTTAsync_isConnected(d.client) != 0;
    const int rc = d.handOver(entry, waiting ? &waiter : nullptr, &newlyDropped, &total);
    if (rc != MQTTASYNC_SUCCESS) return base::Fail(codeText(rc, nullptr));
  }
  const uint64_t seq = entry.seq;
  if (newlyDropped > 0) d.dropReport.Dropped(total);
  if (!waiting) return {};  // buffered until the client has reconnected

  const auto deadline = Clock::now() + kPublishWait;
  base::Error result;
  for (;;) {
    {
      std::unique_lock lock(d.mu);
      if (waiter.wake.wait_for(lock, kPublishPoll, [&] { return waiter.settled; })) {
        if (waiter.failure) result = base::Fail(*waiter.failure);
        break;
      }
    }
    // Asked without holding `mu`: the client's callbacks take `mu` while holding the client's
    // own lock. Gone down meanwhile: the message waits in the buffer for the reconnection.
    if (MQTTAsync_isConnected(d.client) == 0) break;
    if (Clock::now() >= deadline) {
      result = base::Fail("MQTT publish did not complete in time");
      break;
    }
  }
  std::lock_guard lock(d.mu);
  d.ledger.Forget(seq);
  return result;
}

void Mqtt::Close() {
  auto& d = *impl_;
  if (d.closed.exchange(true)) return;
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
  opts.timeout = kDisconnectGraceMs;
  opts.onSuccess = &Impl::onDisconnected;
  opts.onFailure = &Impl::onDisconnectFailed;
  opts.context = &d;
  {
    std::lock_guard lock(d.mu);
    d.stopResending = true;
  }
  d.changed.notify_all();
  if (d.resender.joinable()) d.resender.join();
  // Also stops the automatic reconnection when the connection is down at this moment.
  if (MQTTAsync_disconnect(d.client, &opts) == MQTTASYNC_SUCCESS) {
    std::unique_lock lock(d.mu);
    d.changed.wait_for(lock, kDisconnectWait, [&] { return d.disconnected; });
  }
  uint64_t total = 0;
  uint64_t left = 0;
  {
    std::lock_guard lock(d.mu);
    total = d.ledger.Dropped();
    left = d.ledger.Buffered();
  }
  d.dropReport.Flush(total);
  if (left > 0) base::StdLogger().Warn(DiscardLogLine(left));
}

bool Mqtt::IsConnected() const { return MQTTAsync_isConnected(impl_->client) != 0; }

uint64_t Mqtt::Sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ledger.Sent();
}

uint64_t Mqtt::Dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ledger.Dropped();
}

uint64_t Mqtt::Failed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ledger.Failed();
}

uint64_t Mqtt::Buffered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ledger.Buffered();
}

uint64_t Mqtt::Resent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ledger.Resent();
}

}  // namespace runtime
