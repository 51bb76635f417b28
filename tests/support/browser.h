#pragma once
// Headless chromium driven over its DevTools protocol (a WebSocket on loopback): load a page,
// evaluate JavaScript in it while it runs, take a screenshot. For browser tests of pages the
// binary serves; such tests skip when no chromium is installed.

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace testsupport {

class Conn;

// The chromium executable: $ZAVO_CHROMIUM when set, else the first of the usual names on $PATH.
std::optional<std::string> FindChromium();

// How to start `chromium` headless with its profile (and HOME) in `profile`, quiet (no network of
// its own, no first-run pages), with `args` after the common ones.
ChildProcess::Options HeadlessChromium(const std::string& chromium,
                                       const std::filesystem::path& profile,
                                       std::vector<std::string> args);

class Browser {
 public:
  // Starts `chromium` headless with a fresh profile and a window of `width` x `height`, and
  // connects to its first page. Waits at most 30 s.
  static base::Result<std::unique_ptr<Browser>> Start(const std::string& chromium, int width = 1600,
                                                      int height = 1000);
  ~Browser();  // closes the connection, ends the browser by its PID, removes the profile
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads `url` in the page (returns once the navigation has been committed).
  base::Error Navigate(const std::string& url);
  // The value of `expression` evaluated in the page (promises awaited), as JSON.
  base::Result<boost::json::value> Evaluate(const std::string& expression);
  // A PNG of the page's viewport.
  base::Result<std::string> ScreenshotPng();
  // The browser's output, for failure messages.
  std::string Output() const { return process_ ? process_->Output() : ""; }

 private:
  Browser() = default;
  base::Result<boost::json::value> call(const std::string& method, boost::json::object params);

  TempDir profile_{"zavo-browser-profile"};
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<testsupport::Conn> conn_;
  int64_t nextId_ = 0;
};

}  // namespace testsupport
