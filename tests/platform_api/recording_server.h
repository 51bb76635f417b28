#pragma once
// A real HTTP server on loopback for the REST clients' tests: it records every request it gets
// and answers each one with what the test's responder returns. It listens on one port on one or
// more loopback addresses (127.0.0.1, 127.0.0.2, ...), so tests can tell apart requests that
// were sent to different hosts. Each connection carries one request and is closed after the
// answer, as the clients use them.

#include <boost/asio.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform_api::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent: escaped path and query
  std::string path;    // the target's path, still escaped, without the leading slash
  std::string query;   // the target's query string, still encoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string localAddress;  // the loopback address the request arrived on

  bool has(const std::string& header) const { return headers.count(header) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Canned {
  int status = 200;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::string body;
};

class RecordingServer {
 public:
  using Responder = std::function<Canned(const Recorded&)>;

  // Listens on `addresses` (all on one port) and answers through `responder`, which runs on the
  // server's one thread.
  explicit RecordingServer(Responder responder,
                           const std::vector<std::string>& addresses = {"127.0.0.1"})
      : responder_(std::move(responder)) {
    unsigned short port = 0;
    for (const auto& address : addresses) {
      auto acceptor = std::make_unique<tcp::acceptor>(io_);
      const tcp::endpoint at(boost::asio::ip::make_address(address), port);
      acceptor->open(at.protocol());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(at);
      acceptor->listen();
      port = acceptor->local_endpoint().port();
      acceptors_.push_back(std::move(acceptor));
    }
    port_ = port;
    for (auto& acceptor : acceptors_) accept(*acceptor);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingServer() {
    io_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests whose path is `path` (escaped form, no leading slash).
  size_t count(const std::string& path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(RecordingServer& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
    RecordingServer& server;
    tcp::socket socket;
    std::string buf;
    std::string response;

    void start() {
      auto self = shared_from_this();
      boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buf), "\r\n\r\n",
                                    [self](boost::system::error_code ec, size_t headEnd) {
                                      if (!ec) self->onHead(headEnd);
                                    });
    }
    void onHead(size_t headEnd) {
      Recorded r = parseHead(buf.substr(0, headEnd));
      boost::system::error_code ec;
      r.localAddress = socket.local_endpoint(ec).address().to_string();
      const size_t total = headEnd + std::stoul("0" + r.header("content-length"));
      readBody(std::move(r), headEnd, total);
    }
    void readBody(Recorded r, size_t headEnd, size_t total) {
      if (buf.size() >= total) {
        r.body = buf.substr(headEnd, total - headEnd);
        return answer(std::move(r));
      }
      auto self = shared_from_this();
      boost::asio::async_read(
          socket, boost::asio::dynamic_buffer(buf),
          boost::asio::transfer_exactly(total - buf.size()),
          [self, r = std::move(r), headEnd, total](boost::system::error_code ec, size_t) mutable {
            if (!ec) self->readBody(std::move(r), headEnd, total);
          });
    }
    void answer(Recorded r) {
      const Canned c = server.record(std::move(r));
      response = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
      if (!c.contentType.empty()) response += "Content-Type: " + c.contentType + "\r\n";
      response += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      response += "Connection: close\r\n\r\n" + c.body;
      auto self = shared_from_this();
      boost::asio::async_write(socket, boost::asio::buffer(response),
                               [self](boost::system::error_code, size_t) {
                                 boost::system::error_code ignored;
                                 self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                 self->socket.close(ignored);
                               });
    }
  };

  static Recorded parseHead(const std::string& head) {
    Recorded r;
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = r.target.find('?');
    r.path = r.target.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    size_t at = lineEnd + 2;
    while (at < head.size()) {
      lineEnd = head.find("\r\n", at);
      if (lineEnd == std::string::npos) lineEnd = head.size();
      const std::string line = head.substr(at, lineEnd - at);
      at = lineEnd + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    return r;
  }

  Canned record(Recorded r) {
    Canned c = responder_(r);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    return c;
  }

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      std::make_shared<Connection>(*this, std::move(sock))->start();
      accept(acceptor);
    });
  }

  Responder responder_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Recorded> requests_;
  std::thread thread_;
};

}  // namespace platform_api::testing
