#pragma once
// The polling job: the current state of every channel learned at the last start, asked of the
// alarm platform on the event loop and written as points of the channel's asset. The scheduler
// runs the job (Job); a run reaches this object only through a gate that Close shuts, so runs
// that start later do nothing and Close can wait for the runs in progress.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/scheduler.h"
#include "bridge/alarm_handler.h"
#include "bridge/model.h"
#include "bridge/observer.h"
#include "bridge/registry_slot.h"
#include "bridge/zavo_client.h"

namespace boost::asio {
class io_context;
}
namespace net::http {
class AsyncClient;
}
namespace ops {
class Metrics;
}

namespace bridge {

class ChannelPolling {
 public:
  // The runs' requests go through `http` (the process's client on `loop`, not owned), or through a
  // client of this object's own on `loop` when it is null. `limits` are those of every request to
  // the alarm platform; `handler` carries out the answers' plans. Everything given by reference
  // or pointer must outlive this object; `nowMs` must not be empty; `observer` may be null.
  ChannelPolling(const RegistrySlot& registry, AlarmHandler& handler, boost::asio::io_context& loop,
                 net::http::AsyncClient* http, logic::Limits limits, ops::Metrics& metrics,
                 std::function<int64_t()> nowMs, Observer* observer);
  // Close().
  ~ChannelPolling();
  ChannelPolling(const ChannelPolling&) = delete;
  ChannelPolling& operator=(const ChannelPolling&) = delete;

  // The job for the polling scheduler: one pollChannels run through the gate, or nothing once it
  // is closed. The job may outlive this object.
  base::Scheduler::Job Job() const;

  // One run of the polling job: the state of every channel learned at the last start, asked on the
  // event loop one channel after another; each answer is written as it arrives. `done` runs once
  // the run has ended (on a loop thread).
  void pollChannels(std::function<void()> done);
  // Turns the state answer of one channel into at most one point.
  void handleChnInfos(const model::GetChnInfoById& msg);

  // Shuts the gate, ends the request in progress of this object's own client (a run then asks for
  // no further channel; the process's client is ended by its owner once its loop has stopped) and
  // waits for the runs in progress. Not on a loop thread. Later calls do nothing more.
  void Close();

 private:
  struct PollGate;
  // Whether polling runs may still reach this object.
  static bool gateOpen(const std::weak_ptr<PollGate>& gate);

  const RegistrySlot& registry_;
  AlarmHandler& handler_;
  const logic::Limits zavoLimits_;
  ops::Metrics& metrics_;
  const std::function<int64_t()> nowMs_;
  Observer* const observer_;
  std::shared_ptr<PollGate> pollGate_;
  // The polling runs' requests to the alarm platform, on the event loop: the process's client, or
  // `ownHttp_`.
  std::unique_ptr<net::http::AsyncClient> ownHttp_;
  net::http::AsyncClient* zavoHttp_;
};

}  // namespace bridge
