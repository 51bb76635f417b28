/*
 * Runs the connection as a state machine: each event changes the state and returns the Actions to
 * carry out. A dial goes from kDialing through kAwaitConnack to kUp, where fill turns outbox
 * messages into writes and PUBACKs release them. Errors meet in fail, which returns unacknowledged
 * messages to the outbox and schedules the next dial. One write is in progress at a time, guarded
 * by `writing_`, so the owner must report each one with Written before more bytes are handed out.
 * Goodbye moves to kClosed, which no event leaves.
 */
#include "transport/mqtt_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace transport::mqtt {

namespace {

// The line every connection error is logged with.
std::string connLine(const std::string& reason) { return "消息队列连接错误," + reason; }

}  // namespace

// `s_` is declared first, so the other members can be built from it. The window is capped at 65535
// because that is how many nonzero 16-bit packet ids exist, and at least one address keeps the
// modulo operations from dividing by zero.
Session::Session(SessionSettings settings)
    : s_(std::move(settings)),
      outbox_(std::max<size_t>(s_.bufferSize, 1), std::clamp<size_t>(s_.window, 1, 65535),
              std::max(s_.maxAttempts, 1)),
      backoff_(s_.redialMinMs, s_.redialMaxMs, s_.seed),
      failureLog_(s_.repeatLogMs) {
  s_.addresses = std::max<size_t>(s_.addresses, 1);
}

Actions Session::Dial(int64_t now, size_t address) {
  Actions a;
  if (state_ != State::kClosed) startDial(now, address % s_.addresses, a);
  finish(a);
  return a;
}

Actions Session::Adopt(int64_t now, size_t address) {
  Actions a;
  if (state_ != State::kClosed) {
    address_ = address % s_.addresses;
    up(now);
    fill(now, a);
  }
  finish(a);
  return a;
}

Actions Session::Connected(int64_t now) {
  Actions a;
  // In any other state the dial has already been given up, for instance by a timeout in Tick, and
  // the event is ignored.
  if (state_ == State::kDialing) {
    ConnectOptions o;
    o.username = s_.username;
    o.password = s_.password;
    o.keepAliveSeconds = s_.keepAliveSeconds;
    if (!AppendConnect(a.write, o)) {
      fail(now, "user name or password too long for MQTT", a);
    } else {
      state_ = State::kAwaitConnack;
      // CONNECT counts as the write in progress: should the CONNACK be read before Written is
      // reported, fill holds the publishes back until then.
      writing_ = true;
    }
  }
  finish(a);
  return a;
}

Actions Session::DialFailed(int64_t now, const std::string& reason) {
  Actions a;
  // A dial that Tick has already timed out is in kWaiting by now, so its late failure is not
  // counted twice.
  if (state_ == State::kDialing || state_ == State::kAwaitConnack) fail(now, reason, a);
  finish(a);
  return a;
}

Actions Session::Read(int64_t now, std::string_view bytes) {
  Actions a;
  if (state_ != State::kAwaitConnack && state_ != State::kUp) {
    finish(a);
    return a;
  }
  reader_.Feed(bytes);
  Packet p;
  for (;;) {
    const auto r = reader_.Next(p);
    if (r == PacketReader::Result::kNeedMore) break;
    if (r == PacketReader::Result::kMalformed) {
      fail(now, "malformed packet from the broker", a);
      break;
    }
    packet(now, p, a);
    if (state_ != State::kUp) break;  // lost, or still waiting (nothing follows a CONNACK)
  }
  // Filling after the loop lets all PUBACKs of this read free their window slots first, so the
  // refill goes out as one batch.
  if (state_ == State::kUp) fill(now, a);
  finish(a);
  return a;
}

void Session::packet(int64_t now, const Packet& p, Actions& a) {
  if (state_ == State::kAwaitConnack) {
    // A CONNACK: no flags, two bytes, the session-present bit only (and clear: a clean session),
    // a return code the protocol defines.
    if (p.type != PacketType::kConnack) {
      return fail(now, "the broker answered CONNECT with another packet", a);
    }
    if (p.flags != 0 || p.body.size() != 2 || static_cast<uint8_t>(p.body[0]) != 0 ||
        static_cast<uint8_t>(p.body[1]) > 5) {
      return fail(now, "malformed CONNACK from the broker", a);
    }
    const int code = static_cast<uint8_t>(p.body[1]);
    if (code != 0) return fail(now, std::string(ConnackText(code)), a);
    return up(now);
  }
  switch (p.type) {
    case PacketType::kPuback: {
      const uint16_t id = PubackId(p);
      if (p.flags != 0 || id == 0) return fail(now, "malformed PUBACK from the broker", a);
      // An unknown id (from an earlier connection) changes nothing.
      if (!inUse_[id]) return;
      // The tag's low 16 bits are the packet id. The loop ends right after Acknowledge, since that
      // call alters the list being walked.
      for (const auto& m : outbox_.InFlight()) {
        if ((m.tag & 0xffff) == id) {
          outbox_.Acknowledge(m.tag);
          inUse_[id] = false;
          break;
        }
      }
      return;
    }
    case PacketType::kPingresp:
      if (p.flags != 0 || !p.body.empty()) {
        return fail(now, "malformed PINGRESP from the broker", a);
      }
      pingSent_.reset();
      return;
    default:
      return fail(
          now,
          fmt::format("unexpected packet of type {} from the broker", static_cast<int>(p.type)), a);
  }
}

// A waiting control packet goes first, ahead of the close and of new publishes. With DISCONNECT in
// `control_`, this call sends it and the following Written asks for the close.
Actions Session::Written(int64_t now) {
  Actions a;
  writing_ = false;
  if (!control_.empty()) {
    a.write = std::move(control_);
    control_.clear();
    writing_ = true;
    lastWrite_ = now;
  } else if (closeAfterWrite_) {
    closeAfterWrite_ = false;
    a.close = true;
  } else if (state_ == State::kUp) {
    fill(now, a);
  }
  finish(a);
  return a;
}

// After Goodbye a break only clears what was left to write. In kWaiting, fail has already dealt
// with the connection, so a second report must not move on to another address.
Actions Session::Lost(int64_t now, const std::string& reason) {
  Actions a;
  if (state_ == State::kClosed) {
    closeAfterWrite_ = false;
    control_.clear();
    writing_ = false;
  } else if (state_ != State::kWaiting) {
    fail(now, reason, a);
  }
  finish(a);
  return a;
}

Actions Session::Tick(int64_t now) {
  Actions a;
  switch (state_) {
    case State::kWaiting:
      // Before the first Dial `redialAt_` is -1, so a tick does not start one by itself.
      if (redialAt_ >= 0 && now >= redialAt_) startDial(now, address_, a);
      break;
    case State::kDialing:
    case State::kAwaitConnack:
      if (now - dialStart_ >= s_.connectTimeoutMs) fail(now, "connect timed out", a);
      break;
    case State::kUp:
      // Checked ahead of the ping, so an answered ping does not excuse missing acknowledgements.
      // With the default 30000 ms, a publish written at 1000 fails the connection on a tick at
      // 31000.
      if (!outbox_.InFlight().empty() && now - oldestWrite() >= s_.ackTimeoutMs) {
        fail(now, fmt::format("no acknowledgement from the broker within {} ms", s_.ackTimeoutMs),
             a);
      } else if (pingSent_) {
        if (now - *pingSent_ >= s_.pingTimeoutMs) {
          fail(now, "no answer to the keep-alive ping", a);
        }
      } else if (now - lastWrite_ >= int64_t{s_.keepAliveSeconds} * 1000) {
        pingSent_ = now;
        std::string ping;
        AppendPingreq(ping);
        // Bytes must not be handed out during another write, so the ping waits in `control_`; its
        // timeout runs from now all the same.
        if (writing_) {
          control_ += ping;
        } else {
          a.write = std::move(ping);
          writing_ = true;
          lastWrite_ = now;
        }
      }
      break;
    case State::kClosed:
      break;
  }
  finish(a);
  return a;
}

bool Session::Push(Outbox::Message message) { return outbox_.Push(std::move(message)); }

Actions Session::Flush(int64_t now) {
  Actions a;
  if (state_ == State::kUp) fill(now, a);
  finish(a);
  return a;
}

Actions Session::Goodbye(int64_t now) {
  Actions a;
  const bool wasUp = state_ == State::kUp;
  const bool connecting = state_ == State::kDialing || state_ == State::kAwaitConnack;
  state_ = State::kClosed;
  redialAt_ = -1;
  if (wasUp) {
    std::string bye;
    AppendDisconnect(bye);
    if (writing_) {
      control_ += bye;
    } else {
      a.write = std::move(bye);
      writing_ = true;
      lastWrite_ = now;
    }
    closeAfterWrite_ = true;
  } else if (connecting) {
    a.close = true;
  }
  finish(a);
  return a;
}

// Ends the current connection or dial, whichever state it was in. The reader is reset here, so a
// packet body obtained before this call must not be used afterwards.
void Session::fail(int64_t now, const std::string& reason, Actions& a) {
  const bool wasUp = state_ == State::kUp;
  a.close = true;
  state_ = State::kWaiting;
  writing_ = false;
  control_.clear();
  pingSent_.reset();
  reader_.Reset();
  // A dial that fails the same way again and again is said once, then once in a while.
  if (wasUp || failureLog_.ShouldLog(reason, now)) a.errors.push_back(connLine(reason));
  // Cleared together with the outbox's in-flight list: returned messages get new ids when they are
  // written on the next connection.
  inUse_.reset();
  auto out = outbox_.ConnectionLost(reason);
  for (const auto& f : out.givenUp) a.errors.push_back("消息队列发送失败, 丢弃消息: " + f.reason);
  if (out.dropped > 0) a.dropped = true;
  // Losing an accepted connection is not a failed dial, so the first redial after it uses the
  // shortest wait. The count must be settled before redial reads it.
  if (!wasUp) ++failures_;
  redial(now, a);
}

void Session::redial(int64_t now, Actions&) {
  // With 3 addresses, 2 is followed by 0; with a single one, the same broker is dialled again.
  address_ = (address_ + 1) % s_.addresses;
  redialAt_ = now + backoff_.Wait(failures_);
}

void Session::startDial(int64_t now, size_t address, Actions& a) {
  address_ = address;
  state_ = State::kDialing;
  dialStart_ = now;
  redialAt_ = -1;
  writing_ = false;
  reader_.Reset();
  a.dial = address;
}

// Leaves `writing_` alone, because the CONNECT write may not have been reported finished yet.
void Session::up(int64_t now) {
  state_ = State::kUp;
  failures_ = 0;
  failureLog_.Reset();
  control_.clear();
  pingSent_.reset();
  lastWrite_ = now;
}

void Session::Recycle(std::string buffer) {
  buffer.clear();
  // A batch is about writeBatchBytes; one grown further by a large message is let go, so that an
  // idle connection does not keep its memory.
  if (buffer.capacity() <= 2 * s_.writeBatchBytes) spare_ = std::move(buffer);
}

// Hands what the window allows to the connection when no write is in progress.
void Session::fill(int64_t now, Actions& a) {
  if (writing_) return;
  std::string& out = a.write;
  if (out.empty() && out.capacity() < spare_.capacity()) out.swap(spare_);
  // The size is tested before a message is added, so a batch may exceed the limit by one whole
  // message.
  while (out.size() < s_.writeBatchBytes) {
    const Outbox::Message* m = outbox_.Front();
    if (m == nullptr) break;
    if (m->payload.size() > s_.maxMessageSize) {
      auto failure =
          outbox_.FailFront(fmt::format("message too large for MQTT ({} bytes, at most {})",
                                        m->payload.size(), s_.maxMessageSize));
      a.errors.push_back("消息队列发送失败, 丢弃消息: " + failure.reason);
      continue;
    }
    const uint16_t id = nextId();
    if (!AppendPublish(out, m->topic, m->payload, id)) {
      auto failure = outbox_.FailFront(
          fmt::format("message too large for MQTT ({} bytes)", m->payload.size()));
      a.errors.push_back("消息队列发送失败, 丢弃消息: " + failure.reason);
      continue;
    }
    // Packs time and id into one number: time 5 and id 3 give 327683, from which a shift by 16
    // yields 5 and the low 16 bits yield 3.
    outbox_.MarkWritten(static_cast<uint64_t>(now) << 16 | id);
    inUse_[id] = true;
  }
  // With nothing gathered `writing_` must stay false: no Written would follow to clear it, and
  // publishing would stall.
  if (!out.empty()) {
    writing_ = true;
    lastWrite_ = now;
  }
}

uint16_t Session::nextId() {
  // The window is below 65535, so a free id exists whenever the outbox offers a message.
  do {
    // Goes from 65535 back to 1, as 0 is not a valid packet id. Counting on from the last id also
    // puts off the reuse of one just freed.
    lastId_ = lastId_ == 65535 ? 1 : lastId_ + 1;
  } while (inUse_[lastId_]);
  return lastId_;
}

// Relies on the in-flight list being in write order, with the oldest at the front.
int64_t Session::oldestWrite() const {
  return static_cast<int64_t>(outbox_.InFlight().front().tag >> 16);
}

// Must run last in each event, since the deadline follows from the state the event left behind.
void Session::finish(Actions& a) const {
  switch (state_) {
    case State::kWaiting:
      a.nextTick = redialAt_;
      break;
    case State::kDialing:
    case State::kAwaitConnack:
      a.nextTick = dialStart_ + s_.connectTimeoutMs;
      break;
    case State::kUp: {
      int64_t t = pingSent_ ? *pingSent_ + s_.pingTimeoutMs
                            : lastWrite_ + int64_t{s_.keepAliveSeconds} * 1000;
      if (!outbox_.InFlight().empty()) {
        // The earlier deadline wins: a last write at 5000 puts the ping at 65000, but an oldest
        // publish from 4000 brings the tick forward to 34000.
        t = std::min(t, oldestWrite() + s_.ackTimeoutMs);
      }
      a.nextTick = t;
      break;
    }
    case State::kClosed:
      a.nextTick = -1;
      break;
  }
}

}  // namespace transport::mqtt
