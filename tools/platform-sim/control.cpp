/*
 * Builds the JSON requests sent to a driver and records what comes back. Connection targets and
 * replies are stored as raw text and parsed only when a listing is asked for, so malformed input
 * is kept as well. One mutex covers both queues and the request counter; each queue drops its
 * oldest entries once it exceeds the limit.
 */
#include "control.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "rest_store.h"

namespace platformsim {

namespace json = boost::json;

std::string BuildRequest(std::string_view requestId, std::string_view action,
                         const std::optional<std::string>& dataJson) {
  json::object msg;
  msg["requestId"] = requestId;
  msg["action"] = action;
  if (dataJson) {
    boost::system::error_code ec;
    json::value data = json::parse(*dataJson, ec);
    // `1` goes out as a number, `{x` as the string "{x".
    msg["data"] = ec ? json::value(json::string(*dataJson)) : std::move(data);
  }
  return json::serialize(msg);
}

void ControlLog::Connected(std::string target) {
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(target));
  while (connections_.size() > limit_) connections_.pop_front();
}

void ControlLog::Reply(std::string text) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(text));
  while (replies_.size() > limit_) replies_.pop_front();
}

std::string ControlLog::NextRequestId() {
  std::lock_guard lock(mu_);
  return "sim-" + std::to_string(++serial_);
}

std::string ControlLog::ConnectionsJson() const {
  std::lock_guard lock(mu_);
  json::array out;
  for (const auto& target : connections_) {
    const size_t q = target.find('?');
    json::object query;
    // A target without '?' gives an empty query object.
    for (const auto& [k, v] : ParseQuery(q == std::string::npos ? "" : target.substr(q + 1))) {
      query[k] = v;
    }
    out.push_back(json::object{{"target", target}, {"query", std::move(query)}});
  }
  return json::serialize(out);
}

std::string ControlLog::RepliesJson() const {
  std::lock_guard lock(mu_);
  json::array out;
  for (const auto& raw : replies_) {
    boost::system::error_code ec;
    json::value parsed = json::parse(raw, ec);
    // Text that does not parse shows as null, as does a literal `null`; "raw" tells them apart.
    out.push_back(json::object{{"raw", raw}, {"json", ec ? json::value() : std::move(parsed)}});
  }
  return json::serialize(out);
}

// Counts the replies still held, so it stops rising at the limit.
size_t ControlLog::ReplyCount() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

}  // namespace platformsim
