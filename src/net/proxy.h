#pragma once
// Which proxy an outgoing request goes through, from the environment the way curl (and most tools)
// read it: "http_proxy" (lower case only) for http URLs, "https_proxy" or "HTTPS_PROXY" for https,
// else "all_proxy" or "ALL_PROXY"; "no_proxy" or "NO_PROXY" exempts hosts. Plain functions, no I/O.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net::http {

struct Proxy {
  std::string host;           // name or address (an IPv6 address without brackets)
  uint16_t port = 1080;       // the usual default proxy port
  std::string authorization;  // "Basic ..." from the proxy URL's user and password; empty: none
};

// Reads one environment variable; none when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ReadEnv(const char* name);

// The proxy for a request to `host` (no brackets) with `scheme` ("http" or "https"); none for a
// direct connection (no variable set, the variable empty, or the host exempted by no_proxy).
// Fails on a proxy URL that is not "http://" (or has no scheme) or has no host, naming the
// variable but not the URL (it may hold a password).
base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                            const EnvReader& env = ReadEnv);

// True when `noProxy` (entries separated by commas or blanks) exempts `host`: "*" exempts every
// host; a name matches itself and its subdomains (a leading dot is ignored); an address matches
// itself or a CIDR range ("10.0.0.0/8", "fd00::/8").
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace net::http
