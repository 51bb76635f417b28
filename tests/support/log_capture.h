#pragma once
// Redirects the process-wide logger into a temporary file for the life of the object, so a test
// can look at the lines a component wrote. Reading flushes the log writer first; the destructor
// redirects back to standard error, which waits for the lines still queued for the file.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testsupport {

// Everything written so far to a temporary file that another thread may still be writing to,
// including every line logged before the call (the log writer is flushed first). Read through the
// descriptor at explicit offsets: moving the stream's position would make such a write land at the
// start of the file, over what was there.
inline std::string ReadWhole(std::FILE* file) {
  base::FlushLogs();
  std::fflush(file);
  std::string out;
  char buf[4096];
  for (ssize_t n;
       (n = ::pread(fileno(file), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    base::StdLogger().SetOutput(file_);
    base::StdLogger().SetReportCaller(false);
  }
  ~LogCapture() {
    base::StdLogger().SetOutput(stderr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return ReadWhole(file_); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // The messages of one level, unquoted, in order.
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> out;
    const std::string levelField = " level=" + std::string(level) + " ";
    for (const auto& l : Lines()) {
      if (l.find(levelField) == std::string::npos) continue;
      const auto at = l.find(" msg=");
      if (at == std::string::npos) {
        out.emplace_back();
        continue;
      }
      out.push_back(unquote(std::string_view(l).substr(at + 5)));
    }
    return out;
  }

  // The number of messages of that level that contain `text`.
  size_t Count(std::string_view level, std::string_view text) const {
    size_t n = 0;
    for (const auto& m : Messages(level)) n += m.find(text) != std::string::npos;
    return n;
  }

  // The number of messages of that level that are exactly `text`.
  size_t CountExact(std::string_view level, std::string_view text) const {
    size_t n = 0;
    for (const auto& m : Messages(level)) n += m == text;
    return n;
  }

 private:
  // A value as the line writes it: bare up to the next blank, or quoted with \ escapes.
  static std::string unquote(std::string_view v) {
    std::string out;
    if (v.empty() || v[0] != '"') return std::string(v.substr(0, v.find(' ')));
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] != '\\' || i + 1 >= v.size()) {
        out.push_back(v[i]);
        continue;
      }
      const char e = v[++i];
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
    }
    return out;
  }

  std::FILE* file_;
};

}  // namespace testsupport
