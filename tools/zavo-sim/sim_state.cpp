/*
 * Keeps the simulated platform's data and writes the JSON that main.cpp serves and pushes. Devices
 * come in once, from Load or Generate, through the constructor; requests afterwards change only
 * channel states, registrations and forced answers. One mutex, mu_, covers all of it and the
 * random generator, because server threads and the push thread call in at the same time. Methods
 * that lock it return copies or finished text, so a caller holds nothing that can change under it.
 * The helpers pickDevice and statesOf expect the lock to be held already.
 */
#include "sim_state.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

namespace zavosim {

namespace bj = boost::json;

namespace {

std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A missing key and a value of another type both read as empty, so callers that need the value
// must check for that, as Register does for the URL.
std::string str(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only JSON integers count: "8000" in quotes and 8000.0 both read as 0, the same as a missing key.
int64_t num(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : 0;
}

// Null and [] both give an empty list, which statesOf later takes as "random states". The first
// entry that is not an object fails the whole list, so nothing is taken over in part.
base::Result<std::vector<ChnState>> parseStates(const bj::value& v) {
  std::vector<ChnState> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail("states must be a list");
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) return base::Fail("a state must be an object");
    out.push_back({num(e.get_object(), "statustype"), num(e.get_object(), "statusvalue")});
  }
  return out;
}

bj::array statesJson(const std::vector<ChnState>& states) {
  bj::array arr;
  for (const auto& s : states)
    arr.push_back(bj::object{{"statustype", s.statustype}, {"statusvalue", s.statusvalue}});
  return arr;
}

const Device* findByName(const std::vector<Device>& devices, std::string_view devname) {
  for (const auto& d : devices) {
    if (d.devname == devname) return &d;
  }
  return nullptr;
}

}  // namespace

// With i = 1 and j = 3 this gives "dev-01", "SN0001", an address ending in 11, and the channel
// "dev-01-3" named "chn-3". The last address part runs from 10 to 249 and repeats after 240
// devices. The width in {:02} is a minimum, so device 100 becomes "dev-100". A count of 0 gives an
// empty list.
std::vector<Device> SimState::Generate(int hosts, int channels) {
  std::vector<Device> out;
  for (int i = 1; i <= hosts; ++i) {
    Device d;
    d.uniquecode = fmt::format("dev-{:02}", i);
    d.serialno = fmt::format("SN{:04}", i);
    d.devip = fmt::format("192.168.1.{}", 10 + i % 240);
    d.devport = 8000;
    d.devname = fmt::format("host-{:02}", i);
    for (int j = 1; j <= channels; ++j) {
      d.channels.push_back(Channel{.chnuniquecode = fmt::format("{}-{}", d.uniquecode, j),
                                   .chnname = fmt::format("chn-{}", j),
                                   .chnno = j,
                                   .states = {}});
    }
    out.push_back(std::move(d));
  }
  return out;
}

// All or nothing: the first fault ends the load with the path in the message, and no device is
// returned. Missing names and numbers are not faults; they stay empty or 0.
base::Result<std::vector<Device>> SimState::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  const bj::value doc = bj::parse(ss.str(), ec);
  if (ec) return base::Fail(path + ": " + ec.message());
  const bj::value* list = doc.is_object() ? doc.get_object().if_contains("devices") : nullptr;
  if (!list || !list->is_array()) return base::Fail(path + ": no \"devices\" list");
  std::vector<Device> out;
  for (const auto& dv : list->get_array()) {
    if (!dv.is_object()) return base::Fail(path + ": a device must be an object");
    const auto& o = dv.get_object();
    Device d{.uniquecode = str(o, "uniquecode"),
             .serialno = str(o, "serialno"),
             .devip = str(o, "devip"),
             .devport = num(o, "devport"),
             .devname = str(o, "devname"),
             .channels = {}};
    if (const auto* chs = o.if_contains("channels"); chs && chs->is_array()) {
      for (const auto& cv : chs->get_array()) {
        if (!cv.is_object()) return base::Fail(path + ": a channel must be an object");
        const auto& c = cv.get_object();
        Channel ch{.chnuniquecode = str(c, "chnuniquecode"),
                   .chnname = str(c, "chnname"),
                   .chnno = num(c, "chnno"),
                   .states = {}};
        if (const auto* st = c.if_contains("states")) {
          auto states = parseStates(*st);
          if (!states) return base::Fail(path + ": " + states.error().text());
          ch.states = std::move(*states);
        }
        d.channels.push_back(std::move(ch));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The generator is the only source of random values here, so the same seed and the same order of
// calls give the same random choices.
SimState::SimState(std::vector<Device> devices, uint32_t seed)
    : devices_(std::move(devices)), rng_(seed) {}

std::string SimState::DeviceList() const {
  std::lock_guard lock(mu_);
  bj::array devs;
  for (const auto& d : devices_) {
    devs.push_back(bj::object{{"uniquecode", d.uniquecode},
                              {"serialno", d.serialno},
                              {"devip", d.devip},
                              {"devport", d.devport},
                              {"devname", d.devname},
                              {"status", 1}});
  }
  return bj::serialize(bj::object{{"devices", devs}, {"code", 0}, {"desc", "success"}});
}

std::string SimState::ChannelList() const {
  std::lock_guard lock(mu_);
  bj::array chns;
  for (const auto& d : devices_) {
    for (const auto& c : d.channels) {
      chns.push_back(bj::object{{"devuniquecode", d.uniquecode},
                                {"chnuniquecode", c.chnuniquecode},
                                {"chnname", c.chnname},
                                {"chnno", c.chnno},
                                {"status", 1}});
    }
  }
  return bj::serialize(bj::object{{"channels", chns}, {"code", 0}, {"Desc", "success"}});
}

// Needs mu_ held, as it draws from rng_. Fixed states are returned unchanged. Otherwise three
// numbers from 0 to 99 are drawn in the order written: 97, 40 and 3 give type 1 value 0, type 6
// value 0 and type 7 value 1. Nothing is stored, so the next call for the same channel can differ.
std::vector<ChnState> SimState::statesOf(const Channel& c) {
  if (!c.states.empty()) return c.states;
  // Mostly online, now and then bypassed or in alarm.
  std::uniform_int_distribution<int> pct(0, 99);
  return {{1, pct(rng_) < 95 ? 1 : 0}, {6, pct(rng_) < 10 ? 1 : 0}, {7, pct(rng_) < 10 ? 1 : 0}};
}

std::optional<std::string> SimState::ChannelInfo(std::string_view code) {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    for (const auto& c : d.channels) {
      if (c.chnuniquecode != code) continue;
      return bj::serialize(bj::object{{"devuniquecode", d.uniquecode},
                                      {"chnuniquecode", c.chnuniquecode},
                                      {"chnname", c.chnname},
                                      {"chnnno", c.chnno},
                                      {"status", statesJson(statesOf(c))},
                                      {"code", 0},
                                      {"desc", "success"}});
    }
  }
  return std::nullopt;
}

// Parses and checks before locking, so a refused body changes nothing. Only "url" is required.
// Repeated registrations are not merged: the same URL registered twice is stored twice, and
// PushTargets then returns it twice.
base::Error SimState::Register(std::string_view kind, std::string_view body) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return base::Fail("registration body is not a JSON object");
  const auto& o = v.get_object();
  Registration r{.kind = std::string(kind),
                 .clientid = str(o, "clientid"),
                 .platformname = str(o, "platformname"),
                 .url = str(o, "url"),
                 .raw = std::string(body)};
  if (r.url.empty()) return base::Fail("registration without \"url\"");
  std::lock_guard lock(mu_);
  // Bounded: a client that registers forever does not grow the list without end.
  if (registrations_.size() >= 1000) registrations_.erase(registrations_.begin());
  registrations_.push_back(std::move(r));
  return {};
}

void SimState::ClearRegistrations() {
  std::lock_guard lock(mu_);
  registrations_.clear();
}

std::vector<Registration> SimState::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::string SimState::RegistrationsJson() const {
  bj::array arr;
  for (const auto& r : Registrations()) {
    arr.push_back(bj::object{{"kind", r.kind},
                             {"clientid", r.clientid},
                             {"platformname", r.platformname},
                             {"url", r.url},
                             {"raw", r.raw}});
  }
  return bj::serialize(arr);
}

base::Error SimState::SetStates(std::string_view code, std::string_view statesJson) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(statesJson, ec);
  if (ec) return base::Fail("states are not JSON: " + ec.message());
  // Parsed in full before the lock, so a bad body or entry leaves the channel as it was. An empty
  // list clears the fixed states.
  auto states = parseStates(v);
  if (!states) return states.error();
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    for (auto& c : d.channels) {
      if (c.chnuniquecode == code) {
        c.states = std::move(*states);
        return {};
      }
    }
  }
  return base::Fail("unknown channel " + std::string(code));
}

void SimState::SetOverride(std::string method, std::string path, Override o) {
  std::lock_guard lock(mu_);
  overrides_[{std::move(method), std::move(path)}] = std::move(o);
}

void SimState::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
}

std::optional<Override> SimState::FindOverride(std::string_view method,
                                               std::string_view path) const {
  std::lock_guard lock(mu_);
  // Method and path must match exactly. The copy returned stays usable after another request
  // clears or replaces the entry.
  auto it = overrides_.find({std::string(method), std::string(path)});
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

// Needs mu_ held. A name that is not known gives nullptr, not a random device; only an empty name
// draws one.
const Device* SimState::pickDevice(std::string_view devname) {
  if (!devname.empty()) return findByName(devices_, devname);
  // With no devices, size() - 1 would wrap round to the largest size_t and the pick would read
  // outside the vector.
  if (devices_.empty()) return nullptr;
  std::uniform_int_distribution<size_t> pick(0, devices_.size() - 1);
  return &devices_[pick(rng_)];
}

std::string SimState::AlarmBody(std::string_view devname, std::string_view chnname,
                                std::optional<int64_t> main, std::optional<int64_t> sub,
                                std::optional<int64_t> state) {
  static constexpr int64_t kMain[] = {1001, 1002, 1003, 1004, 1005, 3001, 3002, 3003, 4001, 4002};
  static constexpr int64_t kSub[] = {1001, 1004, 1005, 1007, 1011, 1012, 3021, 3022, 4023, 4041};
  std::lock_guard lock(mu_);
  const Device* d = pickDevice(devname);
  // An unknown device still gives an alarm: the asked name is passed on and the other device
  // fields stay empty or 0.
  bj::object alarm{{"serialno", d ? d->serialno : ""},
                   {"devip", d ? d->devip : ""},
                   {"devport", d ? d->devport : 0},
                   {"devname", d ? d->devname : std::string(devname)},
                   {"chnname", std::string(chnname)},
                   {"chnno", 0},
                   {"alarmtime", nowText()}};
  if (d && chnname.empty() && !d->channels.empty()) {
    std::uniform_int_distribution<size_t> pick(0, d->channels.size() - 1);
    const Channel& c = d->channels[pick(rng_)];
    alarm["chnname"] = c.chnname;
    alarm["chnno"] = c.chnno;
  } else if (d) {
    for (const auto& c : d->channels) {
      if (c.chnname == chnname) alarm["chnno"] = c.chnno;
    }
  }
  // The range 0 to 9 fits the ten entries of kMain and kSub and has to change with them.
  std::uniform_int_distribution<size_t> pickType(0, 9);
  // value_or evaluates its argument even when a value was given, so a fixed type still advances
  // rng_ as a random one does.
  alarm["alarmmaintype"] = main.value_or(kMain[pickType(rng_)]);
  alarm["alarmsubtype"] = sub.value_or(kSub[pickType(rng_)]);
  alarm["alarmstate"] = state.value_or(std::uniform_int_distribution<int>(0, 1)(rng_));
  alarm["uniquecode"] = d ? d->uniquecode : "";
  return bj::serialize(bj::object{{"alarms", bj::array{alarm}}});
}

std::string SimState::StatusBody(std::string_view devname) {
  std::lock_guard lock(mu_);
  const Device* d = pickDevice(devname);
  bj::array statuses;
  // An unknown device gives an empty list, not an error. The values are fixed and do not follow
  // the states of the channels.
  if (d) {
    statuses.push_back(bj::object{{"serialno", d->serialno},
                                  {"devip", d->devip},
                                  {"devport", d->devport},
                                  {"name", d->devname},
                                  {"updatetime", nowText()},
                                  {"statustype", 1},
                                  {"statusvalue", 1},
                                  {"uniquecode", d->uniquecode}});
  }
  return bj::serialize(bj::object{{"statuses", statuses}});
}

std::string SimState::HeartbeatBody(std::string_view devname) {
  std::lock_guard lock(mu_);
  const Device* d = pickDevice(devname);
  bj::array infos;
  if (d) {
    // A channel whose fixed states hold no type 7 is left out; one with random states always has
    // it and gives one entry.
    for (const auto& c : d->channels) {
      for (const auto& s : statesOf(c)) {
        // Online entries first would end the receiver's handling on an offline one; heartbeats
        // carry the alarm state (type 7) of every channel.
        if (s.statustype != 7) continue;
        infos.push_back(bj::object{{"devuniquecode", d->uniquecode},
                                   {"chnuniquecode", c.chnuniquecode},
                                   {"chnname", c.chnname},
                                   {"chnno", c.chnno},
                                   {"devip", d->devip},
                                   {"devport", d->devport},
                                   {"devname", d->devname},
                                   {"serialno", d->serialno},
                                   {"statustype", s.statustype},
                                   {"statusvalue", s.statusvalue},
                                   {"updatetime", nowText()}});
      }
    }
  }
  return bj::serialize(bj::object{{"infos", infos}});
}

// Tries three sources in turn: receivers registered for the kind, then for status and heartbeat
// the neighbours of registered alarm URLs, then the fallback base. A later source is used only if
// the earlier ones gave nothing. The URLs are copies, for use after the lock is released.
std::vector<std::string> SimState::PushTargets(std::string_view kind,
                                               const std::string& fallbackBase) const {
  const std::string regKind = kind == "heartbeat" ? "heatbeat" : std::string(kind);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) {
    if (r.kind == regKind) out.push_back(r.url);
  }
  if (!out.empty()) return out;
  for (const auto& r : registrations_) {
    if (kind == "alarm") break;
    if (r.kind != "alarm") continue;
    // Everything after the last slash is replaced: an alarm URL ending in /zavo/alarm gives one
    // ending in /zavo/heartbeat for heartbeats.
    const auto slash = r.url.rfind('/');
    if (slash != std::string::npos) out.push_back(r.url.substr(0, slash + 1) + std::string(kind));
  }
  if (out.empty() && !fallbackBase.empty()) out.push_back(fallbackBase + "/" + std::string(kind));
  return out;
}

}  // namespace zavosim
