#pragma once
// TLS for the driver's client connections (MQTT, AMQP, the platform's REST services and control
// channel): the settings of one connection kind, the OpenSSL client context they make, and the
// names of verification failures. Each client library does the TLS itself; this is what they
// share. OpenSSL stays in the .cpp file.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace net::tls {

// The settings "<kind>.tls.*" of one connection kind ("mqtt", "rabbit", "platform").
struct Settings {
  bool enabled = false;    // "<kind>.tls.enabled": TLS instead of plain TCP; never a fall-back
  std::string caFile;      // "<kind>.tls.caFile": trusted CAs (PEM); empty: the system's store
  std::string certFile;    // "<kind>.tls.certFile": client certificate chain (PEM); optional
  std::string keyFile;     // "<kind>.tls.keyFile": its private key (PEM); empty: in certFile
  std::string serverName;  // "<kind>.tls.serverName": the name the server's certificate must hold
  bool insecureSkipVerify = false;  // "<kind>.tls.insecureSkipVerify": no chain or name check
};

// Reads "<kind>.tls.*"; an empty server name becomes `defaultServerName` (the host dialled).
// Fails on a flag that is not true/false (also yes/no, on/off, 1/0) and on a key file without a
// certificate file, naming the setting.
base::Result<Settings> ReadSettings(const base::Config& config, std::string_view kind,
                                    std::string defaultServerName);

// The start-up warning for a kind whose verification is off, or none.
std::optional<std::string> InsecureWarning(const Settings& settings, std::string_view kind);

// A verification result of OpenSSL (X509_V_ERR_*) in words, the cause first: "unknown issuer",
// "name mismatch", "expired", "not yet valid", "self-signed" or "revoked", then OpenSSL's own text
// in parentheses: "certificate verification failed: expired (certificate has expired)".
std::string VerifyFailure(long x509Result);

// The reason of the newest entry of this thread's OpenSSL error queue, for a failed handshake that
// is not a verification failure ("tlsv13 alert certificate required", "wrong version number");
// empties the queue. Empty when the queue is empty.
std::string TakeSslError();

// Sets the host name that the handshake of `ssl` sends as its server name indication (callers
// send none for an IP address). False when OpenSSL refuses the name (longer than 255 bytes).
bool SetServerName(ssl_st* ssl, const std::string& name);

// An OpenSSL client context made from Settings: TLS 1.2 or newer, the CAs, the client certificate,
// and, unless insecureSkipVerify, verification of the chain and of `serverName` (a host name, or
// an IP address matched against the certificate's IP entries). It records the first verification
// failure of each handshake, so that the connection's error can name the cause.
class ClientContext {
 public:
  // Fails when a file cannot be loaded, naming the setting ("mqtt.tls.caFile") and the file.
  static base::Result<std::shared_ptr<ClientContext>> Make(const Settings& settings,
                                                           std::string_view kind);
  // The same settings applied to a context that a client library made (rabbitmq-c's socket);
  // this object holds a reference to it.
  static base::Result<std::shared_ptr<ClientContext>> Adopt(ssl_ctx_st* ctx,
                                                            const Settings& settings,
                                                            std::string_view kind);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // The context; it stays owned here (take a reference with SSL_CTX_up_ref to keep it longer).
  ssl_ctx_st* native() const { return ctx_; }
  // The first verification failure since ClearVerifyResult (X509_V_OK, 0, when none). Written by
  // the verify callback on the thread that runs the handshake.
  long verifyResult() const { return verifyResult_.load(); }
  void ClearVerifyResult() { verifyResult_.store(0); }
  // Why a handshake made with this context failed: the verification failure when one was
  // recorded, else the OpenSSL error queue's reason (TakeSslError), else `fallback`. Clears both.
  std::string HandshakeFailure(std::string_view fallback);

 private:
  ClientContext() = default;
  base::Error configure(const Settings& settings, std::string_view kind);
  static int onVerify(int ok, ::x509_store_ctx_st* store);

  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<long> verifyResult_{0};
};

}  // namespace net::tls
