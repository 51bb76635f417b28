/*
 * Decides from environment variables whether a request goes through a proxy. ProxyFor first
 * consults the no_proxy list, then takes the first proxy variable set for the scheme and turns its
 * URL into a Proxy with host, port and ready-made Basic credentials. NoProxyMatches parses the
 * host once and picks the comparison by the outcome: an address is compared bit by bit, another
 * host by name. ProxyFor reads the variables through the EnvReader passed in, ReadEnv by default.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace net::http {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An address in network order: 4 or 16 bytes used; none when `text` is not an address.
struct Address {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
};

std::optional<Address> parseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
  } else {
    return std::nullopt;
  }
  return a;
}

// `entry` ("10.1.2.3", "10.0.0.0/8") holds `host`.
bool addressMatches(std::string_view entry, const Address& host) {
  size_t bits = host.size * 8;
  const auto slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const std::string n(entry.substr(slash + 1));
    // Digits only, and at most three of them, keep stoul from throwing; a length beyond the
    // address size fails below.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 3) {
      return false;
    }
    bits = std::stoul(n);
    entry = entry.substr(0, slash);
  }
  const auto net = parseAddress(entry);
  if (!net || net->size != host.size || bits > host.size * 8) return false;
  for (size_t i = 0; i < host.size && bits > 0; ++i) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net->bytes[i] & mask) != (host.bytes[i] & mask)) return false;
    bits = bits >= 8 ? bits - 8 : 0;
  }
  return true;
}

bool nameMatches(std::string_view entry, std::string_view host) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  if (equalNoCase(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalNoCase(host.substr(host.size() - entry.size()), entry);
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit digits; missing bytes count as
    // zero and their digits become '='. "a:b" is 0x613a62, which gives 24, 19, 41, 34, that is
    // "YTpi".
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kDigits[n & 63] : '=');
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  const auto address = parseAddress(host);
  size_t at = 0;
  while (at < noProxy.size()) {
    const size_t end = noProxy.find_first_of(", \t", at);
    const std::string_view entry =
        noProxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? noProxy.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address ? addressMatches(entry, *address) : nameMatches(entry, host)) return true;
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                            const EnvReader& env) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto list = env(name)) {
      if (NoProxyMatches(*list, host)) return std::optional<Proxy>();
      // The first variable that is set decides, even when empty: NO_PROXY is not read if no_proxy
      // exists.
      break;
    }
  }
  // Upper-case HTTP_PROXY is left alone: a CGI program gets it from a request's "Proxy" header.
  std::vector<const char*> names;
  if (scheme == "http") {
    names = {"http_proxy", "all_proxy", "ALL_PROXY"};
  } else {
    names = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  }
  std::string value;
  const char* from = nullptr;
  for (const char* name : names) {
    if (auto v = env(name)) {
      // An empty value ends the search as well, so an empty http_proxy gives a direct connection
      // even when all_proxy is set.
      value = std::move(*v);
      from = name;
      break;
    }
  }
  if (from == nullptr || value.empty()) return std::optional<Proxy>();

  // Without a scheme in front, "proxy.lan:3128" would parse as scheme "proxy.lan" instead of host
  // and port.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto url = boost::urls::parse_uri(value);
  if (!url) return base::Fail(fmt::format("the proxy in {} is not a valid URL", from));
  if (!equalNoCase(url->scheme(), "http")) {
    return base::Fail(
        fmt::format("the proxy in {} has the scheme \"{}\"; only http:// proxies are "
                    "supported",
                    from, std::string(url->scheme())));
  }
  Proxy proxy;
  proxy.host = std::string(url->host_address());
  if (proxy.host.empty()) return base::Fail(fmt::format("the proxy in {} names no host", from));
  if (url->has_port()) {
    // port_number() is 0 for an empty or too large port, so those fail here along with a literal
    // 0.
    if (url->port_number() == 0)
      return base::Fail(fmt::format("the proxy in {} has no valid port", from));
    proxy.port = url->port_number();
  }
  if (url->has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" in the URL is encoded as
    // "p@ss".
    proxy.authorization = "Basic " + base64(std::string(url->user()) + ":" +
                                            (url->has_password() ? url->password() : ""));
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace net::http
