/*
 * Runs a single request to completion on the calling thread by driving the asynchronous exchange
 * with a private event loop, and recognises JSON media types.
 */
#include "net/client.h"

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <optional>
#include <string_view>

#include "net/exchange.h"

namespace net::http {

base::Result<Response> Do(const Request& request) {
  // The same request as on the event loop, on an io_context of this call's own and a connection
  // that no later request reuses.
  boost::asio::io_context io(1);
  std::optional<base::Result<Response>> outcome;
  // With a limit of 0 the pool closes the connection when it is given back, so no idle timer keeps
  // run() from returning.
  const auto pool = detail::MakePool(io, PoolOptions{.maxIdlePerHost = 0});
  // Start only queues the work; the callback runs inside run() below, while `outcome` is still
  // alive.
  detail::Start(pool, request,
                [&outcome](base::Result<Response> got) { outcome = std::move(got); });
  try {
    io.run();
  } catch (const std::exception& e) {
    return detail::Failure(request, e.what());
  }
  if (!outcome) return detail::Failure(request, "ended without an answer");
  return std::move(*outcome);
}

bool IsJsonContentType(std::string_view contentType) {
  // Without a ';' find gives npos and substr keeps the whole text.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front()))) {
    media.remove_prefix(1);
  }
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back()))) {
    media.remove_suffix(1);
  }
  std::string lower;
  for (char c : media)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "application/json" || lower == "text/json") return true;
  const auto slash = lower.find('/');
  // "application/problem+json" passes; a bare "+json" has no slash and fails.
  return slash != std::string::npos && lower.size() > 5 && lower.ends_with("+json");
}

}  // namespace net::http
