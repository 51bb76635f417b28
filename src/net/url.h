#pragma once
// URL pieces the clients build by hand: authorities, escaped paths and form-encoded queries; and
// the decoding of escaped components for the servers that read them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::url {

// "host:port"; a host containing a colon (an IPv6 literal) is written in brackets: "[::1]:9000".
std::string Authority(std::string_view host, int64_t port);

// Percent-encodes a URL path: unreserved characters and $&+,/:;=@ stay, everything else
// (a blank, ?, #, %, non-ASCII bytes) becomes %XX. A slash stays a slash.
std::string EscapePath(std::string_view path);

// Percent-encodes one path segment: as EscapePath, but a slash becomes %2F too, so outside input
// can never add a segment; a segment "." or ".." is escaped whole (%2E) so it cannot climb a level.
std::string EscapeSegment(std::string_view segment);

// Form-encodes query parameters: keys in ascending byte order, values (and keys) escaped with a
// blank as "+": {"archive","true"},{"query","{\"a\":1}"} -> archive=true&query=%7B%22a%22%3A1%7D.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// Decodes the %XX escapes of one URL component (a path segment, a query key or value); with
// `plusIsSpace` a "+" reads as a blank (form encoding). Text that is not valid percent-encoding
// (a "%" without two hex digits) is returned as it is.
std::string Decode(std::string_view text, bool plusIsSpace);

}  // namespace net::url
