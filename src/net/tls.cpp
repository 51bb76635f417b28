/*
 * Turns one connection kind's TLS settings into a configured OpenSSL client context, and its
 * failures into readable text. Control runs from ReadSettings through Make or Adopt, which both
 * end in configure, to the handshake run with that context. When verification fails there, OpenSSL
 * calls onVerify, which finds its ClientContext through the context's extra data and stores the
 * error code until HandshakeFailure takes it out. The other source of error text is OpenSSL's
 * per-thread error queue, so a failure must be read on the thread that caused it.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

namespace net::tls {

namespace {

// Empty text counts as false, while an unknown word gives nullopt, so that a typing error is
// reported instead of silently choosing a default. Case is ignored: "Yes" reads as true.
std::optional<bool> parseFlag(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty() || text == "false" || text == "no" || text == "off" || text == "0") return false;
  if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
  return std::nullopt;
}

// The index of the ClientContext in its SSL_CTX's extra data.
int contextIndex() {
  // SSL_CTX_get_ex_new_index reserves another slot on every call, so the index is fetched once;
  // configure, onVerify and the destructor must all use the same one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string sslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  // Some codes have no reason text; these fall back to the full formatted error, cut to fit the
  // buffer.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<Settings> ReadSettings(const base::Config& config, std::string_view kind,
                                    std::string defaultServerName) {
  const std::string prefix = fmt::format("{}.tls.", kind);
  Settings s;
  // Each flag is written through a pointer into s, and the first unreadable one ends the whole
  // read with its setting named.
  for (auto [key, flag] :
       {std::pair{"enabled", &s.enabled}, std::pair{"insecureSkipVerify", &s.insecureSkipVerify}}) {
    const std::string text = config.GetString(prefix + key);
    auto value = parseFlag(text);
    if (!value)
      return base::Fail(fmt::format("{}{}: \"{}\" is not true or false", prefix, key, text));
    *flag = *value;
  }
  s.caFile = config.GetString(prefix + "caFile");
  s.certFile = config.GetString(prefix + "certFile");
  s.keyFile = config.GetString(prefix + "keyFile");
  s.serverName = config.GetString(prefix + "serverName");
  if (s.serverName.empty()) s.serverName = std::move(defaultServerName);
  if (!s.keyFile.empty() && s.certFile.empty()) {
    return base::Fail(fmt::format("{}keyFile is set without {}certFile", prefix, prefix));
  }
  return s;
}

std::optional<std::string> InsecureWarning(const Settings& settings, std::string_view kind) {
  if (!settings.enabled || !settings.insecureSkipVerify) return std::nullopt;
  return fmt::format(
      "{}.tls.insecureSkipVerify 已开启: 不校验服务端证书及其名称, 连接可被中间人截获", kind);
}

std::string VerifyFailure(long x509Result) {
  std::string_view cause;
  switch (x509Result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      cause = "unknown issuer";
      break;
    // Here the server's own certificate is self-signed; an untrusted self-signed root further up
    // the chain counts as "unknown issuer" above.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      cause = "self-signed";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      cause = "name mismatch";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      cause = "expired";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      cause = "not yet valid";
      break;
    case X509_V_ERR_CERT_REVOKED:
      cause = "revoked";
      break;
    default:
      cause = "invalid certificate";
      break;
  }
  return fmt::format("certificate verification failed: {} ({})", cause,
                     X509_verify_cert_error_string(x509Result));
}

std::string TakeSslError() {
  // ERR_get_error removes the oldest entry first and returns 0 once the queue is empty, so the
  // last code kept is the newest.
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  return last == 0 ? std::string() : sslReason(last);
}

bool SetServerName(SSL* ssl, const std::string& name) {
  // What the macro SSL_set_tlsext_host_name expands to, without its C cast: OpenSSL copies the
  // name and does not write through the pointer.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(name.c_str())) == 1;
}

base::Result<std::shared_ptr<ClientContext>> ClientContext::Make(const Settings& settings,
                                                                 std::string_view kind) {
  // The constructor is private, so make_shared cannot reach it. If configure fails, the destructor
  // releases the context as c goes out of scope.
  std::shared_ptr<ClientContext> c(new ClientContext());
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) return base::Fail("TLS: " + TakeSslError());
  if (auto err = c->configure(settings, kind); !err) return err;
  return c;
}

base::Result<std::shared_ptr<ClientContext>> ClientContext::Adopt(SSL_CTX* ctx,
                                                                  const Settings& settings,
                                                                  std::string_view kind) {
  if (ctx == nullptr) return base::Fail("TLS: no context");
  std::shared_ptr<ClientContext> c(new ClientContext());
  // The destructor frees one reference, so one is taken here first; without it the caller's own
  // reference would be used up.
  SSL_CTX_up_ref(ctx);
  c->ctx_ = ctx;
  if (auto err = c->configure(settings, kind); !err) return err;
  return c;
}

base::Error ClientContext::configure(const Settings& settings, std::string_view kind) {
  SSL_CTX* ctx = ctx_;
  SSL_CTX_set_ex_data(ctx, contextIndex(), this);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Entries left by earlier calls on this thread would otherwise turn up as the reason for a file
  // error below.
  ERR_clear_error();
  const auto fileError = [&](std::string_view key, const std::string& file) {
    const std::string reason = TakeSslError();
    return base::Fail(fmt::format("{}.tls.{}: cannot load {}: {}", kind, key, file,
                                  reason.empty() ? "unreadable" : reason));
  };
  if (!settings.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
      return fileError("caFile", settings.caFile);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Fail(
        fmt::format("{}.tls: cannot load the system's trust store: {}", kind, TakeSslError()));
  }
  if (!settings.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
      return fileError("certFile", settings.certFile);
    }
    // One PEM file may hold both certificate and key. An error is then reported under certFile,
    // since keyFile was never set.
    const std::string& keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return fileError(settings.keyFile.empty() ? "certFile" : "keyFile", keyFile);
    }
  }
  // The files above are loaded first, so a bad caFile or certFile still fails with verification
  // off. onVerify is not installed on this path, so no verification failure is recorded.
  if (settings.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  unsigned char ip[16];
  const bool isAddress = inet_pton(AF_INET, settings.serverName.c_str(), ip) == 1 ||
                         inet_pton(AF_INET6, settings.serverName.c_str(), ip) == 1;
  const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.serverName.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, settings.serverName.c_str(), 0);
  // OpenSSL accepts an empty host name and then skips the name check, so an empty serverName must
  // be refused explicitly.
  if (set != 1 || settings.serverName.empty()) {
    return base::Fail(
        fmt::format("{}.tls.serverName: \"{}\" cannot be verified", kind, settings.serverName));
  }
  // A wildcard must fill the whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &ClientContext::onVerify);
  return {};
}

ClientContext::~ClientContext() {
  if (ctx_ != nullptr) {
    // Others may hold references that keep the context alive after this object. Clearing the slot
    // makes onVerify find null instead of a dangling pointer.
    SSL_CTX_set_ex_data(ctx_, contextIndex(), nullptr);
    SSL_CTX_free(ctx_);
  }
}

int ClientContext::onVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* self =
      static_cast<ClientContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
  if (self == nullptr) return ok;
  long expected = 0;
  // The exchange succeeds only while the slot holds 0, so a later error cannot replace the first
  // until the result is cleared.
  self->verifyResult_.compare_exchange_strong(expected, X509_STORE_CTX_get_error(store));
  // The verdict is passed on unchanged: this callback only records, and a failed check still ends
  // the handshake.
  return ok;
}

std::string ClientContext::HandshakeFailure(std::string_view fallback) {
  const long verify = verifyResult_.exchange(0);
  // The queue is drained even when a verification failure wins, so no old entry leaks into the
  // next error on this thread.
  std::string queued = TakeSslError();
  if (verify != 0) return VerifyFailure(verify);
  if (!queued.empty()) return "TLS handshake failed: " + queued;
  return std::string(fallback);
}

}  // namespace net::tls
