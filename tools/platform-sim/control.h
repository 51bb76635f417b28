#pragma once
// The platform's side of the control channel, without I/O: the request messages the simulator
// sends, the replies and connections it keeps, and the decisions about them.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platformsim {

// The request message {"requestId":…,"action":…,"data":…}. `dataJson` is JSON text; text that
// does not parse as JSON is sent as a JSON string; none leaves "data" out.
std::string BuildRequest(std::string_view requestId, std::string_view action,
                         const std::optional<std::string>& dataJson);

// What the simulator has seen on the control channel. Thread-safe; bounded.
class ControlLog {
 public:
  explicit ControlLog(size_t limit = 10000) : limit_(limit) {}

  // A driver connected with this request target ("/driver/ws?driverId=…").
  void Connected(std::string target);
  // A message from the driver, exactly as received.
  void Reply(std::string text);
  // A fresh request identifier: "sim-1", "sim-2", ...
  std::string NextRequestId();

  // [{"target":…,"query":{…}}, …] in connection order.
  std::string ConnectionsJson() const;
  // [{"raw":…,"json":<parsed or null>}, …] in arrival order.
  std::string RepliesJson() const;
  size_t ReplyCount() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards the members below
  std::deque<std::string> connections_;
  std::deque<std::string> replies_;
  size_t serial_ = 0;
};

}  // namespace platformsim
