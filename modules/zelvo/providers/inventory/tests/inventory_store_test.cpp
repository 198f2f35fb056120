/*
 * Checks how model lists, attempt times and errors are written to and read from the inventory
 * tables, and how the set of refreshing keys behaves when a lock holder fails. The tests write
 * through the store's coroutines, then read back through the store or over a second plain
 * connection to the same database. That second connection also plants what the store would not
 * write itself: old times, damaged values, and triggers that make an insert fail. The last test
 * shows that a blocked database does not block the io_context.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inventory_test_support.hpp"
#include "testing/async_run.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/session/inventory_schema.hpp"

namespace zelvo::providers {
namespace {

using inventory_test::TestStore;
using session::test_support::open_plain;
using session::test_support::quoted_rows;
using zelvo_testing::run_async;

// Calls that differ in `key` share provider and family, so rows are told apart by the key alone.
// The default is 64 characters long, and tests that need a second entry pass 64 times 'b'.
InventoryIdentity identity(std::string key = std::string(64, 'a')) {
  return InventoryIdentity{"house", "house-family", std::move(key)};
}

// A failed read counts as a test failure and returns the same nullopt as a missing row. Tests that
// expect a read to fail call inventory_read_models directly.
std::optional<ProviderInventoryEntry> read(TestStore& t, const InventoryIdentity& id = identity()) {
  auto r = run_async(inventory_read_models(t.inventory, id));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::nullopt;
}

std::vector<std::string> model_ids(const ProviderInventoryEntry& e) {
  std::vector<std::string> out;
  for (const auto& m : e.models) out.push_back(m.model_id);
  return out;
}

void store(TestStore& t, std::vector<std::string> ids, const InventoryIdentity& id = identity()) {
  auto r = run_async(inventory_store_models(t.inventory, id, std::move(ids)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
}

TEST(InventoryStore, AKeyWithoutARowReadsAsNone) {
  TestStore t;
  EXPECT_EQ(read(t), std::nullopt);
}

TEST(InventoryStore, StoringKeepsOnlyChatModelsInOrder) {
  TestStore t;
  // Two of the six ids remain, in the order given. Matching ignores case, as Cohere-ReRank-3 here
  // and x-RERANK below are both dropped.
  store(t, {"zz-house-b", "text-embedding-3-small", "zz-house-a", "gpt-4o-mini-tts", "Cohere-ReRank-3", "whisper-asr"});
  auto entry = read(t);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(model_ids(*entry), (std::vector<std::string>{"zz-house-b", "zz-house-a"}));
  // The listing supplies ids alone, so the name repeats the id, the optional fields stay empty and
  // the model is not recommended.
  EXPECT_EQ(entry->models[0], (ProviderInventoryModel{"zz-house-b", "zz-house-b", std::nullopt, std::nullopt,
                                                      std::nullopt, false}));
  ASSERT_TRUE(entry->last_updated_at.has_value());
  EXPECT_EQ(entry->last_updated_at, entry->last_refresh_attempt_at);
  EXPECT_EQ(entry->last_refresh_error, std::nullopt);

  store(t, {"text-embedding-3-small", "gpt-4o-mini-tts", "x-RERANK", "asr-1"});
  entry = read(t);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->models.empty()) << "a list with no chat model still stores";
  EXPECT_TRUE(entry->last_updated_at.has_value());
}

TEST(InventoryStore, ANewListReplacesTheWholeOldOne) {
  TestStore t;
  store(t, {"m1", "m2", "m3"});
  store(t, {"n1", "n2"});
  // Storing under another key comes last, so the query below also shows that it leaves the list of
  // the first key alone.
  store(t, {"o1"}, identity(std::string(64, 'b')));
  auto c = open_plain(t.database());
  // The first column is a comparison that is false for the 64-character key, hence the leading 0.
  // The ordinals start again at 0 for the new list; a leftover of the longer old one would show up
  // as ordinal 2 with 'm3'.
  EXPECT_EQ(quoted_rows(*c, "inventory_key = 'aa' || '', ordinal, model_id",
                        "FROM provider_inventory_models WHERE inventory_key = '" + std::string(64, 'a') +
                            "' ORDER BY ordinal"),
            (std::vector<std::string>{"0|0|'n1'", "0|1|'n2'"}));
  EXPECT_EQ(read(t, identity(std::string(64, 'b')))->models.size(), 1U);
}

TEST(InventoryStore, AttemptRecordsKeepTheStoredListAndItsTime) {
  TestStore t;
  store(t, {"m1"});
  const auto t1 = read(t)->last_updated_at;

  // Recording a failure moves the attempt time and sets the error, but touches neither the models
  // nor the time of the last good list.
  ASSERT_TRUE(run_async(inventory_record_attempt_result(t.inventory, identity(), "Authentication failed")).has_value());
  auto failed = read(t);
  EXPECT_EQ(failed->last_updated_at, t1);
  EXPECT_EQ(failed->last_refresh_error, "Authentication failed");
  EXPECT_EQ(model_ids(*failed), (std::vector<std::string>{"m1"}));
  const auto t2 = failed->last_refresh_attempt_at;
  ASSERT_TRUE(t2.has_value());
  // Compared in whole seconds and with >=, because both writes can fall within the same second.
  EXPECT_GE(t2->seconds, t1->seconds);

  // A new attempt clears the earlier error at its start, before its own outcome is known.
  ASSERT_TRUE(run_async(inventory_record_attempt_start(t.inventory, identity())).has_value());
  auto started = read(t);
  EXPECT_EQ(started->last_updated_at, t1);
  EXPECT_EQ(started->last_refresh_error, std::nullopt);
  EXPECT_EQ(model_ids(*started), (std::vector<std::string>{"m1"}));
}

TEST(InventoryStore, AFailureRecordWithoutARowCreatesOne) {
  TestStore t;
  ASSERT_TRUE(run_async(inventory_record_attempt_result(t.inventory, identity(), "down")).has_value());
  auto entry = read(t);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->last_updated_at, std::nullopt);
  EXPECT_TRUE(entry->last_refresh_attempt_at.has_value());
  EXPECT_EQ(entry->last_refresh_error, "down");
  EXPECT_TRUE(entry->models.empty());
  auto c = open_plain(t.database());
  // Provider and family are taken from the identity. The NULL says that no list has been stored
  // yet, which an empty list with a time would not.
  EXPECT_EQ(quoted_rows(*c, "provider_id, provider_family, last_updated_at", "FROM provider_inventory_entries"),
            (std::vector<std::string>{"'house'|'house-family'|NULL"}));
}

TEST(InventoryStore, UpsertsKeepCreatedAtAndMoveUpdatedAt) {
  TestStore t;
  ASSERT_TRUE(run_async(inventory_record_attempt_start(t.inventory, identity())).has_value());
  {
    auto c = open_plain(t.database());
    // Both times are moved far back because they are kept to the second: two writes in quick
    // succession could carry the same text and hide whether updated_at moved.
    ASSERT_TRUE(c->run("UPDATE provider_inventory_entries SET created_at = '2000-01-01 00:00:00', "
                       "updated_at = '2000-01-01 00:00:00'"));
  }
  store(t, {"m1"});
  auto c = open_plain(t.database());
  // The second column is a comparison, so 1 means that updated_at has changed while created_at is
  // still the planted time.
  const auto rows = quoted_rows(*c, "created_at, updated_at <> '2000-01-01 00:00:00'", "FROM provider_inventory_entries");
  EXPECT_EQ(rows, (std::vector<std::string>{"'2000-01-01 00:00:00'|1"}));
}

TEST(InventoryStore, StoredNullsReadAsNotStatedAndNotRecommended) {
  TestStore t;
  store(t, {"m1"});
  {
    auto c = open_plain(t.database());
    // The values follow the table's column order. Ordinals 1 and 2 come after m1, which the store
    // wrote at 0, and they decide the order in which the models are read.
    ASSERT_TRUE(c->run("INSERT INTO provider_inventory_models VALUES ('" + std::string(64, 'a') +
                       "', 1, 'm2', 'M2', 'fam', 4096, NULL, NULL)"));
    ASSERT_TRUE(c->run("INSERT INTO provider_inventory_models VALUES ('" + std::string(64, 'a') +
                       "', 2, 'm3', 'M3', NULL, NULL, 0, 1)"));
  }
  auto entry = read(t);
  ASSERT_EQ(entry->models.size(), 3U);
  // NULL in the last two columns reads differently: the first of them stays unset, the last
  // becomes false. The 0 in the next row is a stated false, not an unset value.
  EXPECT_EQ(entry->models[1], (ProviderInventoryModel{"m2", "M2", "fam", 4096, std::nullopt, false}));
  EXPECT_EQ(entry->models[2], (ProviderInventoryModel{"m3", "M3", std::nullopt, std::nullopt, false, true}));
}

TEST(InventoryStore, StoredTimesThatDoNotParseFailTheRead) {
  TestStore t;
  store(t, {"m1"});
  struct Case {
    const char* text;
    bool reads;
  };
  // A lower-case t, a space, another offset and a trailing utc are accepted. 10:30 at +02:00 is
  // 08:30 in UTC, so the accepted texts name the same moment apart from the fraction. A date
  // without a time is refused.
  const Case cases[] = {
      {"2025-03-01T08:30:00.250+00:00", true}, {"2025-03-01t08:30:00Z", true}, {"2025-03-01 10:30:00+02:00", true},
      {"2025-03-01T08:30:00utc", true},       {"yesterday", false},          {"2025-03-01", false},
  };
  // The order matters at the end: the last case leaves a time that does not parse in the row, and
  // the check after the loop needs it there.
  for (const auto& c : cases) {
    {
      auto conn = open_plain(t.database());
      auto stmt = conn->prepare("UPDATE provider_inventory_entries SET last_updated_at = ?");
      ASSERT_TRUE(stmt);
      stmt->bind(1, c.text);
      ASSERT_TRUE(stmt->run());
    }
    auto r = run_async(inventory_read_models(t.inventory, identity()));
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (c.reads && r && *r) {
      // The date and time up to the seconds take 19 characters, so index 19 is the dot or the
      // start of the offset. Refused texts can be shorter, which is why this runs for accepted
      // ones alone.
      const std::string fraction = c.text[19] == '.' ? ".250" : "";
      EXPECT_EQ(inventory_time_text(*(*r)->last_updated_at), "2025-03-01T08:30:00" + fraction + "+00:00") << c.text;
    }
    if (!c.reads && !r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // The attempt records read first, so they fail too and write nothing.
  EXPECT_FALSE(run_async(inventory_record_attempt_start(t.inventory, identity())).has_value());
}

TEST(InventoryStore, ANegativeContextLimitFailsTheRead) {
  TestStore t;
  store(t, {"m1"});
  auto c = open_plain(t.database());
  // A negative limit has to surface as an error from the read, not as a number passed on to the
  // caller.
  ASSERT_TRUE(c->run("UPDATE provider_inventory_models SET context_limit = -1"));
  EXPECT_FALSE(run_async(inventory_read_models(t.inventory, identity())).has_value());
}

TEST(InventoryStore, TimesEndInUtcOffsetWithTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2025y / March / 1} + 8h + 30min;
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'500'000 needs six and
  // gives .250500, not .2505, while a single nanosecond needs all nine.
  const Case cases[] = {{0, "2025-03-01T08:30:00+00:00"},
                        {250'000'000, "2025-03-01T08:30:00.250+00:00"},
                        {250'500'000, "2025-03-01T08:30:00.250500+00:00"},
                        {1, "2025-03-01T08:30:00.000000001+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(inventory_time_text({base, c.nanos}), c.text);

  TestStore t;
  store(t, {"m1"});
  auto conn = open_plain(t.database());
  const auto rows = quoted_rows(*conn, "last_updated_at", "FROM provider_inventory_entries");
  ASSERT_EQ(rows.size(), 1U);
  // quoted_rows puts text in SQL quotes, so the closing quote belongs to the expected ending.
  EXPECT_TRUE(rows[0].ends_with("+00:00'")) << rows[0];
}

TEST(InventoryStore, AFailedStoreLeavesTheEntryAndTheOldList) {
  TestStore t;
  store(t, {"m1", "m2"});
  const auto before = read(t);
  {
    auto c = open_plain(t.database());
    // The trigger lets "good" in and refuses "bad", so the store fails after part of its work is
    // done. An unchanged entry then shows that the removal of the old list and the first insert
    // were undone together.
    ASSERT_TRUE(c->run("CREATE TRIGGER refuse BEFORE INSERT ON provider_inventory_models WHEN NEW.model_id = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  }
  // A second passes so that a written time would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = run_async(inventory_store_models(t.inventory, identity(), {"good", "bad"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("refused by the test"), std::string::npos) << r.error().message;
  // Compares the whole entry, so the times and the error are covered as well as the models.
  EXPECT_EQ(read(t), before);
}

TEST(InventoryStore, CreatingTheTablesAgainChangesNothing) {
  TestStore t;
  store(t, {"m1"});
  auto c = open_plain(t.database());
  auto tx = session::sql::Transaction::begin_immediate(*c);
  ASSERT_TRUE(tx);
  // The tables exist already, as the store above has used them. Creating them again must succeed
  // without emptying them, which the read after the commit confirms.
  EXPECT_TRUE(session::inventory_create_tables(*tx).has_value());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(read(t)->models.size(), 1U);
}

TEST(InventoryStore, AFailedLockHolderMarksTheLockAndLaterHoldersWarn) {
  RefreshingKeys keys;
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::providers::inventory"), spdlog::level::warn);
  // The lock lasts until the end of this statement and is given up normally, so it neither marks
  // the set as failed nor leads to a warning.
  keys.write().keys().insert("k");
  EXPECT_FALSE(keys.failed());
  // The exception leaves the block while the write lock is held. The lock is given up as the stack
  // unwinds, and that is what sets the failed mark.
  try {
    auto guard = keys.write();
    guard.keys().insert("half-done");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(keys.failed());
  EXPECT_TRUE(keys.read().contains("half-done")) << "the set stays as the failed holder left it";
  // The mark is not cleared by the read above, so this holder warns too. Both still get the lock
  // and can use the set.
  keys.write().keys().erase("k");
  EXPECT_EQ(log.at("warning"),
            (std::vector<std::string>{"recovering poisoned provider inventory read lock lock=refreshing_keys",
                                      "recovering poisoned provider inventory write lock lock=refreshing_keys"}));
}

TEST(InventoryStore, DatabaseWorkLeavesTheIoThreadFree) {
  TestStore t;
  store(t, {"m1"});
  // Another connection holds the write lock: the store waits for it. Were it waiting on the
  // io_context thread, the ticker below could not run and release the lock.
  auto blocker = open_plain(t.database());
  ASSERT_TRUE(blocker->run("BEGIN EXCLUSIVE"));
  boost::asio::io_context io;
  // The outer optional tells whether the store has finished, the inner result whether it
  // succeeded.
  std::optional<InventoryResult<void>> stored;
  int ticks_while_waiting = 0;
  boost::asio::co_spawn(io, inventory_store_models(t.inventory, identity(), {"m2"}),
                        [&](std::exception_ptr, InventoryResult<void> r) { stored = std::move(r); });
  // The coroutine uses the closure's references after it suspends, so the lambda is kept in a
  // variable that lives until io.run() has returned.
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Twenty ticks of 2 ms keep the lock held for at least 40 ms. The deadline ends the loop
    // should the store finish early and the count stop growing.
    while (ticks_while_waiting < 20 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
      // A tick counts while the store is still waiting, so the total of 20 shows that the timer
      // ran and the store was blocked at the same time.
      if (!stored) ++ticks_while_waiting;
    }
    // Gives up the lock from the io_context thread, after which the waiting store can go ahead and
    // io.run() can come to its end.
    EXPECT_TRUE(blocker->run("ROLLBACK").has_value());
  };
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  io.run();
  EXPECT_EQ(ticks_while_waiting, 20);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->has_value()) << (stored->has_value() ? "" : stored->error().display());
  EXPECT_EQ(model_ids(*read(t)), (std::vector<std::string>{"m2"}));
}

}  // namespace
}  // namespace zelvo::providers
