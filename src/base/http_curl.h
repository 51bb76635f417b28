#pragma once
// Internal to the HTTP clients (http_client.cpp, http_async.cpp): one request's libcurl handle and
// what it needs while it is in progress. Not for other users.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace base::http::detail {

// libcurl's process-wide set-up, once, before any handle is made.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const;
};

// One request in progress. The handle points into it (CURLOPT_PRIVATE, the body sink), so it
// stays where it is until the handle is gone.
struct Transfer {
  Request request;  // the handle reads its URL and body from here
  std::unique_ptr<CURL, EasyDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // TLS with a server name other than the URL's host: the URL as sent (host replaced by the name)
  // and the mapping that connects it to the URL's host.
  std::string url;
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  std::string body;
  bool tooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The handle of `request` with every setting of Do; fails on a header with a line break.
Result<std::unique_ptr<Transfer>> Prepare(Request request);
// The outcome of a finished transfer (`code` is its CURLcode).
Result<Response> Finish(Transfer& t, int code);
// "<Method> "<url without query>": <detail>".
Error Failure(const Request& request, std::string_view detail);

}  // namespace base::http::detail
