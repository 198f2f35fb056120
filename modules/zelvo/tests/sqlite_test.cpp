/*
 * Tests the SQLite layer from single statements up to the connection pool, using real database
 * files in temporary directories. The first group covers binding, typed reads, reuse of prepared
 * statements, transactions, locking and opening a file. The second covers the pool: when it opens
 * connections, who gets one next, what it does with one that comes back, and when it closes them.
 * Connections, statements and transactions are given back by their destructors, so the inner
 * blocks in these tests decide when that happens.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/sql/sqlite.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono_literals;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

sql::ConnectionOptions options_for(const std::filesystem::path& file, std::chrono::milliseconds busy = 5'000ms) {
  sql::ConnectionOptions o;
  o.file = file;
  o.busy_timeout = busy;
  return o;
}

// A failed open is recorded without ending the test, and the caller then gets a null pointer.
std::unique_ptr<sql::Connection> open_wal(const std::filesystem::path& file, std::chrono::milliseconds busy = 5'000ms) {
  auto c = sql::Connection::open(options_for(file, busy));
  EXPECT_THAT(c, HasValue());
  return c ? std::move(*c) : nullptr;
}

}  // namespace

TEST(SqlLayer, ValuesAreBoundNeverSplicedAndReadBackByNameOrPosition) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  ASSERT_TRUE(db->execute_script("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BOOLEAN, n TEXT)"));
  // Spliced into the SQL, this text would end the string literal and drop the table; bound as a
  // value, it comes back unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  {
    auto insert = db->prepare("INSERT INTO t (i, r, s, b, n) VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(insert);
    // Parameters count from 1 but columns of a row from 0, so the 2.5 bound at 2 is read back with
    // real(1). The integer is chosen to be too large for 32 bits, which the int32 checks below
    // need.
    insert->bind(1, std::int64_t{-9'000'000'000}).bind(2, 2.5).bind(3, hostile).bind(4, true).bind(5, std::optional<std::string>());
    auto changed = insert->run();
    ASSERT_THAT(changed, HasValue());
    EXPECT_EQ(*changed, 1);
  }
  auto select = db->prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(select);
  auto row = select->first_row();
  ASSERT_THAT(row, HasValue());
  EXPECT_EQ(row->int64("i"), -9'000'000'000);
  EXPECT_EQ(row->real(1), 2.5);
  EXPECT_EQ(row->text("s"), hostile);
  EXPECT_EQ(row->boolean("b"), true);
  EXPECT_EQ(row->optional_text("n").value(), std::optional<std::string>());
  EXPECT_EQ(row->real("i"), -9e9);  // an integer reads as a real

  // Takes the result of any accessor, whatever its value type, and gives its error message, or
  // "ok" if there was none.
  auto message_of = [](auto r) { return r ? std::string("ok") : r.error().message; };
  EXPECT_EQ(message_of(row->text("missing")), "no column named `missing`");
  EXPECT_EQ(message_of(row->text("n")), "column `n`: expected TEXT, found NULL");
  EXPECT_EQ(message_of(row->int64("s")), "column `s`: expected INTEGER, found TEXT");
  // A value out of range is an error and is not cut down to 32 bits; the optional form is just as
  // strict, since it allows only for NULL.
  EXPECT_EQ(message_of(row->int32("i")), "column `i`: -9000000000 does not fit a 32-bit integer");
  EXPECT_EQ(message_of(row->optional_int32("i")), "column `i`: -9000000000 does not fit a 32-bit integer");
  EXPECT_EQ(message_of(row->text(7)), "no column at index 7");
  EXPECT_EQ(row->text("n").error().kind, sql::Error::Kind::Column);
}

TEST(SqlLayer, FailedBindIsReportedByTheStep) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  auto stmt = db->prepare("SELECT ?");
  ASSERT_TRUE(stmt);
  // The statement has one parameter, so position 2 is out of range. bind returns the statement for
  // chaining, so the error is kept until step can report it.
  stmt->bind(2, std::int64_t{1});
  auto r = stmt->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_RANGE);
  EXPECT_NE(r.error().message.find("binding parameter 2"), std::string::npos) << r.error().message;
}

TEST(SqlLayer, OnePrepareTakesOneStatement) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  auto two = db->prepare("SELECT 1; SELECT 2");
  ASSERT_THAT(two, ErrorIs("more than one statement in one prepare"));
  // A final semicolon and blanks are not a second statement.
  EXPECT_TRUE(db->prepare("SELECT 1;  "));
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST(SqlLayer, SameTextNestedInItselfGetsItsOwnStatement) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  ASSERT_TRUE(db->execute_script("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view text = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  std::vector<std::int64_t> pairs;
  auto outer = db->prepare(text);
  ASSERT_TRUE(outer);
  outer->bind(1, std::int64_t{2});
  // The outer loop visits 2 and 3. For 2 the inner query gives 2 and 3, recorded as 22 and 23; for
  // 3 it gives 3, recorded as 33. If both shared one statement, the inner bind and steps would
  // disturb the outer loop.
  while (*outer->step()) {
    auto v = *outer->row().int64(0);
    auto inner = db->prepare(text);
    ASSERT_TRUE(inner);
    inner->bind(1, v);
    while (*inner->step()) pairs.push_back(v * 10 + *inner->row().int64(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{22, 23, 33}));
  // Given back, the cached statement starts afresh with no bindings left.
  auto again = db->prepare(text);
  // Nothing is bound this time, so the parameter is NULL and "v >= NULL" is true for no row. A
  // binding left over from above would have produced rows.
  ASSERT_TRUE(again);
  auto row = again->first_row();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, sql::Error::Kind::RowNotFound);
}

TEST(SqlLayer, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  ASSERT_TRUE(db->execute_script("CREATE TABLE t (v INTEGER)"));
  {
    // The transaction ends with this block without a commit, so its destructor has to roll the
    // insert back.
    auto tx = sql::Transaction::begin_immediate(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->run("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db->in_transaction());
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = sql::Transaction::begin_immediate(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // The sum is 2 and not 3 because only the second insert was committed.
  EXPECT_EQ(query_int(*db, "SELECT SUM(v) FROM t"), 2);
}

TEST(SqlLayer, ImmediateTransactionWaitsOutTheBusyTimeoutThenFails) {
  TempDir dir;
  auto path = dir.path() / "t.db";
  auto holder = open_wal(path);
  ASSERT_TRUE(holder->execute_script("CREATE TABLE t (v INTEGER)"));
  // An immediate transaction takes the write lock at its start, before any statement writes, so
  // the second one must wait right away.
  auto held = sql::Transaction::begin_immediate(*holder);
  ASSERT_TRUE(held);
  auto other = open_wal(path, 150ms);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = sql::Transaction::begin_immediate(*other);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
  EXPECT_EQ(blocked.error().message, "database is locked");
  // The bound is a little below the 150 ms timeout to allow for timer rounding.
  EXPECT_GE(waited, 140ms);
  // With WAL, a reader does not wait for the writer.
  EXPECT_EQ(query_int(*other, "SELECT COUNT(*) FROM t"), 0);
}

TEST(SqlLayer, DateTimeColumnsReadBothStoredFormsAsUtc) {
  TempDir dir;
  auto db = open_wal(dir.path() / "t.db");
  // The first three values are the same instant: 15:45 at +02:00 is 13:45 UTC, and 1714571100 is
  // that moment in seconds since 1970.
  auto stmt = db->prepare("SELECT '2024-05-01 13:45:00', '2024-05-01T15:45:00+02:00', 1714571100, 'soon', NULL");
  ASSERT_TRUE(stmt);
  auto row = stmt->first_row();
  ASSERT_TRUE(row);
  const auto expected = zelvo_common::UtcDateTime{
      std::chrono::sys_days(std::chrono::year{2024} / std::chrono::May / 1) + 13h + 45min, 0};
  EXPECT_EQ(row->date_time(0), expected);
  EXPECT_EQ(row->date_time(1), expected);
  EXPECT_EQ(row->date_time(2), expected);
  ASSERT_FALSE(row->date_time(3));
  EXPECT_NE(row->date_time(3).error().message.find("not a date-time"), std::string::npos);
  EXPECT_EQ(row->optional_date_time(4).value(), std::optional<zelvo_common::UtcDateTime>());
}

TEST(SqlLayer, FileThatIsNotADatabaseIsRefusedUntouched) {
  TempDir dir;
  const std::string junk(8192, 'z');
  auto path = dir.write("junk.db", junk);
  auto c = sql::Connection::open(options_for(path));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SQLITE_NOTADB);
  EXPECT_EQ(c.error().message, "file is not a database");
  // The refusal must come before anything is written, so the bytes are unchanged and no WAL file
  // appears beside them.
  EXPECT_EQ(file_bytes(path), junk);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(ConnectionPool, OpensLazilyUpToItsMaximumAndReuses) {
  TempDir dir;
  auto path = dir.path() / "p.db";
  sql::PoolOptions po;
  po.max_connections = 2;
  po.acquire_timeout = 100ms;
  auto pool = sql::ConnectionPool::create(options_for(path), po);
  // Creating the pool opens nothing; the file appears only with the first acquire.
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(query_texts(**a, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // SQLite keeps this setting per connection, so it has to be applied to each one that is
    // opened.
    EXPECT_EQ(query_int(**b, "PRAGMA foreign_keys"), 1);
    const auto start = std::chrono::steady_clock::now();
    // Both connections are in use, so this call waits for the 100 ms acquire timeout and then
    // fails.
    auto c = pool->acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, sql::Error::Kind::PoolTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  }
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  // Still 2, so the connection was reused and not opened anew.
  EXPECT_EQ(pool->size(), 2u);
}

TEST(ConnectionPool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  sql::PoolOptions po;
  po.max_connections = 1;
  auto pool = sql::ConnectionPool::create(options_for(dir.path() / "p.db"), po);
  // Holding the only connection makes all four threads queue. It is given back later by moving it
  // into a variable that ends at once.
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // c is declared before the lock and so is given back after it, when the number has been
      // recorded. With a single connection, the recorded order is therefore the order of service.
      auto c = pool->acquire();
      std::lock_guard lock(m);
      order.push_back(c ? i : -1);
    });
    std::this_thread::sleep_for(30ms);  // lets each one queue before the next arrives
  }
  { auto release = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ConnectionPool, ConnectionGivenBackInsideATransactionIsRolledBack) {
  TempDir dir;
  sql::PoolOptions po;
  po.max_connections = 1;
  auto pool = sql::ConnectionPool::create(options_for(dir.path() / "p.db"), po);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    // The transaction is begun by plain SQL, so no Transaction object rolls it back and the pool
    // has to. The table is created before BEGIN and therefore survives for the count below.
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (v INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
    ASSERT_TRUE((*c)->in_transaction());
  }
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(query_int(**c, "SELECT COUNT(*) FROM t"), 0);
}

TEST(ConnectionPool, CloseWaitsForConnectionsInUseThenRefusesWork) {
  TempDir dir;
  auto pool = sql::ConnectionPool::create(options_for(dir.path() / "p.db"));
  auto in_use = pool->acquire();
  ASSERT_TRUE(in_use);
  std::atomic<bool> closed{false};
  // close blocks until the connection is returned, so it needs its own thread while this one still
  // holds the connection.
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  { auto release = std::move(*in_use); }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->size(), 0u);
  auto after = pool->acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, sql::Error::Kind::PoolClosed);
}

TEST(ConnectionPool, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  sql::PoolOptions idle;
  idle.idle_timeout = 40ms;
  auto pool = sql::ConnectionPool::create(options_for(dir.path() / "p.db"), idle);
  { auto c = pool->acquire(); }
  EXPECT_EQ(pool->size(), 1u);
  // Idle connections are closed in the background, so the test polls, for about a second at most,
  // and goes on as soon as the pool is empty.
  for (int i = 0; i < 100 && pool->size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->size(), 0u) << "the idle connection was not closed";

  sql::PoolOptions lifetime;
  lifetime.max_lifetime = 40ms;
  auto old = sql::ConnectionPool::create(options_for(dir.path() / "p.db"), lifetime);
  {
    auto c = old->acquire();
    std::this_thread::sleep_for(60ms);
  }
  // The lifetime ran out while the connection was in use, and it is closed when given back, so no
  // polling is needed.
  EXPECT_EQ(old->size(), 0u);
}
