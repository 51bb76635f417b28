#include "bridge/registry_slot.h"

#include <utility>

namespace bridge {

RegistrySlot::RegistrySlot() : current_(std::make_shared<const Registry>()) {}

std::shared_ptr<const Registry> RegistrySlot::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RegistrySlot::Publish(Registry registry) {
  auto next = std::make_shared<const Registry>(std::move(registry));
  std::lock_guard lock(mu_);
  current_.swap(next);
  // The previous snapshot is released here or by its last reader.
}

}  // namespace bridge
