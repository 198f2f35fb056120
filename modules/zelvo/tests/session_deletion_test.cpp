/*
 * Checks what the deletion of a session does to the tables that refer to it. The row, its messages
 * and its tags go, while the rows of the usage ledger stay with an empty session reference.
 * Sessions are created and removed through the store, and direct SQL fills in the related rows and
 * counts them afterwards. One test makes the last statement fail, to show that the steps succeed
 * or fail together.
 */
#include <gtest/gtest.h>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_deletion.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

struct Store : OpenedStore {
  // The creation call takes no parent, so a given one is written afterwards by SQL. An empty
  // string means a session without a parent.
  std::string create(const std::string& parent = "") {
    auto s = run_async(create_session(store, dir.path(), "s", SessionType::User, zelvo::config::ZelvoMode::Auto));
    EXPECT_THAT(s, HasValue());
    if (!parent.empty()) {
      auto stmt = db->prepare("UPDATE sessions SET parent_session_id = ? WHERE id = ?");
      stmt->bind(1, parent).bind(2, s->id);
      EXPECT_TRUE(stmt->run());
    }
    return s->id;
  }

  // Two messages, two tags and two ledger rows for the session.
  void fill(const std::string& id) {
    // The numbered parameter ?1 stands in both rows, so a single bind serves them; the statements
    // below do the same.
    auto stmt = db->prepare(
        "INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES (?1, 'user', '[]', 1), "
        "(?1, 'assistant', '[]', 2)");
    stmt->bind(1, id);
    ASSERT_TRUE(stmt->run());
    auto tags = db->prepare("INSERT INTO session_tags (session_id, key, value) VALUES (?1, 'a', '1'), (?1, 'b', '2')");
    tags->bind(1, id);
    ASSERT_TRUE(tags->run());
    // One cost is NULL, so that a deletion which rewrote a missing cost as zero would be noticed.
    auto ledger = db->prepare(
        "INSERT INTO usage_ledger (session_id, provider, created_timestamp, model, input_tokens, cost) "
        "VALUES (?1, 'p', 100, 'm', 7, 0.25), (?1, 'p', 101, 'm', 8, NULL)");
    ledger->bind(1, id);
    ASSERT_TRUE(ledger->run());
  }

  std::int64_t count(std::string_view table, const std::string& id) {
    // A table name cannot be bound as a parameter and is joined into the text, so it has to come
    // from the fixed lists in the tests. The sessions table has its key in id, the others refer to
    // it by session_id.
    auto stmt = db->prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " +
                            (table == "sessions" ? "id" : "session_id") + " = ?");
    stmt->bind(1, id);
    return *stmt->first_row()->int64(0);
  }

  StoreResult<void> remove(const std::string& id) { return run_async(delete_session(store, id)); }
};

}  // namespace

TEST(SessionDeletion, RemovesRowMessagesAndTagsAndDetachesTheLedger) {
  Store s;
  auto gone = s.create();
  // A second session with the same related rows shows that the deletion is limited to the one
  // asked for.
  auto other = s.create();
  s.fill(gone);
  s.fill(other);
  ASSERT_TRUE(s.remove(gone));
  // For the ledger a count of 0 means only that no row names the session any longer; the next
  // query finds both rows still there.
  for (auto table : {"sessions", "messages", "session_tags", "usage_ledger"}) EXPECT_EQ(s.count(table, gone), 0) << table;
  // The ledger rows stay, unchanged but for the session reference.
  EXPECT_EQ(query_texts(*s.db, "SELECT provider || ':' || created_timestamp || ':' || model || ':' || input_tokens || ':' "
                               "|| COALESCE(cost, 'NULL') FROM usage_ledger WHERE session_id IS NULL ORDER BY id"),
            (std::vector<std::string>{"p:100:m:7:0.25", "p:101:m:8:NULL"}));
  for (auto table : {"sessions", "messages", "session_tags", "usage_ledger"}) {
    // The other session keeps its one row and the two rows that fill wrote to each table. The
    // string_view makes this a comparison of characters and not of pointers.
    EXPECT_EQ(s.count(table, other), std::string_view(table) == "sessions" ? 1 : 2) << table;
  }
}

TEST(SessionDeletion, UnknownOrAlreadyDeletedSessionIsNotFound) {
  Store s;
  auto id = s.create();
  auto missing = s.remove("20000101_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Session not found");
  ASSERT_TRUE(s.remove(id));
  auto again = s.remove(id);
  ASSERT_THAT(again, ErrorIs("Session not found"));
}

TEST(SessionDeletion, SubSessionsKeepTheirParentLink) {
  Store s;
  auto parent = s.create();
  auto child = s.create(parent);
  ASSERT_TRUE(s.remove(parent));
  // The child is neither deleted nor detached: its link still names the removed parent, so code
  // that follows it has to expect that no such session exists.
  EXPECT_EQ(query_texts(*s.db, "SELECT id || '>' || parent_session_id FROM sessions"),
            std::vector<std::string>{child + ">" + parent});
}

TEST(SessionDeletion, FailureAfterTheCheckChangesNothing) {
  Store s;
  auto id = s.create();
  s.fill(id);
  // A trigger that refuses the last step stands in for a failing statement.
  ASSERT_TRUE(s.db->execute_script(
      "CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // By the time the trigger refuses, the messages, tags and ledger have already been handled. The
  // counts of 2 below therefore hold only if the whole deletion is rolled back.
  auto r = s.remove(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(s.count("sessions", id), 1);
  EXPECT_EQ(s.count("messages", id), 2);
  EXPECT_EQ(s.count("session_tags", id), 2);
  EXPECT_EQ(s.count("usage_ledger", id), 2);
}
