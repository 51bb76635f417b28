/*
 * Renders payloads and URLs as text, decodes response bodies into targets and reads the system
 * clock.
 */
#include "platform_api/types.h"

#include <chrono>

#include "net/url.h"

namespace platform_api {

std::string Payload::jsonText() const {
  switch (kind_) {
    case Kind::kNone:
      return "null";
    case Kind::kJson:
      // Empty after a failed encoding, so error() has to be checked first.
      return text_;
    case Kind::kText:
    case Kind::kBytes:
      break;
  }
  std::string out;
  json::AppendQuoted(out, text_);
  return out;
}

base::Error Target::decode(std::string_view body) const {
  // A malformed body is no error here, since it is never parsed.
  if (!decode_) return {};
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  return decode_(*parsed);
}

std::string Url::String() const {
  std::string out = scheme;
  out.append("://").append(authority).append("/");
  // rawPath is already escaped; a second pass would turn "%2F" into "%252F".
  out += rawPath.empty() ? net::url::EscapePath(path) : rawPath;
  if (!rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform_api
