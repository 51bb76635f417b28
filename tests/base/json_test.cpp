/*
 * Checks the JSON layer in both directions: text into records and free-form values, and values
 * back into JSON or into a Go-like printed form. Records describe themselves through a member
 * table, written by hand for Inner and Outer and by JSON_RECORD for the later ones, and the
 * decoder, encoder and printer all work from it. Number tests take std::from_chars as the
 * reference and push each text through ExpectReadsAs, which covers the three ways of reading. Most
 * tests are tables whose rows carry their input into the failure message. The tests share types
 * and helpers but no state, so their order does not matter.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "runtime/contract.h"

namespace {

namespace json = base::json;

struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto jsonMembers() {
    // Each entry gives two names and the field: the first is used for printing, the second is the
    // JSON key. A Count of 1 therefore prints as Count:1 but encodes as "count":1.
    return std::tuple{json::Member{"Name", "name", &Inner::Name},
                      json::Member{"Count", "count", &Inner::Count}};
  }
};

struct Outer {
  std::string Desc;
  std::vector<Inner> Items;
  std::map<std::string, json::Value> Extra;
  json::Value Status;
  bool Flag = false;
  double Ratio = 0;
  static constexpr auto jsonMembers() {
    // This key is capitalised unlike the others, so the lower-case "desc" in the tests below
    // matches only by ignoring case.
    return std::tuple{json::Member{"Desc", "Desc", &Outer::Desc},
                      json::Member{"Items", "items", &Outer::Items},
                      json::Member{"Extra", "extra", &Outer::Extra},
                      json::Member{"Status", "status", &Outer::Status},
                      json::Member{"Flag", "flag", &Outer::Flag},
                      json::Member{"Ratio", "ratio", &Outer::Ratio}};
  }
};

TEST(JsonDecode, MatchesKeysExactlyThenIgnoringCase) {
  Outer o;
  // "desc" and "ITEMS" differ from their keys only in case, and "other" belongs to no member and
  // is passed over without an error.
  ASSERT_TRUE(json::Decode(R"({"desc":"a","ITEMS":[{"Name":"x","count":2}],"other":1})", o,
                           json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "a");
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "x");
  EXPECT_EQ(o.Items[0].Count, 2);
}

TEST(JsonDecode, LaterDuplicateKeyWins) {
  Outer o;
  // The first key matches exactly and the second only by ignoring case, yet the second wins:
  // position in the text decides, not how well the key matches.
  ASSERT_TRUE(json::Decode(R"({"Desc":"a","desc":"b"})", o, json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "b");
}

TEST(JsonDecode, IntegerEdgeCases) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  // The first two rows are the ends of the int64 range, and one past the upper end is refused
  // rather than wrapped. 1.0 and 1e2 are whole numbers, but a fraction or an exponent in the text
  // is enough to refuse them. null counts as success and leaves zero.
  const Case cases[] = {
      {R"({"count":9223372036854775807})", true, INT64_MAX},
      {R"({"count":-9223372036854775808})", true, INT64_MIN},
      {R"({"count":9223372036854775808})", false, 0},
      {R"({"count":1.0})", false, 0},
      {R"({"count":1e2})", false, 0},
      {R"({"count":"5"})", false, 0},
      {R"({"count":null})", true, 0},
      {R"({"count":true})", false, 0},
  };
  for (const auto& c : cases) {
    Inner in;
    auto err = json::Decode(c.text, in, json::Mode::kLenient);
    EXPECT_EQ(err.ok(), c.ok) << c.text << " " << err.text();
    // Checked for refused rows too: a failed value must not leave a partial number behind.
    EXPECT_EQ(in.Count, c.want) << c.text;
  }
}

TEST(JsonDecode, LenientSkipsMismatchAndNamesFirstMember) {
  Outer o;
  // Two members mismatch here, the "x" for a count and the 1 for a bool. The error must name the
  // one met first, as items.count without an array index, while everything that does fit is still
  // stored.
  auto err = json::Decode(
      R"({"desc":"d","items":[{"name":"a","count":"x"},{"name":"b","count":3}],"flag":1})", o,
      json::Mode::kLenient);
  ASSERT_FALSE(err);
  EXPECT_NE(err.text().find("items.count"), std::string::npos) << err.text();
  EXPECT_EQ(o.Desc, "d");
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "a");
  EXPECT_EQ(o.Items[0].Count, 0);
  EXPECT_EQ(o.Items[1].Count, 3);
  EXPECT_FALSE(o.Flag);
}

TEST(JsonDecode, StrictFailsTheWholeRecord) {
  Outer o;
  // "desc" is valid and comes before the bad "items", so an empty Desc shows that strict mode does
  // not hand back a half-filled record.
  auto err = json::Decode(R"({"desc":"d","items":{}})", o, json::Mode::kStrict);
  ASSERT_FALSE(err);
  EXPECT_EQ(o.Desc, "");
}

TEST(JsonDecode, MalformedLeavesRecordEmpty) {
  Outer o;
  // The text breaks off after a complete member. Lenient mode forgives values of the wrong type,
  // not broken syntax, so even that member is not stored.
  EXPECT_FALSE(json::Decode(R"({"desc":"d",)", o, json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "");
  EXPECT_FALSE(json::Decode("", o, json::Mode::kLenient));
  // Text after the closing brace is an error for Decode, whereas ParseFirst accepts it.
  EXPECT_FALSE(json::Decode(R"({"desc":"d"} x)", o, json::Mode::kLenient));
}

TEST(JsonDecode, AnyMemberKeepsTheValue) {
  Outer o;
  ASSERT_TRUE(json::Decode(R"({"status":{"b":[1,"x"],"a":null}})", o, json::Mode::kLenient));
  ASSERT_TRUE(o.Status.is_object());
  // Object keys come out sorted, so "a" precedes "b" although the input had them the other way
  // round.
  EXPECT_EQ(*json::Encode(o.Status), R"({"a":null,"b":[1,"x"]})");
}

TEST(JsonParseFirst, IgnoresWhatFollowsTheFirstValue) {
  // The trailing text holds an open brace and a stray quote, so it would fail if the parser looked
  // at it at all.
  auto v = json::ParseFirst(R"({"a":1} trailing {")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").as_int64(), 1);
  // Without one complete value there is nothing to return: empty text and objects that break off
  // are errors.
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::ParseFirst("{\"a\":"));
  EXPECT_FALSE(json::ParseFirst("{"));
  // a number at the very end is complete; one followed by more text as well
  ASSERT_TRUE(json::ParseFirst("42"));
  EXPECT_EQ(json::ParseFirst("42")->as_int64(), 42);
  EXPECT_EQ(json::ParseFirst("42 43")->as_int64(), 42);
}

// The double std::from_chars reads from `text` (correctly rounded); out of range: ±inf or ±0.
double FromChars(std::string_view text) {
  double d = 0;
  // On an out-of-range result from_chars leaves d untouched and does not say which end was passed,
  // so the code below has to tell huge from tiny.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out-of-range text without "e-" is taken as too large: 1e400 gives infinity, 1e-400 gives
    // zero. Underflowing test inputs must therefore use a lower-case e.
    const bool huge = text.find("e-") == std::string_view::npos;
    d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    // Applied after the choice, so -1e-400 becomes -0.0 and not 0.0, a difference ExpectReadsAs
    // notices.
    if (text.front() == '-') d = -d;
  }
  return d;
}

// Parses `text` as a document, as the first value of a message and inside a record member, and
// checks that each gives exactly `want` (bit for bit, so -0 and 0 differ).
void ExpectReadsAs(const std::string& text, double want) {
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << text << ": " << v.error().text();
  // Guards get_double below. It also means each text needs a fraction or an exponent: "42" would
  // parse as an integer and stop here.
  ASSERT_TRUE(v->is_double()) << text;
  EXPECT_TRUE(same(v->get_double(), want))
      << text << ": read " << v->get_double() << ", want " << want;
  // The added space lets ParseFirst see the number end before the text does.
  auto first = json::ParseFirst(text + " ");
  ASSERT_TRUE(first) << text;
  EXPECT_TRUE(same(first->get_double(), want)) << text;
  Outer o;
  ASSERT_TRUE(json::Decode(R"({"ratio":)" + text + "}", o, json::Mode::kStrict)) << text;
  EXPECT_TRUE(same(o.Ratio, want)) << text;
}

TEST(JsonNumbers, ReadAsTheCorrectlyRoundedDouble) {
  // 9007199254740993.0 lies exactly between the doubles ending in 992 and 994, and ties go to the
  // even mantissa, so it reads as 992; with .0000000001 added it must read as 994. The last digits
  // thus matter even far beyond 17 places, and a parser that cuts them off fails here.
  const char* hard[] = {
      // found off by one unit in the last place
      "0.09097550158894023", "8018263669964836.0",
      // halfway between two doubles, and just either side of it
      "9007199254740993.0", "9007199254740993.0000000001", "9007199254740992.9999999999",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126", "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      // 17 significant digits
      "0.30000000000000004", "1.7976931348623157e308", "4.9406564584124654e-324",
      "1.2345678901234567e-5", "9.9999999999999999e22", "8.5e-1",
      // long mantissas, large exponents
      "123456789012345678901234567890.5", "0.000000000000000000000000000001e30", "1e23", "1e-23",
      "8.98846567431158e307", "1E+300", "-1.5e-200",
      // subnormals, and the smallest one's halfway point
      "4.9e-324", "2.4703282292062328e-324", "2.2250738585072009e-308", "-5e-324",
      // out of range: infinity and zero
      "1e400", "-1e400", "1.7976931348623159e308", "2.4703282292062327e-324", "-1e-400",
      // plain
      "0.0", "-0.0", "1.5", "1e2", "-2.5E-3"};
  for (const char* text : hard) ExpectReadsAs(text, FromChars(text));
  // The values the library got wrong, spelled out.
  ExpectReadsAs("0.09097550158894023", 0x1.74a2ba40fcb33p-4);
  ExpectReadsAs("8018263669964836.0", 8018263669964836.0);

  // Integers stay integers.
  auto i = json::Parse(
      "[9223372036854775807,-9223372036854775808,18446744073709551615,"
      "18446744073709551616,-0]");
  ASSERT_TRUE(i);
  const auto& a = i->as_array();
  EXPECT_EQ(a[0].as_int64(), INT64_MAX);
  EXPECT_EQ(a[1].as_int64(), INT64_MIN);
  // Above INT64_MAX the value is held as unsigned, up to 2^64 - 1.
  EXPECT_EQ(a[2].as_uint64(), UINT64_MAX);
  // 2^64 fits neither integer kind, so it falls back to a double, which holds it exactly.
  EXPECT_EQ(a[3].as_double(), 18446744073709551616.0);
  // Without a fraction the minus sign is lost: -0 is the integer 0, while "-0.0" above keeps its
  // sign.
  EXPECT_EQ(a[4].as_int64(), 0);
}

TEST(JsonNumbers, RandomSeventeenDigitValuesMatchFromChars) {
  // The fixed seed makes a run repeatable, so a failing text turns up again.
  std::mt19937_64 rng(20240611);
  // Reaches past both ends of the double range, roughly 4.9e-324 and 1.8e308, so some texts read
  // as zero or infinity.
  std::uniform_int_distribution<int> exponent(-330, 310);
  // From 10^16 to 10^17 - 1: always 17 digits and never a leading zero, which JSON would refuse
  // before the point.
  std::uniform_int_distribution<uint64_t> mantissa(10000000000000000ull, 99999999999999999ull);
  std::uniform_int_distribution<int> point(0, 16);
  for (int n = 0; n < 4000; ++n) {
    std::string digits = std::to_string(mantissa(rng));
    std::string text;
    if (n % 2 == 0) {  // d.dddde±x
      // Digits 12345678901234567 with exponent -5 become 1.2345678901234567e-5.
      text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent(rng));
    } else {  // ddd.dddd, without exponent
      const int at = point(rng);
      // With at == 0 a "0" goes in front, since JSON needs a digit before the point; at most 16
      // digits go before it, so at least one follows.
      text = (at == 0 ? std::string("0") : digits.substr(0, at)) + "." + digits.substr(at);
    }
    // Three shares no factor with the two above, so both notations get negative values.
    if (n % 3 == 0) text.insert(0, "-");
    ExpectReadsAs(text, FromChars(text));
    // One bad text is enough; going on could bury it under thousands of similar failures.
    if (HasFailure()) return;
  }
}

TEST(JsonStrings, LoneSurrogatesAndInvalidUtf8ReadAsReplacement) {
  // U+FFFD in UTF-8, expected once for each lone surrogate escape and each invalid byte.
  constexpr char kFffd[] = "\xef\xbf\xbd";
  struct Case {
    std::string json;  // a JSON string literal
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("a\ud800b")", std::string("a") + kFffd + "b"},
      {R"("\ud800\u0041")", std::string(kFffd) + "A"},
      {R"("\ud800\ud800\udc00")", std::string(kFffd) + "\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", std::string(kFffd) + kFffd},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},  // a valid pair stays
      {R"("\ud83d\ude00\ud83d")", std::string("\xf0\x9f\x98\x80") + kFffd},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape
      {R"("\\\ud800")", std::string("\\") + kFffd},
      {std::string("\"a\xff") + "b\"", std::string("a") + kFffd + "b"},
      {"\"\xe6\x8a\"", std::string(kFffd) + kFffd},              // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", std::string(kFffd) + kFffd + kFffd},  // UTF-8 encoded surrogate
      {"\"\xc0\x80\"", std::string(kFffd) + kFffd},              // overlong
      {"\"\xf4\x90\x80\x80\"", std::string(kFffd) + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\"报警\"", "报警"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().text();
    EXPECT_EQ(std::string_view(v->as_string()), c.want) << c.json;
    // the same in a key and before more members, in a document and as a first value
    const std::string doc = "{" + c.json + R"(:[1.5,"x"],"desc":"rest"})";
    for (auto parsed : {json::Parse(doc), json::ParseFirst(doc + " trailing")}) {
      ASSERT_TRUE(parsed) << doc << ": " << parsed.error().text();
      const auto& obj = parsed->as_object();
      // The mended key must stay one member and the one after it must survive, which fails if
      // replacing text shifts where the parser goes on.
      EXPECT_EQ(obj.size(), 2u) << doc;
      EXPECT_TRUE(obj.contains(c.want)) << doc;
      EXPECT_EQ(obj.at("desc"), "rest") << doc;
    }
  }
  // Text that is not JSON stays refused, mended or not.
  for (const char* bad : {"\"\\ud800", "[\"\\ud800\",]", "\xff", "[1]\xff", "\"\\u12\"", "\"\\x\"",
                          "{\"a\":\"\\udc00\" 1}"}) {
    EXPECT_FALSE(json::Parse(bad)) << bad;
  }
}

TEST(JsonEncode, FloatsEscapingAndOrder) {
  struct Case {
    double d;
    const char* want;
  };
  // Plain notation holds from 1e-6 up to below 1e21, and exponents are used outside that. The
  // literal 18446744073709551615.0 is really 2^64; its shortest exact-reading digits are
  // 18446744073709552, padded with zeros to full length.
  const Case cases[] = {{1e-7, "1e-7"},
                        {1e-6, "0.000001"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {18446744073709551615.0, "18446744073709552000"},
                        {-1e16 - 2, "-10000000000000002"},
                        {1e15 + 0.5, "1000000000000000.5"},
                        {1.23, "1.23"},
                        {-0.65, "-0.65"},
                        {150, "150"},
                        {1.5e300, "1.5e+300"},
                        {0.1, "0.1"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.d));
    EXPECT_EQ(out, c.want);
  }
  std::string f;
  // Shortest digits are chosen for a float here. Widened to double first, the same value would
  // need 0.10000000149011612.
  ASSERT_TRUE(json::AppendFloat(f, 0.1f));
  EXPECT_EQ(f, "0.1");
  std::string bad;
  EXPECT_FALSE(json::AppendDouble(bad, std::nan("")));

  std::map<std::string, json::Value> m{{"b", 1}, {"a", "<x>&\"\n\x01"}, {"B", true}};
  EXPECT_EQ(*json::Encode(m), R"({"B":true,"a":"\u003cx\u003e\u0026\"\n\u0001","b":1})");
  EXPECT_EQ(*json::Encode(std::string("报警\xff")), "\"报警\\ufffd\"");

  Outer o;
  o.Desc = "d";
  o.Items = {{"n", 1}};
  // Record members keep the order of their table instead of being sorted, and an empty map or an
  // unset value encodes as null.
  EXPECT_EQ(
      *json::Encode(o),
      R"({"Desc":"d","items":[{"name":"n","count":1}],"extra":null,"status":null,"flag":false,"ratio":0})");
}

TEST(JsonPrint, GoStyleRendering) {
  Outer o;
  o.Desc = "d";
  o.Items = {{"n", 1}, {"m", 2}};
  o.Extra = {{"k", json::Value(1.5)}};
  // SprintRefV puts & in front and uses member names, not JSON keys. Strings are not quoted, so
  // this form is for reading and cannot be parsed back.
  EXPECT_EQ(json::SprintRefV(o),
            "&{Desc:d Items:[{Name:n Count:1} {Name:m Count:2}] Extra:map[k:1.5] Status:<nil> "
            "Flag:false Ratio:0}");
  // A record held in an Any prints and encodes just like the record itself.
  runtime::Point p{"u", "m", "n", {{json::Any(Inner{"t", 0}), int64_t{5}}}, 7};
  EXPECT_EQ(json::SprintV(p),
            "{Uid:u ModelId:m NodeId:n Fields:[{Tag:{Name:t Count:0} Value:5}] UnixTime:7}");
  EXPECT_EQ(
      *json::Encode(p),
      R"({"uid":"u","modelId":"m","nodeId":"n","fields":[{"tag":{"name":"t","count":0},"value":5}],"time":7})");
}

// Keys derived from member names, a member with a key of its own, and a member named like its
// record.
struct Derived {
  int64_t DevName = 0;
  int64_t ID = 0;
  int64_t UnixTime = 0;
  // kLowerFirst lowers one letter only, so ID gets the key iD. A member in parentheses brings its
  // own key and ignores the rule.
  JSON_RECORD(Derived, kLowerFirst, DevName, ID, (UnixTime, "time"))
};
struct Named {
  std::string DevName;
  std::string Named;
  JSON_RECORD(Named, kLower, DevName, Named)
};
struct Kept {
  bool IotHost = false;
  JSON_RECORD(Kept, kAsIs, IotHost)
};

TEST(JsonRecordMacro, KeysFollowFromNamesByTheRecordsRule) {
  EXPECT_EQ(*json::Encode(Derived{1, 2, 3}), R"({"devName":1,"iD":2,"time":3})");
  EXPECT_EQ(json::SprintV(Derived{1, 2, 3}), "{DevName:1 ID:2 UnixTime:3}");
  EXPECT_EQ(*json::Encode(Named{"a", "b"}), R"({"devname":"a","named":"b"})");
  EXPECT_EQ(*json::Encode(Kept{true}), R"({"IotHost":true})");
  Derived d;
  // Strict mode still matches keys without regard to case: DEVNAME and id find devName and iD. It
  // is strict about values, not spelling.
  ASSERT_TRUE(json::Decode(R"({"DEVNAME":4,"id":5,"time":6})", d, json::Mode::kStrict));
  EXPECT_EQ(json::SprintV(d), "{DevName:4 ID:5 UnixTime:6}");
}

TEST(JsonWrite, EncodingAndPrintingDifferWhereTheyShould) {
  struct Case {
    std::string encoded, printed;
  };
  // Dereferences the result of Encode, so it only suits values that can be encoded; NaN is checked
  // separately at the end.
  const auto both = [](const auto& v) { return Case{*json::Encode(v), json::SprintV(v)}; };
  const auto expect = [](const Case& got, const std::string& encoded, const std::string& printed) {
    EXPECT_EQ(got.encoded, encoded);
    EXPECT_EQ(got.printed, printed);
  };
  // An empty vector or map of a fixed type encodes as null, unlike the parsed empty array and
  // object further down, which stay [] and {}.
  expect(both(std::vector<int64_t>{}), "null", "[]");
  expect(both(std::map<std::string, int64_t>{}), "null", "map[]");
  expect(both(std::vector<std::string>{"a b", "<"}), R"(["a b","\u003c"])", "[a b <]");
  expect(both(std::map<std::string, bool>{{"k", true}}), R"({"k":true})", "map[k:true]");
  expect(both(*json::Parse(R"({"b":[],"a":{},"c":[1.5,"x",null]})")),
         R"({"a":{},"b":[],"c":[1.5,"x",null]})", "map[a:map[] b:[] c:[1.5 x <nil>]]");
  expect(both(std::optional<int64_t>{}), "null", "<nil>");
  expect(both(json::Any{}), "null", "<nil>");
  // The two forms switch to exponents at different points: 1e-5 is still written out in JSON but
  // printed with a two-digit exponent.
  expect(both(json::Any(std::vector<double>{1e-5})), "[0.00001]", "[1e-05]");
  // The encoder keeps the float's own shortest digits, while the printer shows the value widened
  // to double.
  expect(both(0.1f), "0.1", "0.10000000149011612");
  // JSON has no one-letter escape for these and leaves DEL as it is
  expect(both(std::string("\a\b\f\v\x7f")), "\"\\u0007\\u0008\\u000c\\u000b\x7f\"", "\a\b\f\v\x7f");
  // a non-finite float has no JSON form
  EXPECT_FALSE(json::Encode(std::vector<double>{std::nan("")}));
  EXPECT_EQ(json::SprintV(std::vector<double>{std::nan("")}), "[NaN]");
}

TEST(RuntimeTag, StrictDecodingOfFixed) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A string where a number belongs is refused even inside the nested tagValue, and 2.5 is refused
  // for fixed. The unknown member "other" is no error in strict mode.
  const Case cases[] = {
      {R"({"id":"a","fixed":2})", true},       {R"({"id":"a","fixed":"2"})", false},
      {R"({"id":"a","fixed":2.5})", false},    {R"({"id":"a","tagValue":{"minRaw":"0"}})", false},
      {R"({"id":"a","other":{"x":1}})", true},
  };
  for (const auto& c : cases) {
    runtime::Tag t;
    auto err = json::Decode(c.text, t, json::Mode::kStrict);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
  }
  runtime::Tag t;
  ASSERT_TRUE(json::Decode(R"({"id":"a"})", t, json::Mode::kStrict));
  // Members missing from the text stay unset, so a tag with just an id has none of the four.
  EXPECT_FALSE(t.TagValue || t.Fixed || t.Mod || t.Range);
}

}  // namespace
