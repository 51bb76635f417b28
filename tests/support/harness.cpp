/*
 * Drives the programs under test from outside, over processes, HTTP and files. StartSim spawns a
 * tool, reads the port from its listening line and builds the URL that a test can hand to Call.
 * For the binary itself, WriteDriverDir prepares the working directory and DriverEnv the
 * environment, both meant to be passed to Spawn.
 */
#include "support/harness.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace testsupport {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// A YAML double-quoted scalar.
std::string yamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only the quote and the backslash need a prefix here: a"b becomes "a\"b", with the outer
    // quotes added around it.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

base::Result<net::http::Response> Call(const std::string& method, const std::string& url,
                                       std::string body) {
  net::http::Request req;
  req.method = method;
  req.url = url;
  // An empty body stays unset for methods other than POST, while a POST carries even an empty one.
  if (!body.empty() || method == "POST") req.body = std::move(body);
  req.connectTimeout = 5s;
  req.timeout = 10s;
  return net::http::Do(req);
}

std::unique_ptr<ChildProcess> Spawn(std::vector<std::string> argv, std::string* err,
                                    std::vector<std::string> env, std::filesystem::path cwd) {
  ChildProcess::Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  return ChildProcess::Start(std::move(o), err);
}

std::optional<int> ListeningPort(ChildProcess& child, std::string_view marker) {
  auto line = child.WaitForLine(marker, 20s);
  if (!line) return std::nullopt;
  const auto colon = line->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::atoi(line->c_str() + colon + 1);
}

base::Result<Sim> StartSim(const std::string& tool, std::vector<std::string> args, int port) {
  std::vector<std::string> argv{ToolPath(tool), "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  Sim sim;
  sim.process = Spawn(std::move(argv), &err);
  if (!sim.process) return base::Fail(tool + ": " + err);
  // The marker includes the tool's name, so other start-up lines are passed over. If this fails,
  // the local sim goes out of scope and its ChildProcess ends the tool.
  auto listening = ListeningPort(*sim.process, tool + " listening on");
  if (!listening) return base::Fail(tool + " did not listen: " + sim.process->Output());
  // The port comes from the output, not from the argument, because a request for port 0 leaves the
  // choice to the tool.
  sim.port = *listening;
  sim.url = fmt::format("http://127.0.0.1:{}", sim.port);
  return sim;
}

std::optional<PointMessage> ParsePoint(const std::string& payload) {
  boost::system::error_code ec;
  auto v = bj::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* uid = o.if_contains("uid");
  const auto* fields = o.if_contains("fields");
  const auto* time = o.if_contains("time");
  if (!uid || !uid->is_string() || !fields || !fields->is_object() || !time || !time->is_number()) {
    return std::nullopt;
  }
  return PointMessage{std::string(uid->as_string()), fields->as_object(),
                      time->to_number<int64_t>()};
}

bool WriteDriverDir(const std::filesystem::path& dir, const DriverDirSettings& s) {
  std::error_code ec;
  // A directory that already exists is no error, so the same directory can be written again with
  // new settings; both files are then replaced.
  std::filesystem::create_directories(dir / "etc", ec);
  if (ec) return false;
  std::filesystem::copy_file(std::string(ZAVO_SOURCE_DIR) + "/schema.json", dir / "schema.json",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::ofstream out(dir / "etc" / "config.yaml", std::ios::binary | std::ios::trunc);
  // The arguments fill the braces by position, so a new key needs its value at the matching place
  // in the list. platformPort appears twice, for the top-level port and for services.
  out << fmt::format(
      "log:\n  level: {}\n"
      "host: 127.0.0.1\nport: {}\n"
      "credentials:\n  ak: {}\n  sk: {}\n"
      "driver:\n  id: {}\n  name: {}\n  sendMethod: {}\n"
      "mqtt:\n  host: 127.0.0.1\n  port: {}\n  username: {}\n  password: {}\n"
      "rabbit:\n  host: 127.0.0.1\n  port: {}\n"
      "services:\n  core: 127.0.0.1\n  event: 127.0.0.1\n  warning: 127.0.0.1\n"
      "  gateway: 127.0.0.1\n  driver: 127.0.0.1\n  port: {}\n"
      "server:\n  port: {}\n",
      s.logLevel, s.platformPort, yamlQuoted(s.ak), yamlQuoted(s.sk), yamlQuoted(s.driverId),
      yamlQuoted(s.driverName), yamlQuoted(s.sendMethod), s.mqttPort, yamlQuoted(s.mqttUsername),
      yamlQuoted(s.mqttPassword), s.rabbitPort, s.platformPort, s.pushPort);
  // This follows the server block, so an indented line in extra continues that block, and an
  // unindented key starts a new one.
  out << s.extra;
  // Closing flushes the buffer, so the check below also catches a write that fails only at this
  // point.
  out.close();
  return static_cast<bool>(out);
}

// Start can add or replace variables but not remove them, so these entries override the inherited
// values.
std::vector<std::string> DriverEnv() { return {"HOST=", "PORT="}; }

}  // namespace testsupport
