#include <gtest/gtest.h>

#include <set>

#include "zelvo-common/uuid.hpp"

TEST(Uuid, RandomVersionFourInLowercaseGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = zelvo_common::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                 // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}
