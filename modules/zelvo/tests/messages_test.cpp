/*
 * Tests appending messages to a session, reading sessions back and storing a generated session
 * name. Calls go through the store's coroutines, while a second plain connection inspects rows and
 * plants ones that add_message would not write. The central rule is that stored times never
 * decrease in row order within a session; it is checked step by step, then with many tasks on
 * several threads, then with two processes. The get_session tests compare its two modes, with and
 * without messages, which count in different ways.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/core/helper_process.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono;
using zelvo::config::ZelvoMode;
using zelvo_provider_types::Message;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
namespace asio = boost::asio;

namespace {

Message text_message(std::string_view text, std::int64_t created, bool user = true) {
  auto m = user ? zelvo_provider_types::new_user_message() : zelvo_provider_types::new_assistant_message();
  m = zelvo_provider_types::with_text(std::move(m), text);
  m.created = created;
  return m;
}

// Members are destroyed in reverse order, so the plain connection and the store go before the
// directory that holds their database. The store is built from dir.path(), so dir must also stay
// declared first.
struct Conversations {
  TempDir dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dir.path());
  std::unique_ptr<sql::Connection> db;

  std::string create() {
    auto s = run_async(create_session(*store, "/w", "talk", SessionType::User, ZelvoMode::Auto));
    EXPECT_THAT(s, HasValue());
    // The connection is opened by the first create(), so stored() and direct use of db need a
    // create() before them.
    if (!db) db = open_plain(store->database_path());
    return s ? s->id : "";
  }
  StoreResult<void> add(const std::string& id, Message m) { return run_async(add_message(*store, id, std::move(m))); }
  // Rows come in insertion order by row id, not by time, so a time that went backwards would be
  // visible.
  std::vector<std::string> stored(const std::string& id, std::string_view column) {
    return query_texts(*db, "SELECT " + std::string(column) + " FROM messages WHERE session_id = '" + id +
                                "' ORDER BY id");
  }
  StoreResult<Session> get(const std::string& id, bool messages) {
    return run_async(get_session(*store, id, messages));
  }
};

std::vector<std::string> texts_of(const Conversation& c) {
  std::vector<std::string> out;
  // Throws when a message has no content or its first part isn't text; the messages used here
  // start with a text part.
  for (const auto& m : c) out.push_back(std::get<zelvo_provider_types::TextContent>(m.content.at(0)).text);
  return out;
}

}  // namespace

TEST(AddMessage, StoredTimesNeverGoBackwards) {
  struct Step {
    std::int64_t created;
    std::int64_t stored;
  };
  // In the second case 1'700'000'000 arrives after 1'700'000'005 and is stored as the latter,
  // while 1'700'000'010 is already higher and stays.
  const std::vector<std::vector<Step>> cases = {
      {{1'700'000'000, 1'700'000'000}},
      {{1'700'000'005, 1'700'000'005}, {1'700'000'000, 1'700'000'005}, {1'700'000'010, 1'700'000'010}},
      // Equal times are not raised; the row id orders them.
      {{1'700'000'000, 1'700'000'000}, {1'700'000'000, 1'700'000'000}},
      // A time counted in milliseconds drags every later one up to it.
      {{1'700'000'000'000, 1'700'000'000'000}, {1'700'000'001, 1'700'000'000'000}, {5, 1'700'000'000'000}},
  };
  Conversations c;
  for (const auto& steps : cases) {
    // Each case gets its own session because the newest time is tracked per session: the third
    // case stores 1'700'000'000 although the second ended at 1'700'000'010.
    const auto id = c.create();
    std::vector<std::string> expected_times, expected_texts;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto text = "m" + std::to_string(i);
      ASSERT_TRUE(c.add(id, text_message(text, steps[i].created)));
      expected_times.push_back(std::to_string(steps[i].stored));
      expected_texts.push_back(text);
    }
    EXPECT_EQ(c.stored(id, "created_timestamp"), expected_times);
    auto read = c.get(id, true);
    ASSERT_THAT(read, HasValue());
    EXPECT_EQ(texts_of(*read->conversation), expected_texts);  // append order, also for equal times
    EXPECT_EQ(read->conversation->back().created, steps.back().stored);
  }
}

TEST(AddMessage, ASessionThatDoesNotExistIsNotFoundInSQLitesWords) {
  Conversations c;
  // The new session's id isn't needed; the call opens the connection that stored() reads through.
  c.create();
  auto added = c.add("20200101_9", text_message("lost", 10));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, StoreError::Kind::NotFound);
  // The kind is NotFound, yet the text is still SQLite's own, unlike the "Session not found" of
  // get_session.
  EXPECT_EQ(added.error().display(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(c.stored("20200101_9", "message_id").empty());
}

TEST(AddMessage, MessagesWithoutIdGetOneMadeUpAndReadBackWhole) {
  Conversations c;
  const auto id = c.create();
  // This message is hidden from the user and carries a usage with one flag set, so that the stored
  // metadata and the visible count have something to show.
  auto plain = text_message("no id", 10);
  plain.metadata.user_visible = false;
  plain.metadata.usage = zelvo_provider_types::MessageUsage{};
  plain.metadata.usage->is_compaction = true;
  auto named = text_message("own id", 11, false);
  named.id = "mine";
  auto blank = text_message("empty id", 12);
  blank.id = "";
  ASSERT_TRUE(c.add(id, plain));
  ASSERT_TRUE(c.add(id, named));
  ASSERT_TRUE(c.add(id, blank));

  const auto ids = c.stored(id, "message_id");
  ASSERT_EQ(ids.size(), 3u);
  // The pattern is that of a random UUID: the third group starts with 4, and the fourth with 8, 9,
  // a or b.
  static const auto kMadeUp = zelvo_common::Regex::must(
      "^msg_" + id + "_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(kMadeUp.is_match(ids[0])) << ids[0];
  EXPECT_EQ(ids[1], "mine");
  EXPECT_EQ(ids[2], "");
  // Usage fields that were never set are left out of the JSON.
  EXPECT_EQ(c.stored(id, "metadata_json")[0], R"({"userVisible":false,"agentVisible":true,"usage":{"isCompaction":true}})");
  EXPECT_EQ(c.stored(id, "role"), (std::vector<std::string>{"user", "assistant", "user"}));

  auto read = c.get(id, true);
  ASSERT_THAT(read, HasValue());
  ASSERT_EQ(read->conversation->size(), 3u);
  // add() received a copy, so the local message still lacks an id and takes the stored one before
  // the whole messages are compared.
  plain.id = ids[0];
  EXPECT_EQ((*read->conversation)[0], plain);
  EXPECT_EQ((*read->conversation)[1], named);
  EXPECT_EQ((*read->conversation)[2], blank);
  // Three messages are stored and returned, but the hidden one isn't counted.
  EXPECT_EQ(read->message_count, 2u);
}

TEST(AddMessage, TheSessionsUpdatedAtMovesWithTheMessage) {
  Conversations c;
  const auto id = c.create();
  const auto other = c.create();
  ASSERT_TRUE(c.db->execute_script("UPDATE sessions SET updated_at = '2001-02-03 04:05:06'"));
  ASSERT_TRUE(c.add(id, text_message("x", 1)));
  // Sorting by id puts the first created session at index 0 and the other at index 1, so only the
  // session that received the message may have moved.
  const auto times = query_texts(*c.db, "SELECT updated_at FROM sessions ORDER BY id");
  EXPECT_NE(times[0], "2001-02-03 04:05:06");
  EXPECT_EQ(times[1], "2001-02-03 04:05:06");

  // A session without row: the message is refused and no session's time moves.
  ASSERT_TRUE(c.db->execute_script("UPDATE sessions SET updated_at = '2001-02-03 04:05:06'"));
  EXPECT_FALSE(c.add("20990101_1", text_message("x", 1)));
  EXPECT_EQ(query_int(*c.db, "SELECT COUNT(*) FROM sessions WHERE updated_at != '2001-02-03 04:05:06'"), 0);
  EXPECT_EQ(query_int(*c.db, "SELECT COUNT(*) FROM messages"), 1);
  (void)other;
}

TEST(GetSession, MissingSessionIsNotFoundEitherWay) {
  Conversations c;
  // Another session exists, so the lookup has to fail on the id and not on an empty store.
  c.create();
  for (bool messages : {true, false}) {
    auto r = c.get("20990101_1", messages);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(r.error().message, "Session not found");
  }
}

TEST(GetSession, CountsAndNewestTimeAgreeWithAndWithoutMessages) {
  Conversations c;
  const auto empty = c.create();
  for (bool messages : {true, false}) {
    auto s = c.get(empty, messages);
    ASSERT_THAT(s, HasValue());
    EXPECT_EQ(s->message_count, 0u);
    EXPECT_FALSE(s->last_message_at);
    // An empty conversation and an absent one mean different things: the first was read and holds
    // nothing, the second was not asked for.
    EXPECT_EQ(s->conversation.has_value(), messages);
    if (messages) {
      EXPECT_TRUE(s->conversation->empty());
    }
  }

  const auto id = c.create();
  ASSERT_TRUE(c.add(id, text_message("visible", 1'700'000'000)));
  auto hidden = text_message("hidden", 5, false);
  hidden.metadata.user_visible = false;
  ASSERT_TRUE(c.add(id, hidden));
  // A row without metadata, written with a time in milliseconds.
  c.db->execute_script("INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES ('" + id +
                       R"(', 'user', '[{"type":"text","text":"bare"}]', 1700000100000))");
  // 1700000100000 milliseconds are 1700000100 seconds, which is 22:15:00 UTC on 14 November 2023.
  // The time is converted for last_message_at, while the message itself keeps the stored number.
  const zelvo_common::UtcDateTime newest{sys_days(year{2023} / November / 14) + 22h + 15min, 0};
  for (bool messages : {true, false}) {
    auto s = c.get(id, messages);
    ASSERT_THAT(s, HasValue());
    // Of the three rows the hidden one drops out; the row without metadata counts as visible.
    EXPECT_EQ(s->message_count, 2u) << messages;
    EXPECT_EQ(s->last_message_at, newest) << messages;
    EXPECT_EQ(s->id, id);
    EXPECT_EQ(s->name, "talk");
  }
  auto full = c.get(id, true);
  EXPECT_EQ(texts_of(*full->conversation), (std::vector<std::string>{"visible", "hidden", "bare"}));
  EXPECT_EQ(full->conversation->back().created, 1'700'000'100'000);  // kept as stored

  // A row of another role: left out of the conversation, counted by the database when visible.
  c.db->execute_script("INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES ('" + id +
                       "', 'system', 'not json', 1)");
  // Reading with messages counts what ended up in the conversation, so the system row is missing
  // from it, and its content, which is not JSON, causes no error. Without messages the count comes
  // from the rows and is one higher.
  EXPECT_EQ(c.get(id, true)->message_count, 2u);
  EXPECT_EQ(c.get(id, true)->conversation->size(), 3u);
  EXPECT_EQ(c.get(id, false)->message_count, 3u);
}

TEST(GetSession, ContentThatDoesNotReadFailsOnlyTheConversation) {
  Conversations c;
  const auto id = c.create();
  ASSERT_TRUE(c.add(id, text_message("fine", 1)));
  c.db->execute_script("INSERT INTO messages (session_id, role, content_json, created_timestamp, metadata_json) "
                       "VALUES ('" + id + R"(', 'user', '{"type":"text"}', 2, '{}'))");
  // The content is a JSON object where an array of parts is needed. Only the read that builds the
  // conversation parses it; the other one just counts the row, whose empty metadata object leaves
  // it visible.
  auto with = c.get(id, true);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().kind, StoreError::Kind::Json);
  auto without = c.get(id, false);
  ASSERT_THAT(without, HasValue());
  EXPECT_EQ(without->message_count, 2u);
}

TEST(SetGeneratedSessionName, StoresTheTrimmedNameAndReportsTheSession) {
  Conversations c;
  const auto id = c.create();
  ASSERT_TRUE(c.add(id, text_message("hello", 1)));
  // The old date and the set flag make it visible whether a call wrote to the session row.
  ASSERT_TRUE(c.db->execute_script("UPDATE sessions SET updated_at = '2001-02-03 04:05:06', user_set_name = 1"));

  // A name of nothing but spaces writes nothing: the date, the flag and the stored name stay. The
  // result still repeats the name as it was passed in.
  auto blank = run_async(set_generated_session_name(c.store, id, "   "));
  ASSERT_THAT(blank, HasValue());
  EXPECT_EQ(blank->name, "   ");
  EXPECT_EQ(blank->updated_at, (zelvo_common::UtcDateTime{sys_days(year{2001} / February / 3) + 4h + 5min + 6s, 0}));
  EXPECT_TRUE(blank->user_set_name);
  EXPECT_EQ(c.get(id, false)->name, "talk");

  auto named = run_async(set_generated_session_name(c.store, id, "  Plan \n"));
  ASSERT_THAT(named, HasValue());
  EXPECT_EQ(named->session_id, id);
  // The result carries the untrimmed name although "Plan" is what gets stored, so the two must not
  // be taken as equal.
  EXPECT_EQ(named->name, "  Plan \n");
  EXPECT_EQ(named->message_count, 1u);
  // Storing a generated name clears the mark that the user chose the name.
  EXPECT_FALSE(named->user_set_name);
  EXPECT_NE(named->updated_at, blank->updated_at);
  EXPECT_EQ(c.get(id, false)->name, "Plan");

  auto missing = run_async(set_generated_session_name(c.store, "20990101_1", "x"));
  ASSERT_THAT(missing, ErrorIs("Session not found: 20990101_1"));
}

namespace {

// Stored times in row order never decrease.
void expect_ordered(sql::Connection& db, const std::string& id, std::size_t expected_rows) {
  std::vector<std::int64_t> times;
  for (const auto& t : query_texts(db, "SELECT created_timestamp FROM messages WHERE session_id = '" + id + "' ORDER BY id")) {
    // Converted to numbers because the texts would sort wrongly: "5" comes after "1700000000" as
    // text.
    times.push_back(std::stoll(t));
  }
  EXPECT_EQ(times.size(), expected_rows);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

}  // namespace

TEST(AddMessage, ConcurrentTasksKeepTimesInOrder) {
  Conversations c;
  const auto id = c.create();
  asio::io_context io;
  constexpr int kTasks = 16;
  constexpr int kEach = 25;
  std::mutex m;
  std::vector<std::string> failures;
  // All coroutines are spawned before any thread calls run(), which returns at once when the
  // context has no work.
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> asio::awaitable<void> {
          // A fixed seed per task makes the times repeatable; how the tasks interleave still
          // varies between runs.
          std::mt19937 random(static_cast<unsigned>(t));
          for (int i = 0; i < kEach; ++i) {
            // Clocks that disagree: each task's times wander around and go backwards.
            auto message = text_message("t" + std::to_string(t), 1'700'000'000 - i + std::uniform_int_distribution<int>(-100, 100)(random));
            auto r = co_await add_message(*c.store, id, std::move(message));
            if (!r) {
              // Four threads run the coroutines, so the shared list needs the lock.
              std::lock_guard lock(m);
              failures.push_back(r.error().display());
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, so front() isn't called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // With asio::detached an exception in a coroutine is dropped silently, so the count of 16 * 25 =
  // 400 rows is what would reveal a lost append.
  expect_ordered(*c.db, id, kTasks * kEach);
  auto read = c.get(id, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->conversation->size(), static_cast<std::size_t>(kTasks * kEach));
}

TEST(AddMessage, TwoProcessesAppendingKeepTimesInOrder) {
  Conversations c;
  const auto id = c.create();
  constexpr int kEach = 150;
  // The helper appends to the same session in the same directory. A lock inside one process can't
  // order the two writers, so the order has to come from the database.
  HelperProcess other(ZELVO_STORE_TEST_HELPER, {"add", c.dir.path().string(), id, std::to_string(kEach)});
  ASSERT_TRUE(other.started());
  std::mt19937 random(7);
  for (int i = 0; i < kEach; ++i) {
    // Times fall by 2 per step with up to 50 either way, so the parent often offers one below the
    // newest stored time.
    auto r = c.add(id, text_message("parent", 1'700'000'000 - 2 * i + std::uniform_int_distribution<int>(-50, 50)(random)));
    ASSERT_THAT(r, HasValue());
  }
  EXPECT_EQ(other.all_lines(), std::vector<std::string>{"done"});
  auto status = other.wait();
  ASSERT_TRUE(status);
  // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  expect_ordered(*c.db, id, 2 * kEach);
  const auto roles = c.stored(id, "role");
  // The parent writes user messages, so the 150 assistant rows are the helper's and the remaining
  // 150 of the 300 are its own.
  EXPECT_EQ(std::count(roles.begin(), roles.end(), "assistant"), kEach);
}
