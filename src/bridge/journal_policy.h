#pragma once
// The decisions of the push journal, apart from the database: which operations of a batch reach
// the disk, and which records go when the journal is over its bounds. Plain functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bridge {

// One queued change of the journal: a push recorded, or a push whose handling has finished.
struct JournalOp {
  enum Kind { kInsert, kDelete } kind;
  uint64_t id;
};

// What one batch writes: the positions (in the batch) of the inserts to write, and the ids to
// delete, both in batch order.
struct BatchPlan {
  std::vector<size_t> inserts;
  std::vector<uint64_t> deletes;
};

// A push that finished within the batch that records it is neither written nor deleted: the
// insert and the delete cancel. A delete of an id not inserted in the batch is kept (its record
// was written by an earlier batch, or dropped by the bounds: then it deletes nothing).
BatchPlan PlanBatch(std::span<const JournalOp> ops);

struct JournalBounds {
  uint64_t maxPushes = 1'000'000;
  uint64_t maxBytes = 512ull << 20;
};

// What the journal holds: records and the bytes of their bodies.
struct JournalTotals {
  uint64_t pushes = 0;
  uint64_t bytes = 0;
};

bool Exceeds(const JournalTotals& totals, const JournalBounds& bounds);

// How many of the oldest records (their body sizes in `oldestSizes`, oldest first) to drop so
// that `totals` fits `bounds`: the oldest go first. When the whole list is not enough, all of it;
// the caller then looks at the next oldest.
size_t OldestToDrop(const JournalTotals& totals, const JournalBounds& bounds,
                    std::span<const uint64_t> oldestSizes);

}  // namespace bridge
