/*
 * Drives the session by hand, with invented times in milliseconds and hand-made broker bytes, so
 * no socket or clock is involved. A call returns an action: bytes to write, an address to dial,
 * whether to close, error lines and the time of the next tick. The tests carry that action out
 * themselves and report back. The order is Dial, Connected, Written for the CONNECT, then Read
 * with the CONNACK; after that Push and Flush produce publishes, and each finished write is
 * reported with Written before the broker's answer is read. Tick moves the timers for redialling,
 * keep-alive and acknowledgements.
 */
#include "transport/mqtt_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::mqtt {
namespace {

using State = Session::State;

// Takes ints so that values above 0x7f can be listed without a narrowing error. Bytes are appended
// one at a time, so zeros inside a packet are kept, where a C string literal would end at the
// first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kConnackOk = bytes({0x20, 2, 0, 0});
std::string connack(int code) { return bytes({0x20, 2, 0, code}); }
// The id goes high byte first: 300 becomes 0x01, 0x2c.
std::string puback(uint16_t id) { return bytes({0x40, 2, id >> 8, id & 0xff}); }

// The packet ids of the publishes in `written`, in order.
std::vector<uint16_t> publishIds(const std::string& written) {
  std::vector<uint16_t> ids;
  PacketReader reader(1 << 20);
  reader.Feed(written);
  Packet p;
  // Any result other than a whole packet ends the loop, so a cut-off or malformed tail shortens
  // the list instead of failing here; callers compare the ids or their number.
  while (reader.Next(p) == PacketReader::Result::kPacket) {
    if (p.type != PacketType::kPublish) continue;
    // The body starts with a two-byte topic length, then the topic, then the id. For "data/u1" the
    // length is 7, so the id sits at offsets 9 and 10. The casts to uint8_t keep a byte of 0x80 or
    // more from being sign-extended where char is signed.
    const auto topicLen =
        static_cast<size_t>(static_cast<uint8_t>(p.body[0]) << 8 | static_cast<uint8_t>(p.body[1]));
    ids.push_back(static_cast<uint16_t>(static_cast<uint8_t>(p.body[2 + topicLen]) << 8 |
                                        static_cast<uint8_t>(p.body[3 + topicLen])));
  }
  return ids;
}

// The members are initialised by position, so this line depends on their order in Outbox::Message.
// The fixed topic keeps packets with payloads of equal length equally long.
Outbox::Message message(std::string payload) {
  return Outbox::Message{{}, "data/u1", std::move(payload), 0, 0, {}};
}

// A session brought up on address 0 at time `now`.
Session upSession(SessionSettings s = {}, int64_t now = 0) {
  Session session(s);
  auto a = session.Dial(now, 0);
  // EXPECT rather than ASSERT, because the fatal macros only compile in functions returning void.
  EXPECT_EQ(a.dial, 0u);
  a = session.Connected(now);
  EXPECT_FALSE(a.write.empty());  // CONNECT
  session.Written(now);
  session.Read(now, kConnackOk);
  EXPECT_TRUE(session.Up());
  return session;
}

// Publishes `payload` and finishes the write; returns what was written.
std::string publish(Session& session, int64_t now, std::string payload) {
  session.Push(message(std::move(payload)));
  auto a = session.Flush(now);
  // A flush with nothing to send starts no write, so there is none to report as finished.
  if (!a.write.empty()) session.Written(now);
  return a.write;
}

// A written buffer given back gathers the next batch from empty, whatever it held; one grown far
// beyond a batch is not kept.
TEST(MqttSessionTest, ARecycledBufferStartsTheNextBatchEmpty) {
  SessionSettings settings;
  settings.writeBatchBytes = 1024;
  Session session = upSession(settings);
  const std::string first = publish(session, 0, "a");
  std::string used(900, 'x');
  session.Recycle(std::move(used));
  // Same payload and topic, and an id that always takes two bytes: the second packet must be as
  // long as the first. Had the 900 old bytes stayed in the buffer, it would be 900 bytes longer.
  const std::string second = publish(session, 0, "a");
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(publishIds(second).size(), 1u);

  std::string huge;
  // The string is empty but holds 1 MiB, 1024 times the batch size, so only its capacity can give
  // it away in the next write.
  huge.reserve(1 << 20);
  session.Recycle(std::move(huge));
  session.Push(message("b"));
  auto a = session.Flush(0);
  EXPECT_LT(a.write.capacity(), size_t{1} << 20);
  EXPECT_EQ(publishIds(a.write).size(), 1u);
}

TEST(MqttSessionTest, KeepAliveAndPingAnswerLimit) {
  struct Case {
    const char* name;
    int64_t pingrespAt;  // -1: never
    int64_t tickAt;
    bool lost;
  };
  // The ping goes out at 60 s; its answer is awaited 10 s.
  const std::vector<Case> cases = {
      {"answered in time", 65'000, 80'000, false},
      {"no answer, before the limit", -1, 69'999, false},
      {"no answer, at the limit", -1, 70'000, true},
      {"answered just in time", 69'999, 70'000, false},
  };
  for (const auto& c : cases) {
    auto session = upSession();
    // The session came up at 0, so one millisecond before the minute is over nothing is sent yet.
    EXPECT_TRUE(session.Tick(59'999).write.empty()) << c.name;
    auto a = session.Tick(60'000);
    EXPECT_EQ(a.write, bytes({0xc0, 0})) << c.name;
    // The next tick is the answer's deadline, 60'000 + 10'000, not the next ping.
    EXPECT_EQ(a.nextTick, 70'000) << c.name;
    session.Written(60'000);
    // The answer is read only if it comes before the tick under test. At 69'999 it still cancels
    // the deadline of 70'000; with -1 nothing is read.
    if (c.pingrespAt >= 0 && c.pingrespAt < c.tickAt) {
      session.Read(c.pingrespAt, bytes({0xd0, 0}));
    }
    a = session.Tick(c.tickAt);
    EXPECT_EQ(a.close, c.lost) << c.name;
    EXPECT_EQ(session.Up(), !c.lost) << c.name;
    if (c.lost) {
      EXPECT_EQ(a.errors,
                std::vector<std::string>{"消息队列连接错误,no answer to the keep-alive ping"})
          << c.name;
    }
  }
}

// The keep-alive counts from the last write. The publish at 50'000 moves the ping from 60'000 to
// 110'000, and the PUBACK read at 50'010 does not push it further. That PUBACK also leaves no
// publish unacknowledged during the long wait.
TEST(MqttSessionTest, PublishesKeepThePingAway) {
  auto session = upSession();
  publish(session, 50'000, "x");
  session.Read(50'010, puback(1));
  EXPECT_TRUE(session.Tick(60'000).write.empty());
  EXPECT_EQ(session.Tick(110'000).write, bytes({0xc0, 0}));
}

TEST(MqttSessionTest, AckDeadlineCountsTheConnectionLostAndHandsTheWindowOver) {
  SessionSettings s;
  s.ackTimeoutMs = 30'000;
  auto session = upSession(s);
  publish(session, 1'000, "a");
  publish(session, 2'000, "b");
  publish(session, 3'000, "c");
  // With "a" gone the deadline is that of "b": 2'000 + 30'000 = 32'000. It counts from the
  // message's own write, not from the last acknowledgement, which would give 34'000.
  session.Read(4'000, puback(1));
  // the oldest unacknowledged one now is "b", written at 2 s
  auto a = session.Tick(31'999);
  EXPECT_FALSE(a.close);
  EXPECT_EQ(a.nextTick, 32'000);
  a = session.Tick(32'000);
  EXPECT_TRUE(a.close);
  EXPECT_EQ(a.errors, std::vector<std::string>{
                          "消息队列连接错误,no acknowledgement from the broker within 30000 ms"});
  // Losing the connection puts "b" and "c" back in the buffer and counts both as resent at once,
  // before any new connection exists.
  const auto counters = session.outbox().Counters();
  EXPECT_EQ(counters.acknowledged, 1u);
  EXPECT_EQ(counters.buffered, 2u);
  EXPECT_EQ(counters.resent, 2u);
  // Redialled, and the window goes out again first, in order.
  a = session.Tick(a.nextTick);
  ASSERT_TRUE(a.dial.has_value());
  session.Connected(a.nextTick);
  session.Written(a.nextTick);
  a = session.Read(a.nextTick, kConnackOk);
  // Reading the CONNACK already returns the old window for writing; no Flush is called.
  EXPECT_EQ(publishIds(a.write).size(), 2u);
  EXPECT_NE(a.write.find('b'), std::string::npos);
  // Neither letter occurs in the topic, so the positions are those of the payloads. The count of
  // two above matters here: a missing 'c' would give npos and pass this comparison.
  EXPECT_LT(a.write.find('b'), a.write.find('c'));
}

TEST(MqttSessionTest, RedialBackoffDoublesWithJitterUpToTheCap) {
  // Each wait lies between half and all of its step; the steps double from 0.5 s to 30 s and
  // start again once a broker accepts.
  const std::vector<int64_t> steps = {500,    1'000,  2'000,  4'000, 8'000,
                                      16'000, 30'000, 30'000, 30'000};
  std::vector<std::vector<int64_t>> waits;
  // Two seeds, so that the waits can be compared at the end: the jitter has to depend on the seed.
  for (uint64_t seed : {1u, 2u}) {
    SessionSettings s;
    s.seed = seed;
    Session session(s);
    int64_t now = 0;
    session.Dial(now, 0);
    std::vector<int64_t> w;
    for (size_t i = 0; i < steps.size(); ++i) {
      auto a = session.DialFailed(now, "Connection refused");
      // For the step of 4'000 the wait must lie between 2'000 and 4'000.
      EXPECT_GE(a.nextTick - now, steps[i] / 2) << i;
      EXPECT_LE(a.nextTick - now, steps[i]) << i;
      w.push_back(a.nextTick - now);
      now = a.nextTick;
      // A tick one millisecond early must not dial; the one at the announced time must, and it
      // starts the attempt that fails in the next round.
      EXPECT_FALSE(session.Tick(now - 1).dial.has_value());
      ASSERT_TRUE(session.Tick(now).dial.has_value());
    }
    waits.push_back(w);
    session.Connected(now);
    session.Written(now);
    session.Read(now, kConnackOk);
    auto a = session.Lost(now, "The connection was lost.");
    // Without the reset the wait would be at least 15'000, half of the capped step, so a limit of
    // 500 tells the two apart.
    EXPECT_LE(a.nextTick - now, steps[0]);
  }
  EXPECT_NE(waits[0], waits[1]);
}

TEST(MqttSessionTest, FailedDialsAreLoggedOncePerCauseThenOnceAMinute) {
  Session session({});
  int64_t now = 0;
  session.Dial(now, 0);
  struct Line {
    int64_t at;
    std::string text;
  };
  std::vector<Line> logged;
  // Refusals for bad credentials for three minutes, for authorisation during 30 s of them.
  while (now < 180'000) {
    session.Connected(now);
    session.Written(now);
    // The change of cause and the change back test that each cause keeps its own minute: returning
    // to code 4 is not news by itself.
    const int code = now >= 100'000 && now < 130'000 ? 5 : 4;
    auto a = session.Read(now, connack(code));
    EXPECT_TRUE(a.close);
    for (auto& e : a.errors) logged.push_back({now, e});
    now = a.nextTick;
    ASSERT_TRUE(session.Tick(now).dial.has_value());
  }
  const std::string badUser = "消息队列连接错误,Connection Refused: bad user name or password.";
  const std::string notAuthorised = "消息队列连接错误,Connection Refused: not authorised.";
  std::vector<int64_t> badUserAt;
  size_t notAuthorisedLines = 0;
  for (const auto& l : logged) {
    if (l.text == badUser) badUserAt.push_back(l.at);
    if (l.text == notAuthorised) ++notAuthorisedLines;
  }
  // Every logged line is one of the two texts, so nothing else was reported.
  EXPECT_EQ(badUserAt.size() + notAuthorisedLines, logged.size());
  EXPECT_EQ(notAuthorisedLines, 1u);
  // at the start, then once in each following minute (the dials are at most 30 s apart)
  ASSERT_EQ(badUserAt.size(), 3u);
  EXPECT_EQ(badUserAt[0], 0);
  EXPECT_GE(badUserAt[1], 60'000);
  EXPECT_LT(badUserAt[1], 90'000);
  // Lines at least a minute apart put the third at 120'000 or later, and a fourth at 180'000 or
  // later, where the loop has ended.
  EXPECT_GE(badUserAt[2] - badUserAt[1], 60'000);
  // Once a broker accepts, the next failure of the same kind is news again.
  session.Connected(now);
  session.Written(now);
  session.Read(now, kConnackOk);
  session.Lost(now, "The connection was lost.");
  // After an accepted connection the first wait is at most 500 ms, so a second later the redial is
  // surely due.
  auto a = session.Tick(now + 1'000);
  session.Connected(now + 1'000);
  session.Written(now + 1'000);
  a = session.Read(now + 1'000, connack(4));
  EXPECT_EQ(a.errors, std::vector<std::string>{
                          "消息队列连接错误,Connection Refused: bad user name or password."});
}

TEST(MqttSessionTest, PacketIdsSkipThoseInFlight) {
  SessionSettings s;
  s.ackTimeoutMs = int64_t{1} << 40;
  s.keepAliveSeconds = 0xffff;
  auto session = upSession(s);
  EXPECT_EQ(publishIds(publish(session, 0, "held")), std::vector<uint16_t>{1});
  publish(session, 0, "x");  // id 2
  // ids 2 to 65535 go round once, acknowledged one by one, while 1 stays in flight
  for (uint32_t id = 2; id <= 65535; ++id) {
    session.Read(0, puback(static_cast<uint16_t>(id)));
    // Acknowledging id n frees the way for a publish with n + 1, so the round ends with 65535
    // acknowledged and nothing published after it. The counter is 32 bits wide because a uint16_t
    // could never exceed 65535 and the loop would not end.
    if (id < 65535) publish(session, 0, "x");
  }
  // After 65535 the numbering wraps. 0 is not a valid id and 1 is still held, so 2 comes next.
  EXPECT_EQ(publishIds(publish(session, 0, "x")), std::vector<uint16_t>{2});
  EXPECT_EQ(session.outbox().Counters().inFlight, 2u);
}

TEST(MqttSessionTest, MalformedAnswersAreProtocolErrors) {
  struct Case {
    const char* name;
    bool afterConnack;  // read once up; otherwise as the answer to CONNECT
    std::string packet;
    std::string reason;
  };
  // Several PUBACK cases sit close to a valid one: the one with flags names id 1, which is in
  // flight. The bad length continues into a fifth byte, where MQTT allows four.
  const std::vector<Case> cases = {
      {"CONNACK with flags", false, bytes({0x21, 2, 0, 0}), "malformed CONNACK from the broker"},
      {"CONNACK too long", false, bytes({0x20, 3, 0, 0, 0}), "malformed CONNACK from the broker"},
      {"CONNACK reserved bits", false, bytes({0x20, 2, 2, 0}), "malformed CONNACK from the broker"},
      {"CONNACK session present on a clean session", false, bytes({0x20, 2, 1, 0}),
       "malformed CONNACK from the broker"},
      {"CONNACK unknown code", false, connack(6), "malformed CONNACK from the broker"},
      {"another packet for CONNACK", false, puback(1),
       "the broker answered CONNECT with another packet"},
      {"PUBACK with flags", true, bytes({0x42, 2, 0, 1}), "malformed PUBACK from the broker"},
      {"PUBACK id 0", true, puback(0), "malformed PUBACK from the broker"},
      {"PUBACK too short", true, bytes({0x40, 1, 1}), "malformed PUBACK from the broker"},
      {"PINGRESP with a body", true, bytes({0xd0, 1, 0}), "malformed PINGRESP from the broker"},
      {"a second CONNACK", true, kConnackOk, "unexpected packet of type 2 from the broker"},
      {"bad length", true, bytes({0x40, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "malformed packet from the broker"},
  };
  for (const auto& c : cases) {
    Session session({});
    session.Dial(0, 0);
    session.Connected(0);
    session.Written(0);
    if (c.afterConnack) {
      session.Read(0, kConnackOk);
      // Puts id 1 in flight, so that a wrongly accepted PUBACK would show up in the acknowledged
      // counter.
      publish(session, 0, "x");
    }
    auto a = session.Read(10, c.packet);
    EXPECT_TRUE(a.close) << c.name;
    // A protocol error ends the connection but not the session, which now waits to redial.
    EXPECT_EQ(session.state(), State::kWaiting) << c.name;
    EXPECT_EQ(a.errors, std::vector<std::string>{"消息队列连接错误," + c.reason}) << c.name;
    EXPECT_EQ(session.outbox().Counters().acknowledged, 0u) << c.name;
  }
}

TEST(MqttSessionTest, OversizedMessageFailsAloneAndTheConnectionStays) {
  SessionSettings s;
  s.maxMessageSize = 10;
  auto session = upSession(s);
  session.Push(message("small"));
  // One byte over the limit, between two messages that fit; the last has exactly 10 bytes. The 7
  // bytes of topic do not count towards the size.
  session.Push(message(std::string(11, 'x')));
  session.Push(message("0123456789"));
  auto a = session.Flush(0);
  EXPECT_FALSE(a.close);
  // The ids are consecutive, so the rejected message used none up.
  EXPECT_EQ(publishIds(a.write), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(a.errors, std::vector<std::string>{
                          "消息队列发送失败, 丢弃消息: message too large for MQTT (11 bytes, at "
                          "most 10)"});
  EXPECT_EQ(session.outbox().Counters().failed, 1u);
  EXPECT_TRUE(session.Up());
}

TEST(MqttSessionTest, BrokersAreDialledInTurn) {
  SessionSettings s;
  s.addresses = 3;
  Session session(s);
  std::vector<size_t> dialled;
  int64_t now = 0;
  // Starts at index 1, so the turn has to wrap from 2 to 0.
  auto a = session.Dial(now, 1);
  dialled.push_back(*a.dial);
  // refused by the second, connect time-out on the third, accepted by the first
  a = session.DialFailed(now, "Connection refused");
  now = a.nextTick;
  a = session.Tick(now);
  dialled.push_back(*a.dial);
  // No Connected was reported for this dial, so 20 s later the tick gives the attempt up.
  a = session.Tick(now + 20'000);
  EXPECT_EQ(a.errors, std::vector<std::string>{"消息队列连接错误,connect timed out"});
  now = a.nextTick;
  a = session.Tick(now);
  dialled.push_back(*a.dial);
  session.Connected(now);
  session.Written(now);
  session.Read(now, kConnackOk);
  EXPECT_EQ(session.address(), 0u);
  // lost: the next in turn
  a = session.Lost(now, "The connection was lost.");
  now = a.nextTick;
  a = session.Tick(now);
  dialled.push_back(*a.dial);
  EXPECT_EQ(dialled, (std::vector<size_t>{1, 2, 0, 1}));
}

TEST(MqttSessionTest, GoodbyeWaitsForTheWriteInProgress) {
  auto session = upSession();
  session.Push(message("a"));
  auto a = session.Flush(0);
  ASSERT_FALSE(a.write.empty());
  // The publish is still being written, so DISCONNECT has to wait until Written reports its end.
  a = session.Goodbye(1);
  EXPECT_TRUE(a.write.empty());
  EXPECT_FALSE(a.close);
  a = session.Written(2);
  EXPECT_EQ(a.write, bytes({0xe0, 0}));
  a = session.Written(3);
  EXPECT_TRUE(a.close);
  // -1 means no further tick is wanted: after a goodbye there is no redial.
  EXPECT_EQ(a.nextTick, -1);
  // the message written but not acknowledged stays for the transport to discard
  EXPECT_EQ(session.outbox().DiscardAll(), 1u);
}

}  // namespace
}  // namespace transport::mqtt
