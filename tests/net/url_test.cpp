/*
 * Checks the exact text that the URL helpers build and read back. Authority joins a host and port,
 * the path and segment escapers differ in which characters they leave alone, and EncodeQuery turns
 * pairs into one form-encoded string. Decode is tested on its own and then on EscapeSegment
 * output, to show that the two agree.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace net::url {
namespace {

TEST(UrlAuthority, BracketsHostsWithAColon) {
  EXPECT_EQ(Authority("10.0.0.5", 9000), "10.0.0.5:9000");
  EXPECT_EQ(Authority("::1", 9000), "[::1]:9000");
  EXPECT_EQ(Authority("core", 9000), "core:9000");
  EXPECT_EQ(Authority("", 0), ":0");
}

TEST(UrlEscapePath, KeepsSlashesAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("core/ext/报警记录"), "core/ext/%E6%8A%A5%E8%AD%A6%E8%AE%B0%E5%BD%95");
  EXPECT_EQ(EscapePath("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("a-._~$&+,/:;=@Z9"), "a-._~$&+,/:;=@Z9");
}

TEST(UrlEscapeSegment, OutsideInputStaysOneSegment) {
  struct Case {
    std::string_view in, want;
  };
  // A slash becomes %2F here, while EscapePath leaves it as it is. A segment that is exactly "."
  // or ".." gets its dots escaped, yet "../user" keeps them, because with the slash escaped it is
  // no longer a dot segment.
  for (const auto& c : {
           Case{"alarms", "alarms"},
           Case{"报警记录", "%E6%8A%A5%E8%AD%A6%E8%AE%B0%E5%BD%95"},
           Case{"a/b", "a%2Fb"},
           Case{"../user", "..%2Fuser"},
           Case{"..", "%2E%2E"},
           Case{".", "%2E"},
           Case{"x?y=1", "x%3Fy=1"},
           Case{"", ""},
       }) {
    EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
  }
}

TEST(UrlEncodeQuery, SortsKeysAndFormEncodes) {
  EXPECT_EQ(EncodeQuery({{"query", "{\"a\":1}"}, {"archive", "true"}}),
            "archive=true&query=%7B%22a%22%3A1%7D");
  // A space is written as "+" in form encoding, so a real plus has to become %2B to stay distinct.
  EXPECT_EQ(EncodeQuery({{"appkey", "k y"}, {"appsecret", "s/+&="}}),
            "appkey=k+y&appsecret=s%2F%2B%26%3D");
  EXPECT_EQ(EncodeQuery({}), "");
  // Repeated keys keep their given order.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
}

TEST(UrlDecode, EscapesPlusAndMalformedText) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::string want;
  };
  // Malformed input is all or nothing: "%zz%20" comes back whole, its valid %20 included. The NUL
  // case spells out a length of 1, since a string made from a plain literal would end at the NUL
  // and be empty.
  const Case cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%E6%8A%A5%e8%ad%a6", false, "报警"},
      {"a+b%2B", true, "a b+"},  // an escaped plus stays a plus
      {"a+b", false, "a+b"},
      {"%00", false, std::string(1, '\0')},
      // not percent-encoding: kept as it came
      {"100%", false, "100%"},
      {"%zz%20", false, "%zz%20"},
      {"%2", true, "%2"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in, c.plusIsSpace), c.want) << c.in;
  EXPECT_EQ(Decode(EscapeSegment("a b/%+?"), false), "a b/%+?");
}

}  // namespace
}  // namespace net::url
