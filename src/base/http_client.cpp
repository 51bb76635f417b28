#include "base/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/http_curl.h"

namespace base::http {

namespace {

// A response body beyond this size fails the request instead of filling memory.
constexpr size_t kMaxResponseBody = 64 * 1024 * 1024;

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxResponseBody) {
    t->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body.append(data, n);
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

}  // namespace

namespace detail {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void EasyDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }
void SlistDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

Error Failure(const Request& request, std::string_view detail) {
  std::string text = methodWord(request.method);
  text.append(" \"").append(withoutQuery(request.url)).append("\": ").append(detail);
  return Fail(std::move(text));
}

Result<std::unique_ptr<Transfer>> Prepare(Request request) {
  GlobalInit();
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  const Request& r = t->request;
  t->handle.reset(curl_easy_init());
  if (!t->handle) return Failure(r, "cannot create a request handle");
  CURL* h = t->handle.get();

  for (const auto& [name, value] : r.headers) {
    // A line break in a header would let the text start a header (or a request) of its own.
    if (hasLineBreak(name) || hasLineBreak(value) || name.empty()) {
      return Failure(r, "invalid header " + (hasLineBreak(name) ? std::string("name") : name));
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers.get(), line.c_str());
    if (!next) return Failure(r, "out of memory");
    t->headers.release();
    t->headers.reset(next);
  }
  if (r.body) {
    // Without this libcurl waits for "100 Continue" before sending larger bodies.
    curl_slist* next = curl_slist_append(t->headers.get(), "Expect:");
    if (!next) return Failure(r, "out of memory");
    t->headers.release();
    t->headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // One connection for this one request: nothing is kept for later.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (t->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers.get());

  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
  }
  return t;
}

Result<Response> Finish(Transfer& t, int code) {
  const auto rc = static_cast<CURLcode>(code);
  if (rc != CURLE_OK) {
    if (t.tooLarge) return Failure(t.request, "response body too large");
    return Failure(t.request,
                   t.errbuf[0] != '\0' ? std::string_view(t.errbuf) : curl_easy_strerror(rc));
  }
  Response response;
  CURL* h = t.handle.get();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    response.contentType = contentType;
  }
  response.body = std::move(t.body);
  return response;
}

}  // namespace detail

Result<Response> Do(const Request& request) {
  auto t = detail::Prepare(request);
  if (!t) return t.error();
  const CURLcode rc = curl_easy_perform((*t)->handle.get());
  return detail::Finish(**t, rc);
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
