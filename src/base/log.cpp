/*
 * Turns log records into single text lines and hands them to the shared LogWriter. Logger::Log
 * checks the level, optionally reduces the caller's signature with FunctionDisplayName, builds the
 * line with FormatLogLine and pushes it together with the logger's stream. Each key and value
 * passes through appendKeyValue, which quotes and escapes values that hold anything beyond a small
 * set of plain characters. Writing happens later on the writer's thread, so the paths that end the
 * process call FlushLogs before they exit.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "base/escape.h"
#include "base/log_writer.h"

namespace base {

namespace {

// Indexed by the numeric value of Level: ParseLevel casts an index back to a Level and LevelName
// does the reverse, so the order must match the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that need no quotes. A colon is not among them, so the time value and a "path:line"
// value are printed quoted.
bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Whether a non-ASCII code point is shown as it is inside a quoted value. Controls, separators
// other than the ASCII blank, invisible format characters, private-use code points and
// non-characters are escaped so that a line stays readable and unambiguous.
bool printableRune(char32_t cp) {
  if (cp <= 0x9F) return false;  // C1 controls (ASCII is handled by the caller)
  if (cp == 0xA0 || cp == 0xAD) return false;
  // The gap from 0x2010 to 0x2027 is deliberate in effect: dashes, curly quotes and the ellipsis
  // stay readable.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) {
    return false;
  }
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // The mask looks at the low 16 bits only, so it catches the last two code points of every plane,
  // such as 0xFFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xF0000) return false;  // supplementary private-use planes
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of ASCII that stays as it is goes in one append.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      // The high-byte test comes first so that only ASCII values index the table.
      if (r >= 0x80 || escape::kAscii[r].log) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const escape::Ascii& e = escape::kAscii[c];
      if (!e.log) {
        out += static_cast<char>(c);
      } else if (e.letter != 0) {
        out += '\\';
        out += e.letter;
      } else {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = escape::DecodeUtf8(s, i, &cp);
    // A byte that starts no decodable sequence is escaped by itself, and decoding resumes at the
    // next byte, so the loop still advances.
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printableRune(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(cp));
    }
    i += len;
  }
  out += '"';
}

void appendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  // all_of is true for an empty range, so an empty value prints as "key=" without quotes.
  if (std::all_of(value.begin(), value.end(), bareChar)) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

std::string rfc3339Local(long long seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Seconds east of UTC, with daylight saving included for this instant.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that both divisions work on a positive number: -12600 gives
    // 12600 / 3600 = 3 and 210 % 60 = 30, printed as -03:30.
    off = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

// Drops the bracket pairs `open`..`close` (nested) from `s`.
std::string dropGroups(std::string_view s, char open, char close) {
  // A closing bracket met at depth zero has no partner and is kept as ordinary text.
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == open) {
      ++depth;
    } else if (c == close && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Reduces a plain (non-lambda) compiler signature such as
// "static int ns::Type::Name(const std::string&) const" to "ns::Type::Name".
std::string reduceSignature(std::string_view sig) {
  // Trailing qualifiers after the parameter list.
  size_t end = sig.rfind(')');
  if (end == std::string_view::npos) return std::string(sig);
  int depth = 0;
  size_t open = std::string_view::npos;
  // Walks back from the last ')' to its matching '(', counting nested pairs, so a function-pointer
  // parameter does not end the search early. Testing before the decrement lets the unsigned index
  // reach 0 without wrapping.
  for (size_t i = end + 1; i-- > 0;) {
    if (sig[i] == ')') {
      ++depth;
    } else if (sig[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return std::string(sig);
  // The name starts after the last blank outside template arguments.
  size_t start = 0;
  int angle = 0;
  // Going backwards, '>' opens a template argument list and '<' closes it, so the blank in
  // "ns::T<unsigned int>::Run" does not cut the name.
  for (size_t i = open; i-- > 0;) {
    char c = sig[i];
    if (c == '>') {
      ++angle;
    } else if (c == '<' && angle > 0) {
      --angle;
    } else if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = sig.substr(start, open - start);
  // Pointer or reference return types written next to the name.
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace

// On failure *out is left untouched.
bool ParseLevel(std::string_view text, Level* out) {
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(), lowerAscii);
  if (lower == "warn") {
    *out = Level::kWarning;
    return true;
  }
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) {
      *out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

// A value outside the enum, including a negative one that wraps to a huge index, yields "unknown"
// instead of reading past the table.
std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

std::string FunctionDisplayName(std::string_view signature) {
  std::string_view sig = signature;
  // Template signatures can end in " [with T = int]". The suffix goes first because its bindings
  // may hold parentheses or lambda names that would mislead the searches below.
  if (!sig.empty() && sig.back() == ']') {
    size_t with = sig.rfind(" [with ");
    if (with != std::string_view::npos) sig = sig.substr(0, with);
  }
  // A lambda reads "<enclosing signature>::<lambda(args)>", possibly nested.
  size_t lambda = sig.find("::<lambda");
  if (lambda != std::string_view::npos) {
    std::string out = reduceSignature(sig.substr(0, lambda));
    // Removing the parameter lists makes each lambda marker identical:
    // "::<lambda(int)>::<lambda()>" becomes "::<lambda>::<lambda>". The loop then appends one
    // marker per match, stepping over its 10 characters, and ignores text in between.
    std::string rest = dropGroups(sig.substr(lambda), '(', ')');
    size_t pos = 0;
    while ((pos = rest.find("::<lambda>", pos)) != std::string::npos) {
      out += "::<lambda>";
      pos += 10;
    }
    return out;
  }
  return reduceSignature(sig);
}

std::string FormatLogLine(long long time, Level level, std::string_view msg, std::string_view func,
                          std::string_view file, const LogFields& fields) {
  std::string out;
  out.reserve(96 + msg.size());
  appendKeyValue(out, "time", rfc3339Local(time));
  appendKeyValue(out, "level", LevelName(level));
  if (!msg.empty()) appendKeyValue(out, "msg", msg);
  // Either part being present prints both keys, so the missing one appears with an empty value.
  bool caller = !func.empty() || !file.empty();
  if (caller) {
    appendKeyValue(out, "func", func);
    appendKeyValue(out, "file", file);
  }
  if (!fields.empty()) {
    // Fields that collide with a key of the line are moved under "fields."; a later field of the
    // same name replaces an earlier one.
    std::vector<std::pair<std::string, const std::string*>> sorted;
    sorted.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      // "msg" counts as taken even when the message is empty and its key was not printed.
      bool clash = name == "time" || name == "level" || name == "msg" ||
                   (caller && (name == "func" || name == "file"));
      // The pointers refer into `fields`, which outlives this vector, so values are not copied.
      sorted.emplace_back(clash ? "fields." + name : name, &value);
    }
    // Stability keeps equal names in call order, which the loop below needs to let the last one
    // win: a=1 followed by a=2 prints only a=2.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
      appendKeyValue(out, sorted[i].first, *sorted[i].second);
    }
  }
  // The writer counts lines lost in a failed write by their line feeds.
  out += '\n';
  return out;
}

Logger::Logger(std::FILE* out, Level level, bool reportCaller)
    : level_(level), reportCaller_(reportCaller), out_(out) {}

Logger::~Logger() { FlushLogs(); }

void Logger::SetOutput(std::FILE* out) { LogWriter::Get().Redirect(out_, out); }

void Logger::Log(Level level, std::string_view msg, const LogFields& fields,
                 std::source_location loc) {
  // Only the output depends on the level. A fatal record on a logger set to kPanic prints nothing
  // but still ends the process below.
  if (Enabled(level)) {
    std::string func;
    std::string file;
    if (reportCaller_.load()) {
      func = FunctionDisplayName(loc.function_name());
      file = fmt::format("{}:{}", loc.file_name(), loc.line());
    }
    LogWriter::Get().Push(out_, FormatLogLine(static_cast<long long>(std::time(nullptr)), level,
                                              msg, func, file, fields));
  }
  if (level == Level::kFatal) {
    // _Exit runs no atexit handlers and flushes no stdio buffers, so queued lines and buffered
    // streams must be written out here first.
    FlushLogs();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level == Level::kPanic) {
    // abort skips the exit handlers as well, hence the same two flushes.
    FlushLogs();
    std::fflush(nullptr);
    std::abort();
  }
}

void Logger::Fatal(std::string_view msg, std::source_location loc) {
  Log(Level::kFatal, msg, {}, loc);
  std::_Exit(1);  // not reached: Log ends the process for fatal records
}

Logger& StdLogger() {
  // Its destructor flushes during exit, which works because LogWriter::Get never deletes the
  // writer.
  static Logger logger(stderr, Level::kInfo, false);
  return logger;
}

void WriteText(std::FILE* out, std::string text) {
  // Push takes an atomic stream and loads it before returning, so a local one is enough.
  const std::atomic<std::FILE*> stream{out};
  LogWriter::Get().Push(stream, std::move(text));
}

void FlushLogs() { LogWriter::Get().Flush(); }

std::unique_ptr<Logger> NewLogger(std::string_view levelText) {
  Level level = Level::kError;
  if (!ParseLevel(levelText, &level)) level = Level::kError;
  return std::make_unique<Logger>(stdout, level, false);
}

}  // namespace base
