#pragma once
// Certificates for TLS tests, made at test time with the openssl command in a directory of their
// own: a CA, a server certificate for "localhost" (and 127.0.0.1), a client certificate, an
// expired server certificate and a server certificate from another CA.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/process.h"

namespace testsupport {

struct TestCertificates {
  std::filesystem::path dir;
  std::string caFile;                   // the CA that signed the server and client certificates
  std::string otherCaFile;              // a CA that signed only otherServer
  std::string serverCert, serverKey;    // CN and DNS name "localhost", IP 127.0.0.1
  std::string clientCert, clientKey;    // CN "zavo-driver", client use
  std::string expiredCert, expiredKey;  // "localhost", expired yesterday
  std::string otherServerCert, otherServerKey;  // "localhost", signed by the other CA
  // The text of one of the files.
  std::string Read(const std::string& path) const;
};

// Makes the set in a new temporary directory (removed by the caller with the set's dir). Fails
// with openssl's output when a command fails or openssl is missing.
base::Result<TestCertificates> MakeTestCertificates();

// Whether socat (the TLS front below) is installed.
bool SocatInstalled();

// A TLS front on 127.0.0.1 (socat): accepts TLS with `cert`/`key` and passes each connection on,
// as plain TCP, to 127.0.0.1:`targetPort`; so a plain test server is served over https and wss.
// Ended by PID when the handle goes.
class TlsFront {
 public:
  static base::Result<std::unique_ptr<TlsFront>> Start(const std::string& cert,
                                                       const std::string& key, int targetPort);
  int port() const { return port_; }
  std::string Output() const { return process_->Output(); }

 private:
  TlsFront() = default;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace testsupport
