// The commissioning page of the built binary, beside both simulators and mosquitto: its JSON, the
// page in headless chromium (rows and statuses, a live alarm, a screenshot), the time to the first
// painted rows with 1,000 hosts of 8 channels, and the setting that turns it off. The browser
// parts skip when no chromium is installed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_rig.h"
#include "support/browser.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Browser;
using testsupport::Call;
using testsupport::DriverRig;
using testsupport::Eventually;

// The driver gets this value as a setting and the test later looks for it in lower-cased answers,
// so it has to stay free of capitals or the search could not find it.
constexpr const char* kSecret = "sk-must-never-show-9f3c";

// Model-level tags BJ, ZX and BF on channels chn-1..chn-`channels`.
std::string modelTags(int channels) {
  // The result goes between the brackets of a JSON array. The comma is put before each channel
  // except the first, so there is no trailing one, and zero channels give an empty string and with
  // it an empty array.
  std::string tags;
  for (int c = 1; c <= channels; ++c) {
    if (c > 1) tags += ",";
    // Argument {0} is used throughout and doubled braces come out as single ones, so c = 2 gives
    // the ids chn2_bj, chn2_zx and chn2_bf, each with chnName "chn-2".
    tags += fmt::format(
        R"({{"id":"chn{0}_bj","name":"alarm {0}","chnName":"chn-{0}","tagType":"BJ"}},)"
        R"({{"id":"chn{0}_zx","name":"online {0}","chnName":"chn-{0}","tagType":"ZX"}},)"
        R"({{"id":"chn{0}_bf","name":"armed {0}","chnName":"chn-{0}","tagType":"BF"}})",
        c);
  }
  return tags;
}

// The returned text is not yet valid JSON: it stops inside the open "devices" array. The caller
// appends the device objects, separated by commas, and then closes the array, the model and the
// outer list with "]}]".
std::string modelHead(int pushPort, int zavoPort, int interval, int channels) {
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":{}}},"tags":[{}]}},"devices":[)",
      pushPort, zavoPort, interval, modelTags(channels));
}

// Three hosts of zavo-sim with channels chn-1..chn-3; tags on chn-1 and chn-2. host-01 also has
// a tag on "chn-9", which it lacks; host-02's "BJ" tag on chn-2 is spelled "bj"; the third asset
// names "HOST-03" where the alarm platform has "host-03".
std::string commissioningModel(int pushPort, int zavoPort) {
  // Interval 2 comes back in the status check of the test. Only two channels get model-level tags
  // while the simulator has three, which leaves chn-3 without a tag. The tag of host-02 carries
  // the id chn2_bj, the same as the model-level one, and the test expects the lower-case spelling
  // to count there, so that the channel reads noBJ.
  return modelHead(pushPort, zavoPort, 2, 2) +
         R"({"id":"n1","uid":"asset01","device":{"settings":{"devname":"host-01","extName":"alarm_log"},)"
         R"("tags":[{"id":"chn9_bj","name":"old alarm","chnName":"chn-9","tagType":"BJ"}]}},)"
         R"({"id":"n2","uid":"asset02","device":{"settings":{"devname":"host-02"},)"
         R"("tags":[{"id":"chn2_bj","name":"alarm 2","chnName":"chn-2","tagType":"bj"}]}},)"
         R"({"id":"n3","uid":"asset03","device":{"settings":{"devname":"HOST-03"}}}]}])";
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, and the
  // bytes of the page's Chinese text would be negative in a signed char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Where screenshots go: the test's output directory.
std::filesystem::path outputDir() {
  // The directory hangs below the working directory of the test process. An existing one is kept,
  // so a later run overwrites the screenshots of the same name.
  std::filesystem::path dir = std::filesystem::current_path() / "ui_test_output";
  std::filesystem::create_directories(dir);
  return dir;
}

// A failed call, a status other than 200 and a body that does not parse all come back as JSON
// null. Polling callers therefore check is_object() before they look up a member.
boost::json::value getJson(const std::string& url) {
  auto r = Call("GET", url);
  if (!r.ok() || r->status != 200) return nullptr;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  return ec ? boost::json::value() : v;
}

// Waits until the driver has started and its mapping lists `rows` rows.
bool waitForMapping(const DriverRig& rig, size_t rows, std::chrono::milliseconds limit) {
  // The row count is hosts times channels, 9 for the small rig and 8,000 for the large one. A
  // mapping with fewer rows counts as not ready yet, as does one with more.
  return Eventually(
      [&] {
        auto s = getJson(rig.pushUrl + "/ui/api/status");
        // While the driver is still starting, the answer may be null. The state is tested before
        // the mapping is asked for, so rows listed before the start is complete do not end the
        // wait.
        if (!s.is_object() || s.at("driver").at("state") != "started") return false;
        auto m = getJson(rig.pushUrl + "/ui/api/mapping");
        return m.is_object() && m.at("rows").as_array().size() == rows;
      },
      limit);
}

// Evaluates `expression` until it gives true, every 50 ms; the time it took, or none.
std::optional<std::chrono::milliseconds> waitInPage(Browser& b, const std::string& expression,
                                                    std::chrono::milliseconds limit) {
  // The limit is checked only before each evaluation, so one slow evaluation can run past it. The
  // time returned includes the polling, which makes it up to about 50 ms longer than the page
  // itself needed.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    auto v = b.Evaluate(expression);
    // An evaluation that fails or gives something other than a boolean means "not yet". Callers
    // rely on this: "window.zavoUi && ..." is undefined until the script has run, and calling
    // includes() on a missing cell's text throws.
    if (v.ok() && v->is_bool() && v->as_bool()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string pageRows(Browser& b) {
  // The page turns the table into one string, so the test can compare rows, order and statuses in
  // a single step. Host, channel and status are read by position, from cells 0, 1 and 3, so moving
  // a column means changing this expression too.
  auto v = b.Evaluate(
      "JSON.stringify(Array.from(document.querySelectorAll('#rows tr')).map(tr => "
      "[tr.cells[0].textContent, tr.cells[1].textContent, tr.cells[3].dataset.status]))");
  // The error text stands in parentheses, so it cannot equal the expected JSON array and still
  // shows up usefully in a failure message.
  if (!v.ok()) return "(" + v.error().text() + ")";
  return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
}

std::string alarmCell(Browser& b, const std::string& code) {
  // The doubled braces become an empty object in the script, whose textContent is undefined, so a
  // missing row gives an empty string and no exception. The code is pasted into a quoted selector
  // as it is and must hold no quotes.
  auto v = b.Evaluate(fmt::format(
      "(document.querySelector('#rows tr[data-code=\"{}\"] td.alarm') || {{}}).textContent || ''",
      code));
  // A failed evaluation also gives an empty string, so callers cannot tell it from an empty cell;
  // the result suits messages and checks that a text is absent.
  return v.ok() && v->is_string() ? std::string(v->as_string()) : "";
}

bool saveScreenshot(Browser& b, const std::string& name) {
  auto png = b.ScreenshotPng();
  if (!png.ok()) {
    ADD_FAILURE() << png.error().text();
    return false;
  }
  const auto path = outputDir() / name;
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before its path is printed.
  std::ofstream(path, std::ios::binary) << *png;
  std::printf("screenshot: %s (%zu bytes)\n", path.c_str(), png->size());
  // A PNG starts with the byte 0x89 followed by the letters "PNG", hence the offset of 1. The size
  // test comes first because substr(1, 3) throws on an empty string.
  return png->size() > 1000 && png->substr(1, 3) == "PNG";
}

// The test first checks the JSON answers, which need no browser, then the same facts in the
// rendered page, and last the path of one alarm from the simulator to the open page.
TEST(UiTest, JsonAndPageShowEachChannelsStatusAndFollowAnAlarmWithoutReload) {
  DriverRig::Options o;
  o.hosts = 3;
  o.channels = 3;
  o.model = commissioningModel;
  o.logLevel = "INFO";
  auto rig = DriverRig::Start(o);
  ASSERT_TRUE(rig.ok()) << rig.error().text();
  DriverRig& r = **rig;
  ASSERT_TRUE(r.StartDriver({std::string("CREDENTIALS.SK=") + kSecret}).ok()) << r.Diagnostics();
  // Three hosts with three channels each make nine rows. Without this wait the checks below could
  // read a mapping that is still being filled.
  ASSERT_TRUE(waitForMapping(r, 9, 30s)) << r.Diagnostics();

  // ---- the JSON ----
  auto mapping = getJson(r.pushUrl + "/ui/api/mapping");
  std::vector<std::string> rows;
  for (const auto& row : mapping.at("rows").as_array()) {
    // Each row is flattened to "host/channel=status", so a mismatch prints readably. The vectors
    // are compared in order, which makes the sequence of the rows part of the check.
    rows.push_back(fmt::format("{}/{}={}", std::string(row.at("devName").as_string()),
                               std::string(row.at("chnName").as_string()),
                               std::string(row.at("status").as_string())));
  }
  // The tags on chn-1 and chn-2 give "mapped", except where host-02 has its own tag on chn-2. The
  // chn-3 rows have no tag, and the three host-03 rows find no asset because the model writes the
  // name in capitals.
  const std::vector<std::string> expected = {
      "host-01/chn-1=mapped",      "host-01/chn-2=mapped",      "host-01/chn-3=noTag",
      "host-02/chn-1=mapped",      "host-02/chn-2=noBJ",        "host-02/chn-3=noTag",
      "host-03/chn-1=hostNoAsset", "host-03/chn-2=hostNoAsset", "host-03/chn-3=hostNoAsset"};
  EXPECT_EQ(rows, expected);
  // The three are both tagged channels of host-01 and chn-1 of host-02.
  EXPECT_EQ(mapping.at("counts").at("mapped"), 3);
  // The size is asserted, not just expected, because the next line reads element 0. The difference
  // in case shows up on both sides: "HOST-03" is an asset without a host, and host-03 is a host
  // without an asset.
  ASSERT_EQ(mapping.at("missingHosts").as_array().size(), 1u);
  EXPECT_EQ(mapping.at("missingHosts").at(0).at("asset").at("devName"), "HOST-03");
  ASSERT_EQ(mapping.at("missingChannels").as_array().size(), 1u);
  EXPECT_EQ(mapping.at("missingChannels").at(0).at("chnName"), "chn-9");

  auto status = getJson(r.pushUrl + "/ui/api/status");
  EXPECT_EQ(status.at("broker").at("transport"), "mqtt");
  EXPECT_EQ(status.at("broker").at("connected"), true);
  EXPECT_EQ(status.at("controlChannel").at("connected"), true);
  EXPECT_EQ(status.at("alarmPlatform").at("url").as_string(), r.zavoUrl);
  EXPECT_EQ(status.at("interval"), 2);

  // Nothing of the credentials, and no word of them, on the page or in its answers.
  for (const auto* path : {"/ui/", "/ui/app.js", "/ui/api/status", "/ui/api/mapping"}) {
    auto answer = Call("GET", r.pushUrl + path);
    ASSERT_TRUE(answer.ok() && answer->status == 200) << path;
    // Lower-casing the answer lets one spelling of each word match every mix of case. The words
    // are searched in the script's source as well, so even an identifier containing "token" in
    // app.js fails the test.
    const std::string body = lower(answer->body);
    for (const auto* word : {kSecret, "password", "token", "credentials", "secret"}) {
      EXPECT_EQ(body.find(word), std::string::npos) << path << " carries " << word;
    }
  }

  // ---- the page ----
  const auto chromium = testsupport::FindChromium();
  // The skip comes after the JSON checks, so those have run even on a machine without a browser.
  if (!chromium) {
    GTEST_SKIP() << "no chromium found (scripts/deps.sh installs Debian's chromium; or set "
                    "ZAVO_CHROMIUM to its path)";
  }
  auto browser = Browser::Start(*chromium);
  ASSERT_TRUE(browser.ok()) << browser.error().text();
  Browser& b = **browser;
  ASSERT_TRUE(b.Navigate(r.pushUrl + "/ui/").ok());
  ASSERT_TRUE(waitInPage(b, "window.zavoUi && window.zavoUi.rows === 9", 20s))
      << pageRows(b) << "\n"
      << b.Output();
  EXPECT_EQ(pageRows(b), R"([["host-01","chn-1","mapped"],["host-01","chn-2","mapped"],)"
                         R"(["host-01","chn-3","noTag"],["host-02","chn-1","mapped"],)"
                         R"(["host-02","chn-2","noBJ"],["host-02","chn-3","noTag"],)"
                         R"(["host-03","chn-1","hostNoAsset"],["host-03","chn-2","hostNoAsset"],)"
                         R"(["host-03","chn-3","hostNoAsset"]])");
  // innerText holds the text as rendered, so something present in the document but hidden would
  // not satisfy the checks below.
  auto text = b.Evaluate("document.body.innerText");
  ASSERT_TRUE(text.ok());
  const std::string body(text->as_string());
  for (const auto* shown :
       {"主机不是资产", "无BJ测点", "通道无测点", "HOST-03", "chn-9", "已启动"}) {
    EXPECT_NE(body.find(shown), std::string::npos) << shown << " not on the page:\n" << body;
  }

  // An alarm on host-01 chn-1 ("dev-01-1") shows in its row without a reload.
  ASSERT_TRUE(b.Evaluate("window.notReloaded = true").ok());
  // The alarm text must be absent before the push; otherwise the wait below could succeed on an
  // older alarm.
  const std::string before = alarmCell(b, "dev-01-1");
  EXPECT_EQ(before.find("防区入侵,防区入侵报警"), std::string::npos) << before;
  // The push goes to the simulator and not to the driver, so the alarm has to pass through the
  // driver before the page can show it.
  auto push = Call("POST", r.zavoUrl +
                               "/sim/push?kind=alarm&devname=host-01&chnname=chn-1&main=1004"
                               "&sub=1011&state=1");
  ASSERT_TRUE(push.ok() && push->status == 200) << r.Diagnostics();
  // A reload would create a new window object without the notReloaded mark, so requiring both in
  // one expression proves that the open page updated itself.
  const auto shown = waitInPage(
      b,
      "window.notReloaded === true && (document.querySelector('#rows tr[data-code=\"dev-01-1\"] "
      "td.alarm') || {}).textContent.includes('防区入侵,防区入侵报警 · 状态 1')",
      10s);
  ASSERT_TRUE(shown) << "alarm cell: " << alarmCell(b, "dev-01-1") << "\n" << r.Diagnostics();
  std::printf("alarm push shown on the open page after %lld ms\n",
              static_cast<long long>(shown->count()));
  // The worksheet row of host-01's alarm was written.
  EXPECT_TRUE(waitInPage(b,
                         "document.querySelector('#rows tr[data-code=\"dev-01-1\"]')"
                         ".cells[11].textContent === '已写入'",
                         5s));
  // The picture is taken last so that it shows the row with the live alarm.
  EXPECT_TRUE(saveScreenshot(b, "ui-mapping.png"));
}

// 1,000 hosts of 8 channels: how long the page takes to paint its first rows (printed, not
// asserted), and how long the server takes to answer the whole mapping.
TEST(UiTest, FirstRowsWithAThousandHostsOfEightChannels) {
  // The browser is looked for before the rig starts, so a machine without one does not set up a
  // thousand hosts for nothing.
  const auto chromium = testsupport::FindChromium();
  if (!chromium) GTEST_SKIP() << "no chromium found";
  constexpr int kHosts = 1000;
  constexpr int kChannels = 8;
  DriverRig::Options o;
  o.hosts = kHosts;
  o.channels = kChannels;
  o.logLevel = "WARN";
  o.model = [](int pushPort, int zavoPort) {
    // polling every hour: the test looks at the page, not at 8,000 state requests
    std::string doc = modelHead(pushPort, zavoPort, 3600, kChannels);
    for (int h = 1; h <= kHosts; ++h) {
      // The widths are minimums: h = 7 gives node-0007, asset0007 and host-07, while h = 1000
      // gives host-1000. The devname has to match the simulator's host names, or the rows would
      // lose their assets.
      doc += fmt::format(
          R"({}{{"id":"node-{:04}","uid":"asset{:04}","device":{{"settings":{{"devname":"host-{:02}"}}}}}})",
          h > 1 ? "," : "", h, h, h);
    }
    return doc + "]}]";
  };
  auto rig = DriverRig::Start(o);
  ASSERT_TRUE(rig.ok()) << rig.error().text();
  DriverRig& r = **rig;
  ASSERT_TRUE(r.StartDriver().ok()) << r.Diagnostics();
  ASSERT_TRUE(waitForMapping(r, kHosts * kChannels, 60s)) << r.Diagnostics();

  const auto t0 = std::chrono::steady_clock::now();
  auto whole = Call("GET", r.pushUrl + "/ui/api/mapping");
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(whole.ok());
  std::printf("whole mapping of %d channels: %zu bytes in %lld ms (this build)\n",
              kHosts * kChannels, whole->body.size(), static_cast<long long>(took.count()));
  {
    // The generation and version of the full answer are sent back as the starting point, so the
    // second request measures what an update costs when little or nothing has changed.
    auto m = boost::json::parse(whole->body);
    const auto t1 = std::chrono::steady_clock::now();
    auto delta = Call("GET", fmt::format("{}/ui/api/mapping?generation={}&since={}", r.pushUrl,
                                         m.at("generation").to_number<int64_t>(),
                                         m.at("version").to_number<int64_t>()));
    ASSERT_TRUE(delta.ok());
    std::printf("  changes since then: %zu bytes in %lld ms\n", delta->body.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t1)
                                           .count()));
  }

  auto browser = Browser::Start(*chromium);
  ASSERT_TRUE(browser.ok()) << browser.error().text();
  Browser& b = **browser;
  ASSERT_TRUE(b.Navigate(r.pushUrl + "/ui/").ok());
  // The script object may not exist yet and its first-rows time is null until rows are painted, so
  // both have to be waited for before the figures are read.
  ASSERT_TRUE(waitInPage(b, "window.zavoUi && window.zavoUi.firstRowsMs !== null", 60s))
      << b.Output();
  auto first = b.Evaluate("window.zavoUi.firstRowsMs");
  auto script = b.Evaluate("window.zavoUi.scriptMs");
  auto painted = b.Evaluate("window.zavoUi.rows");
  ASSERT_TRUE(first.ok() && painted.ok() && script.ok());
  std::printf(
      "time to first painted rows with %d hosts x %d channels: %.0f ms from the start of "
      "the navigation, %.0f ms from the start of the page's script (%lld rows on the "
      "first page)\n",
      kHosts, kChannels, first->to_number<double>(),
      first->to_number<double>() - script->to_number<double>(),
      static_cast<long long>(painted->to_number<int64_t>()));
  // Where the time went: the first mapping answer as the browser's resource timing saw it.
  auto fetched = b.Evaluate(
      "(() => { const e = performance.getEntriesByType('resource')"
      ".find(r => r.name.endsWith('/api/mapping')); return e ? [Math.round(e.requestStart), "
      "Math.round(e.responseStart), Math.round(e.responseEnd), e.transferSize, e.decodedBodySize] "
      ": null; })()");
  // The page gives null when it has no matching timing entry; then only this detail is left out
  // and the test goes on. The name must end in "/api/mapping", so requests with a query string do
  // not match.
  if (fetched.ok() && fetched->is_array() && fetched->as_array().size() == 5) {
    const auto& f = fetched->as_array();
    std::printf(
        "  of which the mapping request: sent at %lld ms, first byte at %lld ms, last at "
        "%lld ms; %lld bytes on the wire, %lld decoded\n",
        static_cast<long long>(f[0].to_number<double>()),
        static_cast<long long>(f[1].to_number<double>()),
        static_cast<long long>(f[2].to_number<double>()),
        static_cast<long long>(f[3].to_number<double>()),
        static_cast<long long>(f[4].to_number<double>()));
  }
  // The table holds just its first page, but this element must name the total. The digits are
  // searched as "8000", so a thousands separator on the page would fail the check.
  auto total = b.Evaluate("document.getElementById('page-info').textContent");
  ASSERT_TRUE(total.ok());
  EXPECT_NE(std::string(total->as_string()).find(std::to_string(kHosts * kChannels)),
            std::string::npos)
      << total->as_string();
  // The result is not checked here, though a failed capture is still recorded as a test failure
  // inside the helper.
  saveScreenshot(b, "ui-mapping-8000.png");
}

TEST(UiTest, TurnedOffThePageAndItsAnswersAre404) {
  DriverRig::Options o;
  o.hosts = 1;
  o.channels = 1;
  o.logLevel = "INFO";
  auto rig = DriverRig::Start(o);
  ASSERT_TRUE(rig.ok()) << rig.error().text();
  DriverRig& r = **rig;
  ASSERT_TRUE(r.StartDriver({"UI.ENABLED=false"}).ok()) << r.Diagnostics();
  // Once the driver serves, the API document answers and the page's paths do not.
  ASSERT_TRUE(Eventually(
      [&] {
        // This document serves as the sign of readiness because the status answer that
        // waitForMapping polls is turned off in this test.
        auto doc = Call("GET", r.pushUrl + "/swagger/doc.json");
        return doc.ok() && doc->status == 200;
      },
      20s))
      << r.Diagnostics();
  for (const auto* path : {"/ui", "/ui/", "/ui/app.js", "/ui/api/status", "/ui/api/mapping"}) {
    auto answer = Call("GET", r.pushUrl + path);
    ASSERT_TRUE(answer.ok()) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
}

}  // namespace
