#include "base/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace base::http {

namespace {

// A response body beyond this size fails the request instead of filling memory.
constexpr size_t kMaxResponseBody = 64 * 1024 * 1024;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxResponseBody) {
    sink->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// "GET" -> "Get", the way a failed request names its method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// The URL without its query string and fragment: queries may carry secrets.
std::string_view withoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Error failure(const Request& request, std::string_view detail) {
  std::string text = methodWord(request.method);
  text.append(" \"").append(withoutQuery(request.url)).append("\": ").append(detail);
  return Fail(std::move(text));
}

}  // namespace

Result<Response> Do(const Request& request) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return failure(request, "cannot create a request handle");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A line break in a header would let the text start a header (or a request) of its own.
    if (hasLineBreak(name) || hasLineBreak(value) || name.empty()) {
      return failure(request,
                     "invalid header " + (hasLineBreak(name) ? std::string("name") : name));
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return failure(request, "out of memory");
    headers.release();
    headers.reset(next);
  }
  if (request.body) {
    // Without this libcurl waits for "100 Continue" before sending larger bodies.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return failure(request, "out of memory");
    headers.release();
    headers.reset(next);
  }

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // One connection for this one request: nothing is kept for later.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.tooLarge) return failure(request, "response body too large");
    return failure(request, errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  }

  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    response.contentType = contentType;
  }
  response.body = std::move(sink.body);
  return response;
}

bool IsJsonContentType(std::string_view contentType) {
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
  return slash != std::string::npos && lower.size() > 5 && lower.ends_with("+json");
}

}  // namespace base::http
