#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "testing/core/helper_process.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono_literals;
using zelvo_testing::HasValue;

// A writer appending through the store, killed at random moments: every message it reported
// committed survives, in order and readable, and the file stays sound.
TEST(CrashSafety, KilledWriterLosesNothingItReportedCommitted) {
  TempDir dir;
  SessionStore store(dir.path());
  auto session = run_async(create_session(store, dir.path(), "crash", SessionType::User, zelvo::config::ZelvoMode::Auto));
  ASSERT_THAT(session, HasValue());
  const auto database = store.database_path();

  std::mt19937 random(std::random_device{}());
  std::vector<long> reported;
  long next = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    HelperProcess writer(ZELVO_STORE_TEST_HELPER, {"append", database.string(), session->id, std::to_string(next)});
    ASSERT_TRUE(writer.started());
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 200)(random));
    // The kill window counts from the writer's first report, so that a slow start on a loaded
    // machine does not leave every round without a committed message.
    const auto started_by = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> lines;
    while (lines.empty() && std::chrono::steady_clock::now() < started_by)
      lines = writer.lines_until(std::chrono::steady_clock::now() + 50ms);
    for (auto& line : writer.lines_until(std::chrono::steady_clock::now() + run_for)) lines.push_back(std::move(line));
    for (const auto& line : lines) reported.push_back(std::stol(line));
    writer.kill();
    auto status = writer.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the writer stopped on its own: " << *status;

    auto db = open_plain(database);
    EXPECT_EQ(query_texts(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto stored_texts = query_texts(*db, "SELECT created_timestamp FROM messages ORDER BY id");
    std::vector<long> stored;
    for (const auto& t : stored_texts) stored.push_back(std::stol(t));
    // Rows are in the order written, and every reported one is there (one more may have
    // committed just before the kill, unreported).
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), reported.begin(), reported.end()));
    EXPECT_LE(stored.size(), reported.size() + static_cast<std::size_t>(round + 1));
    next = stored.empty() ? next : stored.back() + 1;

    // Every stored message reads back whole through the store.
    auto read = run_async(get_session(store, session->id, true));
    ASSERT_THAT(read, HasValue());
    ASSERT_EQ(read->conversation->size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto& message = (*read->conversation)[i];
      EXPECT_EQ(message.id, "m" + std::to_string(stored[i]));
      EXPECT_EQ(message.created, stored[i]);
      ASSERT_EQ(message.content.size(), 1u);
    }
  }
  EXPECT_GT(reported.size(), 0u);

  // The store opens the file again and works on it.
  SessionStore again(dir.path());
  auto created = run_async(create_session(again, dir.path(), "after", SessionType::User, zelvo::config::ZelvoMode::Auto));
  ASSERT_THAT(created, HasValue());
}
