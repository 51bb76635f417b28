#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/escape.h"

namespace base::json {

namespace {

std::string KindText(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return fmt::format("number {}", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("number {}", v.get_uint64());
    case boost::json::kind::double_: {
      std::string s = "number ";
      PrintDouble(s, v.get_double());
      return s;
    }
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Shortest scientific digits of `d`, e.g. "1.5e+21", and its decimal exponent.
template <class F>
int Scientific(F d, char* buf, size_t cap, size_t* len) {
  auto r = std::to_chars(buf, buf + cap, d, std::chars_format::scientific);
  *len = static_cast<size_t>(r.ptr - buf);
  const char* e = std::find(buf, r.ptr, 'e');
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp);
  return exp;
}

template <class F>
Error AppendFloating(std::string& out, F d) {
  if (!std::isfinite(d)) return Fail(fmt::format("json: unsupported value: {}", d));
  char buf[64];
  const F a = std::fabs(d);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    size_t n;
    Scientific(d, buf, sizeof buf, &n);
    // e-07 is written e-7
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
  } else if (a >= F(1e15)) {
    // Large integral values: the shortest digits padded with zeros (1.8446744073709552e19 is
    // 18446744073709552000), not the exact binary value that fixed notation would spell out.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    int exponent = 0;
    const char* expBegin = sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0);
    std::from_chars(expBegin, sci.data() + sci.size(), exponent);
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    const bool negative = digits.front() == '-';
    if (negative) digits.erase(0, 1);
    if (digits.size() <= static_cast<size_t>(exponent) + 1) {
      if (negative) out.push_back('-');
      out += digits;
      out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
    } else {  // a fraction remains: fixed notation is already the shortest
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, r.ptr);
    }
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return {};
}

}  // namespace

namespace {

// Builds a Value as boost::json::parser does, except for numbers with a fraction or an exponent:
// those are read from their text with std::from_chars, which gives the correctly rounded double
// (the library's own conversion is one unit in the last place off for some inputs, about one in
// seven random 17-digit values). Integers are taken as the library reads them.
struct ValueBuilder {
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  ValueBuilder(unsigned char* buf, size_t size) : st(boost::json::storage_ptr(), buf, size) {}

  using ErrorCode = boost::system::error_code;
  using View = boost::json::string_view;

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  bool on_object_end(size_t n, ErrorCode&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(size_t n, ErrorCode&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(View s, size_t, ErrorCode&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(View s, size_t, ErrorCode&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(View s, size_t, ErrorCode&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(View s, size_t, ErrorCode&) {
    st.push_string(s);
    return true;
  }
  // Only when the input ends inside a number, which a whole text given at once never does.
  bool on_number_part(View s, ErrorCode&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, View, ErrorCode&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, View, ErrorCode&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double approx, View s, ErrorCode&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(text);
      text = number;
    }
    st.push_double(ExactDouble(text, approx));
    number.clear();
    return true;
  }
  bool on_bool(bool b, ErrorCode&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ErrorCode&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }

  // `text` is a JSON number the parser has accepted; `approx` is the parser's own reading of it.
  static double ExactDouble(std::string_view text, double approx) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return d;
    // Out of range: beyond the largest double it rounds to infinity, below half the smallest
    // subnormal to zero; the parser's reading tells which side, the text the sign.
    const bool negative = !text.empty() && text.front() == '-';
    if (std::fabs(approx) >= 1) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }

  boost::json::value_stack st;
  std::string number;  // the number's text so far, when the input splits it
};

using ValueParser = boost::json::basic_parser<ValueBuilder>;

// Parses the first JSON value of `text` into `sp`'s storage; `*used` receives the bytes consumed
// (trailing white space included).
Result<Value> ParseOnce(std::string_view text, boost::json::storage_ptr sp, size_t* used,
                        boost::system::error_code& ec) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  ValueParser p(boost::json::parse_options{}, temp, sizeof temp);
  p.handler().st.reset(std::move(sp));
  *used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done()) return Fail("");
  return p.handler().st.release();
}

// An escaped code point \uXXXX at text[i] (a backslash), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + digit;
  }
  return v;
}

// What the parser refuses inside strings but the JSON rules read as U+FFFD: an escaped surrogate
// that is not part of a pair becomes \ufffd (same length), and each byte that does not belong to
// valid UTF-8 becomes the three bytes of U+FFFD. Outside strings such text is a syntax error
// before and after. Returns nullopt when `text` holds nothing of the kind.
std::optional<std::string> Mend(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is in `out`
  const auto replace = [&](size_t at, size_t n, std::string_view with) {
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.data() + copied, at - copied);
    out.append(with);
    copied = at + n;
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      const int u = EscapedUnit(text, i);
      // Not a \u escape (skip the escaped character), or not a surrogate.
      if (u < 0xd800 || u > 0xdfff) {
        i += u < 0 ? 2 : 6;
        continue;
      }
      if (u <= 0xdbff) {
        const int low = EscapedUnit(text, i + 6);
        if (low >= 0xdc00 && low <= 0xdfff) {
          i += 12;
          continue;
        }
      }
      replace(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = escape::DecodeUtf8(text, i, &cp);
    if (n != 0) {
      i += n;
      continue;
    }
    replace(i, 1, "\xef\xbf\xbd");
    ++i;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

// Parses the first value of `text`, reading it again mended (see Mend) when the parser refuses
// it and mending changes something. `whole`: anything but white space after the value is an error.
Result<Value> ParseValue(std::string_view text, boost::json::storage_ptr sp, bool whole) {
  const auto once = [&](std::string_view t) -> Result<Value> {
    boost::system::error_code ec;
    size_t used = 0;
    Result<Value> v = ParseOnce(t, sp, &used, ec);
    if (!ec && v && whole && used < t.size()) ec = boost::json::error::extra_data;
    if (ec) return Fail("invalid JSON: " + ec.message());
    if (!v) return Fail("invalid JSON: incomplete value");
    return v;
  };
  try {
    auto v = once(text);
    if (v) return v;
    if (auto mended = Mend(text)) {
      if (auto again = once(*mended)) return again;
    }
    return v;
  } catch (const std::exception& e) {  // out of memory
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  return ParseValue(text, std::move(sp), true);
}

Result<Value> ParseFirst(std::string_view text, boost::json::storage_ptr sp) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  return ParseValue(text, std::move(sp), false);
}

namespace detail {

void DecodeState::mismatch(const Value& got, std::string_view want) {
  if (failed_) return;
  failed_ = true;
  std::string path;
  for (auto k : path_) {
    if (!path.empty()) path.push_back('.');
    path += k;
  }
  error_ = path.empty()
               ? fmt::format("json: cannot unmarshal {} into value of type {}", KindText(got), want)
               : fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                             KindText(got), path, want);
}

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const escape::Ascii& e = escape::kAscii[c];
      if (!e.json) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (e.letterInJson) {
        out.push_back('\\');
        out.push_back(e.letter);
      } else {
        AppendU(out, c);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = escape::DecodeUtf8(s, i, &cp);
    if (n == 0) {  // invalid UTF-8 becomes the replacement character
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Error AppendDouble(std::string& out, double d) { return AppendFloating(out, d); }
Error AppendFloat(std::string& out, float f) { return AppendFloating(out, f); }

void PrintDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  size_t n;
  const int exp = Scientific(d, buf, sizeof buf, &n);
  if (d != 0 && (exp < -4 || exp >= 21)) {
    out.append(buf, n);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <Format F>
Error WriteValue(std::string& out, const Value& v) {
  using S = detail::Spelling<F>;
  switch (v.kind()) {
    case boost::json::kind::null:
      out += S::kNull;
      return {};
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return S::Number(out, v.to_number<double>());
    case boost::json::kind::string:
      S::Text(out, v.get_string());
      return {};
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(S::kSeparator);
        first = false;
        if (auto err = WriteValue<F>(out, e); !err) return err;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> kvs;
      kvs.reserve(obj.size());
      for (const auto& kv : obj) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += S::kMapOpen;
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) out.push_back(S::kSeparator);
        first = false;
        S::Text(out, kv->key());
        out.push_back(':');
        if (auto err = WriteValue<F>(out, kv->value()); !err) return err;
      }
      out.push_back(S::kMapClose);
      return {};
    }
  }
  return {};
}

template Error WriteValue<Format::kJson>(std::string& out, const Value& v);
template Error WriteValue<Format::kPrint>(std::string& out, const Value& v);

}  // namespace base::json
