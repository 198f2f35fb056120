/*
 * Checks how a new session gets its identifier and its row. An identifier is the UTC date, an
 * underscore and one more than the highest number stored under that date, whatever the session
 * type. Tests of the blocking creation pass a settable clock, so the expected date is fixed. The
 * two concurrent tests go through SessionStore instead, from many tasks and from several
 * processes, and check that no identifier is given out twice.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "testing/core/helper_process.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_deletion.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono_literals;
using zelvo::config::ZelvoMode;
using zelvo_testing::HasValue;
namespace asio = boost::asio;

namespace {

// 2025-03-14 12:00:00 UTC, and the clock the blocking creation reads.
constexpr std::int64_t kMarch14Noon = 1741953600;
// Read by test_clock, a plain function without state of its own, so the time has to be a global.
// The Database constructor sets it back to noon, so a test that moves the day does not affect the
// next one.
std::int64_t g_now = kMarch14Noon;
std::int64_t test_clock() { return g_now; }

// A database with the current schema and a pool on it, for the blocking operations.
struct Database : OpenedStore {
  // The limit says how long a creation waits for a lock held elsewhere. The long default keeps
  // ordinary tests from failing on it; the lock test passes a short one.
  explicit Database(std::chrono::milliseconds busy = 30'000ms) {
    pool = pool_on(path(), busy);
    g_now = kMarch14Noon;
  }

  // A failed creation is recorded and gives an empty identifier, so the caller's comparison fails
  // too and nothing is read from an empty result.
  std::string create(SessionType type = SessionType::User) {
    auto s = blocking::create_session(*pool, "/work", "name", type, ZelvoMode::Auto, test_clock);
    EXPECT_THAT(s, HasValue());
    return s ? s->id : std::string();
  }
  // Stores an identifier of the caller's choice past the numbering. Only two columns are given, so
  // the others take the defaults of the schema.
  void insert_raw(std::string_view id) {
    auto c = pool->acquire();
    auto stmt = (*c)->prepare("INSERT INTO sessions (id, working_dir) VALUES (?, '/w')");
    stmt->bind(1, id);
    EXPECT_TRUE(stmt->run());
  }
};

}  // namespace

TEST(SessionIdPrefix, IsTheUtcDateWhateverTheLocalZone) {
  {
    // Changing the variable does not reload the zone by itself, hence the tzset call after it. The
    // block ends the override before the second tzset, which then loads the restored zone for the
    // tests that follow.
    platform::ScopedEnv tz("TZ", "EST5");
    ::tzset();
    // 1742009400 is 22:30 on the 14th in the zone set above, so a conversion by local time would
    // give 20250314. The value -1 is the last second of 1969, and 253402300799 the last one with a
    // four-digit year.
    const std::pair<std::int64_t, const char*> cases[] = {
        {kMarch14Noon, "20250314"},
        {1742009400, "20250315"},  // 2025-03-15 03:30 UTC, still the 14th in New York
        {0, "19700101"},
        {-1, "19691231"},
        {253402300799, "99991231"},
    };
    for (const auto& [t, prefix] : cases) EXPECT_EQ(session_id_prefix(t), prefix) << t;
  }
  ::tzset();
}

TEST(SessionCreation, NumbersCountUpPerDateOverEveryType) {
  Database d;
  std::vector<std::string> ids;
  // Eleven sessions carry the numbers past one digit. Compared as text, "9" would rank above "10",
  // and the eleventh session would be given 10 a second time.
  for (int i = 0; i < 11; ++i) ids.push_back(d.create(i % 3 == 1 ? SessionType::Hidden : SessionType::User));
  std::vector<std::string> expected;
  for (int i = 1; i <= 11; ++i) expected.push_back("20250314_" + std::to_string(i));
  EXPECT_EQ(ids, expected);

  // The next day starts again at 1. Going back to the 14th continues at 12, because the number
  // comes from the rows stored under that date and not from a running counter.
  g_now = kMarch14Noon + 86'400;
  EXPECT_EQ(d.create(), "20250315_1");
  g_now = kMarch14Noon;
  EXPECT_EQ(d.create(SessionType::SubAgent), "20250314_12");
}

TEST(SessionCreation, DeletingTheHighestNumberFreesIt) {
  Database d;
  for (int i = 0; i < 3; ++i) d.create();
  // Without number 3 the highest one left is 2, so 3 is given again. Deleting number 1 afterwards
  // leaves 3 as the highest: the gap is not filled and the next number is 4.
  ASSERT_TRUE(blocking::delete_session(*d.pool, "20250314_3"));
  EXPECT_EQ(d.create(), "20250314_3");
  ASSERT_TRUE(blocking::delete_session(*d.pool, "20250314_1"));
  EXPECT_EQ(d.create(), "20250314_4");
}

TEST(SessionCreation, IdentifiersFromElsewhereCountWhenTheyBeginWithThePrefix) {
  // The digits are read from behind the character that follows the date, and that character need
  // not be an underscore, as the row with x shows. Reading stops at the first non-digit, so
  // "7tail" counts as 7, and "abc" or nothing at all counts as 0. Rows of another date are
  // ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"20250314_153045", "20250314_153046"},
      {"20250314x9999999", "20250314_10000000"},
      {"20250314_abc", "20250314_1"},
      {"20250314_7tail", "20250314_8"},
      {"20250314", "20250314_1"},
      {"20250313_99", "20250314_1"},
  };
  for (const auto& [stored, next] : cases) {
    // Each row gets its own database, or the numbers stored for earlier rows would raise the later
    // ones.
    Database d;
    d.insert_raw(stored);
    EXPECT_EQ(d.create(), next) << stored;
  }
}

TEST(SessionCreation, NewRowHoldsWhatWasGivenAndDefaultsForTheRest) {
  Database d;
  auto s = blocking::create_session(*d.pool, "/home/u/project", "CLI Session", SessionType::Hidden,
                                    ZelvoMode::SmartApprove, test_clock);
  ASSERT_THAT(s, HasValue());
  EXPECT_EQ(s->id, "20250314_1");
  EXPECT_EQ(s->name, "CLI Session");
  EXPECT_EQ(s->working_dir, "/home/u/project");
  EXPECT_EQ(s->session_type, SessionType::Hidden);
  EXPECT_EQ(s->zelvo_mode, ZelvoMode::SmartApprove);
  EXPECT_FALSE(s->user_set_name);
  EXPECT_EQ(s->created_at, s->updated_at);
  // The times of the row follow the real clock; only the identifier is derived from test_clock.
  EXPECT_LT(std::abs(s->created_at.seconds.time_since_epoch().count() - platform::unix_seconds_now()), 60);
  EXPECT_TRUE(s->extension_data.empty());
  EXPECT_EQ(s->message_count, 0u);
  EXPECT_FALSE(s->conversation);
  EXPECT_EQ(s->usage, zelvo_provider_types::Usage{});
  EXPECT_EQ(s->accumulated_usage, zelvo_provider_types::Usage{});
  EXPECT_FALSE(s->accumulated_cost || s->schedule_id || s->recipe || s->user_recipe_values || s->provider_name ||
               s->model_config || s->archived_at || s->project_id || s->parent_session_id || s->last_message_at ||
               s->system_prompt_override || s->container);
  EXPECT_TRUE(s->system_prompt_extras.empty());

  // Reads the raw columns: the name is not copied to description, the flag is stored as 0, and the
  // type and mode are stored as lower-case names.
  EXPECT_EQ(query_texts(*d.db, "SELECT description || '|' || extension_data || '|' || user_set_name || '|' || "
                             "session_type || '|' || zelvo_mode FROM sessions"),
            std::vector<std::string>{"|{}|0|hidden|smart_approve"});
}

TEST(SessionCreation, NameIsStoredAsGivenAndThePathAsValidUtf8) {
  Database d;
  auto empty = blocking::create_session(*d.pool, "/w", "", SessionType::User, ZelvoMode::Auto, test_clock);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  const std::string spaced = "  a name; DROP TABLE sessions; --  ";
  // A name that looks like SQL must come back unchanged, with the blanks at both ends, while the
  // lone byte FF in the path is replaced by U+FFFD.
  auto odd = blocking::create_session(*d.pool, std::filesystem::path("/w/caf\xff"), spaced, SessionType::Acp,
                                      ZelvoMode::Chat, test_clock);
  ASSERT_THAT(odd, HasValue());
  EXPECT_EQ(odd->name, spaced);
  EXPECT_EQ(odd->working_dir.string(), "/w/caf\xEF\xBF\xBD");
  EXPECT_EQ(odd->session_type, SessionType::Acp);
}

TEST(SessionCreation, LockHeldPastTheBusyTimeoutFailsAndWritesNothing) {
  Database d(150ms);
  auto holder = open_plain(d.path());
  {
    // An immediate transaction takes the write lock at once and not at its first write, so the
    // creation below is sure to meet it. Leaving the block ends the transaction, and the creation
    // after it then succeeds with number 1.
    auto tx = sql::Transaction::begin_immediate(*holder);
    ASSERT_TRUE(tx);
    auto r = blocking::create_session(*d.pool, "/w", "x", SessionType::User, ZelvoMode::Auto, test_clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
    ASSERT_TRUE(r.error().database);
    EXPECT_EQ(r.error().database->code, SQLITE_BUSY);
  }
  EXPECT_EQ(query_int(*holder, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(d.create(), "20250314_1");
}

TEST(SessionCreation, ConcurrentTasksNeverShareAnIdentifier) {
  TempDir dir;
  SessionStore store(dir.path());
  asio::io_context io;
  constexpr int kTasks = 40;
  std::mutex m;
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    // The lambda refers to locals of the test, which have to live until the last task is done. A
    // failed creation adds its error text instead of an identifier, so the count stays at 40 and
    // the cause appears in the final check.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await create_session(store, dir.path(), "task", SessionType::User, ZelvoMode::Auto);
          // Locked only after the co_await: a task may resume on another of the four threads, and
          // a mutex has to be released by the thread that locked it.
          std::lock_guard lock(m);
          ids.push_back(s ? s->id : "error: " + s.error().display());
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // No task runs before this point. Each run call returns when no work is left, so after the joins
  // ids can be read without the mutex.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(id.find("error"), std::string::npos) << id;
}

// The processes also meet at the first opening of the file: one creates the schema, the others
// find it or wait for it.
TEST(SessionCreation, ProcessesCreatingAtOnceNeverShareAnIdentifier) {
  TempDir dir;
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<HelperProcess>> children;
  for (int p = 0; p < 3; ++p) {
    // The helpers are started before this process opens its store, so that the openings and the
    // creations overlap.
    children.push_back(std::make_unique<HelperProcess>(
        ZELVO_STORE_TEST_HELPER, std::vector<std::string>{"create", dir.path().string(), std::to_string(kEach)}));
    ASSERT_TRUE(children.back()->started());
  }
  // This process creates at the same time.
  SessionStore store(dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < kEach; ++i) {
    auto s = run_async(create_session(store, dir.path(), "parent", SessionType::User, ZelvoMode::Auto));
    ASSERT_THAT(s, HasValue());
    ids.push_back(s->id);
  }
  for (auto& child : children) {
    auto lines = child->all_lines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kEach));
    ids.insert(ids.end(), lines.begin(), lines.end());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  auto db = open_plain(dir.path() / "sessions" / "sessions.db");
  // Three helpers and this process create 25 sessions each, so 100 rows show that none was lost or
  // overwritten.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sessions"), 4 * kEach);
}
