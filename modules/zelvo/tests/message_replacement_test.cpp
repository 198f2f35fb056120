/*
 * Exercises store_replace_messages, which swaps a session's whole conversation for a given list.
 * Each test opens a store with one session, replaces its messages through the fixture and reads
 * the raw rows back with SQL, so the stored form is checked without the reading code. The later
 * tests cover what must survive: other sessions' rows, the old conversation when an insert fails,
 * and the snapshot of a reader that is open during the replacement.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace zelvo_provider_types;
using zelvo_testing::ErrorIs;

namespace {

// Leaving the id out keeps it unset, which the store treats differently from an empty string.
Message text_message(Role role, std::string text, std::int64_t created, std::optional<std::string> id = std::nullopt) {
  Message m = role == Role::User ? new_user_message() : new_assistant_message();
  m = with_text(std::move(m), text);
  m.created = created;
  m.id = std::move(id);
  return m;
}

struct StoredConversation : OpenedStore {
  std::string session;

  StoredConversation() {
    auto s = run_async(create_session(store, dir.path(), "c", SessionType::User, zelvo::config::ZelvoMode::Auto));
    EXPECT_TRUE(s);
    session = s->id;
  }

  StoreResult<void> replace(const std::vector<Message>& messages, std::string id = "") {
    // An empty id stands for the fixture's own session, so an empty session id can't be tested
    // through this helper.
    return run_async(store_replace_messages(pool, id.empty() ? session : id, messages));
  }

  // id:message_id:role:created:content:metadata of every stored message in reading order.
  std::vector<std::string> stored(std::string_view columns = "message_id || '|' || role || '|' || "
                                                             "created_timestamp || '|' || content_json") {
    // The columns text is spliced in as a SQL expression and must yield one text per row. There is
    // no session filter, so rows of every session would show up; equal times fall back to the row
    // id.
    return query_texts(*db, "SELECT " + std::string(columns) +
                                " FROM messages ORDER BY created_timestamp, id");
  }
};

}  // namespace

TEST(MessageReplacement, StoresTheMessagesInOrderInTheirCompactForms) {
  StoredConversation c;
  std::vector<Message> messages{text_message(Role::User, "hello", 100, "abc"),
                                text_message(Role::Assistant, "hi there", 101, "def")};
  messages[1].metadata.user_visible = false;
  ASSERT_TRUE(c.replace(messages));
  EXPECT_EQ(c.stored(), (std::vector<std::string>{R"(abc|user|100|[{"type":"text","text":"hello"}])",
                                                  R"(def|assistant|101|[{"type":"text","text":"hi there"}])"}));
  EXPECT_EQ(c.stored("metadata_json"), (std::vector<std::string>{R"({"userVisible":true,"agentVisible":true})",
                                                                  R"({"userVisible":false,"agentVisible":true})"}));
  // In SQL, joining NULL with || makes the whole result NULL, hence the COALESCE around the token
  // count.
  EXPECT_EQ(c.stored("COALESCE(tokens, 'NULL') || '|' || (timestamp IS NOT NULL)"),
            (std::vector<std::string>{"NULL|1", "NULL|1"}));
}

TEST(MessageReplacement, ReplacesEverythingAndLeavesTheSessionRowAlone) {
  StoredConversation c;
  // A date far in the past makes any touch of updated_at visible, even within the same second.
  ASSERT_TRUE(c.db->execute_script("UPDATE sessions SET updated_at = '2001-01-01 00:00:00'"));
  ASSERT_TRUE(c.replace({text_message(Role::User, "one", 1, "a"), text_message(Role::User, "two", 2, "b")}));
  auto first_ids = query_texts(*c.db, "SELECT id FROM messages ORDER BY id");
  ASSERT_TRUE(c.replace({text_message(Role::User, "one", 1, "a"), text_message(Role::User, "two", 2, "b")}));
  auto second_ids = query_texts(*c.db, "SELECT id FROM messages ORDER BY id");
  EXPECT_EQ(c.stored("content_json"), (std::vector<std::string>{R"([{"type":"text","text":"one"}])",
                                                                 R"([{"type":"text","text":"two"}])"}));
  ASSERT_EQ(second_ids.size(), 2u);
  // The smallest new id must exceed the largest old one. A plain SQLite rowid would start again at
  // 1 once the table is empty.
  EXPECT_GT(std::stoll(second_ids[0]), std::stoll(first_ids[1]));  // ids are never reused
  EXPECT_EQ(query_texts(*c.db, "SELECT updated_at FROM sessions"), std::vector<std::string>{"2001-01-01 00:00:00"});

  // An empty list is a valid replacement and clears the conversation.
  ASSERT_TRUE(c.replace({}));
  EXPECT_TRUE(c.stored().empty());
}

TEST(MessageReplacement, MissingIdsAreMadeFreshAndNeverHandedBack) {
  StoredConversation c;
  // Four kinds of id: unset, empty, and the same one twice. Only the unset one is filled in; the
  // empty and duplicate ids are stored as they are.
  std::vector<Message> messages{text_message(Role::User, "x", 5), text_message(Role::User, "y", 6, ""),
                                text_message(Role::User, "z", 7, "dup"), text_message(Role::User, "w", 8, "dup")};
  ASSERT_TRUE(c.replace(messages));
  auto first = c.stored("message_id");
  ASSERT_TRUE(c.replace(messages));
  auto second = c.stored("message_id");
  // The generated id goes into the row alone, so the caller's message still has none and a second
  // replacement makes a different one.
  EXPECT_FALSE(messages[0].id.has_value());
  ASSERT_EQ(first.size(), 4u);
  const std::string prefix = "msg_" + c.session + "_";
  // 41 is 4 for "msg_", 1 for the second underscore and 36 for a UUID in text form. Its version
  // digit sits at offset 14, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(first[0].size(), c.session.size() + 41);
  EXPECT_TRUE(first[0].starts_with(prefix)) << first[0];
  EXPECT_EQ(first[0][prefix.size() + 14], '4') << first[0];
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()), (std::vector<std::string>{"", "dup", "dup"}));
}

TEST(MessageReplacement, CreatedTimesAreStoredAsGiven) {
  StoredConversation c;
  // Unlike add_message, a replacement doesn't raise a time that is lower than the one before it:
  // -5 follows 300 in the list and is stored as -5. The two rows at 300 keep their list order
  // through the row id.
  ASSERT_TRUE(c.replace({text_message(Role::User, "late", 300, "a"), text_message(Role::User, "early", -5, "b"),
                         text_message(Role::User, "tie1", 300, "c"), text_message(Role::User, "big", 1700000000000, "d")}));
  EXPECT_EQ(c.stored("message_id || ':' || created_timestamp"),
            (std::vector<std::string>{"b:-5", "a:300", "c:300", "d:1700000000000"}));
}

TEST(MessageReplacement, UnknownSessionFailsOnlyWhenThereIsSomethingToStore) {
  StoredConversation c;
  ASSERT_TRUE(c.replace({text_message(Role::User, "keep", 1, "k")}));
  // With no messages nothing is inserted, so the foreign key to the session is never checked and
  // the call succeeds.
  EXPECT_TRUE(c.replace({}, "no-such-session"));
  auto r = c.replace({text_message(Role::User, "x", 1)}, "no-such-session");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().database);
  EXPECT_EQ(r.error().database->code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // The failed call named another session, and the fixture's message is still there.
  EXPECT_EQ(c.stored("message_id"), std::vector<std::string>{"k"});
}

TEST(MessageReplacement, FailurePartWayLeavesTheOldConversation) {
  StoredConversation c;
  ASSERT_TRUE(c.replace({text_message(Role::User, "old", 1, "old-1"), text_message(Role::Assistant, "old", 2, "old-2")}));
  // The fifth insert is refused.
  ASSERT_TRUE(c.db->execute_script(
      "CREATE TRIGGER refuse_fifth BEFORE INSERT ON messages WHEN NEW.message_id = 'new-5' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::vector<Message> fresh;
  // Four inserts succeed before the refusal and a sixth message is still waiting, so the failure
  // falls in the middle of the work.
  for (int i = 1; i <= 6; ++i) fresh.push_back(text_message(Role::User, "new", i, "new-" + std::to_string(i)));
  auto r = c.replace(fresh);
  ASSERT_THAT(r, ErrorIs("refused"));
  // RAISE(ABORT) undoes only the refused statement. Getting the old rows back therefore depends on
  // the deletion and all inserts sharing one transaction that is rolled back.
  EXPECT_EQ(c.stored("message_id"), (std::vector<std::string>{"old-1", "old-2"}));
}

TEST(MessageReplacement, ReaderSeesTheOldConversationUntilTheCommit) {
  StoredConversation c;
  ASSERT_TRUE(c.replace({text_message(Role::User, "old", 1, "old")}));
  // A reader in the middle of a read transaction keeps its snapshot.
  auto reader = open_plain(c.store.database_path());
  ASSERT_TRUE(reader->execute_script("BEGIN"));
  // BEGIN alone takes no snapshot in SQLite; this first read does, so it has to come before the
  // replacement.
  EXPECT_EQ(query_texts(*reader, "SELECT message_id FROM messages"), std::vector<std::string>{"old"});
  std::vector<Message> fresh;
  for (int i = 0; i < 50; ++i) fresh.push_back(text_message(Role::User, "new", i, "n" + std::to_string(i)));
  // The commit goes through while the reader's transaction is open, which SQLite permits in WAL
  // mode; with a rollback journal the reader's lock would block it.
  ASSERT_TRUE(c.replace(fresh));
  EXPECT_EQ(query_texts(*reader, "SELECT message_id FROM messages"), std::vector<std::string>{"old"});
  ASSERT_TRUE(reader->execute_script("COMMIT"));
  // Once its transaction has ended, the reader's next query takes a new snapshot and finds all 50
  // rows.
  EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM messages"), 50);
}
