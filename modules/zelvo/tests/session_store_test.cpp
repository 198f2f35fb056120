/*
 * Checks when and how a session store opens its SQLite file: on the first operation, once per
 * handle, and not at all when the file is unusable. The tests put a store in a temporary
 * directory, run the opening coroutine to its end through `open`, and then look at the result
 * through a separate plain connection or the raw file bytes. The refusal cases compare the file
 * before and after, because a failed opening must leave what it found. The last test covers the
 * shared handle, which takes its directory from an environment variable when it is built.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo/session/schema.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Blocks until the opening coroutine has finished, so a test handles the pool or the error as a
// plain value.
StoreResult<SessionPool> open(SessionStore& store) { return run_async(session_store(store)); }

}  // namespace

TEST(SessionStoreOpening, HandleTouchesNothingUntilTheFirstOperation) {
  TempDir dir;
  SessionStore store(dir.path() / "data");
  EXPECT_EQ(store.sessions_dir(), dir.path() / "data" / "sessions");
  EXPECT_EQ(store.database_path(), dir.path() / "data" / "sessions" / "sessions.db");
  // Checked after both path getters, which shows that asking for the paths creates nothing either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

TEST(SessionStoreOpening, FirstUseCreatesTheDirectoryAndTheCurrentSchema) {
  TempDir dir;
  StoreLog log;
  SessionStore store(dir.path() / "data");
  auto pool = open(store);
  ASSERT_TRUE(pool) << pool.error().display();
  ASSERT_TRUE(std::filesystem::is_regular_file(store.database_path()));
  auto db = open_plain(store.database_path());
  EXPECT_EQ(query_texts(*db, "SELECT version FROM schema_version"), std::vector<std::string>{"19"});
  // WAL mode is recorded in the database file, so this outside connection can see it. foreign_keys
  // and busy_timeout belong to a single connection and are therefore read from a pooled one below.
  EXPECT_EQ(query_texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_TRUE(log.lines().empty());
  // The serving pool opens its connections on demand, with the store's settings.
  EXPECT_EQ((*pool)->size(), 0u);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(query_int(**c, "PRAGMA foreign_keys"), 1);
  // SQLite counts this in milliseconds: a connection that meets a lock keeps retrying for up to 30
  // seconds before it reports busy.
  EXPECT_EQ(query_int(**c, "PRAGMA busy_timeout"), 30'000);
  EXPECT_EQ((*pool)->pool_options().max_connections, 10u);
}

TEST(SessionStoreOpening, LaterOperationsGetThePoolWithoutOpeningAgain) {
  TempDir dir;
  SessionStore store(dir.path());
  auto first = open(store);
  ASSERT_TRUE(first);
  std::filesystem::remove(store.database_path());  // an opening now would create a new file
  auto second = open(store);
  ASSERT_TRUE(second);
  // Pointer equality is needed here: a second pool with the same settings would be a second
  // opening.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_FALSE(std::filesystem::exists(store.database_path()));
}

TEST(SessionStoreOpening, FileAtTheCurrentVersionIsOpenedAsItIs) {
  TempDir dir;
  {
    // This store is destroyed before the next one opens, so the next has to judge the file itself
    // and cannot reuse a pool.
    SessionStore first(dir.path());
    ASSERT_TRUE(open(first));
  }
  StoreLog log;
  SessionStore again(dir.path());
  ASSERT_TRUE(open(again));
  auto db = open_plain(again.database_path());
  EXPECT_EQ(query_texts(*db, "SELECT version FROM schema_version"), std::vector<std::string>{"19"});
  EXPECT_TRUE(log.lines().empty());
}

TEST(SessionStoreOpening, SimultaneousFirstOperationsShareOneOpening) {
  TempDir dir;
  SessionStore store(dir.path());
  asio::io_context io;
  constexpr int kCallers = 8;
  // Sized up front and written by index, one slot per coroutine, so the threads need no lock. The
  // failure count is shared between them and must be atomic.
  std::vector<SessionPool> got(kCallers);
  std::atomic<int> failures{0};
  for (int i = 0; i < kCallers; ++i) {
    // Spawning from outside the context just queues the coroutine. All eight are waiting before
    // the first thread calls run().
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto pool = co_await session_store(store);
          if (pool) {
            got[static_cast<std::size_t>(i)] = *pool;
          } else {
            ++failures;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // run() returns when no work is left, so after the joins the coroutines have ended and `got` can
  // be read freely.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  // Eight null pointers would also compare equal above, so the first is checked on its own.
  EXPECT_NE(got[0], nullptr);
}

TEST(SessionStoreOpening, CallerResumesOnItsOwnThread) {
  TempDir dir;
  SessionStore store(dir.path());
  const auto caller = std::this_thread::get_id();
  // The closure is a temporary that lives until run_async returns. The coroutine reaches its
  // captures through it and would dangle if it were started here and awaited later.
  auto threads = run_async([&]() -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    // Being the store's first operation, this also opens the database, so the wait covers opening
    // as well as creation.
    auto created = co_await create_session(store, dir.path(), "x", SessionType::User, zelvo::config::ZelvoMode::Auto);
    EXPECT_TRUE(created);
    seen.push_back(std::this_thread::get_id());
    co_return seen;
  }());
  EXPECT_EQ(threads, (std::vector<std::thread::id>{caller, caller}));
}

TEST(SessionStoreOpening, DirectoryThatCannotBeMadeFailsAndTheNextCallTriesAgain) {
  TempDir dir;
  auto blocker = dir.write("data/sessions", "a file where the directory belongs");
  SessionStore store(dir.path() / "data");
  auto failed = open(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(failed.error().message, "Failed to create session database directory");
  EXPECT_TRUE(failed.error().cause.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));

  // The same store object is used again: a failed opening must not be remembered as the result.
  std::filesystem::remove(blocker);
  auto opened = open(store);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(store.database_path()));
}

TEST(SessionStoreOpening, FileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  TempDir dir;
  std::string junk = "these are not the pages of a database\n";
  // Each pass doubles the text: 38 bytes times 2^9 gives 19,456, far beyond SQLite's 100-byte
  // header, so the refusal comes from the content and not from a short file.
  for (int i = 0; i < 9; ++i) junk += junk;
  auto path = dir.write("sessions/sessions.db", junk);
  SessionStore store(dir.path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = open(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
    EXPECT_EQ(r.error().message, "file is not a database");
    ASSERT_TRUE(r.error().database);
    EXPECT_EQ(r.error().database->code, SQLITE_NOTADB);
  }
  EXPECT_EQ(file_bytes(path), junk);
  // A -wal file would mean that the opening had begun to work in WAL mode before it noticed the
  // bad content.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(SessionStoreOpening, SchemaOfANewerProgramIsRefusedAndLeftAlone) {
  TempDir dir;
  auto path = dir.path() / "sessions" / "sessions.db";
  std::filesystem::create_directories(path.parent_path());
  {
    // Written the way an older SQLite default leaves it: rollback journal, not WAL.
    auto db = open_plain(path, true);
    ASSERT_TRUE(db->execute_script(
        "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO schema_version (version) VALUES (19), (25);"
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_dir TEXT NOT NULL, future_column TEXT NOT NULL);"
        "INSERT INTO sessions VALUES ('20990101_1', '/w', 'x');"));
  }
  // Read once the writing connection has closed, so the bytes are final before the store sees the
  // file. Of its two version rows, 19 and 25, the larger decides.
  const auto before = file_bytes(path);
  StoreLog log;
  SessionStore store(dir.path());
  auto r = open(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Schema);
  EXPECT_EQ(r.error().message,
            "The session database has schema version 25, newer than this program supports (19); it was left unchanged");
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SessionStoreOpening, OpeningWaitsForAnotherWritersLock) {
  TempDir dir;
  {
    SessionStore first(dir.path());
    ASSERT_TRUE(open(first));
  }
  SessionStore store(dir.path());
  auto holder = open_plain(store.database_path());
  // BEGIN IMMEDIATE takes the write lock at once, without any write having to follow.
  auto tx = sql::Transaction::begin_immediate(*holder);
  ASSERT_TRUE(tx);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tx->commit());
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = open(store);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  release.join();
  ASSERT_TRUE(r) << r.error().display();
  // The sleep may start a little before `start` is read, so the bound is 250 ms and not the full
  // 300.
  EXPECT_GE(waited, 250ms);
}

TEST(SessionStoreOpening, SharedHandleIsBuiltOnceFromTheDataDirectory) {
  TempDir dir;
  // Has to be set before the first call: the handle is built once and keeps the directory it found
  // then.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  auto a = shared_session_store();
  ASSERT_TRUE(a) << a.error().display();
  auto b = shared_session_store();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->sessions_dir(), dir.path() / "data" / "sessions");
  auto created = run_async(create_session(**a, dir.path(), "shared", SessionType::User, zelvo::config::ZelvoMode::Auto));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "sessions" / "sessions.db"));
}
