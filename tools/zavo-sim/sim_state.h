#pragma once
// The simulated alarm platform's data: devices with their channels and channel states, the push
// registrations it holds, forced answers for tests, and the push bodies it makes. Thread-safe:
// every member function takes the one state lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zavosim {

struct ChnState {
  int64_t statustype = 0;
  int64_t statusvalue = 0;
};

struct Channel {
  std::string chnuniquecode;
  std::string chnname;
  int64_t chnno = 0;
  std::vector<ChnState> states;  // fixed states; empty means random ones on every query
};

struct Device {
  std::string uniquecode;
  std::string serialno;
  std::string devip;
  int64_t devport = 0;
  std::string devname;
  std::vector<Channel> channels;
};

struct Registration {
  std::string kind;  // "alarm", "status" or "heatbeat"
  std::string clientid;
  std::string platformname;
  std::string url;
  std::string raw;  // the request body as received
};

// An answer forced by a test for one method and path.
struct Override {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class SimState {
 public:
  // `hosts` devices "host-01".. with `channels` channels "chn-1".. each.
  static std::vector<Device> Generate(int hosts, int channels);
  // Devices from a JSON file: {"devices":[{"uniquecode","serialno","devip","devport","devname",
  // "channels":[{"chnuniquecode","chnname","chnno","states":[{"statustype","statusvalue"}]}]}]}.
  static base::Result<std::vector<Device>> Load(const std::string& path);

  SimState(std::vector<Device> devices, uint32_t seed);

  // Answers of the API, as JSON text.
  std::string DeviceList() const;
  std::string ChannelList() const;
  // The state answer of one channel, or none for an unknown code.
  std::optional<std::string> ChannelInfo(std::string_view code);

  // Stores a registration from its body; fails on a body that is not the expected object.
  base::Error Register(std::string_view kind, std::string_view body);
  void ClearRegistrations();
  std::vector<Registration> Registrations() const;
  std::string RegistrationsJson() const;

  // Fixes the states of a channel (an empty list returns it to random states).
  base::Error SetStates(std::string_view code, std::string_view statesJson);

  void SetOverride(std::string method, std::string path, Override o);
  void ClearOverrides();
  std::optional<Override> FindOverride(std::string_view method, std::string_view path) const;

  // Push bodies: one alarm, one device status, or one heartbeat of one device's channels.
  // `devname`/`chnname` pick the source (random when empty); `state` the alarm state.
  std::string AlarmBody(std::string_view devname, std::string_view chnname,
                        std::optional<int64_t> main, std::optional<int64_t> sub,
                        std::optional<int64_t> state);
  std::string StatusBody(std::string_view devname);
  std::string HeartbeatBody(std::string_view devname);

  // The callback URLs for a push kind ("alarm", "status", "heartbeat"): the registered ones of
  // that kind, else (status, heartbeat) ones next to the alarm registrations ("/alarm" ->
  // "/status"), else `fallbackBase` + "/<kind>" when given.
  std::vector<std::string> PushTargets(std::string_view kind,
                                       const std::string& fallbackBase) const;

 private:
  const Device* pickDevice(std::string_view devname);  // lock held
  std::vector<ChnState> statesOf(const Channel& c);    // lock held

  mutable std::mutex mu_;  // guards everything below
  std::vector<Device> devices_;
  std::vector<Registration> registrations_;
  std::map<std::pair<std::string, std::string>, Override> overrides_;
  std::mt19937 rng_;
};

}  // namespace zavosim
