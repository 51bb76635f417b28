// The MQTT packet reader and the session's handling of what a broker sends. The input's first
// byte sets how the rest is cut; the rest is the broker's byte stream. Read whole and read in
// pieces, the stream must give the same packets and end the same way; a session that has sent
// CONNECT and three publishes, fed the same pieces with ticks between them, must keep its
// outbox's figures consistent whatever the broker says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "transport/mqtt_codec.h"
#include "transport/mqtt_session.h"

namespace {

using transport::mqtt::Packet;
using transport::mqtt::PacketReader;

using Seen = std::vector<std::tuple<int, int, std::string>>;

// Takes every packet the reader holds; returns the last result.
PacketReader::Result drain(PacketReader& reader, Seen& seen) {
  Packet p;
  for (;;) {
    const auto r = reader.Next(p);
    if (r != PacketReader::Result::kPacket) return r;
    seen.emplace_back(static_cast<int>(p.type), p.flags, std::string(p.body));
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % 13 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  PacketReader whole(4096), pieces(4096);
  Seen a, b;
  whole.Feed(stream);
  const auto endWhole = drain(whole, a);
  auto endPieces = PacketReader::Result::kNeedMore;
  for (size_t at = 0; at < stream.size(); at += cut) {
    pieces.Feed(stream.substr(at, cut));
    endPieces = drain(pieces, b);
  }
  if (stream.empty()) endPieces = drain(pieces, b);
  check(a == b);
  check(endWhole == endPieces);

  transport::mqtt::SessionSettings settings;
  settings.window = 2;
  settings.maxMessageSize = 64;
  transport::mqtt::Session session(settings);
  int64_t now = 0;
  session.Dial(now, 0);
  session.Connected(now);
  session.Written(now);
  for (const char* payload : {"a", "b", "c"}) {
    session.Push(transport::Outbox::Message{{}, "data/u1", payload, 0, 0, {}});
  }
  for (size_t at = 0; at < stream.size(); at += cut) {
    const auto actions = session.Read(now, stream.substr(at, cut));
    if (!actions.write.empty()) session.Written(now);
    now += 1000;
    const auto tick = session.Tick(now);
    if (!tick.write.empty()) session.Written(now);
    if (tick.dial) session.Connected(now);
    const auto c = session.outbox().Counters();
    check(c.inFlight <= settings.window);
    check(c.acknowledged + c.inFlight + c.buffered + c.failed + c.dropped == 3);
    check(c.inFlight == 0 || session.Up());
  }
  return 0;
}
