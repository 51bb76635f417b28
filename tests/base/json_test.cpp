#include "base/json.h"

#include <gtest/gtest.h>

#include "runtime/contract.h"

namespace {

namespace json = base::json;

struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto jsonMembers() {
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
  ASSERT_FALSE(json::Decode(R"({"desc":"a","ITEMS":[{"Name":"x","count":2}],"other":1})", o,
                            json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "a");
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "x");
  EXPECT_EQ(o.Items[0].Count, 2);
}

TEST(JsonDecode, LaterDuplicateKeyWins) {
  Outer o;
  ASSERT_FALSE(json::Decode(R"({"Desc":"a","desc":"b"})", o, json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "b");
}

TEST(JsonDecode, IntegerEdgeCases) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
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
    EXPECT_EQ(in.Count, c.want) << c.text;
  }
}

TEST(JsonDecode, LenientSkipsMismatchAndNamesFirstMember) {
  Outer o;
  auto err = json::Decode(R"({"desc":"d","items":[{"name":"a","count":"x"},{"name":"b","count":3}],"flag":1})",
                          o, json::Mode::kLenient);
  ASSERT_TRUE(err);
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
  auto err = json::Decode(R"({"desc":"d","items":{}})", o, json::Mode::kStrict);
  ASSERT_TRUE(err);
  EXPECT_EQ(o.Desc, "");
}

TEST(JsonDecode, MalformedLeavesRecordEmpty) {
  Outer o;
  EXPECT_TRUE(json::Decode(R"({"desc":"d",)", o, json::Mode::kLenient));
  EXPECT_EQ(o.Desc, "");
  EXPECT_TRUE(json::Decode("", o, json::Mode::kLenient));
  EXPECT_TRUE(json::Decode(R"({"desc":"d"} x)", o, json::Mode::kLenient));
}

TEST(JsonDecode, AnyMemberKeepsTheValue) {
  Outer o;
  ASSERT_FALSE(json::Decode(R"({"status":{"b":[1,"x"],"a":null}})", o, json::Mode::kLenient));
  ASSERT_TRUE(o.Status.is_object());
  EXPECT_EQ(*json::Encode(o.Status), R"({"a":null,"b":[1,"x"]})");
}

TEST(JsonParseFirst, IgnoresWhatFollowsTheFirstValue) {
  auto v = json::ParseFirst(R"({"a":1} trailing {")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").as_int64(), 1);
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::ParseFirst("{\"a\":"));
  EXPECT_FALSE(json::ParseFirst("{"));
  // a number at the very end is complete; one followed by more text as well
  ASSERT_TRUE(json::ParseFirst("42"));
  EXPECT_EQ(json::ParseFirst("42")->as_int64(), 42);
  EXPECT_EQ(json::ParseFirst("42 43")->as_int64(), 42);
}

TEST(JsonEncode, FloatsEscapingAndOrder) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {{1e-7, "1e-7"},   {1e-6, "0.000001"}, {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},  {18446744073709551615.0, "18446744073709552000"},
                        {-1e16 - 2, "-10000000000000002"}, {1e15 + 0.5, "1000000000000000.5"},  {1.23, "1.23"},     {-0.65, "-0.65"},
                        {150, "150"},     {1.5e300, "1.5e+300"}, {0.1, "0.1"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(json::AppendDouble(out, c.d));
    EXPECT_EQ(out, c.want);
  }
  std::string f;
  ASSERT_FALSE(json::AppendFloat(f, 0.1f));
  EXPECT_EQ(f, "0.1");
  std::string bad;
  EXPECT_TRUE(json::AppendDouble(bad, std::nan("")));

  std::map<std::string, json::Value> m{{"b", 1}, {"a", "<x>&\"\n\x01"}, {"B", true}};
  EXPECT_EQ(*json::Encode(m), R"({"B":true,"a":"\u003cx\u003e\u0026\"\n\u0001","b":1})");
  EXPECT_EQ(*json::Encode(std::string("报警\xff")), "\"报警\\ufffd\"");

  Outer o;
  o.Desc = "d";
  o.Items = {{"n", 1}};
  EXPECT_EQ(*json::Encode(o),
            R"({"Desc":"d","items":[{"name":"n","count":1}],"extra":null,"status":null,"flag":false,"ratio":0})");
}

TEST(JsonPrint, GoStyleRendering) {
  Outer o;
  o.Desc = "d";
  o.Items = {{"n", 1}, {"m", 2}};
  o.Extra = {{"k", json::Value(1.5)}};
  EXPECT_EQ(json::SprintRefV(o),
            "&{Desc:d Items:[{Name:n Count:1} {Name:m Count:2}] Extra:map[k:1.5] Status:<nil> "
            "Flag:false Ratio:0}");
  runtime::Point p{"u", "m", "n", {{json::Any(Inner{"t", 0}), int64_t{5}}}, 7};
  EXPECT_EQ(json::SprintV(p), "{Uid:u ModelId:m NodeId:n Fields:[{Tag:{Name:t Count:0} Value:5}] UnixTime:7}");
  EXPECT_EQ(*json::Encode(p), R"({"uid":"u","modelId":"m","nodeId":"n","fields":[{"tag":{"name":"t","count":0},"value":5}],"time":7})");
}

TEST(RuntimeTag, StrictDecodingOfFixed) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"a","fixed":2})", true},
      {R"({"id":"a","fixed":"2"})", false},
      {R"({"id":"a","fixed":2.5})", false},
      {R"({"id":"a","tagValue":{"minRaw":"0"}})", false},
      {R"({"id":"a","other":{"x":1}})", true},
  };
  for (const auto& c : cases) {
    runtime::Tag t;
    auto err = json::Decode(c.text, t, json::Mode::kStrict);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
  }
  runtime::Tag t;
  ASSERT_FALSE(json::Decode(R"({"id":"a"})", t, json::Mode::kStrict));
  EXPECT_FALSE(t.TagValue || t.Fixed || t.Mod || t.Range);
}

}  // namespace
