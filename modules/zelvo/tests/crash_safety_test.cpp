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

namespace {

// Runs a writer helper for a random while and kills it; the numbers it reported committed.
std::vector<long> reports_until_killed(const std::vector<std::string>& args, std::mt19937& random) {
  HelperProcess writer(ZELVO_STORE_TEST_HELPER, args);
  EXPECT_TRUE(writer.started());
  if (!writer.started()) return {};
  const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 200)(random));
  // The kill window counts from the writer's first report, so that a slow start on a loaded
  // machine does not leave every round without a committed write.
  const auto started_by = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines;
  while (lines.empty() && std::chrono::steady_clock::now() < started_by)
    lines = writer.lines_until(std::chrono::steady_clock::now() + 50ms);
  for (auto& line : writer.lines_until(std::chrono::steady_clock::now() + run_for)) lines.push_back(std::move(line));
  writer.kill();
  auto status = writer.wait();
  EXPECT_TRUE(status);
  EXPECT_TRUE(status && WIFSIGNALED(*status)) << "the writer stopped on its own: " << status.value_or(-1);
  std::vector<long> reported;
  for (const auto& line : lines) reported.push_back(std::stol(line));
  return reported;
}

}  // namespace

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
    const auto lines = reports_until_killed({"append", database.string(), session->id, std::to_string(next)}, random);
    reported.insert(reported.end(), lines.begin(), lines.end());
    ASSERT_FALSE(HasFailure());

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

// A writer storing steps of a turn (a tool request, its mark as waiting for the user, the
// confirmation request), killed at random moments: a step is stored whole or not at all, so no
// tool request is left waiting for a confirmation request that was never stored.
TEST(CrashSafety, KilledStepWriterLeavesNoStepHalfStored) {
  TempDir dir;
  SessionStore store(dir.path());
  auto session = run_async(create_session(store, dir.path(), "steps", SessionType::User, zelvo::config::ZelvoMode::Auto));
  ASSERT_TRUE(session) << session.error().display();

  std::mt19937 random(std::random_device{}());
  std::vector<long> reported;
  long next = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const auto lines =
        reports_until_killed({"steps", dir.path().string(), session->id, std::to_string(next)}, random);
    reported.insert(reported.end(), lines.begin(), lines.end());
    ASSERT_FALSE(HasFailure());

    auto read = run_async(get_session(store, session->id, true));
    ASSERT_TRUE(read) << read.error().display();
    const auto& conversation = *read->conversation;
    ASSERT_EQ(conversation.size() % 2, 0u) << "a step was stored in part";
    std::vector<long> stored;
    for (std::size_t i = 0; i < conversation.size(); i += 2) {
      const auto& asking = conversation[i];
      const auto& confirmation = conversation[i + 1];
      ASSERT_TRUE(asking.id && asking.id->starts_with("request-")) << asking.id.value_or("-");
      const long step = std::stol(asking.id->substr(8));
      EXPECT_EQ(confirmation.id, "ask-" + std::to_string(step));
      const auto* request = std::get_if<zelvo_provider_types::ToolRequest>(&asking.content.front());
      ASSERT_NE(request, nullptr);
      EXPECT_TRUE(request->meta && request->meta->value("zelvo.executable", true) == false)
          << "request " << step << " is not marked as waiting";
      stored.push_back(step);
    }
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), reported.begin(), reported.end()));
    EXPECT_LE(stored.size(), reported.size() + static_cast<std::size_t>(round + 1));
    next = stored.empty() ? next : stored.back() + 1;
  }
  EXPECT_GT(reported.size(), 0u);
}
