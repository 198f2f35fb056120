/*
 * Checks which entry a bounded map drops when a new key arrives at full capacity, and which calls
 * count as use of an entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "zelvo-common/lru_map.hpp"

using zelvo_common::LruMap;

TEST(LruMap, DropsTheLeastRecentlyUsedEntryWhenFull) {
  LruMap<std::string, int> m(3);
  m.put("a", 1);
  m.put("b", 2);
  m.put("c", 3);
  EXPECT_EQ(m.get("a"), 1);  // "b" is now the oldest
  m.put("d", 4);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(m.get("a"), 1);
  EXPECT_EQ(m.get("c"), 3);
  EXPECT_EQ(m.get("d"), 4);
}

TEST(LruMap, PuttingAnExistingKeyReplacesItsValueAndRefreshesIt) {
  LruMap<std::string, int> m(2);
  m.put("a", 1);
  m.put("b", 2);
  m.put("a", 10);  // "b" is now the oldest; nothing is dropped
  EXPECT_EQ(m.size(), 2u);
  m.put("c", 3);
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(m.get("a"), 10);
}

TEST(LruMap, ContainsDoesNotRefresh) {
  LruMap<int, int> m(2);
  m.put(1, 1);
  m.put(2, 2);
  // A lookup with get here would make 2 the oldest, and the put of 3 would then drop 2 instead of
  // 1.
  EXPECT_TRUE(m.contains(1));
  m.put(3, 3);
  EXPECT_FALSE(m.contains(1));
  EXPECT_FALSE(m.get(1).has_value());
}
