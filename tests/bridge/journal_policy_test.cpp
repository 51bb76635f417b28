// The push journal's decisions without a database: what a batch writes and what the bounds drop.

#include "bridge/journal_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace bridge {
namespace {

constexpr auto I = JournalOp::kInsert;
constexpr auto D = JournalOp::kDelete;

TEST(JournalPolicyTest, PushFinishedWithinItsBatchIsNeitherWrittenNorDeleted) {
  struct Case {
    const char* name;
    std::vector<JournalOp> ops;
    std::vector<size_t> inserts;
    std::vector<uint64_t> deletes;
  };
  // Inserts are expected as positions in ops, deletes as record ids. In the second case the delete
  // of 1 cancels the insert at position 0, leaving position 1 and no deletes. Order matters: with
  // {D, 3} ahead of {I, 3} both survive, since only a later delete cancels an insert.
  const Case cases[] = {
      {"inserts only", {{I, 1}, {I, 2}}, {0, 1}, {}},
      {"insert then its delete", {{I, 1}, {I, 2}, {D, 1}}, {1}, {}},
      {"delete of an earlier batch's record", {{D, 7}, {I, 8}}, {1}, {7}},
      {"delete before the insert is not a cancel", {{D, 3}, {I, 3}}, {1}, {3}},
      {"deletes keep their order", {{D, 9}, {I, 10}, {D, 4}, {D, 10}}, {}, {9, 4}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchPlan plan = PlanBatch(c.ops);
    EXPECT_EQ(plan.inserts, c.inserts);
    EXPECT_EQ(plan.deletes, c.deletes);
  }
}

TEST(JournalPolicyTest, OldestRecordsGoFirstUntilBothBoundsHold) {
  struct Case {
    const char* name;
    JournalTotals totals;
    JournalBounds bounds;
    std::vector<uint64_t> oldest;
    size_t drop;
  };
  // Totals and bounds are {pushes, bytes}; oldest lists record sizes, oldest first. For "several
  // small ones", 1100 bytes shrink to 1060, 1020 and 980, so three go. With both bounds, one drop
  // satisfies the count, but the bytes need three: 400, 300, 200. The last case stops at the end
  // of the list, with 8 pushes still over the bound of 2.
  const Case cases[] = {
      {"within bounds", {3, 300}, {3, 300}, {100, 100, 100}, 0},
      {"one push too many", {4, 400}, {3, 1000}, {100, 100, 100, 100}, 1},
      {"bytes: a large oldest record frees enough", {3, 1100}, {10, 1000}, {500, 300, 300}, 1},
      {"bytes: several small ones", {4, 1100}, {10, 1000}, {40, 40, 40, 980}, 3},
      {"both bounds, the stricter decides", {5, 500}, {4, 250}, {100, 100, 100, 100, 100}, 3},
      {"a record larger than the bound goes too", {1, 2000}, {10, 1000}, {2000}, 1},
      {"list too short: all of it", {10, 1000}, {2, 1000}, {100, 100}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OldestToDrop(c.totals, c.bounds, c.oldest), c.drop);
  }
  // Totals equal to the bounds still fit, and passing either bound alone is enough, even with 0
  // bytes.
  EXPECT_FALSE(Exceeds({3, 300}, {3, 300}));
  EXPECT_TRUE(Exceeds({3, 301}, {3, 300}));
  EXPECT_TRUE(Exceeds({4, 0}, {3, 300}));
}

}  // namespace
}  // namespace bridge
