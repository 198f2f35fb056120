/*
 * Checks the token and cost totals of a session together with the sessions below it. The tests
 * insert rows straight into the sessions table, with its accumulated counters and parent links,
 * and into usage_ledger, then ask for the totals of one id. Counters and ledger describe the same
 * usage, so the larger figure counts and not their sum.
 */
#include <gtest/gtest.h>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_usage.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_provider_types::Usage;
using zelvo_testing::HasValue;

namespace {

struct Tree : OpenedStore {
  StoreResult<SessionUsageTotals> totals(std::string id) { return run_async(session_usage_tree(store, std::move(id))); }
};

// Takes all five counters, since totals report 0 and not an absent value.
Usage counts(int input, int output, int total, int cache_read, int cache_write) {
  return Usage{input, output, total, cache_read, cache_write};
}

}  // namespace

TEST(SessionUsageTree, SessionAloneGivesItsCountersWithNullAsZero) {
  Tree t;
  // Three counters and the cost stay NULL: the counters come out as 0, but the cost stays absent.
  t.run("INSERT INTO sessions (id, working_dir, accumulated_input_tokens, accumulated_total_tokens) "
        "VALUES ('a', '/w', 12, 30)");
  auto r = t.totals("a");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->usage, counts(12, 0, 30, 0, 0));
  EXPECT_EQ(r->cost, std::nullopt);
}

TEST(SessionUsageTree, LargerOfCountersAndLedgerFieldByFieldNeverBoth) {
  Tree t;
  // The ledger adds up to input 40, output 50, total 90, cache write 4 and cost 0.75. Against
  // counters of 100, 5, 105, none and 0.5, the larger of each pair gives 100, 50, 105, 4 and 0.75;
  // cache read 9 stands alone.
  t.run("INSERT INTO sessions (id, working_dir, accumulated_input_tokens, accumulated_output_tokens, "
        "accumulated_total_tokens, accumulated_cache_read_tokens, accumulated_cost) VALUES ('a', '/w', 100, 5, 105, 9, 0.5);"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens, "
        "cache_write_tokens, cost) VALUES ('a', 1, 20, 30, 50, 4, 0.25), ('a', 2, 20, 20, 40, NULL, 0.5);");
  auto r = t.totals("a");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->usage, counts(100, 50, 105, 9, 4));
  EXPECT_EQ(r->cost, 0.75);
}

TEST(SessionUsageTree, EverySessionBelowCountsOnceAlsoInACycle) {
  Tree t;
  // From root the input is 1 + 10 + 100 = 111, and the grandchild's ledger gives output 3 + 4 = 7.
  // `other` has no link to root and stays out. x and y are each other's parent, so the walk must
  // stop by itself: 7 + 70 = 77.
  t.run("INSERT INTO sessions (id, working_dir, parent_session_id, accumulated_input_tokens) VALUES "
        "('root', '/w', NULL, 1), ('child', '/w', 'root', 10), ('grandchild', '/w', 'child', 100), "
        "('other', '/w', NULL, 1000), ('x', '/w', 'y', 7), ('y', '/w', 'x', 70);"
        "INSERT INTO usage_ledger (session_id, created_timestamp, output_tokens) VALUES "
        "('grandchild', 1, 3), ('grandchild', 2, 4), ('other', 3, 50);");
  auto root = t.totals("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->usage, counts(111, 7, 0, 0, 0));
  auto child = t.totals("child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->usage, counts(110, 7, 0, 0, 0));
  auto cycle = t.totals("x");
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->usage, counts(77, 0, 0, 0, 0));
}

TEST(SessionUsageTree, UnknownSessionGivesZerosAndNoCost) {
  Tree t;
  // An unknown id is not an error here, unlike in an update.
  auto r = t.totals("nobody");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->usage, counts(0, 0, 0, 0, 0));
  EXPECT_EQ(r->cost, std::nullopt);
}

TEST(SessionUsageTree, RecordedZeroCostMakesTheCostPresent) {
  Tree t;
  // One recorded 0.0 is enough to make the cost of a's tree present, although b has none; b alone
  // still reports no cost.
  t.run("INSERT INTO sessions (id, working_dir, accumulated_cost) VALUES ('a', '/w', 0.0), ('b', '/w', NULL);"
        "UPDATE sessions SET parent_session_id = 'a' WHERE id = 'b';");
  auto r = t.totals("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cost, 0.0);
  auto b = t.totals("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cost, std::nullopt);
}

TEST(SessionUsageTree, DetachedLedgerRowsCountForNoTree) {
  Tree t;
  // The row with a NULL session_id would add 500 tokens and 9.0 in cost if it were counted.
  t.run("INSERT INTO sessions (id, working_dir) VALUES ('a', '/w');"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, cost) VALUES "
        "(NULL, 1, 500, 9.0), ('a', 2, 5, 1.0);");
  auto r = t.totals("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage, counts(5, 0, 0, 0, 0));
  EXPECT_EQ(r->cost, 1.0);
}

TEST(SessionUsageTree, TotalsBeyondThe32BitRangeAreReportedAsItsMaximum) {
  Tree t;
  // Input is 1,500,000,000 twice, and each output is already the 64-bit maximum. The child's
  // negative total takes nothing away from the parent's 10.
  t.run("INSERT INTO sessions (id, working_dir, parent_session_id, accumulated_input_tokens, "
        "accumulated_output_tokens, accumulated_total_tokens) VALUES "
        "('a', '/w', NULL, 1500000000, 9223372036854775807, 10), "
        "('b', '/w', 'a', 1500000000, 9223372036854775807, -3000000000)");
  auto r = t.totals("a");
  ASSERT_THAT(r, HasValue());
  // 3,000,000,000 does not fit; the output total would overflow 64 bits and saturates instead.
  EXPECT_EQ(r->usage, counts(2147483647, 2147483647, 10, 0, 0));
}

TEST(SessionUsageTree, UnreadableColumnIsAnErrorNotPartialTotals) {
  Tree t;
  // SQLite keeps text that is not a number as text even in an INTEGER column, so this insert
  // succeeds and the trouble appears on reading.
  t.run("INSERT INTO sessions (id, working_dir, accumulated_input_tokens) VALUES ('a', '/w', 'lots')");
  auto r = t.totals("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(r.error().message, "column `accumulated_input_tokens`: expected INTEGER, found TEXT");
}
