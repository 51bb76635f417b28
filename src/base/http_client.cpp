#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/http_curl.h"
#include "base/tls.h"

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

// The TLS settings of a request: CAs, client certificate, verification, and the name to verify
// (by sending the request to that name and connecting it to the URL's host).
Error setTls(detail::Transfer& t) {
  const tls::Settings& s = *t.request.tls;
  CURL* h = t.handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!s.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
  if (!s.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, s.certFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, (s.keyFile.empty() ? s.certFile : s.keyFile).c_str());
  }
  if (s.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    return {};
  }
  if (s.serverName.empty()) return {};
  auto parsed = boost::urls::parse_uri(t.request.url);
  if (!parsed) return detail::Failure(t.request, "malformed URL");
  const std::string host(parsed->host_address());
  if (host == s.serverName) return {};
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  boost::urls::url named(*parsed);
  named.set_host(s.serverName);
  t.url = std::string(named.buffer());
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string mapping = fmt::format("{}:{}:{}:{}", s.serverName, port, bracketed, port);
  t.connectTo.reset(curl_slist_append(nullptr, mapping.c_str()));
  if (!t.connectTo) return detail::Failure(t.request, "out of memory");
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connectTo.get());
  return {};
}

// libcurl's failure of a TLS request in words that name the cause.
std::string tlsFailure(CURL* h, CURLcode rc, std::string_view detail) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long result = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &result);
    // The chain is OpenSSL's to judge; the name is checked by libcurl afterwards, which leaves
    // the result at 0 or sets it to "unspecified".
    if (result != X509_V_OK && result != X509_V_ERR_UNSPECIFIED) {
      return tls::VerifyFailure(result);
    }
    return fmt::format("certificate verification failed: name mismatch ({})", detail);
  }
  if (rc == CURLE_SSL_CONNECT_ERROR) return fmt::format("TLS handshake failed: {}", detail);
  return std::string(detail);
}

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
  if (r.tls && r.tls->enabled) {
    if (auto err = setTls(*t)) return err;
  }
  return t;
}

Result<Response> Finish(Transfer& t, int code) {
  const auto rc = static_cast<CURLcode>(code);
  if (rc != CURLE_OK) {
    if (t.tooLarge) return Failure(t.request, "response body too large");
    const std::string_view detail =
        t.errbuf[0] != '\0' ? std::string_view(t.errbuf) : curl_easy_strerror(rc);
    if (t.request.tls && t.request.tls->enabled) {
      return Failure(t.request, tlsFailure(t.handle.get(), rc, detail));
    }
    return Failure(t.request, detail);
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
