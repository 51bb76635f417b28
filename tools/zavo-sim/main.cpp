// zavo-sim: a stand-in for the alarm platform's HTTP API on 127.0.0.1, for tests and the demo.
// See --help for the flags and the control routes.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/client.h"
#include "net/server.h"
#include "net/url.h"
#include "sim_state.h"

namespace zavosim {
namespace {

namespace http = net::http;
using namespace std::chrono_literals;

constexpr std::string_view kHelp = R"(usage: zavo-sim [flags]

Serves the alarm platform's HTTP API on 127.0.0.1 and pushes alarms, statuses and heartbeats to
the registered callback URL.

flags:
  --port N             port to listen on (0 = any free port; default 0)
  --devices FILE       devices and channels from a JSON file:
                       {"devices":[{"uniquecode","serialno","devip","devport","devname",
                         "channels":[{"chnuniquecode","chnname","chnno",
                                      "states":[{"statustype","statusvalue"}]}]}]}
                       (channels without "states" answer random states)
  --hosts N            generated devices "host-01".. (default 2; ignored with --devices)
  --channels M         generated channels "chn-1".."chn-M" per device (default 4); unique codes
                       "dev-01-1".., device unique codes "dev-01"..
  --alarm-rate R       alarm pushes per second (0 = none; default 0)
  --heartbeat-rate R   heartbeat pushes per second (0 = none; default 0)
  --status-rate R      status pushes per second (0 = none; default 0)
  --push-base URL      where pushes go when nothing of their kind is registered (status and
                       heartbeat pushes first go next to a registered alarm URL),
                       e.g. http://127.0.0.1:8080/zavo
  --seed N             seed of the random states and pushes (default: the time)
  --help               this text

API: POST /register/alarmput, /register/statusput, /register/statusput/heartbeat;
     DELETE /clear/all/register; GET /device/list, /channel/list, /channel/uniquecode/<code>.

Control routes (for tests):
  GET    /sim/registrations          registrations held, with their raw bodies (JSON list)
  GET    /sim/stats                  request and push counters (JSON)
  GET    /sim/connections-accepted   {"accepted":N}: TCP connections accepted since start, of
                                     every kind (API, these routes, this request's own)
  POST   /sim/push?kind=K            push one now (K = alarm, status, heartbeat); optional
                                     devname, chnname, main, sub, state; a request body is sent
                                     as the push body unchanged; answers the receivers' statuses
  POST   /sim/silent?on=1|0          accept API requests but never answer them (0 ends it)
  POST   /sim/state?chn=CODE         fix a channel's states: body [{"statustype":1,"statusvalue":1}]
                                     ([] returns to random states)
  POST   /sim/override               force an API answer: body {"method":"GET","path":"/device/list",
                                     "status":404,"body":"...","contentType":"application/json"}
  DELETE /sim/override               drop every forced answer
)";

struct Flags {
  int port = 0;
  std::string devicesFile;
  int hosts = 2;
  int channels = 4;
  double alarmRate = 0;
  double heartbeatRate = 0;
  double statusRate = 0;
  std::string pushBase;
  // The clock in seconds, cut to 32 bits: two runs started within the same second get the same
  // seed. The seed is logged at startup so that a run can be repeated with --seed.
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr));
};

std::mutex outMu;  // serialises stdout lines

// Formats the whole line before taking the lock and writes it in one go, so lines from the server
// threads and the push thread do not mix. The flush lets a reader on a pipe see each line at once
// instead of when the buffer fills.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = "zavo-sim: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads flags as "--port=8080" or "--port 8080". Gives nullopt after printing the reason to
// stderr, which main turns into exit code 2; --help ends the process from here. A flag given twice
// keeps its last value.
std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      std::exit(0);
    }
    // For "--port=8080" the sign is at index 6: value becomes "8080" and arg is cut to "--port".
    // Without a sign the next argument is the value, whatever it looks like, and ++i keeps the
    // loop from reading it again as a flag.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "zavo-sim: %s needs a value\n", arg.c_str());
      return std::nullopt;
    }
    try {
      if (arg == "--port") {
        f.port = std::stoi(value);
      } else if (arg == "--devices") {
        f.devicesFile = value;
      } else if (arg == "--hosts") {
        f.hosts = std::stoi(value);
      } else if (arg == "--channels") {
        f.channels = std::stoi(value);
      } else if (arg == "--alarm-rate") {
        f.alarmRate = std::stod(value);
      } else if (arg == "--heartbeat-rate") {
        f.heartbeatRate = std::stod(value);
      } else if (arg == "--status-rate") {
        f.statusRate = std::stod(value);
      } else if (arg == "--push-base") {
        f.pushBase = value;
      } else if (arg == "--seed") {
        f.seed = static_cast<uint32_t>(std::stoul(value));
      } else {
        std::fprintf(stderr, "zavo-sim: unknown flag %s (see --help)\n", arg.c_str());
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "zavo-sim: bad value for %s: %s\n", arg.c_str(), value.c_str());
      return std::nullopt;
    }
  }
  // Port 0 is allowed and leaves the choice to the system. The upper limit matters because Start
  // casts the port to uint16_t, where 65536 would become 0.
  if (f.port < 0 || f.port > 65535 || f.hosts < 0 || f.channels < 0 || f.alarmRate < 0 ||
      f.heartbeatRate < 0 || f.statusRate < 0) {
    std::fprintf(stderr, "zavo-sim: a flag is out of range\n");
    return std::nullopt;
  }
  return f;
}

// Splits at "&" and then at the first "=": "kind=alarm&state=1" gives "alarm" for kind and "1" for
// state. A name without "=" gets an empty value, and a repeated name keeps the last one. Splitting
// comes before decoding, so an encoded "&" or "=" stays part of its value.
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    out[net::url::Decode(pair.substr(0, eq), false)] = net::url::Decode(value, true);
  }
  return out;
}

// Missing, empty, non-numeric and too large values all become nullopt, which AlarmBody takes as
// "pick one at random" rather than as an error.
std::optional<int64_t> intParam(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string param(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

http::ServerResponse jsonAnswer(int status, std::string body) {
  return http::ServerResponse::Json(status, std::move(body));
}

constexpr std::string_view kOk = R"({"code":0,"desc":"success"})";

// Ties the HTTP routes, the push thread and SimState together. Handlers run on the server's
// threads while pushLoop runs on its own, so what they share is atomic, guarded by heldMu_ or
// pushMu_, locked inside SimState or, like flags_, only read. Call Start once, and Stop before
// destruction if it succeeded: a thread still joinable when destroyed ends the process.
class Sim {
 public:
  Sim(Flags flags, std::vector<Device> devices)
      : flags_(std::move(flags)), state_(std::move(devices), flags_.seed) {}

  // Routes are mounted before Listen so that the first request already finds them. base::Error
  // tests true on success, so "!err" is the failure branch, here and elsewhere. The push thread
  // starts last: a failed Listen leaves no thread behind, and main can return without Stop.
  base::Error Start() {
    mount();
    if (auto err = server_.Listen("127.0.0.1", static_cast<uint16_t>(flags_.port)); !err)
      return err;
    {
      const std::string line = fmt::format("zavo-sim listening on 127.0.0.1:{}\n", server_.Port());
      std::lock_guard lock(outMu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    pusher_ = std::thread([this] { pushLoop(); });
    return {};
  }

  // The push thread goes first, then the server, then the held requests. join waits for a push in
  // progress, so stopping can take as long as its receivers' timeouts.
  void Stop() {
    {
      // Setting the flag under pushMu_ closes the gap between the push loop testing it and going
      // to sleep; without the lock the notify could fall into that gap and be missed.
      std::lock_guard lock(pushMu_);
      stopping_ = true;
    }
    pushCv_.notify_all();
    if (pusher_.joinable()) pusher_.join();
    server_.Stop();
    std::lock_guard lock(heldMu_);
    held_.clear();
  }

 private:
  using Handler = std::function<void(http::ServerRequest&, http::Reply)>;

  // An API route: counted, logged, held while silent, or answered by a forced answer.
  Handler api(Handler inner) {
    // The order matters: silent mode is tested before forced answers, so it holds those requests
    // too, and both still count in requests_. Control routes are mounted without this wrapper;
    // they keep working in silent mode, which is how it can be switched off again.
    return [this, inner = std::move(inner)](http::ServerRequest& req, http::Reply reply) {
      requests_.fetch_add(1);
      say("{} {}", req.method, req.target);
      if (silent_.load()) {
        std::lock_guard lock(heldMu_);
        // Bounded: past the limit the oldest held request is let go (its client gets 500).
        if (held_.size() >= 1000) held_.erase(held_.begin());
        // Keeping the reply object is what leaves the client waiting; the handler itself returns
        // and is not blocked by a held request.
        held_.push_back(std::move(reply));
        return;
      }
      if (auto o = state_.FindOverride(req.method, req.path)) {
        reply(http::ServerResponse::Bytes(o->status, o->contentType, o->body));
        return;
      }
      inner(req, std::move(reply));
    };
  }

  Handler registration(std::string kind) {
    return api([this, kind = std::move(kind)](http::ServerRequest& req, http::Reply reply) {
      if (auto err = state_.Register(kind, req.body); !err) {
        say("registration {} refused: {}", kind, err.text());
        reply(jsonAnswer(400, fmt::format(R"({{"code":400,"desc":"{}"}})", err.text())));
        return;
      }
      say("registered {} receiver {}", kind, req.body);
      reply(jsonAnswer(200, std::string(kOk)));
    });
  }

  void mount() {
    auto& root = server_.Group("");
    root.POST("/register/alarmput", registration("alarm"));
    root.POST("/register/statusput", registration("status"));
    // The kind is stored as "heatbeat"; PushTargets translates "heartbeat" to this spelling when
    // it looks for receivers, so the two must change together.
    root.POST("/register/statusput/heartbeat", registration("heatbeat"));
    root.Handle("DELETE", "/clear/all/register",
                api([this](http::ServerRequest&, http::Reply reply) {
                  state_.ClearRegistrations();
                  say("cleared all registrations");
                  reply(jsonAnswer(200, std::string(kOk)));
                }));
    root.GET("/device/list", api([this](http::ServerRequest&, http::Reply reply) {
               reply(jsonAnswer(200, state_.DeviceList()));
             }));
    root.GET("/channel/list", api([this](http::ServerRequest&, http::Reply reply) {
               reply(jsonAnswer(200, state_.ChannelList()));
             }));
    root.GET("/channel/uniquecode/:code", api([this](http::ServerRequest& req, http::Reply reply) {
               const std::string code = net::url::Decode(req.Param("code"), false);
               if (auto body = state_.ChannelInfo(code)) {
                 reply(jsonAnswer(200, std::move(*body)));
               } else {
                 reply(jsonAnswer(404, R"({"code":404,"desc":"no such channel"})"));
               }
             }));

    root.GET("/sim/registrations", [this](http::ServerRequest&, http::Reply reply) {
      reply(jsonAnswer(200, state_.RegistrationsJson()));
    });
    root.GET("/sim/stats", [this](http::ServerRequest&, http::Reply reply) {
      size_t held = 0;
      {
        std::lock_guard lock(heldMu_);
        held = held_.size();
      }
      reply(jsonAnswer(
          200, boost::json::serialize(boost::json::object{{"requests", requests_.load()},
                                                          {"pushesSent", pushesSent_.load()},
                                                          {"pushesFailed", pushesFailed_.load()},
                                                          {"held", held},
                                                          {"silent", silent_.load()}})));
    });
    root.GET("/sim/connections-accepted", [this](http::ServerRequest&, http::Reply reply) {
      reply(jsonAnswer(200, "{\"accepted\":" + std::to_string(server_.Accepted()) + "}"));
    });
    root.POST("/sim/push", [this](http::ServerRequest& req, http::Reply reply) {
      const auto q = parseQuery(req.query);
      const std::string kind = param(q, "kind");
      if (kind != "alarm" && kind != "status" && kind != "heartbeat") {
        reply(jsonAnswer(400, R"({"error":"kind must be alarm, status or heartbeat"})"));
        return;
      }
      std::string body = req.body;
      // A request body wins over the parameters: devname, chnname and the others are then not
      // looked at.
      if (body.empty()) {
        body = makeBody(kind, param(q, "devname"), param(q, "chnname"), intParam(q, "main"),
                        intParam(q, "sub"), intParam(q, "state"));
      }
      // push runs inside the handler, so the caller gets its answer only after every receiver has
      // answered or failed; with several receivers the waits add up.
      reply(jsonAnswer(200, push(kind, body)));
    });
    root.POST("/sim/silent", [this](http::ServerRequest& req, http::Reply reply) {
      // Anything except "0" switches silent mode on, a missing parameter included.
      const bool on = param(parseQuery(req.query), "on") != "0";
      silent_.store(on);
      // The flag is already down when the list is emptied, so requests arriving from now on are
      // answered. The held ones are dropped, not served late.
      if (!on) {
        std::lock_guard lock(heldMu_);
        held_.clear();
      }
      say("silent {}", on ? "on" : "off");
      reply(jsonAnswer(200, std::string(kOk)));
    });
    root.POST("/sim/state", [this](http::ServerRequest& req, http::Reply reply) {
      const std::string chn = param(parseQuery(req.query), "chn");
      if (auto err = state_.SetStates(chn, req.body); !err) {
        reply(jsonAnswer(400, boost::json::serialize(boost::json::object{{"error", err.text()}})));
        return;
      }
      say("states of {} set to {}", chn, req.body);
      reply(jsonAnswer(200, std::string(kOk)));
    });
    root.POST("/sim/override", [this](http::ServerRequest& req, http::Reply reply) {
      boost::system::error_code ec;
      const auto v = boost::json::parse(req.body, ec);
      if (ec || !v.is_object()) {
        reply(jsonAnswer(400, R"({"error":"body must be a JSON object"})"));
        return;
      }
      const auto& o = v.get_object();
      // A missing key or a value that is not a string gives the default instead of an error.
      // {"path":"/device/list","status":404} therefore forces GET, with an empty body.
      auto text = [&](const char* key, std::string def) {
        const auto* x = o.if_contains(key);
        return x && x->is_string() ? std::string(x->get_string()) : def;
      };
      Override ov;
      if (const auto* s = o.if_contains("status"); s && s->is_int64()) {
        ov.status = static_cast<int>(s->get_int64());
      }
      ov.body = text("body", "");
      ov.contentType = text("contentType", ov.contentType);
      const std::string method = text("method", "GET");
      const std::string path = text("path", "");
      say("forced answer {} {} -> {}", method, path, ov.status);
      // Only routes wrapped by api look at forced answers, so an entry for a /sim path has no
      // effect.
      state_.SetOverride(method, path, std::move(ov));
      reply(jsonAnswer(200, std::string(kOk)));
    });
    root.Handle("DELETE", "/sim/override", [this](http::ServerRequest&, http::Reply reply) {
      state_.ClearOverrides();
      reply(jsonAnswer(200, std::string(kOk)));
    });
  }

  // Only alarms use the channel name, types and state; status and heartbeat bodies depend on the
  // device alone. An empty name and nullopt mean random choices made in SimState.
  std::string makeBody(const std::string& kind, const std::string& devname,
                       const std::string& chnname, std::optional<int64_t> main,
                       std::optional<int64_t> sub, std::optional<int64_t> st) {
    if (kind == "alarm") return state_.AlarmBody(devname, chnname, main, sub, st);
    if (kind == "status") return state_.StatusBody(devname);
    return state_.HeartbeatBody(devname);
  }

  // Sends one push body to every receiver of the kind; gives the outcome as JSON.
  std::string push(const std::string& kind, const std::string& body) {
    boost::json::array results;
    const auto targets = state_.PushTargets(kind, flags_.pushBase);
    if (targets.empty()) say("push {}: no receiver", kind);
    for (const auto& url : targets) {
      http::Request req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      req.connectTimeout = 5s;
      req.timeout = 10s;
      auto resp = http::Do(req);
      // No response at all counts as failed. Any HTTP status counts as sent, so a receiver
      // answering 500 raises pushesSent_ and shows up with its status in the results.
      if (!resp) {
        pushesFailed_.fetch_add(1);
        say("push {} to {} failed: {}", kind, url, resp.error().text());
        results.push_back(boost::json::object{{"url", url}, {"error", resp.error().text()}});
        continue;
      }
      pushesSent_.fetch_add(1);
      say("push {} to {}: {} {}", kind, url, resp->status, body);
      results.push_back(boost::json::object{{"url", url}, {"status", resp->status}});
    }
    return boost::json::serialize(boost::json::object{{"results", results}});
  }

  // Pushes at the configured rates until Stop.
  void pushLoop() {
    struct Due {
      std::string kind;
      std::chrono::steady_clock::duration every;
      std::chrono::steady_clock::time_point next;
    };
    std::vector<Due> due;
    const auto now = std::chrono::steady_clock::now();
    auto add = [&](const char* kind, double rate) {
      if (rate <= 0) return;
      // A rate of 4 gives an interval of 250 ms, and the first push comes one interval after the
      // start. The 1 ms floor caps a rate such as 5000, whose interval would be 0.2 ms.
      const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / rate));
      due.push_back({kind, std::max(every, std::chrono::steady_clock::duration(1ms)), now + every});
    };
    add("alarm", flags_.alarmRate);
    add("heartbeat", flags_.heartbeatRate);
    add("status", flags_.statusRate);

    std::unique_lock lock(pushMu_);
    while (!stopping_) {
      if (due.empty()) {
        pushCv_.wait(lock, [this] { return stopping_; });
        break;
      }
      auto first = std::min_element(due.begin(), due.end(),
                                    [](const Due& a, const Due& b) { return a.next < b.next; });
      if (pushCv_.wait_until(lock, first->next, [this] { return stopping_; })) break;
      // Unlocked while sending, so that Stop can set stopping_; the loop condition sees the flag
      // once the lock is taken again. first stays valid because due no longer changes size.
      lock.unlock();
      push(first->kind, makeBody(first->kind, "", "", std::nullopt, std::nullopt, std::nullopt));
      first->next += first->every;
      // A receiver slower than the rate does not make pushes pile up.
      const auto late = std::chrono::steady_clock::now();
      // At rate 10 a push due at 100 ms that ends at 450 ms would be next due at 200 ms; it is
      // moved to 450 ms, so one push follows at once instead of three.
      if (first->next < late) first->next = late;
      lock.lock();
    }
  }

  Flags flags_;
  SimState state_;
  http::Server server_{http::ServerOptions{.threads = 4, .handlerTimeout = 10min}};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> requests_{0}, pushesSent_{0}, pushesFailed_{0};
  std::mutex heldMu_;  // guards held_: the unanswered requests of silent mode
  std::vector<http::Reply> held_;
  std::mutex pushMu_;  // guards stopping_ for the push loop
  std::condition_variable pushCv_;
  bool stopping_ = false;
  std::thread pusher_;
};

}  // namespace
}  // namespace zavosim

// Exit codes: 2 for bad flags, 1 for a device file that cannot be loaded or a port that cannot be
// opened, 0 after a signal.
int main(int argc, char** argv) {
  using namespace zavosim;
  auto flags = parseFlags(argc, argv);
  if (!flags) return 2;

  std::vector<Device> devices;
  if (!flags->devicesFile.empty()) {
    auto loaded = SimState::Load(flags->devicesFile);
    if (!loaded) {
      std::fprintf(stderr, "zavo-sim: %s\n", loaded.error().text().c_str());
      return 1;
    }
    devices = std::move(*loaded);
  } else {
    devices = SimState::Generate(flags->hosts, flags->channels);
  }

  // The signals are taken by sigwait below, not by a handler on some thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before Sim starts its threads, because a new thread inherits the mask. A thread left
  // unblocked could take SIGTERM with the default action, which ends the process without Stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  size_t channelCount = 0;
  for (const auto& d : devices) channelCount += d.channels.size();
  Sim sim(*flags, std::move(devices));
  if (auto err = sim.Start(); !err) {
    std::fprintf(stderr, "zavo-sim: %s\n", err.text().c_str());
    return 1;
  }
  say("{} channels; alarm-rate {} heartbeat-rate {} status-rate {} seed {}", channelCount,
      flags->alarmRate, flags->heartbeatRate, flags->statusRate, flags->seed);

  int sig = 0;
  sigwait(&signals, &sig);
  say("stopping on signal {}", sig);
  sim.Stop();
  return 0;
}
