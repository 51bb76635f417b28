#pragma once
// Where the driver keeps its current registry: the start sequence publishes a new snapshot as a
// whole, the push handlers and polling runs read whichever is current. Safe from any thread.

#include <memory>
#include <mutex>

#include "bridge/registry.h"

namespace bridge {

class RegistrySlot {
 public:
  // Holds an empty registry until the first Publish.
  RegistrySlot();
  RegistrySlot(const RegistrySlot&) = delete;
  RegistrySlot& operator=(const RegistrySlot&) = delete;

  // The current snapshot; never null. It stays valid for as long as the caller holds it, also
  // after a later Publish.
  std::shared_ptr<const Registry> Current() const;
  // Makes `registry` the current snapshot.
  void Publish(Registry registry);

 private:
  mutable std::mutex mu_;  // guards the pointer `current_` only
  std::shared_ptr<const Registry> current_;
};

}  // namespace bridge
