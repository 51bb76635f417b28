/*
 * Finds a chromium binary, launches it headless and drives its first page over one WebSocket.
 * Start takes the debugging address from the browser's output, asks the HTTP side of that port for
 * the page's own socket and keeps the connection. Navigate, Evaluate and ScreenshotPng all go
 * through call(), which sends one numbered request and blocks until the answer with that number
 * arrives. The connection and the id counter are shared without a lock, so calls on one Browser
 * must not overlap.
 */
#include "support/browser.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "support/harness.h"
#include "support/ws_conn.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Collects six bits per character and emits a byte once eight are pending. "TWFu" has 12 bits
// after "TW", giving 'M' with 4 left over; "F" then completes 'a' and "u" completes 'n'. Fewer
// than eight bits left at the end are dropped.
std::string base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    // Bits already emitted are shifted out of the top of the buffer; at most 12 are pending at a
    // time, so none still needed are lost.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> FindChromium() {
  if (const char* forced = std::getenv("ZAVO_CHROMIUM"); forced && *forced) {
    // A path set here is final: if it cannot be executed the result is nullopt, with no fallback
    // to PATH. An empty value counts as unset.
    if (::access(forced, X_OK) == 0) return std::string(forced);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  // Names are the outer loop, so "chromium" in the last directory wins over "google-chrome" in the
  // first.
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string_view rest = dirs;
    while (true) {
      const auto colon = rest.find(':');
      // On the last entry `colon` is npos and substr takes all that remains.
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const std::string candidate = std::string(dir) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

ChildProcess::Options HeadlessChromium(const std::string& chromium,
                                       const std::filesystem::path& profile,
                                       std::vector<std::string> args) {
  ChildProcess::Options o;
  o.argv = {chromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--no-first-run",
            "--no-default-browser-check",
            "--user-data-dir=" + profile.string()};
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  // the browser's own files (crash reports, caches) go to the profile, not the user's home
  o.env = {"HOME=" + profile.string()};
  return o;
}

base::Result<std::unique_ptr<Browser>> Browser::Start(const std::string& chromium, int width,
                                                      int height) {
  std::unique_ptr<Browser> b(new Browser());
  if (b->profile_.path().empty()) return base::Fail("cannot create a profile directory");
  // Port 0 lets chromium pick a free port, so browsers running side by side do not collide; the
  // chosen port is known only from the line awaited below.
  auto o = HeadlessChromium(chromium, b->profile_.path(),
                            {"--hide-scrollbars", "--remote-debugging-address=127.0.0.1",
                             "--remote-debugging-port=0", "--remote-allow-origins=*",
                             fmt::format("--window-size={},{}", width, height), "about:blank"});
  std::string err;
  b->process_ = ChildProcess::Start(std::move(o), &err);
  if (!b->process_) return base::Fail("cannot start " + chromium + ": " + err);
  const auto line = b->process_->WaitForLine("DevTools listening on ", 30s);
  if (!line) return base::Fail("no DevTools address from chromium:\n" + b->process_->Output());
  // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID": the page's address is listed
  // by the HTTP side of the same port.
  const auto at = line->find("ws://");
  const auto slash = line->find('/', at + 5);
  const std::string hostPort = line->substr(at + 5, slash - at - 5);
  std::string pageUrl;
  // The page may not be listed as soon as the port is open, so a failed request or a list without
  // a page means another try. Success is read from `pageUrl`, which stays empty on a timeout.
  Eventually(
      [&] {
        auto list = Call("GET", "http://" + hostPort + "/json/list");
        if (!list.ok() || list->status != 200) return false;
        auto v = boost::json::parse(list->body);
        for (const auto& t : v.as_array()) {
          if (t.at("type") == "page" && t.as_object().contains("webSocketDebuggerUrl")) {
            pageUrl = std::string(t.at("webSocketDebuggerUrl").as_string());
            return true;
          }
        }
        return false;
      },
      10s);
  if (pageUrl.empty()) return base::Fail("chromium lists no page:\n" + b->process_->Output());
  auto conn = testsupport::Conn::Dial(pageUrl);
  if (!conn.ok()) return base::Fail("DevTools connection: " + conn.error().text());
  b->conn_ = std::move(conn.value());
  return b;
}

Browser::~Browser() {
  // The connection is null when Start failed before dialling. The profile is a member, so it is
  // destroyed only after this body has ended the process that writes to it.
  if (conn_) conn_->Close();
  conn_.reset();
  process_.reset();  // ends chromium by its PID, before the profile goes
}

base::Result<boost::json::value> Browser::call(const std::string& method,
                                               boost::json::object params) {
  // Ids start at 1 and are not reused on this connection, so a late answer to an earlier call
  // cannot be taken for this one.
  const int64_t id = ++nextId_;
  boost::json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto err = conn_->WriteMessage(boost::json::serialize(msg)); !err) return err;
  // Answers come in order of the calls; events in between (none are enabled) are skipped.
  for (;;) {
    // Only a matching answer or a failed read ends this loop; it sets no time limit of its own.
    auto text = conn_->ReadMessage();
    if (!text.ok()) return base::Fail(method + ": " + text.error().text());
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (!o.contains("id") || o.at("id").to_number<int64_t>() != id) continue;
    if (o.contains("error"))
      return base::Fail(method + ": " + boost::json::serialize(o.at("error")));
    // An answer without a result becomes JSON null, not an error.
    return o.contains("result") ? o.at("result") : boost::json::value();
  }
}

base::Error Browser::Navigate(const std::string& url) {
  auto r = call("Page.navigate", {{"url", url}});
  if (!r.ok()) return r.error();
  // A page that cannot be loaded still gets a successful protocol answer, with the reason in
  // errorText.
  if (r->is_object() && r->as_object().contains("errorText")) {
    return base::Fail("navigate " + url + ": " + std::string(r->at("errorText").as_string()));
  }
  return {};
}

base::Result<boost::json::value> Browser::Evaluate(const std::string& expression) {
  // Without returnByValue, objects and arrays would come back as remote handles instead of their
  // JSON.
  auto r = call("Runtime.evaluate",
                {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r.ok()) return r.error();
  const auto& o = r->as_object();
  // A script that throws is not a protocol error, so call() succeeds and the exception has to be
  // looked for here.
  if (o.contains("exceptionDetails")) {
    return base::Fail("evaluate: " + boost::json::serialize(o.at("exceptionDetails")));
  }
  const auto& result = o.at("result").as_object();
  // `undefined` carries no value and comes back as null, so callers cannot tell the two apart.
  return result.contains("value") ? result.at("value") : boost::json::value();
}

base::Result<std::string> Browser::ScreenshotPng() {
  auto r = call("Page.captureScreenshot", {{"format", "png"}});
  if (!r.ok()) return r.error();
  return base64Decode(r->at("data").as_string());
}

}  // namespace testsupport
