#pragma once
// Process configuration: built-in defaults, then the file ./etc/config.<ext> (read as YAML; nested
// maps give dotted keys), then environment variables. A key "a.b" is overridden by the variable
// "A.B" or, when that is not set, by "A_B"; a variable set to empty text counts as not set.
// Keys are compared without regard to letter case ("driver.sendMethod" is "driver.sendmethod").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Config {
 public:
  // Looks up an environment variable; returns nullopt when unset. Replaceable for tests.
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  // Reads defaults, the first file found in `dir` and the environment. Fails when no file is found
  // or the file cannot be read or parsed; the error text says which.
  static Result<Config> Load(const std::filesystem::path& dir = "etc", EnvLookup env = {});

  // The same from the text of a configuration file; `name` names the file in errors.
  static Result<Config> Parse(std::string_view text, std::string_view name = "config",
                              EnvLookup env = {});

  // A configuration with the defaults only (tests).
  static Config Defaults();

  // Text value; a key that is absent reads as empty text. Numbers in the file read as their text.
  std::string GetString(std::string_view key) const;
  // Integer value; absent or not a number reads as 0.
  int64_t GetInt(std::string_view key) const;
  // Integer value; absent reads as 0, text that is not a whole number fails with
  // "<key>: \"<text>\" is not a whole number".
  Result<int64_t> GetIntChecked(std::string_view key) const;

  // Replaces a key's value (tests, and settings derived at start).
  void Set(std::string_view key, std::string value);

 private:
  std::optional<std::string> lookup(std::string_view key) const;

  std::map<std::string, std::string, std::less<>> defaults_;
  std::map<std::string, std::string, std::less<>> file_;
  std::map<std::string, std::string, std::less<>> overrides_;
  EnvLookup env_;
};

// Reads a secret from a file (a "...File" setting): its content without one trailing line break
// ("\n" or "\r\n"), at most 64 KiB. The error names the file and the system's reason, never any
// of the content.
Result<std::string> ReadSecretFile(const std::filesystem::path& path);

}  // namespace base
