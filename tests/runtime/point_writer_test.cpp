/*
 * Drives WritePoints from a point built in memory to the message handed to a publishing callback,
 * and checks the message, the returned error and the log. Tags are mostly given as JSON text,
 * wrapped by TagJson and put into a point by OnePoint; Message builds the text expected back. The
 * fixture's Write records what the callback receives, and its log helpers read the logger's
 * temporary file. That file and the list of sent messages build up during a test, so loops clear
 * what they count. The last test calls convertRange directly.
 */
#include "runtime/point_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace {

namespace json = base::json;
using runtime::Field;
using runtime::FieldValue;
using runtime::Point;

json::Any TagJson(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure is reported by the check above, and a default value is used so that the failed
  // result is not dereferenced.
  return json::Any(v.ok() ? *v : json::Value());
}

// The identity and time set here are repeated as literal text in Message, so the two must change
// together.
Point OnePoint(std::vector<Field> fields) {
  Point p;
  p.Uid = "A1";
  p.ModelId = "m1";
  p.NodeId = "n1";
  p.Fields = std::move(fields);
  p.UnixTime = 1700000000123;
  return p;
}

// The whole message of OnePoint with the given "fields" object.
std::string Message(std::string_view fields) {
  return std::string(R"({"uid":"A1","modelId":"m1","nodeId":"n1","fields":)") +
         std::string(fields) + R"(,"time":1700000000123})";
}

// Records what is published; logs to a temporary file at debug level.
class WritePointsTest : public ::testing::Test {
 protected:
  WritePointsTest() : file_(std::tmpfile()), logger_(file_, base::Level::kDebug, false) {}
  ~WritePointsTest() override {
    base::FlushLogs();  // the writer thread may still hold lines for file_
    std::fclose(file_);
  }

  base::Error Write(const Point& p) {
    return runtime::WritePoints(p, logger_, [this](const std::string& uid, const std::string& msg) {
      // Records the message before returning sinkError_, so a publish made to fail still shows up
      // in sent_.
      sent_.emplace_back(uid, msg);
      return sinkError_;
    });
  }

  void ClearLog() {
    // The order matters: the logger's pending lines go to the stream, then the stream's buffer to
    // the file, and then the file is cut to nothing. Without the rewind, the next write would land
    // at the old offset and leave a gap of zero bytes before it.
    base::FlushLogs();
    std::fflush(file_);
    ASSERT_EQ(ftruncate(fileno(file_), 0), 0);
    std::rewind(file_);
  }
  std::string LogText() {
    base::FlushLogs();
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    // Reading moved the shared stream position; going to the end lets the logger append again. C
    // also requires a positioning call when a stream changes between reading and writing.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  int Count(std::string_view needle) {
    const std::string text = LogText();
    int count = 0;
    // Continues after the whole match, so overlapping occurrences are not counted twice.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  // Must stay declared before logger_, which is constructed from it; members are initialised in
  // declaration order.
  std::FILE* file_;
  base::Logger logger_;
  std::vector<std::pair<std::string, std::string>> sent_;
  base::Error sinkError_;
};

// Maps raw 0..10 linearly onto 0..100, a factor of ten: raw 5 gives 50 and raw 15 gives 150.
constexpr std::string_view kMap =
    R"("tagValue":{"minRaw":0,"maxRaw":10,"minValue":0,"maxValue":100})";

std::string TagWith(std::string_view settings) {
  // The comma is added only when settings follow, so an empty string gives {"id":"t"} and the text
  // stays valid JSON.
  return std::string(R"({"id":"t")") + (settings.empty() ? "" : ",") + std::string(settings) + "}";
}

// The range acts on the mapped value, not the raw one. With kMap, raw 15 becomes 150, which
// "boundary" turns into 100, "discard" removes and "fixed" replaces with fixedValue. A "fixed"
// range without fixedValue, an unknown action or no action leaves 150. If a mapping bound is
// missing, or both raw bounds are equal and the division would be by zero, the raw value is held
// within the raw bounds instead: 5 with minRaw 10 gives 10.
TEST_F(WritePointsTest, ConvertsValuesByTagSettings) {
  const std::string map(kMap);
  struct Case {
    std::string settings;
    FieldValue value;
    const char* fields;  // nullptr: the field is left out
  };
  // Rounding to "fixed" places comes before multiplying by "mod": 1.25 becomes 1.3 and then 0.65,
  // whereas the other order would start from 0.625. Halves go away from zero, so -12.345 gives
  // -12.35, and a negative count rounds left of the point, 1234.5 to 1230. Integers pass through a
  // double, so -9007199254740993, which a double cannot hold, comes out ending in 2.
  const Case cases[] = {
      // every integer kind and both float widths map exactly
      {map, int8_t{5}, R"({"t":50})"},
      {map, int16_t{5}, R"({"t":50})"},
      {map, int32_t{5}, R"({"t":50})"},
      {map, int64_t{5}, R"({"t":50})"},
      {map, uint8_t{5}, R"({"t":50})"},
      {map, uint16_t{5}, R"({"t":50})"},
      {map, uint32_t{5}, R"({"t":50})"},
      {map, uint64_t{5}, R"({"t":50})"},
      {map, 5.0f, R"({"t":50})"},
      {map, 5.0, R"({"t":50})"},
      // the mapping takes the raw value: no clamping when all four bounds are set
      {map, int64_t{15}, R"({"t":150})"},
      {map, int64_t{-5}, R"({"t":-50})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"boundary"})", int64_t{15},
       R"({"t":100})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"boundary"})", int64_t{-5},
       R"({"t":0})"},
      // a bound is returned as configured, to the last digit
      {R"("range":{"minValue":0,"maxValue":0.09097550158894023,"active":"boundary"})", 1.0,
       R"({"t":0.09097550158894023})"},
      {R"("range":{"minValue":0,"maxValue":8018263669964836.0,"active":"boundary"})", 1e17,
       R"({"t":8018263669964836})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"discard"})", int64_t{15}, nullptr},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"discard"})", int64_t{10},
       R"({"t":100})"},  // bounds are inclusive
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"fixed","fixedValue":-1})",
       int64_t{15}, R"({"t":-1})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"fixed"})", int64_t{15},
       R"({"t":150})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100,"active":"clip"})", int64_t{15},
       R"({"t":150})"},
      {map + R"(,"range":{"minValue":0,"maxValue":100})", int64_t{15}, R"({"t":150})"},
      // clamping decides only when the mapping does not apply
      {R"("tagValue":{"minRaw":10})", int64_t{5}, R"({"t":10})"},
      {R"("tagValue":{"minRaw":10,"maxRaw":10,"minValue":0,"maxValue":100})", int64_t{12},
       R"({"t":10})"},
      // the quotient is rounded to 16 places before it is scaled
      {R"("tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1})", int64_t{1},
       R"({"t":0.3333333333333333})"},
      {R"("tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1})", int64_t{2},
       R"({"t":0.6666666666666667})"},
      {R"("fixed":2)", 12.345, R"({"t":12.35})"},
      {R"("fixed":2)", -12.345, R"({"t":-12.35})"},
      {R"("fixed":-1)", 1234.5, R"({"t":1230})"},
      {R"("mod":0.1)", 12.3, R"({"t":1.23})"},
      {R"("fixed":1,"mod":0.5)", 1.25, R"({"t":0.65})"},
      {"", 0.1f, R"({"t":0.1})"},
      {"", 1e-7, R"({"t":1e-7})"},
      {"", -1e21, R"({"t":-1e+21})"},
      {"", int64_t{-9007199254740993}, R"({"t":-9007199254740992})"},
      // anything but a number is passed on unchanged, whatever the settings
      {map, std::string("on"), R"({"t":"on"})"},
      {map + R"(,"fixed":0)", true, R"({"t":true})"},
      {map, *json::Parse(R"({"b":1,"a":[1,"<x>"]})"), R"({"t":{"a":[1,"\u003cx\u003e"],"b":1}})"},
  };
  for (const auto& c : cases) {
    sent_.clear();
    const std::string tag = TagWith(c.settings);
    auto err = Write(OnePoint({Field{TagJson(tag), c.value}}));
    // The discarded field was the point's only one, so the write fails as a whole and nothing is
    // published.
    if (c.fields == nullptr) {
      EXPECT_EQ(err.text(), "数据点为空值") << tag;
      EXPECT_TRUE(sent_.empty()) << tag;
      continue;
    }
    ASSERT_TRUE(err) << tag << ": " << err.text();
    ASSERT_EQ(sent_.size(), 1u) << tag;
    EXPECT_EQ(sent_[0].first, "A1");
    EXPECT_EQ(sent_[0].second, Message(c.fields)) << tag;
  }
  // Checked after all rows, so it also shows that discarding a value out of range gives no
  // warning.
  EXPECT_EQ(Count("level=warning"), 0);
}

TEST_F(WritePointsTest, Uint64MaxIsItsNearestFloat) {
  const auto tag = TagJson(R"({"id":"t"})");
  auto err = Write(OnePoint({Field{tag, uint64_t{UINT64_MAX}}}));
  ASSERT_TRUE(err) << err.text();
  ASSERT_EQ(sent_.size(), 1u);
  // Compared as a parsed number, so the check does not depend on how the digits are written.
  // UINT64_MAX is 2^64 - 1, and the nearest double is 2^64.
  auto msg = json::Parse(sent_[0].second);
  ASSERT_TRUE(msg.ok());
  const auto& v = msg->as_object().at("fields").as_object().at("t");
  ASSERT_TRUE(v.is_number());
  EXPECT_EQ(v.to_number<double>(), 18446744073709551616.0);
}

TEST_F(WritePointsTest, TagAsAnyRecordDecodesLikeItsJson) {
  // a driver's own tag record, with keys the runtime does not know
  struct ModelTag {
    std::string ID;
    std::string ChnName;
    std::string TagType;
    runtime::TagValue TagValue;
    static constexpr auto jsonMembers() {
      return std::tuple{json::Member{"ID", "id", &ModelTag::ID},
                        json::Member{"ChnName", "chnName", &ModelTag::ChnName},
                        json::Member{"TagType", "tagType", &ModelTag::TagType},
                        json::Member{"TagValue", "tagValue", &ModelTag::TagValue}};
    }
  };
  // The bounds are filled by position. A result of 50 for raw 5 needs 100 as the upper value and
  // 10 as the upper raw bound; swapped, it would be 0.5.
  ModelTag tag{"t", "ch1", "BJ", {0.0, 100.0, 0.0, 10.0}};
  auto err = Write(OnePoint({Field{tag, int32_t{5}}}));
  ASSERT_TRUE(err) << err.text();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, Message(R"({"t":50})"));
}

TEST_F(WritePointsTest, LaterFieldReplacesEarlierAndKeysAreInByteOrder) {
  const auto tag = [](const char* id) { return TagJson(std::string(R"({"id":")") + id + "\"}"); };
  const auto discard =
      TagJson(R"({"id":"a","range":{"minValue":0,"maxValue":1,"active":"discard"}})");
  auto err = Write(OnePoint({
      Field{tag("b"), int64_t{1}},
      Field{tag("中"), int64_t{2}},
      Field{tag("a"), int64_t{3}},
      Field{tag("B"), int64_t{4}},
      Field{tag("a"), std::string("x")},  // replaces 3
      Field{discard, int64_t{5}},         // discarded: "a" keeps "x"
      Field{tag("b"), 2.5},               // replaces 1
      Field{tag("a1"), int64_t{6}},
  }));
  ASSERT_TRUE(err) << err.text();
  ASSERT_EQ(sent_.size(), 1u);
  // Upper case sorts before lower case, "a" before its extension "a1", and the UTF-8 bytes of "中"
  // after all ASCII.
  EXPECT_EQ(sent_[0].second, Message(R"({"B":4,"a":"x","a1":6,"b":2.5,"中":2})"));
}

TEST_F(WritePointsTest, UnusableFieldsAreSkippedWithAWarning) {
  const auto good = TagJson(R"({"id":"g","fixed":2})");
  struct Case {
    Field field;
    const char* warning;
  };
  // Infinity cannot be written as JSON, so this tag fails while being encoded, a step earlier than
  // the tags below that encode well but have a member of the wrong type.
  struct BadTag {
    double Mod;
    static constexpr auto jsonMembers() {
      return std::tuple{json::Member{"Mod", "mod", &BadTag::Mod}};
    }
  };
  const Case cases[] = {
      {Field{json::Any(), int64_t{1}}, "资产 [A1] 数据点为空"},
      {Field{good, FieldValue{}}, "资产 [A1] 数据点为空"},
      {Field{good, json::Value()}, "资产 [A1] 数据点为空"},
      {Field{BadTag{std::numeric_limits<double>::infinity()}, int64_t{1}},
       "资产 [A1] 数据点序列化错误: "},
      {Field{TagJson(R"({"id":"t","fixed":"2"})"), int64_t{1}},
       "资产 [A1] 数据点序列化tag结构体错误: "},
      {Field{TagJson(R"({"id":"t","fixed":2.5})"), int64_t{1}},
       "资产 [A1] 数据点序列化tag结构体错误: "},
      {Field{TagJson(R"({"id":"t","mod":"0.1"})"), int64_t{1}},
       "资产 [A1] 数据点序列化tag结构体错误: "},
      {Field{TagJson(R"("t")"), int64_t{1}}, "资产 [A1] 数据点序列化tag结构体错误: "},
      {Field{good, std::nan("")}, "资产 [A1] 数据点值非法: NaN"},
      {Field{good, -std::numeric_limits<float>::infinity()}, "资产 [A1] 数据点值非法: -Inf"},
  };
  // Fields read by the writer, and fields whose tags were read before (as a registry reads them):
  // the same messages and warnings.
  for (bool readBefore : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(readBefore);
      ClearLog();
      sent_.clear();
      // the bad field sits between two good ones: the other two are published
      const auto other = TagJson(R"({"id":"h"})");
      // 1.005 as a double lies slightly below its decimal text, so the expected 1.01 shows that
      // rounding works on the decimal digits. The case's field is copied, because the table is
      // used again in the second pass.
      std::vector<Field> fields{Field{good, 1.005}, c.field, Field{other, std::string("on")}};
      if (readBefore) {
        for (auto& f : fields) {
          // An empty tag has nothing to read, so Read stays unset and the writer meets the same
          // empty tag in both passes.
          if (!f.Tag.empty())
            f.Read = std::make_shared<const runtime::TagReading>(runtime::ReadTag(f.Tag));
        }
      }
      auto err = Write(OnePoint(std::move(fields)));
      ASSERT_TRUE(err) << c.warning << ": " << err.text();
      ASSERT_EQ(sent_.size(), 1u) << c.warning;
      EXPECT_EQ(sent_[0].second, Message(R"({"g":1.01,"h":"on"})")) << c.warning;
      // One warning in total and one match for the expected text together mean that the bad field
      // alone was reported.
      EXPECT_EQ(Count("level=warning"), 1) << c.warning;
      EXPECT_EQ(Count(c.warning), 1) << c.warning << "\n" << LogText();
    }
  }
}

TEST_F(WritePointsTest, PointWithoutIdentityOrFieldsFailsQuietly) {
  const Field f{TagJson(R"({"id":"t"})"), int64_t{1}};
  Point noUid = OnePoint({f});
  noUid.Uid.clear();
  Point noModel = OnePoint({f});
  noModel.ModelId.clear();
  Point noNode = OnePoint({f});
  noNode.NodeId.clear();
  // The fourth point has its identity but no fields. All four are refused with an error that
  // differs from the one for a point whose fields were all skipped, and without a log line even at
  // debug level.
  for (const Point& p : {noUid, noModel, noNode, OnePoint({})}) {
    EXPECT_EQ(Write(p).text(), "数据有空值");
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(LogText(), "");
}

TEST_F(WritePointsTest, NoFieldLeftFails) {
  auto err = Write(OnePoint({Field{json::Any(), int64_t{1}}, Field{TagJson(R"({"id":"t"})"), {}}}));
  EXPECT_EQ(err.text(), "数据点为空值");
  EXPECT_TRUE(sent_.empty());
  // One warning per skipped field; with nothing left to send, the debug line for the message is
  // not written.
  EXPECT_EQ(Count("level=warning"), 2);
  EXPECT_EQ(Count("level=debug"), 0);
}

TEST_F(WritePointsTest, ConvertedValueBeyondFloatRangeFailsToEncode) {
  // The input is finite, but times 10 it is 1e309, above the largest double of about 1.8e308. The
  // failure therefore arises after the value has been accepted.
  auto err = Write(OnePoint({Field{TagJson(R"({"id":"t","mod":10})"), 1e308}}));
  EXPECT_TRUE(err.failed());
  EXPECT_NE(err.text(), "");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Count("level=debug"), 0);
}

TEST_F(WritePointsTest, LogsTheMessageAndReturnsThePublishError) {
  sinkError_ = base::Fail("publish failed");
  auto err = Write(OnePoint({Field{TagJson(R"({"id":"t"})"), int64_t{7}}}));
  EXPECT_EQ(err.text(), "publish failed");
  ASSERT_EQ(sent_.size(), 1u);
  // The message is logged although the publish fails, so the debug line is no proof of delivery.
  EXPECT_EQ(Count("level=debug"), 1);
  EXPECT_EQ(Count("保存数据,{"), 1) << LogText();
}

TEST(ConvertRange, IncompleteRangeKeepsTheValueAndBoundaryReturnsTheConfiguredBound) {
  // Built from text because a double literal with these digits would already equal 0.3, and the
  // tiny excess over the bound would be lost.
  const auto v = base::Decimal::FromString("0.30000000000000001").value();
  EXPECT_EQ(runtime::convertRange(std::nullopt, v), 0.3);
  runtime::Range r;
  r.MinValue = 0.1;
  r.MaxValue = 0.3;
  r.Active = "boundary";
  // compared as decimals, v lies just above 0.3 although it is the same float
  EXPECT_EQ(runtime::convertRange(r, v), 0.3);
  r.Active = "discard";
  EXPECT_EQ(runtime::convertRange(r, v), std::nullopt);
  // With no action set, the value is kept even above the maximum, and converting it to a double
  // gives 0.3.
  r.Active.reset();
  EXPECT_EQ(runtime::convertRange(r, v), 0.3);
}

}  // namespace
