// platform-sim: the IoT platform as a driver sees it, on one loopback port: the REST services
// (token exchange, driver configuration, worksheets, the other resource families) and the
// control channel's WebSocket endpoint, plus control routes under /sim for tests.

#include <pthread.h>
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "control.h"
#include "faults.h"
#include "net/server.h"
#include "net/upgrade.h"
#include "rest_store.h"
#include "ws_hub.h"

namespace {

using net::http::Reply;
using net::http::ServerRequest;
using net::http::ServerResponse;

// Printed verbatim by --help, so its line breaks and column alignment are what the user sees.
// Defaults and route descriptions are written out by hand here and have to be changed together
// with Flags and the routes in main().
constexpr std::string_view kHelp = R"(usage: platform-sim [options]

The IoT platform as a driver sees it, on 127.0.0.1 and one port. At start it prints
"platform-sim listening on 127.0.0.1:PORT".

Options:
  --port N              port to listen on; 0 (default) picks a free one
  --config FILE         the driver configuration document (the JSON list of models) served by
                        GET /driver/driver/<driverId>/<serviceId>/config; without it that route
                        answers 404 until POST /sim/config. SIGHUP re-reads FILE.
  --auto-start          send {"requestId":"sim-N","action":"start"} to every driver that connects
  --token-expiry SECS   lifetime of issued tokens (default 7200); the exchange answers
                        "expires" = SECS * 10^10
  --appkey KEY          the only accepted "appkey" (default: any)
  --appsecret SECRET    the only accepted "appsecret" (default: any)
  --require-token       answer 401 to resource requests without a valid token (the token
                        exchange and the driver configuration need none)
  --ping-interval SECS  ping a control connection after SECS idle; drop it after 2*SECS without
                        a frame from the driver (default 30; 0: never)
  --help                this text

REST (the same paths through the gateway and directly at a service; only the host differs):
  GET  /core/auth/token?appkey=&appsecret=     {"token":…,"expires":…}
  GET  /driver/driver/<driverId>/<serviceId>/config   the configuration document
  POST /core/ext/<table>, POST /core/ext/<table>/many  worksheet rows; each row printed as
                                               "row <table> <json>"
  GET|PATCH|PUT|DELETE /core/ext/<table>/<id>, GET /core/ext/<table>?query=
  /<service>/<resource>[/<id>]                 any other family, kept in memory
  /core/data/latest, /core/data/query          empty answers
  POST /driver/driver/<id>/command, GET /core/node/tag/<id>, GET /gateway/gateway/type/<type>

Control channel:
  GET  /driver/ws?driverId=…&driverName=…&serviceId=…&distributed=…   the WebSocket endpoint;
       the newest connection is the current one. Printed: "ws connected <target>",
       "ws sent <json>", "reply <message>", "pong <payload>", "close frame received <reason>",
       "ws close answered" (the driver answered our close frame), "ws closed <reason>".
       At most 64 connections at once.

Control routes:
  POST /sim/send?action=A[&data=JSON][&requestId=ID]   send {"requestId","action","data"} to
       the current driver (data that is not JSON is sent as a string; no data: no "data" member;
       no requestId: "sim-N"); answers {"requestId":…,"message":…}, 409 without a driver
  POST /sim/send (no action, body = message)    send the body unchanged (malformed requests)
  POST /sim/ping[?payload=P]                    send a ping frame; the pong prints "pong P"
  POST /sim/close[?mode=frame|drop]             close frame (default) or drop the TCP connection
  GET  /sim/replies                             [{"raw":<message as received>,"json":<parsed>}]
  GET  /sim/connections                         [{"target":…,"query":{…}}] in connection order
  GET  /sim/connections-accepted                {"accepted":N}: TCP connections accepted since
       start, of every kind (REST, control channel, these routes, this request's own)
  GET  /sim/status                              {"connected":…,"replies":…}
  GET  /sim/config; POST /sim/config (body = new document); DELETE /sim/config (answer 404)
  GET  /sim/rows[?table=T]                      worksheet rows: {"T":[…],…} or […]
  GET  /sim/requests                            the REST request log (secrets redacted)
  POST /sim/fault?path=P[&status=N][&delayMs=M]  REST requests whose path begins with P are
       answered N ("simulated fault") instead, or their answer waits M ms; e.g.
       path=/driver/driver/&status=500 fails the configuration query, path=/core/ext/&delayMs=200
       makes the worksheets slow. GET /sim/fault lists them; DELETE /sim/fault ends them all.
)";

// The defaults hold for each option not given. An empty configFile means no file was named, and
// port 0 asks the system for a free port.
struct Flags {
  int port = 0;
  std::string configFile;
  bool autoStart = false;
  int64_t tokenExpiry = 7200;
  std::string appKey;
  std::string appSecret;
  bool requireToken = false;
  int64_t pingInterval = 30;
};

// Accepts digits only: no sign, no spaces, no suffix. `out` is written only on success, so a
// caller's default survives a bad text.
bool parseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    // Tests before multiplying, so v never passes max or overflows. With max 65535 and v = 6553, a
    // next digit 5 gives (65535 - 5) / 10 = 6553 and is accepted; a 6 gives 6552 and is refused.
    if (c < '0' || c > '9' || v > (max - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  if (v < min) return false;
  out = v;
  return true;
}

// Returns the error text, empty when the arguments are good.
std::string parseFlags(int argc, char** argv, Flags& f, bool& help) {
  // Arguments are handled from left to right and a repeated option keeps its last value. The first
  // bad one ends the loop, with the flags before it already stored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value and moves `i` past it. The value is not
    // checked for a leading "--", so `--config --help` names a file called "--help".
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    int64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      // Does not end the loop: `--help --bogus` still reports the unknown argument.
      help = true;
    } else if (arg == "--auto-start") {
      f.autoStart = true;
    } else if (arg == "--require-token") {
      f.requireToken = true;
    } else if (arg == "--port") {
      if (!value(v) || !parseInt(v, 0, 65535, n)) return "--port needs a number from 0 to 65535";
      f.port = static_cast<int>(n);
    } else if (arg == "--config") {
      if (!value(v)) return "--config needs a file";
      f.configFile = v;
    } else if (arg == "--token-expiry") {
      if (!value(v) || !parseInt(v, 0, 1'000'000'000, n)) return "--token-expiry needs seconds";
      f.tokenExpiry = n;
    } else if (arg == "--appkey") {
      if (!value(v)) return "--appkey needs a value";
      f.appKey = v;
    } else if (arg == "--appsecret") {
      if (!value(v)) return "--appsecret needs a value";
      f.appSecret = v;
    } else if (arg == "--ping-interval") {
      if (!value(v) || !parseInt(v, 0, 86400, n)) return "--ping-interval needs seconds";
      f.pingInterval = n;
    } else {
      return "unknown argument " + std::string(arg);
    }
  }
  return {};
}

// An empty file gives an empty string, which differs from nullopt for a file that cannot be
// opened. Binary mode keeps the bytes as they are.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One line on standard output, whole and at once.
void printLine(const std::string& line) {
  // One mutex for all callers, since request handlers and the main thread both print. The flush
  // matters when stdout is a pipe: it is then block buffered, and a test waiting for a line would
  // not see it in time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A missing parameter and an empty one both give "". Callers for which the difference matters ask
// hasQueryParam() first.
std::string queryParam(const ServerRequest& req, const std::string& name) {
  const auto q = platformsim::ParseQuery(req.query);
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}
bool hasQueryParam(const ServerRequest& req, const std::string& name) {
  return platformsim::ParseQuery(req.query).count(name) > 0;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall into
  // the control character case.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Sets up in a fixed order: signal mask, store, hub, faults, routes, and only then the listening
// socket. Afterwards the main thread does nothing but wait for signals. Exit status 2 means bad
// arguments, 1 a failure to read the configuration, to listen or to keep serving, 0 a normal end
// or --help.
int main(int argc, char** argv) {
  Flags flags;
  bool help = false;
  if (auto err = parseFlags(argc, argv, flags, help); !err.empty()) {
    std::fprintf(stderr, "platform-sim: %s (see --help)\n", err.c_str());
    return 2;
  }
  if (help) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }

  // The signals are taken by sigwait below, not by handlers; every thread inherits the mask.
  sigset_t signals;
  // This has to come before the first thread exists, and the Delayer below already starts one. A
  // thread without the mask could take a SIGTERM by its default action and end the process without
  // the orderly stop.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platformsim::RestOptions restOptions;
  restOptions.appKey = flags.appKey;
  restOptions.appSecret = flags.appSecret;
  restOptions.tokenExpiresSeconds = flags.tokenExpiry;
  restOptions.requireToken = flags.requireToken;
  platformsim::RestStore store(restOptions);
  // Installed before the server listens, so no row can arrive unprinted.
  store.onRow = [](const std::string& table, const std::string& row) {
    printLine("row " + table + " " + row);
  };
  if (!flags.configFile.empty()) {
    auto doc = readFile(flags.configFile);
    // At start an unreadable file is fatal; on a later SIGHUP it is only reported and the old
    // document stays.
    if (!doc) {
      std::fprintf(stderr, "platform-sim: cannot read %s\n", flags.configFile.c_str());
      return 1;
    }
    store.SetConfig(std::move(doc));
  }

  platformsim::ControlLog controlLog;
  platformsim::HubOptions hubOptions;
  hubOptions.autoStart = flags.autoStart;
  hubOptions.pingInterval = std::chrono::seconds(flags.pingInterval);
  // Holds on to the log's role as the shared record: the hub gets the same ControlLog that the
  // /sim routes read, so it is declared first and outlives the hub.
  platformsim::WsHub hub(hubOptions, controlLog, printLine);

  platformsim::Faults faults;
  platformsim::Delayer delayer;  // stopped before the server, so every delayed answer is sent

  net::http::ServerOptions serverOptions;
  serverOptions.threads = 2;
  net::http::Server server(serverOptions);
  auto& root = server.Group("");
  auto& sim = server.Group("/sim");

  root.Upgrade("/driver/ws", [&hub](net::http::Upgraded&& u) { hub.Accept(std::move(u)); });

  // Handles each request of the platform's REST side. A fault with a status answers in place of
  // the store; a fault with only a delay lets the store work at once and holds back the answer.
  // The /sim handlers do not consult the faults, so even the prefix "/" leaves DELETE /sim/fault
  // usable.
  const net::http::Handler rest = [&store, &faults, &delayer](ServerRequest& req, Reply reply) {
    const auto fault = faults.Match(req.path);
    // The store does not see a request answered here, so a failed POST adds no row.
    if (fault && fault->status != 0) {
      printLine("rest " + req.method + " " + req.path + " " + std::to_string(fault->status) +
                " (fault)");
      auto answer = ServerResponse::Text(fault->status, "simulated fault");
      if (fault->delay.count() > 0) {
        // The wait happens on the Delayer's thread, so no server thread sleeps. Reply and answer
        // are captured by copy because std::function needs a copyable callable; `mutable` lets the
        // call move the answer out.
        return delayer.After(fault->delay, [reply, answer]() mutable { reply(std::move(answer)); });
      }
      return reply(std::move(answer));
    }
    platformsim::RestRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [name, value] : req.headers.All()) {
      // Header names are case-insensitive in HTTP; they are passed on in lower case so that the
      // store can look them up by one spelling.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(std::move(lower), value);
    }
    // Moves the body out of the request; only req.path is read from it afterwards.
    r.body = std::move(req.body);
    auto answer = store.Handle(r);
    printLine("rest " + r.method + " " + req.path + " " + std::to_string(answer.status));
    auto response =
        ServerResponse::Bytes(answer.status, answer.contentType, std::move(answer.body));
    // The store has already acted and the line is already printed, so a client that gives up
    // during the delay has still changed the data.
    if (fault && fault->delay.count() > 0) {
      return delayer.After(fault->delay,
                           [reply, response]() mutable { reply(std::move(response)); });
    }
    reply(std::move(response));
  };
  // The methods share one handler and one catch-all pattern; telling the resource families apart
  // is left to the store.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    root.Handle(method, "/*path", rest);
  }

  // ---- control routes ----
  sim.POST("/send", [&hub, &controlLog](ServerRequest& req, Reply reply) {
    std::string message;
    std::string requestId;
    // An "action" parameter builds a message and ignores any body. Without it the body is sent as
    // it is, which allows messages that are not valid requests; its answer then carries an empty
    // "requestId".
    if (hasQueryParam(req, "action")) {
      requestId = queryParam(req, "requestId");
      // An identifier given as empty is sent as empty; only a missing one is generated.
      if (!hasQueryParam(req, "requestId")) requestId = controlLog.NextRequestId();
      std::optional<std::string> data;
      // `data=` is present but empty, does not parse as JSON and so goes out as the string "".
      // Leaving the parameter out drops the member altogether.
      if (hasQueryParam(req, "data")) data = queryParam(req, "data");
      message = platformsim::BuildRequest(requestId, queryParam(req, "action"), data);
    } else if (!req.body.empty()) {
      message = req.body;
    } else {
      return reply(ServerResponse::Text(400, "action or a body is required"));
    }
    // The result is true on success, so !err is the failure case. A generated identifier is used
    // up even then: after a 409 for "sim-1" the next request is "sim-2".
    if (auto err = hub.Send(message); !err) return reply(ServerResponse::Text(409, err.text()));
    reply(ServerResponse::Json(200, "{\"requestId\":" + jsonString(requestId) +
                                        ",\"message\":" + jsonString(message) + "}"));
  });
  sim.POST("/ping", [&hub](ServerRequest& req, Reply reply) {
    if (auto err = hub.Ping(queryParam(req, "payload")); !err) {
      return reply(ServerResponse::Text(409, err.text()));
    }
    reply(ServerResponse::Json(200, "{}"));
  });
  sim.POST("/close", [&hub](ServerRequest& req, Reply reply) {
    // Only the exact value "drop" cuts the connection; a missing or different mode sends the close
    // frame.
    if (auto err = hub.Close(queryParam(req, "mode") != "drop"); !err) {
      return reply(ServerResponse::Text(409, err.text()));
    }
    reply(ServerResponse::Json(200, "{}"));
  });
  sim.GET("/replies", [&controlLog](ServerRequest&, Reply reply) {
    reply(ServerResponse::Json(200, controlLog.RepliesJson()));
  });
  sim.GET("/connections", [&controlLog](ServerRequest&, Reply reply) {
    reply(ServerResponse::Json(200, controlLog.ConnectionsJson()));
  });
  sim.GET("/connections-accepted", [&server](ServerRequest&, Reply reply) {
    reply(ServerResponse::Json(200, "{\"accepted\":" + std::to_string(server.Accepted()) + "}"));
  });
  sim.GET("/status", [&hub, &controlLog](ServerRequest&, Reply reply) {
    // "replies" counts what the log still holds, so a test that waits for it to grow has to stay
    // below the log's limit.
    reply(ServerResponse::Json(
        200, std::string("{\"connected\":") + (hub.Connected() ? "true" : "false") +
                 ",\"replies\":" + std::to_string(controlLog.ReplyCount()) + "}"));
  });
  std::mutex configMu;  // guards configDoc, the copy of the document served by GET /sim/config
  std::optional<std::string> configDoc =
      flags.configFile.empty() ? std::nullopt : readFile(flags.configFile);
  auto setConfig = [&](std::optional<std::string> doc, const std::string& why) {
    // The lock spans both assignments. A POST and a SIGHUP reload at the same moment therefore
    // cannot leave the store serving one document while GET /sim/config shows the other.
    std::lock_guard lock(configMu);
    // Copied first, because the next line moves the document away.
    configDoc = doc;
    store.SetConfig(std::move(doc));
    printLine("config " + why);
  };
  sim.GET("/config", [&](ServerRequest&, Reply reply) {
    std::lock_guard lock(configMu);
    if (!configDoc) return reply(ServerResponse::Text(404, "no configuration"));
    reply(ServerResponse::Bytes(200, "application/json", *configDoc));
  });
  sim.POST("/config", [&](ServerRequest& req, Reply reply) {
    // Taken before the call: the order in which arguments are evaluated is unspecified, so a size
    // read inside it could be that of a body already moved from.
    const size_t size = req.body.size();
    setConfig(std::move(req.body), "replaced " + std::to_string(size) + " bytes");
    reply(ServerResponse::Json(200, "{}"));
  });
  sim.Handle("DELETE", "/config", [&](ServerRequest&, Reply reply) {
    // nullopt means no document, which is different from an empty one set by a POST without a
    // body.
    setConfig(std::nullopt, "removed");
    reply(ServerResponse::Json(200, "{}"));
  });
  sim.GET("/rows", [&store](ServerRequest& req, Reply reply) {
    // With "table" the answer is a bare array of that table's rows, without it an object with one
    // array per table.
    if (hasQueryParam(req, "table")) {
      return reply(
          ServerResponse::Json(200, boost::json::serialize(store.Rows(queryParam(req, "table")))));
    }
    reply(ServerResponse::Json(200, store.RowsJson()));
  });
  sim.GET("/requests", [&store](ServerRequest&, Reply reply) {
    reply(ServerResponse::Json(200, store.RequestsJson()));
  });
  sim.POST("/fault", [&faults](ServerRequest& req, Reply reply) {
    int64_t status = 0;
    int64_t delayMs = 0;
    const std::string path = queryParam(req, "path");
    // The path is required. A status or delay left out stays 0, which means the normal answer and
    // no wait; one that is given has to lie in its range, so `status=0` is refused.
    if (path.empty() ||
        (hasQueryParam(req, "status") && !parseInt(queryParam(req, "status"), 100, 599, status)) ||
        (hasQueryParam(req, "delayMs") &&
         !parseInt(queryParam(req, "delayMs"), 0, 600'000, delayMs))) {
      return reply(ServerResponse::Text(400, "path, and status 100-599 or delayMs, expected"));
    }
    platformsim::Fault f;
    f.status = static_cast<int>(status);
    f.delay = std::chrono::milliseconds(delayMs);
    // Setting the same path again replaces its fault; status and delay are not merged with the
    // earlier ones.
    faults.Set(path, f);
    printLine("fault " + path + " status " + std::to_string(status) + " delay " +
              std::to_string(delayMs) + " ms");
    reply(ServerResponse::Json(200, faults.Json()));
  });
  sim.GET("/fault", [&faults](ServerRequest&, Reply reply) {
    reply(ServerResponse::Json(200, faults.Json()));
  });
  sim.Handle("DELETE", "/fault", [&faults](ServerRequest&, Reply reply) {
    // Affects requests that come later. Answers already waiting in the Delayer keep their delay.
    faults.Clear();
    printLine("faults cleared");
    reply(ServerResponse::Json(200, "[]"));
  });

  // Comes after the last route, so the first client already finds them all.
  if (auto err = server.Listen("127.0.0.1", static_cast<std::uint16_t>(flags.port)); !err) {
    std::fprintf(stderr, "platform-sim: %s\n", err.text().c_str());
    return 1;
  }
  // The main thread sits in sigwait and would not notice a dead server. _Exit ends the process
  // from whichever thread reports the failure, without running destructors while other threads are
  // still at work.
  server.OnFailure([](const base::Error& err) {
    std::fprintf(stderr, "platform-sim: server failed: %s\n", err.text().c_str());
    std::_Exit(1);
  });
  // Prints the port really bound, which a caller using port 0 cannot know otherwise. By now the
  // socket is listening, so a test may connect as soon as it reads this line.
  printLine("platform-sim listening on 127.0.0.1:" + std::to_string(server.Port()));

  // SIGHUP reloads and goes on waiting; SIGTERM and SIGINT leave the loop.
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (flags.configFile.empty()) {
        printLine("config not reloaded: no --config file");
        continue;
      }
      auto doc = readFile(flags.configFile);
      // The document in force stays when the file cannot be read.
      if (!doc) {
        printLine("config not reloaded: cannot read " + flags.configFile);
        continue;
      }
      setConfig(std::move(doc), "reloaded from " + flags.configFile);
      continue;
    }
    break;
  }
  printLine("platform-sim stopping");
  // The order counts. Stopping the Delayer first sends the waiting answers while the server can
  // still carry them, and any fault delay asked for later is skipped. The hub ends its connections
  // next. The server goes last, and before main() returns, because its handlers refer to local
  // variables of this function.
  delayer.Stop();
  hub.Shutdown(std::chrono::milliseconds(2000));
  server.Stop();
  return 0;
}
