/*
 * Builds throwaway certificates by running openssl commands in a temporary directory, and puts a
 * TLS listener in front of a plain TCP server by running socat as a child process.
 * MakeTestCertificates writes the extension files, runs the commands in order through run(), which
 * turns a failed command into an error with the log, and then fills in the paths. A test passes a
 * certificate and key from that set to TlsFront::Start, which returns once the port accepts
 * connections.
 */
#include "support/tls_certs.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace testsupport {

namespace {

// Runs a shell command (openssl, in `dir`) with its output kept for the error.
base::Error run(const std::filesystem::path& dir, const std::string& command) {
  // The cd comes first, so the commands can use bare file names and the log lands in the same
  // directory. The log is opened for appending, so it holds the output of the earlier commands
  // too.
  const std::string full = fmt::format("cd '{}' && {} >>openssl.log 2>&1", dir.string(), command);
  if (std::system(full.c_str()) != 0) {
    std::ifstream log(dir / "openssl.log");
    std::stringstream text;
    text << log.rdbuf();
    return base::Fail("openssl failed: " + command + "\n" + text.str());
  }
  return {};
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string TestCertificates::Read(const std::string& path) const {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<TestCertificates> MakeTestCertificates() {
  TestCertificates c;
  c.dir = MakeTempDir("zavo-certs");
  const auto& d = c.dir;
  // -nodes leaves the private keys unencrypted, so neither openssl nor a server that loads them
  // stops to ask for a passphrase.
  constexpr char kKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: each signing step reads a CA certificate and key and a request that earlier
  // commands wrote, and the chmod comes last so that it covers every key.
  const std::vector<std::string> commands = {
      fmt::format(
          "openssl req -x509 {} -keyout ca.key -out ca.pem -days 2 -subj '/CN=Zavo Test CA'", kKey),
      fmt::format("openssl req -x509 {} -keyout other-ca.key -out other-ca.pem -days 2 "
                  "-subj '/CN=Other Test CA'",
                  kKey),
      fmt::format("openssl req {} -keyout server.key -out server.csr -subj '/CN=localhost'", kKey),
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem",
      // notAfter a day before notBefore: expired from the start
      fmt::format("openssl req {} -keyout expired.key -out expired.csr -subj '/CN=localhost'",
                  kKey),
      "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 "
      "-extfile server.ext -out expired.pem",
      fmt::format("openssl req {} -keyout other.key -out other.csr -subj '/CN=localhost'", kKey),
      "openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial "
      "-days 2 -extfile server.ext -out other.pem",
      fmt::format("openssl req {} -keyout client.key -out client.csr -subj '/CN=zavo-driver'",
                  kKey),
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile client.ext -out client.pem",
      // brokers run as this user but read keys as files: keep them readable
      "chmod 0644 *.key *.pem",
  };
  // Each temporary stream is closed at the end of its statement, so both extension files are
  // complete on disk before the signing commands read them.
  std::ofstream(d / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                  << "extendedKeyUsage=serverAuth\n";
  std::ofstream(d / "client.ext") << "extendedKeyUsage=clientAuth\n";
  // Stops at the first failure, since later commands need the files of earlier ones.
  for (const auto& command : commands) {
    if (auto err = run(d, command); !err) return err;
  }
  const auto path = [&](const char* name) { return (d / name).string(); };
  c.caFile = path("ca.pem");
  c.otherCaFile = path("other-ca.pem");
  c.serverCert = path("server.pem");
  c.serverKey = path("server.key");
  c.clientCert = path("client.pem");
  c.clientKey = path("client.key");
  c.expiredCert = path("expired.pem");
  c.expiredKey = path("expired.key");
  c.otherServerCert = path("other.pem");
  c.otherServerKey = path("other.key");
  return c;
}

// Tests the exact path that TlsFront::Start runs; a socat elsewhere on PATH does not count.
bool SocatInstalled() { return ::access("/usr/bin/socat", X_OK) == 0; }

base::Result<std::unique_ptr<TlsFront>> TlsFront::Start(const std::string& cert,
                                                        const std::string& key, int targetPort) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<TlsFront> f(new TlsFront());
  f->port_ = FreePort();
  if (f->port_ == 0) return base::Fail("no free port");
  ChildProcess::Options o;
  // verify=0: the front asks for no client certificate; fork: one child per connection.
  o.argv = {"/usr/bin/socat",
            fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0",
                        f->port_, cert, key),
            fmt::format("TCP:127.0.0.1:{}", targetPort)};
  std::string err;
  f->process_ = ChildProcess::Start(o, &err);
  if (!f->process_) return base::Fail("socat: " + err);
  // A started process is not yet a listening one, so this connects every 20 ms for up to 5
  // seconds, about 250 tries. The probe is plain TCP and is closed at once; because of "fork" it
  // uses up one child and the listener stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(f->port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail("socat did not listen: " + f->process_->Output());
}

}  // namespace testsupport
