// The API viewer in a real browser: headless chromium loads the viewer page from a server with the
// viewer mounted on "/zavo", the page fetches its scripts and "doc.json", and the rendered page
// lists the three push routes under the base path "/zavo". Skipped when no chromium is installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/docs.h"
#include "net/server.h"
#include "support/browser.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FindChromium;

// Loads `url` in headless chromium and gives the page's DOM after its scripts ran, or the
// reason it could not.
struct DumpResult {
  std::string dom;
  std::string error;
};

DumpResult DumpDom(const std::string& chromium, const std::string& url) {
  const testsupport::TempDir profile("zavo-viewer-profile");
  if (profile.path().empty()) return {{}, "cannot create a profile directory"};
  auto o = testsupport::HeadlessChromium(chromium, profile.path(),
                                         {"--virtual-time-budget=10000", "--dump-dom", url});
  std::string err;
  auto child = ChildProcess::Start(std::move(o), &err);
  if (!child) return {{}, "cannot start " + chromium + ": " + err};
  const auto status = child->Wait(60s);
  if (!status) {
    // the handle ends the browser by its PID when it goes away
    return {{},
            "chromium did not finish within 60 s; stderr:\n" +
                child->Output(ChildProcess::Stream::kErr)};
  }
  if (*status != 0) {
    return {{},
            fmt::format("chromium exited with {}; stderr:\n{}", *status,
                        child->Output(ChildProcess::Stream::kErr))};
  }
  return {child->Output(ChildProcess::Stream::kOut), {}};
}

TEST(ViewerTest, BrowserRendersThePushRoutes) {
  const auto chromium = FindChromium();
  if (!chromium) {
    GTEST_SKIP() << "no chromium found (scripts/deps.sh installs Debian's chromium; or set "
                    "ZAVO_CHROMIUM to its path)";
  }

  net::http::Server server;
  bridge::docs::MountSwagger(server.Group("/zavo"));
  const base::Error listen = server.Listen("127.0.0.1", std::uint16_t{0});
  ASSERT_TRUE(listen.ok()) << listen.text();
  const DumpResult page =
      DumpDom(*chromium, fmt::format("http://127.0.0.1:{}/zavo/swagger/index.html", server.Port()));
  server.Stop();
  ASSERT_TRUE(page.error.empty()) << page.error;

  // The operations are only rendered once the bundle ran and the document was fetched and
  // parsed; a page whose scripts or document failed to load shows none of them.
  for (std::string_view route : {"/alarm", "/status", "/heartbeat"}) {
    EXPECT_NE(page.dom.find(fmt::format(R"(data-path="{}")", route)), std::string::npos)
        << "route " << route << " not rendered; DOM:\n"
        << page.dom;
  }
  // The three pushes are POSTs; the commissioning page's two JSON answers are GETs.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = page.dom.find(what); at != std::string::npos;
         at = page.dom.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("opblock opblock-post"), 3u);
  EXPECT_EQ(count("opblock opblock-get"), 2u);
  for (std::string_view route : {"/ui/api/status", "/ui/api/mapping"}) {
    EXPECT_NE(page.dom.find(fmt::format(R"(data-path="{}")", route)), std::string::npos) << route;
  }
  // The base path; the document names no host, so the viewer shows the path alone and calls the
  // host the page was loaded from.
  EXPECT_NE(page.dom.find("[ Base URL: /zavo ]"), std::string::npos)
      << "base URL not rendered; DOM:\n"
      << page.dom;
}

}  // namespace
