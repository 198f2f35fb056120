/*
 * Exercises cost resolution, the copy of a report into a message's usage, and the recording of a
 * report, which updates the session's latest and accumulated columns and adds a usage_ledger row.
 * The Ledger fixture opens a store with one session and reads rows back as joined text, so one
 * string comparison covers a whole row. Many tests first put the session or the ledger into a
 * chosen state with plain SQL, then record a report and compare both tables. The last ones measure
 * the work of a report and compare the sums in usage_ledger_totals with sums taken from the ledger
 * rows.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/usage_ledger.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_provider_types::CostSource;
using zelvo_provider_types::Pricing;
using zelvo_provider_types::Usage;
using zelvo_testing::ErrorIs;

namespace {

// Sets the order of the values in the expected ledger strings. created_timestamp is left out
// because it depends on the clock; one test checks it separately.
constexpr std::string_view kLedgerColumns =
    "session_id, provider, model, input_tokens, output_tokens, total_tokens, cache_read_tokens, cache_write_tokens, "
    "cost, cost_source, is_compaction";
// The total comes first here but third in Usage and in the ledger columns, so Usage{100, 20, 120,
// 30, 40} reads back as "120|100|20|30|40".
constexpr std::string_view kLatestColumns =
    "total_tokens, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens";
constexpr std::string_view kAccumulatedColumns =
    "accumulated_total_tokens, accumulated_input_tokens, accumulated_output_tokens, accumulated_cache_read_tokens, "
    "accumulated_cache_write_tokens, accumulated_cost";

// Cost and source are separate arguments so that a case can give a cost without a source, which
// resolve_usage_cost still has to treat as reported.
InferenceUsage report(std::string model, Usage usage, std::optional<double> cost = std::nullopt,
                      std::optional<CostSource> source = std::nullopt) {
  InferenceUsage r;
  r.model = std::move(model);
  r.usage = usage;
  r.cost = cost;
  r.cost_source = source;
  return r;
}

// The session row has to exist before a report is recorded, since an unknown id is an error, and
// its provider_name is what the ledger rows copy.
struct Ledger : OpenedStore {
  Ledger() { run("INSERT INTO sessions (id, working_dir, provider_name) VALUES ('s', '/w', 'anthropic')"); }

  // Builds a Session with just an id and a schedule; the totals and the provider that tests expect
  // come from the database row. Leaving out the schedule clears the one stored on the session.
  StoreResult<void> record(const InferenceUsage& r, bool compaction = false, std::string id = "s",
                           std::optional<std::string> schedule = std::nullopt) {
    Session session;
    session.id = std::move(id);
    session.schedule_id = std::move(schedule);
    return run_async(record_usage_ledger(store, session, r, compaction));
  }
  std::vector<std::string> ledger() { return quoted_rows(*db, kLedgerColumns, "FROM usage_ledger ORDER BY id"); }
  // at(0) throws when the session row is missing, where operator[] would read past the end of the
  // vector.
  std::string latest() { return quoted_rows(*db, kLatestColumns, "FROM sessions WHERE id = 's'").at(0); }
  std::string accumulated() { return quoted_rows(*db, kAccumulatedColumns, "FROM sessions WHERE id = 's'").at(0); }
};

}  // namespace

TEST(ResolveUsageCost, ReportedCostEstimateOrNothing) {
  // Counts calls to the price list. It is reset for each case, so a case can also check that no
  // lookup was made.
  int lookups = 0;
  const PricingLookup prices = [&](std::string_view provider, std::string_view model) -> std::optional<Pricing> {
    ++lookups;
    if (provider == "openai" && model == "gpt") return Pricing{2.0, 8.0, std::nullopt, std::nullopt, {}};
    // A price list that is found but has no output price costs a lookup and still gives no
    // estimate, not one from input tokens alone.
    if (provider == "openai" && model == "no-output") return Pricing{2.0, std::nullopt, std::nullopt, std::nullopt, {}};
    return std::nullopt;
  };
  // With prices per million tokens this costs 1,000,000 x 2.0 / 1,000,000 = 2.0 for input plus
  // 500,000 x 8.0 / 1,000,000 = 4.0 for output, the 6.0 expected below.
  const Usage used{1'000'000, 500'000, 1'500'000, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::optional<std::string> provider;
    InferenceUsage report;
    ResolvedCost expected;
    int lookups;
  };
  const std::vector<Case> cases = {
      {"reported cost, even zero, wins without a lookup", "openai", report("gpt", used, 0.0),
       {0.0, CostSource::ProviderReported}, 0},
      {"an earlier estimate counts as a reported figure", "openai", report("gpt", used, 1.5, CostSource::Estimated),
       {1.5, CostSource::ProviderReported}, 0},
      {"estimate from the price list", "openai", report("gpt", used), {6.0, CostSource::Estimated}, 1},
      {"no provider, no estimate and no lookup", std::nullopt, report("gpt", used), {}, 0},
      {"no price list", "openai", report("unknown", used), {}, 1},
      {"price list without output price", "openai", report("no-output", used), {}, 1},
  };
  for (const auto& c : cases) {
    lookups = 0;
    EXPECT_EQ(resolve_usage_cost(c.provider, c.report, prices), c.expected) << c.name;
    EXPECT_EQ(lookups, c.lookups) << c.name;
  }
}

TEST(MessageUsageOf, CopiesCountsCostAndTimesWithTheFlag) {
  // The five counts all differ, so two fields swapped in the copy would break the comparison.
  auto r = report("m", Usage{1, 2, 3, 4, 5}, 0.25, CostSource::Estimated);
  r.elapsed_ms = 900;
  r.time_to_first_token_ms = 120;
  const auto u = message_usage_of(r, true);
  EXPECT_EQ(u, (zelvo_provider_types::MessageUsage{1, 2, 3, 4, 5, 0.25, CostSource::Estimated, 900, 120, true}));
  EXPECT_FALSE(message_usage_of(r, false).is_compaction);
}

TEST(RecordUsageLedger, LatestIsReplacedTotalsAddUpAndEveryCallGetsARow) {
  Ledger l;
  // Cut to whole seconds like the stored timestamp; a finer value could be later than a stamp
  // taken in the same second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // An old fixed time makes the update visible at once, without waiting for the clock to move on.
  l.run("UPDATE sessions SET updated_at = '2001-01-01 00:00:00'");
  ASSERT_TRUE(l.record(report("claude", Usage{100, 20, 120, 30, 40}, 0.5, CostSource::ProviderReported)));
  EXPECT_EQ(l.latest(), "120|100|20|30|40");
  EXPECT_EQ(l.accumulated(), "120|100|20|30|40|0.5");
  EXPECT_NE(query_texts(*l.db, "SELECT updated_at FROM sessions")[0], "2001-01-01 00:00:00");

  ASSERT_TRUE(l.record(report("claude-2", Usage{10, 5, 15, std::nullopt, 1}, 0.25, CostSource::Estimated), true));
  // The missing cache read count replaces the earlier 30 with NULL: the latest columns describe
  // the last call alone.
  EXPECT_EQ(l.latest(), "15|10|5|NULL|1");
  // The totals add up column by column: 120 + 15, 100 + 10, 20 + 5, 30 + 1 missing count taken as
  // 0, 40 + 1, and 0.5 + 0.25 for the cost.
  EXPECT_EQ(l.accumulated(), "135|110|25|30|41|0.75");
  EXPECT_EQ(l.ledger(), (std::vector<std::string>{
                            "'s'|'anthropic'|'claude'|100|20|120|30|40|0.5|'provider_reported'|0",
                            "'s'|'anthropic'|'claude-2'|10|5|15|NULL|1|0.25|'estimated'|1",
                        }));
  const auto stamped = query_int(*l.db, "SELECT MIN(created_timestamp) FROM usage_ledger");
  EXPECT_GE(stamped, before);
  // The 60 seconds leave room for a slow machine while still catching a stamp in another unit,
  // such as milliseconds.
  EXPECT_LE(stamped, before + 60);
  // SQLite keeps a type with each value, so a timestamp stored as text would pass unnoticed
  // without this check.
  EXPECT_EQ(query_texts(*l.db, "SELECT typeof(created_timestamp) FROM usage_ledger LIMIT 1")[0], "integer");
}

TEST(RecordUsageLedger, ReportWithoutCountsOrCost) {
  Ledger l;
  // Session and ledger both start at 7, so the totals are not ahead of the ledger and no
  // carried-forward row gets in the way.
  l.run("UPDATE sessions SET accumulated_input_tokens = 7, accumulated_total_tokens = 7, input_tokens = 7, "
        "total_tokens = 7, accumulated_cost = NULL;"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, total_tokens) VALUES ('s', 1, 7, 7)");
  ASSERT_TRUE(l.record(report("", Usage{})));
  EXPECT_EQ(l.latest(), "NULL|NULL|NULL|NULL|NULL");
  // Missing counts leave the totals as they were, and a cost that was never known stays NULL; 0
  // would claim that the calls were free.
  EXPECT_EQ(l.accumulated(), "7|7|0|0|0|NULL");
  EXPECT_EQ(l.ledger().back(), "'s'|'anthropic'|''|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0");

  // The first known cost is taken as it is; a later call without one leaves it.
  ASSERT_TRUE(l.record(report("m", Usage{}, 0.125, CostSource::ProviderReported)));
  ASSERT_TRUE(l.record(report("m", Usage{})));
  EXPECT_EQ(l.accumulated(), "7|7|0|0|0|0.125");
}

TEST(RecordUsageLedger, NegativeCountsAreStoredAsReported) {
  Ledger l;
  ASSERT_TRUE(l.record(report("m", Usage{-5, 3, -2, std::nullopt, std::nullopt})));
  // Reported counts are not floored at 0, unlike the differences in a carried-forward row. The
  // accumulated input goes below zero in the same way.
  EXPECT_EQ(l.latest(), "-2|-5|3|NULL|NULL");
  EXPECT_EQ(l.accumulated(), "-2|-5|3|0|0|NULL");
}

TEST(RecordUsageLedger, ProviderIsASnapshotAndScheduleFollowsTheRecord) {
  Ledger l;
  ASSERT_TRUE(l.record(report("a", Usage{}), false, "s", "job-1"));
  EXPECT_EQ(query_texts(*l.db, "SELECT schedule_id FROM sessions"), std::vector<std::string>{"job-1"});
  // The provider is read from the session when the report is recorded, so changing it now affects
  // later rows and leaves the first at 'anthropic'.
  l.run("UPDATE sessions SET provider_name = 'openai'");
  ASSERT_TRUE(l.record(report("b", Usage{})));
  l.run("UPDATE sessions SET provider_name = NULL");
  ASSERT_TRUE(l.record(report("c", Usage{})));
  EXPECT_EQ(quoted_rows(*l.db, "provider, model", "FROM usage_ledger ORDER BY id"),
            (std::vector<std::string>{"'anthropic'|'a'", "'openai'|'b'", "NULL|'c'"}));
  // The later reports came from a Session without a schedule, which cleared 'job-1'.
  EXPECT_EQ(query_texts(*l.db, "SELECT schedule_id FROM sessions"), std::vector<std::string>{"<null>"});
}

TEST(RecordUsageLedger, TotalsBeyondTheLedgerAreCarriedForwardOnce) {
  Ledger l;
  // The session is ahead of the ledger by 1000 - 400 = 600 input, 1050 - 480 = 570 total and 9 - 4
  // = 5 cache read tokens, and by 2.0 - 0.5 = 1.5 in cost. Output is behind, 50 - 80 = -30, and
  // becomes 0. The total is a difference of its own, not the sum of the other two.
  l.run("UPDATE sessions SET accumulated_input_tokens = 1000, accumulated_output_tokens = 50, "
        "accumulated_total_tokens = 1050, accumulated_cache_read_tokens = 9, accumulated_cost = 2.0;"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens, "
        "cache_read_tokens, cost) VALUES ('s', 1, 400, 80, 480, 4, 0.5)");
  ASSERT_TRUE(l.record(report("m", Usage{1, 1, 2, std::nullopt, std::nullopt}, 0.01, CostSource::ProviderReported)));
  // No second carried row may appear: the first brought the ledger's input to 1000, and each
  // report then adds the same 1 to both sides.
  ASSERT_TRUE(l.record(report("m", Usage{1, 1, 2, std::nullopt, std::nullopt})));
  // The carried row floors the output difference at 0 and carries the cache difference along.
  EXPECT_EQ(quoted_rows(*l.db, "provider, model, input_tokens, output_tokens, total_tokens, cache_read_tokens, "
                               "cache_write_tokens, cost, cost_source, is_compaction",
                        "FROM usage_ledger WHERE id > 1 ORDER BY id"),
            (std::vector<std::string>{
                "NULL|NULL|600|0|570|5|0|1.5|'carried_forward'|0",
                "'anthropic'|'m'|1|1|2|NULL|NULL|0.01|'provider_reported'|0",
                "'anthropic'|'m'|1|1|2|NULL|NULL|NULL|NULL|0",
            }));
}

TEST(RecordUsageLedger, WhatTriggersACarriedForwardRow) {
  struct Case {
    std::string name;
    std::string totals;  // assignments to the session's accumulated columns
    bool carried;
  };
  // The ledger holds one row of 10 tokens of each kind and a cost of 1.0.
  const std::vector<Case> cases = {
      {"nothing beyond the ledger", "accumulated_input_tokens = 10, accumulated_cost = 1.0", false},
      {"only cache reads beyond", "accumulated_cache_read_tokens = 500, accumulated_cache_write_tokens = 500", false},
      {"cost beyond by at most 1e-9", "accumulated_cost = 1.0 + 5e-10", false},
      {"cost beyond by more", "accumulated_cost = 1.001", true},
      {"input beyond", "accumulated_input_tokens = 11", true},
      {"output beyond", "accumulated_output_tokens = 11", true},
      {"total beyond", "accumulated_total_tokens = 11", true},
  };
  // Each case gets a new store, since a carried-forward row closes the gap and would hide the
  // effect of the next case. The cost tolerance absorbs rounding in floating-point sums: 5e-10
  // lies within 1e-9, while 0.001 does not. Cache counts alone never trigger a row, although they
  // are carried along when something else does.
  for (const auto& c : cases) {
    Ledger l;
    l.run("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens, "
          "cache_read_tokens, cache_write_tokens, cost) VALUES ('s', 1, 10, 10, 10, 10, 10, 1.0);"
          "UPDATE sessions SET " + c.totals);
    ASSERT_TRUE(l.record(report("m", Usage{})));
    EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger WHERE cost_source = 'carried_forward'"),
              c.carried ? 1 : 0)
        << c.name;
    // The row inserted above and the report's own row make 2; a carried-forward row makes 3.
    EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger"), c.carried ? 3 : 2) << c.name;
  }
}

TEST(RecordUsageLedger, UnknownSessionFailsAndWritesNothing) {
  Ledger l;
  auto r = l.record(report("m", Usage{1, 1, 2, 0, 0}, 1.0, CostSource::ProviderReported), false, "nobody");
  ASSERT_FALSE(r);
  // Has to hold before the next line dereferences it; ASSERT ends the test here when the error
  // carries no database part.
  ASSERT_TRUE(r.error().database);
  EXPECT_EQ(r.error().database->kind, sql::Error::Kind::RowNotFound);
  EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger"), 0);
}

TEST(RecordUsageLedger, AFailingStepRollsBackTheWholeReport) {
  Ledger l;
  // The session's 100 input tokens against an empty ledger call for a carried-forward row first.
  // Its model is NULL, so the trigger's condition is not true and the row gets in; the report's
  // row is then refused. RAISE(ABORT) undoes just the failing statement, so the earlier writes
  // disappear only if the whole transaction is rolled back.
  l.run("UPDATE sessions SET accumulated_input_tokens = 100, updated_at = '2001-01-01 00:00:00';"
        "CREATE TRIGGER refuse BEFORE INSERT ON usage_ledger WHEN NEW.model = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto accumulated = l.accumulated();
  auto r = l.record(report("boom", Usage{5, 5, 10, 0, 0}, 1.0, CostSource::ProviderReported));
  ASSERT_THAT(r, ErrorIs("refused"));
  EXPECT_EQ(l.accumulated(), accumulated);
  EXPECT_EQ(l.latest(), "NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger"), 0);  // nor the carried row
  EXPECT_EQ(query_texts(*l.db, "SELECT updated_at FROM sessions"), std::vector<std::string>{"2001-01-01 00:00:00"});
}

TEST(RecordUsageLedger, ConcurrentReportsAllCount) {
  Ledger l;
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  // Failures are counted across the threads and checked once after the joins, which keeps the
  // test's assertions on the main thread.
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = blocking::record_usage_ledger(*l.pool, "s", std::nullopt,
                                               report("m", Usage{1, 2, 3, 0, 0}, 0.5, CostSource::ProviderReported),
                                               false);
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 80 reports of 1, 2 and 3 tokens give 80, 160 and 240, and 80 x 0.5 gives 40.0. An update lost
  // between two writers would leave a smaller number. 0.5 is exact in binary, so the order of the
  // additions can't change the text.
  EXPECT_EQ(l.accumulated(), "240|80|160|0|0|40.0");
  EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger"), kWriters * kEach);
}

namespace {

// SQLite virtual-machine steps that one report takes on the test's own connection: the work of
// the report's statements, whatever the machine's speed.
std::int64_t steps_of_one_report(Ledger& l) {
  std::int64_t steps = 0;
  // An interval of 1 asks for a call at every virtual-machine instruction. The callback must
  // return 0, because any other value interrupts the running statement.
  sqlite3_progress_handler(
      l.db->handle(), 1,
      [](void* count) {
        ++*static_cast<std::int64_t*>(count);
        return 0;
      },
      &steps);
  // The progress handler belongs to this one connection, so the report is recorded in a
  // transaction on it; work done on a pooled connection would not be counted.
  auto tx = sql::Transaction::begin_immediate(*l.db);
  EXPECT_TRUE(tx);
  if (tx) {
    EXPECT_TRUE(blocking::record_usage_ledger(*tx, "s", std::nullopt,
                                              report("m", Usage{1, 2, 3, 0, 0}, 0.5, CostSource::ProviderReported),
                                              false));
    EXPECT_TRUE(tx->commit());
  }
  // Removes the handler before steps goes out of scope; otherwise the next statement on this
  // connection would write through a dangling pointer. The checks above are EXPECT, not ASSERT, so
  // this line is reached even when one fails.
  sqlite3_progress_handler(l.db->handle(), 0, nullptr, nullptr);
  return steps;
}

// Each sum needs COALESCE because joining NULL with || makes the whole string NULL. Rows without a
// session are left out, as they belong to no kept sum.
constexpr std::string_view kSumsOfTheLedger =
    "SELECT session_id || '|' || COUNT(*) || '|' || COALESCE(SUM(input_tokens), 0) || '|' || "
    "COALESCE(SUM(output_tokens), 0) || '|' || COALESCE(SUM(total_tokens), 0) || '|' || "
    "COALESCE(SUM(cache_read_tokens), 0) || '|' || COALESCE(SUM(cache_write_tokens), 0) || '|' || "
    "COALESCE(SUM(cost), 0.0) FROM usage_ledger WHERE session_id IS NOT NULL GROUP BY session_id ORDER BY session_id";
// Has the same columns in the same order as the query above, so the two results can be compared as
// text.
constexpr std::string_view kKeptSums =
    "SELECT session_id || '|' || row_count || '|' || input_sum || '|' || output_sum || '|' || total_sum || '|' || "
    "cache_read_sum || '|' || cache_write_sum || '|' || cost_sum FROM usage_ledger_totals ORDER BY session_id";

}  // namespace

// Recording a call does not read the whole ledger: a session with thousands of ledger rows takes
// the same work as one with a single row.
TEST(RecordUsageLedger, WorkDoesNotGrowWithTheLedger) {
  Ledger short_ledger;
  // Recorded before measuring, in both stores, because a session's first report may have to sum
  // the rows already there. Only the reports after it are meant to cost the same.
  ASSERT_TRUE(short_ledger.record(report("m", Usage{1, 2, 3, 0, 0})));
  const auto short_steps = steps_of_one_report(short_ledger);

  Ledger long_ledger;
  // The 5000 rows put the ledger at 50,000 input tokens, far ahead of the session's totals, so no
  // carried-forward row adds work to the measured report.
  long_ledger.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                  "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens, "
                  "cost) SELECT 's', i, 10, 1, 11, 0.25 FROM n");
  ASSERT_TRUE(long_ledger.record(report("m", Usage{1, 2, 3, 0, 0})));
  const auto long_steps = steps_of_one_report(long_ledger);

  EXPECT_GT(short_steps, 0);
  // Allows up to half as much work again for small differences; a scan would add steps for each of
  // the 5001 rows.
  EXPECT_LT(long_steps, short_steps * 3 / 2) << short_steps;
}

// The sums the carried-forward check reads follow every change to the ledger, made by this
// program or by any other writer of the file (here a connection of its own), and last across
// openings of the store.
TEST(RecordUsageLedger, SumsFollowEveryWriterOfTheLedger) {
  Ledger l;
  l.run("INSERT INTO sessions (id, working_dir) VALUES ('t', '/w');"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, cost) VALUES ('s', 1, 5, 0.1);"
        "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, cost) VALUES ('t', 1, 7, NULL)");
  // The first report sums what the ledger already holds.
  ASSERT_TRUE(l.record(report("m", Usage{1, 2, 3, 4, 5}, 0.5, CostSource::ProviderReported)));
  EXPECT_EQ(query_texts(*l.db, kKeptSums), query_texts(*l.db, kSumsOfTheLedger));
  // The inserted row and the report together: 2 rows, 5 + 1 = 6 input tokens and 0.1 + 0.5 = 0.6
  // in cost. The missing counts of the first row add nothing.
  EXPECT_EQ(query_texts(*l.db, kKeptSums)[0], "s|2|6|2|3|4|5|0.6");

  // Together these cover one insert for several sessions, a change of values in place, a move
  // between sessions, rows gaining and losing their session, and a delete. Their order matters:
  // the ids refer to rows made earlier, where 1 and 2 are inserted above and 3 is the report.
  const char* const changes[] = {
      "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, cost) "
      "VALUES ('s', 2, 100, 10, 1.5), ('t', 2, NULL, 3, 0.25), (NULL, 2, 9, 9, 9.0)",
      "UPDATE usage_ledger SET input_tokens = input_tokens + 1, cost = 2.0 WHERE id = 1",
      "UPDATE usage_ledger SET session_id = 't' WHERE id = 1",
      "UPDATE usage_ledger SET session_id = 's' WHERE session_id IS NULL",
      "DELETE FROM usage_ledger WHERE id = 3",
      "UPDATE usage_ledger SET session_id = NULL WHERE session_id = 't'",
  };
  for (const char* change : changes) {
    l.run(change);
    // Compared after every change, so a failure names the statement that first made the sums
    // drift.
    EXPECT_EQ(query_texts(*l.db, kKeptSums), query_texts(*l.db, kSumsOfTheLedger)) << change;
  }
  // A session whose rows are all detached keeps no sums.
  EXPECT_EQ(query_int(*l.db, "SELECT COUNT(*) FROM usage_ledger_totals WHERE session_id = 't'"), 0);

  // Another opening of the store carries forward exactly what the totals hold beyond the ledger.
  const auto ledger_input = query_int(*l.db, "SELECT SUM(input_tokens) FROM usage_ledger WHERE session_id = 's'");
  l.run("UPDATE sessions SET accumulated_input_tokens = 1000, accumulated_cost = NULL WHERE id = 's'");
  // A second pool on the same file has to work from what is stored there, not from anything the
  // first one holds in memory.
  auto reopened = pool_on(l.path());
  ASSERT_TRUE(blocking::record_usage_ledger(*reopened, "s", std::nullopt, report("m", Usage{}), false));
  EXPECT_EQ(query_int(*l.db, "SELECT input_tokens FROM usage_ledger WHERE cost_source = 'carried_forward'"),
            1000 - ledger_input);
  EXPECT_EQ(query_texts(*l.db, kKeptSums), query_texts(*l.db, kSumsOfTheLedger));
}
