/*
 * Two passes turn a batch into its writes, and a running subtraction counts the oldest records to
 * drop; nothing is kept between calls.
 */
#include "bridge/journal_policy.h"

#include <algorithm>
#include <unordered_map>

namespace bridge {

BatchPlan PlanBatch(std::span<const JournalOp> ops) {
  // Position of each insert of this batch, by id, until a delete cancels it.
  std::unordered_map<uint64_t, size_t> inserted;
  std::vector<bool> cancelled(ops.size(), false);
  for (size_t i = 0; i < ops.size(); ++i) {
    const JournalOp& op = ops[i];
    if (op.kind == JournalOp::kInsert) {
      inserted[op.id] = i;
      continue;
    }
    // Only an earlier insert cancels: in insert 7, delete 7, delete 7 the last delete stays,
    // because the erase forgot the id.
    if (auto it = inserted.find(op.id); it != inserted.end()) {
      cancelled[it->second] = true;
      cancelled[i] = true;
      inserted.erase(it);
    }
  }
  BatchPlan plan;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (cancelled[i]) continue;
    if (ops[i].kind == JournalOp::kInsert) {
      plan.inserts.push_back(i);
    } else {
      plan.deletes.push_back(ops[i].id);
    }
  }
  return plan;
}

// Strictly greater, so totals exactly at a bound still fit.
bool Exceeds(const JournalTotals& totals, const JournalBounds& bounds) {
  return totals.pushes > bounds.maxPushes || totals.bytes > bounds.maxBytes;
}

size_t OldestToDrop(const JournalTotals& totals, const JournalBounds& bounds,
                    std::span<const uint64_t> oldestSizes) {
  JournalTotals left = totals;
  size_t n = 0;
  while (n < oldestSizes.size() && Exceeds(left, bounds)) {
    // Both subtractions stop at zero; unsigned totals would otherwise wrap to huge values and keep
    // the loop dropping.
    left.pushes -= left.pushes > 0 ? 1 : 0;
    left.bytes -= std::min(left.bytes, oldestSizes[n]);
    ++n;
  }
  return n;
}

}  // namespace bridge
