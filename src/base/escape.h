#pragma once
// Quoting of text, shared by the JSON encoder and the log line writer: one table of how each
// ASCII byte is written inside quotes, and one UTF-8 reader. Each caller applies its own rule to
// what the table and the reader tell it.

#include <array>
#include <cstddef>
#include <string_view>

namespace base::escape {

// How an ASCII byte is written inside a quoted string.
struct Ascii {
  bool json = false;  // JSON quoting escapes it (as `letter` when letterInJson, else \u00XX)
  bool log = false;   // log quoting escapes it (as `letter` when set, else \xXX)
  char letter = 0;    // the one-letter escape: 'n' for \n; 0 when there is none
  bool letterInJson = false;  // JSON has the one-letter escape (\a, \v and others it lacks)
};

inline constexpr std::array<Ascii, 128> kAscii = [] {
  std::array<Ascii, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c].json = t[c].log = true;
  t[0x7f].log = true;
  // <, > and & keep JSON safe to embed in HTML
  for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)].json = true;
  const auto letter = [&](char c, char l, bool inJson) {
    auto& e = t[static_cast<unsigned char>(c)];
    e.json = e.log = true;
    e.letter = l;
    e.letterInJson = inJson;
  };
  letter('"', '"', true);
  letter('\\', '\\', true);
  letter('\n', 'n', true);
  letter('\r', 'r', true);
  letter('\t', 't', true);
  letter('\a', 'a', false);
  letter('\b', 'b', false);
  letter('\f', 'f', false);
  letter('\v', 'v', false);
  return t;
}();

// Reads the UTF-8 sequence at s[i] (s[i] >= 0x80): its length, with the code point in `*cp`, or 0
// when s[i] does not start a valid shortest-form sequence of a Unicode scalar value.
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  size_t n;
  char32_t v;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) ||
      (v >= 0xd800 && v <= 0xdfff)) {
    return 0;
  }
  *cp = v;
  return n;
}

}  // namespace base::escape
