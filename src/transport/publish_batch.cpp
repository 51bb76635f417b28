/*
 * Counts the open batches of each thread and gathers wake-ups, one per key, until the outermost
 * batch closes and runs them.
 */
#include "transport/publish_batch.h"

#include <functional>
#include <utility>
#include <vector>

namespace transport {

namespace {

struct OpenBatch {
  int depth = 0;
  bool mayWait = false;
  std::vector<std::pair<const void*, std::function<void()>>> wakes;
};

thread_local OpenBatch tBatch;

}  // namespace

PublishBatch::PublishBatch(Room room) {
  if (tBatch.depth++ == 0) tBatch.mayWait = room == Room::kMayWait;
}

PublishBatch::~PublishBatch() {
  // An inner batch leaves the gathered wake-ups to the outer one.
  if (--tBatch.depth > 0) return;
  tBatch.mayWait = false;
  HandOver();
}

void PublishBatch::HandOver() {
  // Taken out before the calls, so that a wake which defers again adds to another list, not the
  // one being walked.
  auto wakes = std::move(tBatch.wakes);
  tBatch.wakes.clear();
  for (auto& [key, wake] : wakes) wake();
}

bool PublishBatch::Defer(const void* key, std::function<void()> wake) {
  if (tBatch.depth == 0) return false;
  for (const auto& w : tBatch.wakes) {
    if (w.first == key) return true;
  }
  tBatch.wakes.emplace_back(key, std::move(wake));
  return true;
}

bool PublishBatch::MayWait() { return tBatch.depth > 0 && tBatch.mayWait; }

}  // namespace transport
