#pragma once
// The MQTT 3.1.1 packets a QoS 1 publisher exchanges with its broker, as bytes: CONNECT, PUBLISH,
// PINGREQ and DISCONNECT written; CONNACK, PUBACK and PINGRESP read. No I/O: the client appends
// packets to its write buffer and hands what it read to a PacketReader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace transport::mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the protocol can express (four length bytes).
constexpr size_t kMaxRemainingLength = 268'435'455;

struct ConnectOptions {
  std::string_view clientId;  // may be empty with a clean session: the broker assigns one
  std::string_view username;  // empty: neither user name nor password is sent
  std::string_view password;  // empty: not sent
  uint16_t keepAliveSeconds = 60;
  bool cleanSession = true;
};

// Each Append* adds one packet to `out`. False (and `out` unchanged) when a field is longer than
// its 16-bit length prefix allows or the packet exceeds kMaxRemainingLength.
bool AppendConnect(std::string& out, const ConnectOptions& options);
// A QoS 1 publish without retain; `duplicate` marks a message written before on this session.
bool AppendPublish(std::string& out, std::string_view topic, std::string_view payload,
                   uint16_t packetId, bool duplicate = false);
void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// One packet read from the broker; `body` (the bytes after the fixed header) lives in the reader's
// buffer until the next call to Feed or Next.
struct Packet {
  PacketType type{};
  uint8_t flags = 0;  // the low four bits of the first byte
  std::string_view body;
};

// Splits the byte stream from the broker into packets. A packet whose length field is malformed
// or longer than `maxPacket` makes the stream unusable: Next returns kMalformed from then on.
class PacketReader {
 public:
  explicit PacketReader(size_t maxPacket = size_t{64} * 1024) : maxPacket_(maxPacket) {}

  void Feed(std::string_view bytes);

  enum class Result { kPacket, kNeedMore, kMalformed };
  Result Next(Packet& packet);

  // Forgets everything read (a new connection).
  void Reset();

 private:
  std::string buffer_;
  size_t offset_ = 0;  // start of the first unread packet in buffer_
  size_t maxPacket_;
  bool malformed_ = false;
};

// CONNACK's return code, or -1 when the body is not a CONNACK's.
int ConnackCode(const Packet& packet);
// PUBACK's packet id, or 0 (never a valid id) when the body is not a PUBACK's.
uint16_t PubackId(const Packet& packet);
// The broker's words for a refused CONNECT (return codes 1 to 5), as the other clients print them.
std::string_view ConnackText(int code);

}  // namespace transport::mqtt
