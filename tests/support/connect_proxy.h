#pragma once
// A forward proxy on 127.0.0.1 for tests of the HTTP client's proxy path: it records the head of
// every request it gets; a CONNECT is answered with 200 and the connection is relayed to the
// host and port it names (or, with a refusal status set, answered with that status and closed).
// Anything else is answered with 502. Runs on a thread of its own until the object goes.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  // `refuseWith`: 0 relays; else the status every CONNECT is answered with.
  explicit ConnectProxy(int refuseWith = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The request heads received so far (request line and fields, without the blank line).
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
