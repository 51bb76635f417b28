/*
 * Builds and parses MQTT 3.1.1 packets in memory. The Append functions run their size checks
 * before the first byte goes to the output, which is what leaves it unchanged on failure. In the
 * other direction, PacketReader gathers stream bytes through Feed and cuts one whole packet off
 * per Next call, with the body a view into its own buffer. ConnackCode and PubackId then read a
 * value out of such a packet.
 */
#include "transport/mqtt_codec.h"

namespace transport::mqtt {

namespace {

constexpr uint8_t kProtocolLevel = 4;  // 3.1.1

// Seven bits per byte, lowest group first, with the top bit set while more follow: 321 becomes
// 0xC1 0x02 (65 with the top bit, then 2). Zero still takes one byte, hence the do-while.
void appendLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void appendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The caller must have checked `s` with fits: the cast would cut a longer size down while the
// whole text is still appended.
void appendField(std::string& out, std::string_view s) {
  appendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

bool fits(std::string_view s) { return s.size() <= 0xffff; }

}  // namespace

bool AppendConnect(std::string& out, const ConnectOptions& o) {
  const bool user = !o.username.empty();
  // MQTT 3.1.1 forbids a password without a user name, so a lone password is left out.
  const bool pass = user && !o.password.empty();
  if (!fits(o.clientId) || !fits(o.username) || !fits(o.password)) return false;
  // In order: "MQTT" with its prefix, level, flags, keep-alive and the client id with its prefix.
  // An empty client id gives 12; a user name of 2 bytes makes it 16.
  size_t len = 2 + 4 + 1 + 1 + 2 + 2 + o.clientId.size();
  if (user) len += 2 + o.username.size();
  if (pass) len += 2 + o.password.size();
  uint8_t flags = o.cleanSession ? 0x02 : 0;
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  out.push_back(static_cast<char>(static_cast<uint8_t>(PacketType::kConnect) << 4));
  appendLength(out, len);
  appendField(out, "MQTT");
  out.push_back(static_cast<char>(kProtocolLevel));
  out.push_back(static_cast<char>(flags));
  appendU16(out, o.keepAliveSeconds);
  appendField(out, o.clientId);
  if (user) appendField(out, o.username);
  if (pass) appendField(out, o.password);
  return true;
}

bool AppendPublish(std::string& out, std::string_view topic, std::string_view payload,
                   uint16_t packetId, bool duplicate) {
  if (!fits(topic)) return false;
  // Topic prefix, topic, packet id and payload; the payload has no prefix because it runs to the
  // end of the packet. Topic "a/b" with 5 payload bytes gives 12.
  const size_t len = 2 + topic.size() + 2 + payload.size();
  if (len > kMaxRemainingLength) return false;
  uint8_t first = static_cast<uint8_t>(PacketType::kPublish) << 4 | 0x02;  // QoS 1
  if (duplicate) first |= 0x08;
  out.push_back(static_cast<char>(first));
  appendLength(out, len);
  appendField(out, topic);
  appendU16(out, packetId);
  out.append(payload);
  return true;
}

void AppendPingreq(std::string& out) {
  out.push_back(static_cast<char>(static_cast<uint8_t>(PacketType::kPingreq) << 4));
  out.push_back('\0');
}

void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(static_cast<uint8_t>(PacketType::kDisconnect) << 4));
  out.push_back('\0');
}

// Read bytes are discarded here and not in Next, which keeps the last packet's body valid in
// between. A partly read buffer is shifted only when the unread tail is the smaller part, so at
// offset 5000 of 9000 bytes 4000 are moved.
void PacketReader::Feed(std::string_view bytes) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 4096 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);  // keep the unread tail at the front now and then
    offset_ = 0;
  }
  buffer_.append(bytes);
}

PacketReader::Result PacketReader::Next(Packet& packet) {
  if (malformed_) return Result::kMalformed;
  const size_t avail = buffer_.size() - offset_;
  if (avail < 2) return Result::kNeedMore;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
  size_t len = 0, multiplier = 1, i = 1;
  for (;; ++i) {
    if (i > 4) {
      malformed_ = true;
      return Result::kMalformed;
    }
    // Nothing has been consumed yet, so the next call parses the header again from its first byte.
    if (i >= avail) return Result::kNeedMore;
    len += (p[i] & 0x7f) * multiplier;
    multiplier *= 128;
    if ((p[i] & 0x80) == 0) break;
  }
  // Checked before the body has arrived, so an oversized packet is refused without being buffered
  // whole.
  if (len > maxPacket_) {
    malformed_ = true;
    return Result::kMalformed;
  }
  const size_t header = i + 1;
  if (avail < header + len) return Result::kNeedMore;
  packet.type = static_cast<PacketType>(p[0] >> 4);
  packet.flags = p[0] & 0x0f;
  packet.body = std::string_view(buffer_.data() + offset_ + header, len);
  offset_ += header + len;
  return Result::kPacket;
}

void PacketReader::Reset() {
  buffer_.clear();
  offset_ = 0;
  malformed_ = false;
}

int ConnackCode(const Packet& packet) {
  if (packet.type != PacketType::kConnack || packet.body.size() != 2) return -1;
  return static_cast<uint8_t>(packet.body[1]);
}

uint16_t PubackId(const Packet& packet) {
  if (packet.type != PacketType::kPuback || packet.body.size() != 2) return 0;
  // The casts to uint8_t prevent sign extension where char is signed: the bytes 0x01 0x90 must
  // give 400.
  return static_cast<uint16_t>(static_cast<uint8_t>(packet.body[0]) << 8 |
                               static_cast<uint8_t>(packet.body[1]));
}

std::string_view ConnackText(int code) {
  switch (code) {
    case 0:
      return "Connection Accepted.";
    case 1:
      return "Connection Refused: unacceptable protocol version.";
    case 2:
      return "Connection Refused: identifier rejected.";
    case 3:
      return "Connection Refused: broker unavailable.";
    case 4:
      return "Connection Refused: bad user name or password.";
    case 5:
      return "Connection Refused: not authorised.";
    default:
      return "Connection Refused: unknown reason.";
  }
}

}  // namespace transport::mqtt
