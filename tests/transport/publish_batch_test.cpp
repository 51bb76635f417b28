#include "transport/publish_batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace transport {
namespace {

TEST(PublishBatchTest, WakesEachTransportOnceWhenTheOutermostBatchEnds) {
  std::vector<int> woken;
  const int a = 0, b = 0;
  EXPECT_FALSE(PublishBatch::Defer(&a, [&] { woken.push_back(1); }));  // no batch: wake yourself
  {
    PublishBatch outer;
    EXPECT_TRUE(PublishBatch::Defer(&a, [&] { woken.push_back(1); }));
    {
      PublishBatch inner;
      EXPECT_TRUE(PublishBatch::Defer(&b, [&] { woken.push_back(2); }));
      EXPECT_TRUE(PublishBatch::Defer(&a, [&] { woken.push_back(3); }));
    }
    EXPECT_TRUE(woken.empty());  // the inner end hands nothing over yet
  }
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  // Once ended, a thread's next batch starts empty.
  { PublishBatch again; }
  EXPECT_EQ(woken.size(), 2u);
  EXPECT_FALSE(PublishBatch::Defer(&a, [] {}));
}

TEST(PublishBatchTest, OnlyAnOutermostBatchThatMayWaitLetsItsPublisherWait) {
  EXPECT_FALSE(PublishBatch::MayWait());  // no batch: an event-loop handler, say
  {
    const PublishBatch loop;
    EXPECT_FALSE(PublishBatch::MayWait());
    {
      const PublishBatch inner(PublishBatch::Room::kMayWait);
      EXPECT_FALSE(PublishBatch::MayWait()) << "the outermost batch decides";
    }
  }
  {
    const PublishBatch worker(PublishBatch::Room::kMayWait);
    { const PublishBatch inner; }
    EXPECT_TRUE(PublishBatch::MayWait());
  }
  EXPECT_FALSE(PublishBatch::MayWait()) << "a later publish outside any batch";
}

}  // namespace
}  // namespace transport
