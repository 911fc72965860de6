// The block cache's memory bound: the least recently used ready blocks go
// first, and a block being fetched is never dropped under its readers.
#include <gtest/gtest.h>

#include "mount/block_cache.h"
#include "mount/meta_cache.h"

namespace {

TEST(BlockCache, DropsTheLeastRecentlyUsedReadyBlocksPastTheLimit) {
  mount::BlockCache cache(3 * 100);
  bool created = false;
  for (int i = 0; i < 3; ++i) {
    auto b = cache.acquire("f", i, &created);
    ASSERT_TRUE(created);
    b->setReady(std::string(100, char('a' + i)));
    cache.filled(100);
  }
  // Block 0 used again: block 1 is now the oldest.
  ASSERT_TRUE(cache.find("f", 0));
  auto pending = cache.acquire("g", 0, &created);  // being fetched
  ASSERT_TRUE(created);
  auto b3 = cache.acquire("f", 3, &created);
  b3->setReady(std::string(100, 'd'));
  cache.filled(100);
  EXPECT_FALSE(cache.find("f", 1));
  EXPECT_TRUE(cache.find("f", 0));
  EXPECT_TRUE(cache.find("f", 2));
  EXPECT_TRUE(cache.find("f", 3));
  EXPECT_EQ(cache.heldBytes(), 300);

  // A pending block outlives any pressure; the one a reader holds keeps its bytes.
  auto held = cache.find("f", 2);
  for (int i = 4; i < 10; ++i) {
    auto b = cache.acquire("f", i, &created);
    b->setReady(std::string(100, 'z'));
    cache.filled(100);
  }
  EXPECT_EQ(cache.find("g", 0), pending);
  EXPECT_EQ(held->data(), std::string(100, 'c'));
  EXPECT_LE(cache.heldBytes(), 300);
  // A second reader of a block someone fetches waits for that fetch.
  auto again = cache.acquire("g", 0, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, pending);
  // A failed block is forgotten, so the next read fetches afresh.
  pending->setFailed(5);
  cache.drop("g", 0);
  cache.acquire("g", 0, &created);
  EXPECT_TRUE(created);
}

TEST(MetaCache, ListingsAnswerForTheirEntriesAndChangesShowAtOnce) {
  mount::MetaCache meta(std::chrono::seconds(60));
  mount::Attr a;
  EXPECT_EQ(meta.lookup("/d/x", &a), mount::MetaCache::Known::Unknown);
  meta.putListing("/d", {{"x", {false, 5, 1}}, {"sub", {true, 0, 2}}});
  EXPECT_EQ(meta.lookup("/d/x", &a), mount::MetaCache::Known::Present);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(meta.lookup("/d/none", &a), mount::MetaCache::Known::Absent);
  meta.added("/d/new", {false, 3, 4});
  meta.removed("/d/x");
  mount::Listing l;
  ASSERT_TRUE(meta.listing("/d", &l));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].first, "new");
  EXPECT_EQ(l[1].first, "sub");
  EXPECT_EQ(meta.lookup("/d/x", &a), mount::MetaCache::Known::Absent);
  meta.madeDir("/d/made", 9);
  ASSERT_TRUE(meta.listing("/d/made", &l));
  EXPECT_TRUE(l.empty());

  mount::MetaCache stale(std::chrono::seconds(0));
  stale.putListing("/d", {{"x", {false, 5, 1}}});
  EXPECT_EQ(stale.lookup("/d/x", &a), mount::MetaCache::Known::Unknown);
  EXPECT_FALSE(stale.listing("/d", &l));
}

}  // namespace
