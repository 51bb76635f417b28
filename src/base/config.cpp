/*
 * Answers lookups of dotted, case-insensitive setting names from four layers and reads small
 * secret files. Load finds a file in a directory and Parse takes text directly; both start from
 * the built-in defaults, then flatten the YAML into one map of text values. Nothing is merged:
 * each lookup walks overrides, environment, file and defaults in that order, and the first hit
 * wins. Values stay text until an integer getter parses them. Keys must be lower-case in every
 * stored map, because lookup lowers the requested name before searching. Failures come back as
 * Result errors.
 */
#include "base/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace base {

namespace {

// Extensions tried in this order after the base name "config"; the bare name comes last.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                            "prop", "hcl",  "dotenv", "env", "ini"};

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Flattens nested maps into dotted, lower-case keys. Scalars keep their text; a list of scalars
// reads as its items joined by commas; null leaves the key out so that the default shows through.
void flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::string, std::less<>>& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const auto& item : node) {
        std::string key = prefix;
        if (!key.empty()) key += '.';
        // Lowering here makes {mqtt: {bufferSize: 5}} land under "mqtt.buffersize". Keys differing
        // only in case therefore collide, and the later one wins. A key that does not convert to a
        // string throws, which parseYaml catches.
        key += lower(item.first.as<std::string>());
        flatten(item.second, key, out);
      }
      break;
    case YAML::NodeType::Scalar:
      out[prefix] = node.Scalar();
      break;
    case YAML::NodeType::Sequence: {
      // A list of scalars reads as its items joined by commas (address lists); a list holding
      // anything else reads as empty text.
      std::string joined;
      for (const auto& item : node) {
        if (!item.IsScalar()) {
          joined.clear();
          break;
        }
        // The comma depends on text gathered so far, so leading empty items vanish: ["", "b"]
        // gives "b", while ["a", "b"] gives "a,b".
        if (!joined.empty()) joined += ",";
        joined += item.Scalar();
      }
      // An empty or mixed list still stores a key with empty text, so unlike null it hides the
      // default.
      out[prefix] = joined;
      break;
    }
    default:
      break;
  }
}

// The error_code overloads keep file system errors from throwing. Directories are skipped, so a
// folder named config.json does not hide a config.yaml beside it.
std::optional<std::filesystem::path> findFile(const std::filesystem::path& dir) {
  std::error_code ec;
  auto isFile = [&ec](const std::filesystem::path& p) {
    return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
  };
  for (std::string_view ext : kExtensions) {
    auto p = dir / fmt::format("config.{}", ext);
    if (isFile(p)) return p;
  }
  if (isFile(dir / "config")) return dir / "config";
  return std::nullopt;
}

// Reads the settings of a configuration file's text; `name` names the file in errors.
Result<std::map<std::string, std::string, std::less<>>> parseYaml(const std::string& text,
                                                                  std::string_view name) {
  std::map<std::string, std::string, std::less<>> values;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document is a null root and simply yields no settings. A scalar or list root is
    // refused, since flatten would store it under the empty key.
    if (!root.IsNull() && !root.IsMap()) {
      return Fail(fmt::format("While parsing config: {} does not hold a map of settings", name));
    }
    flatten(root, "", values);
  } catch (const std::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
  return values;
}

// The contents are parsed as YAML whichever extension findFile matched.
Result<std::map<std::string, std::string, std::less<>>> readYaml(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read the file", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  // Checks the input stream, not text: inserting an empty file's buffer sets failbit on text only,
  // so an empty file passes as empty settings.
  if (in.bad()) return Fail(fmt::format("read {}: cannot read the file", path.string()));
  return parseYaml(text.str(), path.string());
}

}  // namespace

Config Config::Defaults() {
  Config c;
  c.defaults_ = {
      {"log.level", "INFO"},
      {"host", "gateway"},
      {"port", "80"},
      {"mqtt.host", "mqtt"},
      {"mqtt.port", "1883"},
      {"mqtt.username", "admin"},
      {"mqtt.buffersize", "10000"},
      {"mqtt.maxinflight", "1000"},
      {"rabbit.host", "rabbit"},
      {"rabbit.port", "5672"},
      {"services.core", "core"},
      {"services.event", "event"},
      {"services.warning", "warning"},
      {"services.gateway", "gateway"},
      {"services.driver", "driver"},
      {"services.port", "9000"},
      {"push.queuesize", "1024"},
      {"push.waitlimit", "10"},
      {"loop.threads", "1"},
  };
  return c;
}

// A missing file is an error rather than a fallback to the defaults, which only fill in keys the
// file leaves out. An empty env selects the process environment.
Result<Config> Config::Load(const std::filesystem::path& dir, EnvLookup env) {
  Config c = Defaults();
  c.env_ = env ? std::move(env) : EnvLookup(processEnv);
  auto path = findFile(dir);
  if (!path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    return Fail(
        fmt::format("Config File \"config\" Not Found in \"[{}]\"", (ec ? dir : abs).string()));
  }
  auto values = readYaml(*path);
  if (!values.ok()) return values.error();
  c.file_ = std::move(*values);
  return c;
}

Result<Config> Config::Parse(std::string_view text, std::string_view name, EnvLookup env) {
  Config c = Defaults();
  c.env_ = env ? std::move(env) : EnvLookup(processEnv);
  auto values = parseYaml(std::string(text), name);
  if (!values.ok()) return values.error();
  c.file_ = std::move(*values);
  return c;
}

// For "mqtt.port" the environment is asked for MQTT.PORT, then MQTT_PORT. An empty variable counts
// as unset, whereas an empty override or file value is returned as it is.
std::optional<std::string> Config::lookup(std::string_view key) const {
  std::string k = lower(key);
  if (auto it = overrides_.find(k); it != overrides_.end()) return it->second;
  if (env_) {
    // The variable named like the key (dots kept) wins; the underscore form serves shells that
    // cannot set names with dots.
    std::string name = upper(k);
    auto v = env_(name);
    if (!v || v->empty()) {
      std::replace(name.begin(), name.end(), '.', '_');
      v = env_(name);
    }
    if (v && !v->empty()) return v;
  }
  if (auto it = file_.find(k); it != file_.end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string Config::GetString(std::string_view key) const { return lookup(key).value_or(""); }

// Malformed text reads as 0, not as the default; callers that must tell the two apart need
// GetIntChecked.
int64_t Config::GetInt(std::string_view key) const {
  auto n = GetIntChecked(key);
  return n ? *n : 0;
}

Result<int64_t> Config::GetIntChecked(std::string_view key) const {
  auto v = lookup(key);
  // An unknown key is 0 without an error, but a key present with empty text fails below.
  if (!v) return int64_t{0};
  std::string_view text = *v;
  // std::from_chars rejects a leading plus, so "+5" is cut to "5". "+-5" keeps its plus and fails
  // instead of passing as -5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end with the end of the text rejects partial matches: "10s" parses as 10 but stops
  // before the "s". Values beyond int64_t fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(fmt::format("{}: \"{}\" is not a whole number", key, *v));
  }
  return n;
}

void Config::Set(std::string_view key, std::string value) {
  overrides_[lower(key)] = std::move(value);
}

Result<std::string> ReadSecretFile(const std::filesystem::path& path) {
  constexpr std::uintmax_t kLimit = std::uintmax_t{64} * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(fmt::format("cannot read {}: {}", path.string(), ErrnoText(errno)));
  }
  std::string text;
  char buf[4096];
  // The last, short read sets failbit yet still delivers bytes, so gcount keeps them: 5000 bytes
  // arrive as 4096 and then 904.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked per chunk, so an oversized or endless source stops soon after the limit. Exactly
    // 65536 bytes pass, counting the line end.
    if (text.size() > kLimit) {
      return Fail(fmt::format("cannot read {}: larger than {} bytes", path.string(), kLimit));
    }
  }
  if (in.bad()) return Fail(fmt::format("cannot read {}: read error", path.string()));
  // Just one line end is removed, so "abc\n\n" keeps a newline. CRLF is tested first because the
  // other branch would leave the carriage return.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace base
