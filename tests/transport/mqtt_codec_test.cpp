/*
 * Checks the MQTT encoder and stream reader against packets written out byte by byte. The encoding
 * tests compare whole CONNECT and PUBLISH packets, including the points where the length field
 * grows by a byte. The reader tests feed bytes in pieces through Feed and take packets with Next
 * until none is left, then check how bad input is refused. The refusal texts are compared with
 * those of the mosquitto library.
 */
#include "transport/mqtt_codec.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>
#include <vector>

namespace transport::mqtt {
namespace {

// Takes ints, since values such as 0xff do not fit a signed char in a braced list.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MqttCodecTest, ConnectPackets) {
  struct Case {
    ConnectOptions options;
    std::string want;
  };
  const std::string head = bytes({0, 4, 'M', 'Q', 'T', 'T', 4});
  // The length is 10 fixed bytes plus the fields: an empty id adds 2, giving 12; "id" and "u" add
  // 4 and 3, giving 17. In the flags byte 0x80 is the user name, 0x40 the password and 0x02 a
  // clean session, so all three make 0xc2.
  const std::vector<Case> cases = {
      {{"", "", "", 60, true}, bytes({0x10, 12}) + head + bytes({0x02, 0, 60, 0, 0})},
      {{"id", "u", "", 30, true},
       bytes({0x10, 17}) + head + bytes({0x82, 0, 30, 0, 2, 'i', 'd', 0, 1, 'u'})},
      {{"", "u", "pw", 60, true},
       bytes({0x10, 19}) + head + bytes({0xc2, 0, 60, 0, 0, 0, 1, 'u', 0, 2, 'p', 'w'})},
      // a password without a user name is not sent
      {{"", "", "pw", 60, false}, bytes({0x10, 12}) + head + bytes({0x00, 0, 60, 0, 0})},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the packet is appended and earlier bytes are kept.
    std::string out = "x";
    ASSERT_TRUE(AppendConnect(out, c.options));
    EXPECT_EQ(out, "x" + c.want) << c.options.username;
  }
  std::string out;
  // MQTT strings carry a two-byte length, at most 65535, so this id cannot be encoded; the output
  // must stay untouched.
  const std::string longId(70000, 'i');
  EXPECT_FALSE(AppendConnect(out, {longId, "", "", 60, true}));
  EXPECT_TRUE(out.empty());
}

TEST(MqttCodecTest, PublishLengthsAcrossEveryLengthByteBoundary) {
  // remaining length = 2 + topic + 2 + payload; topic "t"
  struct Case {
    size_t payload;
    std::string lengthBytes;
  };
  // Each length byte holds 7 bits, with the top bit meaning that more follow. Payload 122 gives
  // 127, which fits one byte; 123 gives 128, written 0x80 0x01.
  const std::vector<Case> cases = {
      {0, bytes({5})},
      {122, bytes({127})},
      {123, bytes({0x80, 0x01})},
      {16378, bytes({0xff, 0x7f})},
      {16379, bytes({0x80, 0x80, 0x01})},
      {2097146, bytes({0xff, 0xff, 0x7f})},
      {2097147, bytes({0x80, 0x80, 0x80, 0x01})},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string payload(c.payload, 'p');
    ASSERT_TRUE(AppendPublish(out, "t", payload, 0x1234));
    const std::string want =
        bytes({0x32}) + c.lengthBytes + bytes({0, 1, 't', 0x12, 0x34}) + payload;
    EXPECT_EQ(out, want) << c.payload;
  }
  std::string out;
  ASSERT_TRUE(AppendPublish(out, "a/b", "{}", 1, true));
  // The last argument sets the duplicate bit, 0x08, turning 0x32 into 0x3a.
  EXPECT_EQ(out, bytes({0x3a, 9, 0, 3, 'a', '/', 'b', 0, 1, '{', '}'}));
  EXPECT_FALSE(AppendPublish(out, std::string(70000, 't'), "", 1));
}

TEST(MqttCodecTest, ReaderSplitsTheStreamWhereverItWasCut) {
  const std::string stream = bytes({0x20, 2, 0, 0}) + bytes({0x40, 2, 0x01, 0x02}) +
                             bytes({0xd0, 0}) + bytes({0x40, 2, 0xff, 0xff});
  // Step 1 separates even the type byte from its length; 100 delivers the 14 bytes at once, so one
  // Feed can yield several packets and Next must be called in a loop.
  for (size_t step : {1, 2, 3, 5, 100}) {
    PacketReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      reader.Feed(std::string_view(stream).substr(at, step));
      Packet p;
      while (reader.Next(p) == PacketReader::Result::kPacket) {
        switch (p.type) {
          case PacketType::kConnack:
            got.push_back("connack " + std::to_string(ConnackCode(p)));
            break;
          case PacketType::kPuback:
            got.push_back("puback " + std::to_string(PubackId(p)));
            break;
          case PacketType::kPingresp:
            got.push_back("pingresp");
            break;
          default:
            got.push_back("other");
        }
      }
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"connack 0", "puback 258", "pingresp", "puback 65535"}))
        << "step " << step;
  }
}

TEST(MqttCodecTest, ReaderRefusesMalformedAndOversizedPackets) {
  Packet p;
  PacketReader fiveLengthBytes;
  // The fourth length byte still announces another, and MQTT allows four at most.
  fiveLengthBytes.Feed(bytes({0x40, 0xff, 0xff, 0xff, 0xff, 0x01}));
  EXPECT_EQ(fiveLengthBytes.Next(p), PacketReader::Result::kMalformed);
  fiveLengthBytes.Feed(bytes({0xd0, 0}));
  EXPECT_EQ(fiveLengthBytes.Next(p), PacketReader::Result::kMalformed);  // stays unusable
  fiveLengthBytes.Reset();
  fiveLengthBytes.Feed(bytes({0xd0, 0}));
  EXPECT_EQ(fiveLengthBytes.Next(p), PacketReader::Result::kPacket);

  PacketReader small(16);
  // Refused from the header alone: 17 exceeds the limit of 16 before any body byte arrives.
  small.Feed(bytes({0x30, 17}));
  EXPECT_EQ(small.Next(p), PacketReader::Result::kMalformed);

  // Wrong bodies are no CONNACK or PUBACK.
  PacketReader reader;
  // Both packets are framed correctly, so Next delivers them; the wrong body sizes show only in
  // the accessors, as -1 and 0. Zero is not a valid packet id in MQTT.
  reader.Feed(bytes({0x20, 3, 0, 0, 0, 0x40, 1, 7}));
  ASSERT_EQ(reader.Next(p), PacketReader::Result::kPacket);
  EXPECT_EQ(ConnackCode(p), -1);
  ASSERT_EQ(reader.Next(p), PacketReader::Result::kPacket);
  EXPECT_EQ(PubackId(p), 0);
  EXPECT_EQ(reader.Next(p), PacketReader::Result::kNeedMore);
}

TEST(MqttCodecTest, RefusalTextsAreTheOnesOperatorsKnow) {
  // Codes 0 to 5 are defined by MQTT 3.1.1; 6 checks the text for an unknown code.
  for (int code = 0; code <= 6; ++code) {
    EXPECT_EQ(ConnackText(code), mosquitto_connack_string(code)) << code;
  }
}

}  // namespace
}  // namespace transport::mqtt
