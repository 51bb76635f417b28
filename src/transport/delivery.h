#pragma once
// A caller's hold on the messages it handed to a transport. Every message accepted with a ticket
// keeps a reference to it in the outbox until its fate is settled: acknowledged by the broker,
// refused, failed for good or dropped from a full buffer (each of those counted and logged by the
// transport). The caller keeps one reference of its own while it still works. When the last
// reference goes, `settled` runs, on the thread that released it (a transport's thread or lock
// holder, a push worker), so it must be quick and must not call back into a transport.
//
// A transport that closes with messages still held abandons their tickets: those messages were
// never delivered, and `settled` does not run for them.
//
// A ticket may hold a parent: the parent is held until this ticket has gone, and abandoned with it
// (a push's points under a ticket of their own, inside the push's ticket that its rows hold too).

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace transport {

class Delivery {
 public:
  explicit Delivery(std::function<void()> settled, std::shared_ptr<Delivery> parent = nullptr)
      : settled_(std::move(settled)), parent_(std::move(parent)) {}
  ~Delivery() {
    if (abandoned_.load(std::memory_order_acquire)) {
      if (parent_) parent_->Abandon();
    } else if (settled_) {
      settled_();
    }
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // `settled` will not run: a message under this ticket was not delivered.
  void Abandon() { abandoned_.store(true, std::memory_order_release); }

 private:
  std::function<void()> settled_;
  std::shared_ptr<Delivery> parent_;
  std::atomic<bool> abandoned_{false};
};

// Shared by the caller and the outbox entries of its messages; null: nobody waits.
using DeliveryTicket = std::shared_ptr<Delivery>;

}  // namespace transport
