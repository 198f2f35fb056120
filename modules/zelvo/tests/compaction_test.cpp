/*
 * Checks how a compacted conversation is merged into a session's stored messages and how one
 * message's metadata is changed in place. A test stores messages first, then calls the upsert or
 * the metadata change, and at the end reads the rows back with plain SQL. The expected values are
 * thus the exact stored text, key order included, and do not depend on the store's own way of
 * reading messages. The session's updated_at is checked as well, because the upsert must move it
 * and a metadata change must not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/compaction.hpp"
#include "zelvo/session/message_replacement.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace zelvo_provider_types;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// A role other than User gives an assistant message. The id is optional so that a test can build a
// message without one, and the created time is set by the caller because it is part of the
// compared row text.
Message message(std::optional<std::string> id, Role role, std::string text, std::int64_t created) {
  Message m = with_text(role == Role::User ? new_user_message() : new_assistant_message(), text);
  m.id = std::move(id);
  m.created = created;
  return m;
}

// Opens a store with two sessions. The helpers work on 's' unless told otherwise, and 'other' is
// there to show that a call for one session leaves the other alone.
struct Stored : OpenedStore {
  Stored() {
    // The old fixed time makes a write to updated_at visible: a value other than this one means
    // that the session was touched.
    run("INSERT INTO sessions (id, working_dir, updated_at) VALUES ('s', '/w', '2001-01-01 00:00:00'), "
        "('other', '/w', '2001-01-01 00:00:00')");
  }
  // ASSERT_THAT needs a function returning void, and on failure it leaves this helper but not the
  // calling test, which then goes on with its next line.
  void store_messages(const std::vector<Message>& messages, std::string session = "s") {
    auto r = run_async(store_replace_messages(pool, session, messages));
    ASSERT_THAT(r, HasValue());
  }
  // The result is handed back unchecked so that a test can expect a failure as well as a success.
  StoreResult<void> upsert(const std::vector<Message>& messages) {
    return run_async(upsert_compacted_conversation(store, "s", messages));
  }
  StoreResult<void> change(std::string message_id, MetadataChange c, std::string session = "s") {
    return run_async(update_message_metadata(store, std::move(session), std::move(message_id), std::move(c)));
  }
  // message_id|role|created|content|metadata of the session's rows in insertion order.
  std::vector<std::string> rows(std::string_view session = "s") {
    // Sorting is by the row id and not by message_id or time, so a newly inserted message comes
    // last whatever its created time. Text comes back in single quotes and numbers bare, as in
    // 'summary'|'user'|50.
    return quoted_rows(*db, "message_id, role, created_timestamp, content_json, metadata_json",
                       "FROM messages WHERE session_id = '" + std::string(session) + "' ORDER BY id");
  }
  // The query does not filter by session. When several rows share the message id, the one inserted
  // first is returned; when there is none, at(0) throws and the test fails.
  std::string metadata(std::string_view message_id) {
    return query_texts(*db, "SELECT metadata_json FROM messages WHERE message_id = '" + std::string(message_id) +
                                "' ORDER BY id")
        .at(0);
  }
  std::string updated_at() { return query_texts(*db, "SELECT updated_at FROM sessions WHERE id = 's'").at(0); }
};

}  // namespace

TEST(UpsertCompactedConversation, StoredMessagesOnlyChangeAgentVisibilityNewOnesAreInserted) {
  Stored s;
  std::vector<Message> stored{message("m1", Role::User, "question", 100), message("m2", Role::Assistant, "answer", 101),
                              message("m3", Role::User, "more", 102)};
  // Usage and operations give the stored metadata more than its two flags, so an update that
  // rebuilt the metadata from the flags alone would lose them and fail the row comparison.
  stored[1].metadata.usage = MessageUsage{1, 2, 3, std::nullopt, std::nullopt, 0.5, CostSource::Estimated};
  stored[1].metadata.operations.emplace();
  (*stored[1].metadata.operations)["retry"] = Json{{"attempts", 2}};
  // Stored as false while the compacted copy says true, so that taking the copy's flag would show
  // in the row.
  stored[2].metadata.user_visible = false;
  s.store_messages(stored);
  const auto before = s.rows();

  // The compacted copies differ in text, role, time, usage and userVisible: none of it is taken.
  std::vector<Message> compacted;
  for (const auto& m : stored) {
    Message copy = message(m.id, Role::Assistant, "rewritten", 999);
    copy.metadata.agent_visible = false;
    copy.metadata.user_visible = true;
    compacted.push_back(copy);
  }
  // The summary is dated 50, before the stored messages at 100 to 102, yet its row is expected
  // last because rows are read in insertion order.
  Message summary = message("summary", Role::User, "The story so far", 50);
  summary.metadata.user_visible = false;
  compacted.push_back(summary);
  ASSERT_TRUE(s.upsert(compacted));

  auto expected = before;
  // The expected rows are the earlier ones with a single flag turned over, so a change to another
  // column or key fails the test. The assertion on pos stops the test if the flag's text is not
  // found, before replace could throw.
  for (auto& row : expected) {
    const auto pos = row.find("\"agentVisible\":true");
    ASSERT_NE(pos, std::string::npos) << row;
    row.replace(pos, std::string("\"agentVisible\":true").size(), "\"agentVisible\":false");
  }
  expected.push_back(
      R"('summary'|'user'|50|'[{"type":"text","text":"The story so far"}]'|'{"userVisible":false,"agentVisible":true}')");
  EXPECT_EQ(s.rows(), expected);
  EXPECT_NE(s.updated_at(), "2001-01-01 00:00:00");
}

// Stored metadata that cannot be read does not fail the upsert. It is replaced by the default,
// with both flags true, and the compacted copy's agent visibility is then applied to that.
TEST(UpsertCompactedConversation, UnreadableStoredMetadataBecomesTheDefault) {
  Stored s;
  s.store_messages({message("a", Role::User, "x", 1), message("b", Role::User, "y", 2), message("c", Role::User, "z", 3)});
  // Three kinds of unreadable metadata: NULL, text that is not JSON, and valid JSON with a string
  // where a token count belongs. In the third, the one bad count discards the whole object, so its
  // userVisible false comes back as true.
  s.run(R"(UPDATE messages SET metadata_json = NULL WHERE message_id = 'a';
           UPDATE messages SET metadata_json = 'not json' WHERE message_id = 'b';
           UPDATE messages SET metadata_json = '{"userVisible":false,"agentVisible":true,"usage":{"inputTokens":"x"}}'
             WHERE message_id = 'c';)");
  std::vector<Message> compacted{message("a", Role::User, "", 0), message("b", Role::User, "", 0),
                                 message("c", Role::User, "", 0)};
  compacted[0].metadata.agent_visible = false;
  compacted[1].metadata.user_visible = false;  // not taken
  compacted[2].metadata.agent_visible = false;
  ASSERT_TRUE(s.upsert(compacted));
  EXPECT_EQ(s.metadata("a"), R"({"userVisible":true,"agentVisible":false})");
  // The copy of b hides the message from the user but leaves agent_visible true, so both flags end
  // as true.
  EXPECT_EQ(s.metadata("b"), R"({"userVisible":true,"agentVisible":true})");
  EXPECT_EQ(s.metadata("c"), R"({"userVisible":true,"agentVisible":false})");
}

// The message without an id stands last, behind one that would update a row and one that would
// insert one. Rows and updated_at must both be as they were, so neither change may outlive the
// error.
TEST(UpsertCompactedConversation, AMessageWithoutIdRollsBackTheWholeCall) {
  Stored s;
  s.store_messages({message("a", Role::User, "x", 1)});
  const auto before = s.rows();
  std::vector<Message> compacted{message("a", Role::User, "", 0), message("new", Role::User, "n", 5),
                                 message(std::nullopt, Role::User, "no id", 6)};
  compacted[0].metadata.agent_visible = false;
  auto r = s.upsert(compacted);
  ASSERT_THAT(r, ErrorIs("compacted conversation message has no id"));
  EXPECT_EQ(s.rows(), before);
  EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");
}

// An empty list is a valid call: it leaves the messages alone but still moves updated_at.
TEST(UpsertCompactedConversation, EmptyListOnlyTouchesTheSessionAndOtherSessionsStayApart) {
  Stored s;
  s.store_messages({message("shared", Role::User, "mine", 1)});
  s.store_messages({message("shared", Role::User, "theirs", 1)}, "other");
  const auto mine = s.rows();
  ASSERT_TRUE(s.upsert({}));
  EXPECT_EQ(s.rows(), mine);
  EXPECT_NE(s.updated_at(), "2001-01-01 00:00:00");

  // The other session's row with the same message id is neither read nor written.
  s.run("UPDATE messages SET metadata_json = 'broken' WHERE session_id = 'other'");
  Message copy = message("shared", Role::User, "", 0);
  copy.metadata.agent_visible = false;
  ASSERT_TRUE(s.upsert({copy}));
  // Cuts the row at its last separator to get the metadata column; this works because the text
  // 'broken' holds no separator itself.
  EXPECT_EQ(s.rows("other").at(0).substr(s.rows("other").at(0).rfind('|')), "|'broken'");
  // Both sessions have a row with this id. The helper returns the one inserted first, which
  // belongs to 's'.
  EXPECT_EQ(s.metadata("shared"), R"({"userVisible":true,"agentVisible":false})");
}

// The two rows start with different userVisible values, false and then true. Both end as false,
// which shows that the metadata is read from the first row and written to both.
TEST(UpsertCompactedConversation, TwoRowsWithOneIdBothTakeTheFirstRowsMetadata) {
  Stored s;
  Message first = message("dup", Role::User, "one", 1);
  first.metadata.user_visible = false;
  s.store_messages({first, message("dup", Role::User, "two", 2)});
  Message copy = message("dup", Role::User, "", 0);
  copy.metadata.agent_visible = false;
  ASSERT_TRUE(s.upsert({copy}));
  EXPECT_EQ(query_texts(*s.db, "SELECT metadata_json FROM messages ORDER BY id"),
            (std::vector<std::string>{R"({"userVisible":false,"agentVisible":false})",
                                      R"({"userVisible":false,"agentVisible":false})"}));
}

// Saving a key leaves the operation's other keys in place: attempts goes from 1 to 2 while nudged
// stays. In the stored text max_turns stands before retry, although retry was saved first.
TEST(UpdateMessageMetadata, OperationStateKeysAccumulateAndTheLastValueWins) {
  Stored s;
  s.store_messages({message("m", Role::User, "kickoff", 1)});
  ASSERT_TRUE(s.change("m", save_operation_state("retry", "attempts", Json(1))));
  ASSERT_TRUE(s.change("m", save_operation_state("max_turns", "seen", Json(true))));
  ASSERT_TRUE(s.change("m", save_operation_state("retry", "nudged", Json("yes"))));
  ASSERT_TRUE(s.change("m", save_operation_state("retry", "attempts", Json(2))));
  EXPECT_EQ(s.metadata("m"), R"({"userVisible":true,"agentVisible":true,)"
                             R"("operations":{"max_turns":{"seen":true},"retry":{"attempts":2,"nudged":"yes"}}})");
  // Unlike the upsert, a metadata change leaves the session's time alone.
  EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");
}

TEST(UpdateMessageMetadata, VisibilityWritesBothFlagsAndKeepsTheRest) {
  Stored s;
  Message m = message("m", Role::Assistant, "reply", 1);
  m.metadata.usage = MessageUsage{5, 6, 11};
  s.store_messages({m});
  // The arguments are user visibility first, then agent visibility. The two calls use opposite
  // values, so swapped arguments would show.
  ASSERT_TRUE(s.change("m", set_visibility(false, true)));
  EXPECT_EQ(s.metadata("m"), R"({"userVisible":false,"agentVisible":true,)"
                             R"("usage":{"inputTokens":5,"outputTokens":6,"totalTokens":11}})");
  ASSERT_TRUE(s.change("m", set_visibility(true, false)));
  EXPECT_TRUE(s.metadata("m").starts_with(R"({"userVisible":true,"agentVisible":false,"usage")")) << s.metadata("m");
}

// A metadata change needs a readable starting value. Where the upsert falls back to the default,
// this call returns an error and writes nothing.
TEST(UpdateMessageMetadata, MissingOrUnreadableMetadataFailsAndChangesNothing) {
  Stored s;
  s.store_messages({message("null", Role::User, "", 1), message("bad", Role::User, "", 2)});
  s.store_messages({message("theirs", Role::User, "", 1)}, "other");
  // '[true]' parses as JSON but is an array and not an object, so it is reported as a Json error,
  // while NULL is reported as a database column error.
  s.run("UPDATE messages SET metadata_json = NULL WHERE message_id = 'null';"
        "UPDATE messages SET metadata_json = '[true]' WHERE message_id = 'bad';");
  const auto before = s.rows();
  const auto theirs = s.rows("other");
  struct Case {
    std::string message_id;
    StoreError::Kind kind;
    // Empty when the error did not come from the database.
    std::optional<sql::Error::Kind> database;
  };
  // The message "theirs" does exist, but in the other session, so it must give the same
  // RowNotFound as an id that exists nowhere.
  const std::vector<Case> cases = {
      {"theirs", StoreError::Kind::Database, sql::Error::Kind::RowNotFound},
      {"nobody", StoreError::Kind::Database, sql::Error::Kind::RowNotFound},
      {"null", StoreError::Kind::Database, sql::Error::Kind::Column},
      {"bad", StoreError::Kind::Json, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = s.change(c.message_id, set_visibility(false, false));
    ASSERT_FALSE(r) << c.message_id;
    EXPECT_EQ(r.error().kind, c.kind) << c.message_id;
    EXPECT_EQ(r.error().database ? std::optional(r.error().database->kind) : std::nullopt, c.database)
        << c.message_id;
  }
  EXPECT_EQ(s.rows(), before);
  EXPECT_EQ(s.rows("other"), theirs);
}
