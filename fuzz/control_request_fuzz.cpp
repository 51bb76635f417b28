// Requests on the control channel: decoding of one message and its handling, with a driver that
// answers every operation (the configuration reaches Start/Reload, the command reaches Run and the
// data reaches Debug and come back in the result). Every reply must be one JSON value and a line
// feed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "runtime/control_channel.h"

namespace {

// Answers each operation with what it was given; Start and Reload fail for a configuration that
// is not JSON, as a real driver would.
class EchoDriver final : public runtime::Driver {
 public:
  base::Result<base::json::Any> Debug(runtime::App&, std::string_view data) override {
    return echo(data);
  }
  base::Error Reload(runtime::App&, std::string_view config) override { return check(config); }
  base::Result<base::json::Any> Run(runtime::App&, std::string_view deviceId,
                                    std::string_view command) override {
    if (deviceId.empty()) return base::json::Any();
    return echo(command);
  }
  base::Result<std::string> Schema(runtime::App&) override { return std::string("({})"); }
  base::Error Start(runtime::App&, std::string_view config) override { return check(config); }
  base::Error Stop(runtime::App&) override { return {}; }

 private:
  static base::Result<base::json::Any> echo(std::string_view text) {
    auto v = base::json::Parse(text);
    if (!v) return v.error();
    return base::json::Any(std::move(*v));
  }
  static base::Error check(std::string_view config) {
    auto v = base::json::Parse(config);
    return v ? base::Error{} : v.error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::DiscardingApp& app = *new fuzzing::DiscardingApp();
  static EchoDriver driver;
  fuzzing::QuietLogs();
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  auto request = runtime::DecodeRequest(message);
  if (!request) return 0;
  std::atomic<bool> reloadFlag{false};
  // The platform's configuration is part of the input: the text after the first line feed.
  const size_t nl = message.find('\n');
  const std::string config(nl == std::string_view::npos ? "[]" : message.substr(nl + 1));
  runtime::ActionContext ctx{app, driver, [&config] { return base::Result<std::string>(config); },
                             reloadFlag};
  auto reply = runtime::HandleRequest(ctx, *request);
  if (!reply) return 0;
  if (reply->empty() || reply->back() != '\n') std::abort();
  fuzzing::RequireJson(std::string_view(*reply).substr(0, reply->size() - 1));
  return 0;
}
