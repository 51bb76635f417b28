/*
 * Builds and reads the text pieces of URLs, working on bytes, so that a UTF-8 character becomes
 * one escape for each of its bytes. The path functions share one escaping loop and differ in the
 * predicate that says which bytes stay; queries have their own loop because a blank becomes "+".
 * The encoders expect raw text and Decode is applied to single components, after splitting.
 */
#include "net/url.h"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace net::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Sub-delimiters and the two characters that may stand in a path without escaping.
bool isPathSafe(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return isUnreserved(c);
  }
}

// The high four bits give the first digit: '/' is 0x2F and becomes "%2F". The byte must be
// unsigned, or non-ASCII values would index outside the table.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

template <class Keep>
std::string escape(std::string_view in, Keep keep) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal "+" is not unreserved and becomes "%2B", so it stays distinct from a blank.
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string Authority(std::string_view host, int64_t port) {
  std::string out;
  // Pass an IPv6 host without brackets, as any colon adds a pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

// "%" is escaped too, so text already escaped changes again: "a%20b" becomes "a%2520b".
std::string EscapePath(std::string_view path) { return escape(path, isPathSafe); }

std::string EscapeSegment(std::string_view segment) {
  // "." and ".." would be removed or climb a level when the path is normalised on the way.
  if (segment == "." || segment == "..")
    return escape(segment, [](unsigned char) { return false; });
  return escape(segment, [](unsigned char c) { return c != '/' && isPathSafe(c); });
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Stable, so repeated keys keep the order in which they were given.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    // Even an empty key and value leave "=" in out, so the separator is missing only before the
    // first pair.
    if (!out.empty()) out.push_back('&');
    out += escapeQueryComponent(key);
    out.push_back('=');
    out += escapeQueryComponent(value);
  }
  return out;
}

std::string Decode(std::string_view text, bool plusIsSpace) {
  auto escaped = boost::urls::make_pct_string_view(text);
  // Invalid text comes back whole, with "+" untouched even when plusIsSpace is set.
  if (!escaped) return std::string(text);
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  return escaped->decode(opts);
}

}  // namespace net::url
