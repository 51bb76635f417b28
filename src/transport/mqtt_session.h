#pragma once
// The rules of the MQTT connection, without I/O: which broker to dial and when, what to write,
// when the connection counts as lost, what the broker's packets mean and what gets logged. The
// transport (transport/mqtt) feeds it events (connected, bytes read, a write finished, a tick of
// the clock, messages to publish, the connection closed) and carries out the actions it returns
// (bytes to write, an address to dial, the connection to close, the next tick, log lines).
//
// Time is a count of milliseconds (at least 0) on a steady clock, handed in with each event: tests
// use a fake one. The session owns the outbox (transport/outbox), the one record of what went out
// and what must go out again.
//
// The rules:
// - Keep-alive: a PINGREQ after `keepAliveSeconds` without a write; no PINGRESP within
//   `pingTimeoutMs` and the connection counts as lost.
// - Acknowledgement deadline: when the oldest unacknowledged publish was written more than
//   `ackTimeoutMs` ago, the connection counts as lost (a broker that stopped reading).
// - A lost connection hands what it left unacknowledged back to the outbox (at least once) and the
//   next address in turn is dialled after the redial delay: `redialMinMs` doubling with each
//   failure up to `redialMaxMs`, each wait drawn between half and all of it (jitter), back to the
//   start once a broker accepts the connection. A dial is given `connectTimeoutMs` up to CONNACK.
// - A lost connection is logged each time; a failed dial (a refused CONNACK with its meaning, a
//   failed TLS handshake, an unreachable broker) once per cause, then at most once per
//   `repeatLogMs` while it lasts.
// - Packet identifiers skip those still in flight.
// - CONNACK, PUBACK and PINGRESP with wrong fixed-header flags or body are protocol errors: the
//   connection is dropped and redialled.
// - A message whose payload is larger than `maxMessageSize` fails alone (logged and counted as
//   failed); the connection stays.
//
// Not thread-safe: one owner (the transport's strand) calls it.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/mqtt_codec.h"
#include "transport/outbox.h"
#include "transport/redial.h"

namespace transport::mqtt {

struct SessionSettings {
  size_t addresses = 1;  // brokers dialled in turn; at least 1
  std::string username;  // empty: neither user name nor password is sent
  std::string password;  // empty: not sent
  uint16_t keepAliveSeconds = 60;
  int64_t pingTimeoutMs = 10'000;
  int64_t connectTimeoutMs = 20'000;
  int64_t ackTimeoutMs = 30'000;
  int64_t redialMinMs = 500;
  int64_t redialMaxMs = 30'000;
  int64_t repeatLogMs = 60'000;
  size_t maxMessageSize = size_t{16} * 1024 * 1024;  // payload bytes
  size_t writeBatchBytes = size_t{256} * 1024;       // one write gathers publishes up to about this
  size_t bufferSize = 10'000;                        // outbox: messages waiting to be written
  size_t window = 1'000;                             // outbox: messages in flight, at most 65535
  int maxAttempts = 5;                               // outbox: writes of one message
  uint64_t seed = 1;                                 // of the redial jitter
};

// What the transport carries out after an event, in this order: close the current connection,
// write, dial, log; then arm the timer for `nextTick`.
struct Actions {
  bool close = false;               // close the current connection (its pending operations end)
  std::string write;                // bytes to write whole on the current connection, then Written
  std::optional<size_t> dial;       // dial this address (an index into the transport's list)
  std::vector<std::string> errors;  // lines for the error log
  bool dropped = false;             // the outbox dropped messages (see Outbox::Push)
  int64_t nextTick = -1;            // Tick at this time; -1: no tick needed
};

class Session {
 public:
  enum class State { kWaiting, kDialing, kAwaitConnack, kUp, kClosed };

  explicit Session(SessionSettings settings);

  // Dials `address` now (the first one, or after a first connection made elsewhere was let go).
  Actions Dial(int64_t now, size_t address);
  // A connection to `address` made elsewhere was accepted by the broker (CONNACK 0): the session
  // is up on it.
  Actions Adopt(int64_t now, size_t address);

  // The dial's connection is open (TLS included): CONNECT goes out.
  Actions Connected(int64_t now);
  // The dial failed before CONNACK (name lookup, connection, TLS): `reason` is its text.
  Actions DialFailed(int64_t now, const std::string& reason);
  // Bytes read from the current connection.
  Actions Read(int64_t now, std::string_view bytes);
  // The last `write` finished.
  Actions Written(int64_t now);
  // Takes a written buffer back, so that the next batch of publishes is gathered into its memory
  // instead of a new allocation grown to the batch's size.
  void Recycle(std::string buffer);
  // The current connection broke (read or write error, closed by the broker).
  Actions Lost(int64_t now, const std::string& reason);
  Actions Tick(int64_t now);

  // Accepts a message into the outbox; true when a full buffer dropped the oldest for it. Flush
  // hands it to the connection.
  bool Push(Outbox::Message message);
  Actions Flush(int64_t now);

  // Closing: when up, DISCONNECT goes out (then `close` once written). Afterwards only Written
  // and Lost are taken; what the outbox holds stays for DiscardAll.
  Actions Goodbye(int64_t now);

  State state() const { return state_; }
  bool Up() const { return state_ == State::kUp; }
  size_t address() const { return address_; }
  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }

 private:
  void fail(int64_t now, const std::string& reason, Actions& a);
  void redial(int64_t now, Actions& a);
  void startDial(int64_t now, size_t address, Actions& a);
  void up(int64_t now);
  void fill(int64_t now, Actions& a);
  void packet(int64_t now, const Packet& p, Actions& a);
  uint16_t nextId();
  int64_t oldestWrite() const;  // of the oldest message in flight; there is one
  void finish(Actions& a) const;

  SessionSettings s_;
  Outbox outbox_;
  PacketReader reader_;
  State state_ = State::kWaiting;
  size_t address_ = 0;
  int64_t dialStart_ = 0;  // kDialing, kAwaitConnack
  int64_t redialAt_ = -1;  // kWaiting
  int failures_ = 0;       // dials failed since the last accepted one
  int64_t lastWrite_ = 0;  // kUp
  std::optional<int64_t> pingSent_;
  bool writing_ = false;  // a write is in progress
  std::string control_;   // PINGREQ or DISCONNECT waiting for the write in progress
  std::string spare_;     // a written buffer, empty, kept for the next batch
  bool closeAfterWrite_ = false;
  uint16_t lastId_ = 0;
  // By packet id: in flight. A message's outbox tag is its id in the low 16 bits and the time
  // it was written above them.
  std::bitset<65536> inUse_;
  RedialBackoff backoff_;
  FailureLog failureLog_;
};

}  // namespace transport::mqtt
