// Conversations long enough to be decoded in parallel read exactly as a decode row by row reads
// them, through both readers of a whole conversation: the blocking read with messages and the
// store's first, uncached read of a snapshot. The same messages in the same order, rows of
// another role left out, the same counts; and on bad rows the error of the first of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/conversation_rows.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_rows.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo::config::ZelvoMode;
using zelvo_provider_types::Message;
using zelvo_testing::HasValue;
namespace pt = zelvo_provider_types;

namespace {

constexpr std::size_t kLarge = 12 * kParallelDecodeRows + 37;

// Message `i` of a conversation of every kind the store holds: plain and escaped text, tool
// calls with arguments, tool results of several lines, hidden messages with usage.
Message nth_message(std::size_t i) {
  Message m;
  switch (i % 5) {
    case 0:
      m = pt::with_text(pt::new_user_message(), fmt::format("question {}: \"quoted\"\ttabbed, café ☕ \\ {}", i, i * 7));
      break;
    case 1: {
      pt::mcp::CallToolRequestParams call;
      call.name = "developer__shell";
      call.arguments = nlohmann::ordered_json{{"command", fmt::format("ls -l src/m{}", i % 13)}, {"timeout", i}};
      m = pt::message_with_content(pt::with_text(pt::new_assistant_message(), "Let me look."),
                                   pt::ToolRequest{fmt::format("call_{}", i), call, std::nullopt, std::nullopt});
      break;
    }
    case 2: {
      pt::mcp::CallToolResult result;
      result.content.push_back(pt::mcp::TextContent{fmt::format("line one {}\nline \"two\"\n\tthree ü\n", i), {}, {}});
      m = pt::message_with_content(pt::new_user_message(),
                                   pt::ToolResponse{fmt::format("call_{}", i - 1), result, std::nullopt});
      break;
    }
    case 3:
      m = pt::with_text(pt::new_assistant_message(), fmt::format("hidden note {}", i));
      m.metadata.user_visible = false;
      m.metadata.usage = pt::MessageUsage{100 + static_cast<std::int32_t>(i), 7, 107, 0, 0, 0.001,
                                          pt::CostSource::Estimated, 20, 5, false};
      break;
    default:
      m = pt::with_text(pt::new_user_message(), fmt::format("m{}", i));
      m.id = fmt::format("given-{}", i);
      break;
  }
  m.created = 1'700'000'000 + static_cast<std::int64_t>(i);
  return m;
}

// A store with one session, and a connection to its file from outside the store.
struct LongConversation {
  TempDir dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dir.path());
  std::shared_ptr<sql::ConnectionPool> pool;
  std::unique_ptr<sql::Connection> db;
  std::string id;

  explicit LongConversation(std::size_t rows) {
    auto created = run_async(create_session(*store, "/w", "long", SessionType::User, ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    id = created ? created->id : "";
    pool = pool_on(store->database_path());
    std::vector<Message> messages;
    for (std::size_t i = 0; i < rows; ++i) messages.push_back(nth_message(i));
    EXPECT_THAT(blocking::replace_messages(*pool, id, messages), HasValue());
    db = open_plain(store->database_path());
  }

  // Sets `assignment` on the row at `position` of the conversation's order.
  void change_row(std::size_t position, const std::string& assignment) {
    auto r = db->execute_script(fmt::format(
        "UPDATE messages SET {} WHERE id = (SELECT id FROM messages WHERE session_id = '{}' "
        "ORDER BY created_timestamp, id LIMIT 1 OFFSET {})",
        assignment, id, position));
    ASSERT_TRUE(r) << r.error().message;
  }

  // The conversation decoded one row at a time by the decoder of a single row.
  StoreResult<Conversation> row_by_row() {
    auto stmt = db->prepare(
        "SELECT role, content_json, created_timestamp, metadata_json, message_id FROM messages "
        "WHERE session_id = ? ORDER BY created_timestamp, id");
    if (!stmt) return std::unexpected(StoreError::from(stmt.error()));
    stmt->bind(1, id);
    Conversation out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(StoreError::from(more.error()));
      if (!*more) return out;
      auto message = conversation_row_message(stmt->row());
      if (!message) return std::unexpected(message.error());
      if (*message) out.push_back(std::move(**message));
    }
  }

  StoreResult<Session> blocking_read() { return blocking::get_session(*pool, id, true); }
  StoreResult<Session> snapshot_read() {
    auto snapshot = run_async(get_session_snapshot(*store, id));
    if (!snapshot) return std::unexpected(snapshot.error());
    return *snapshot->session;
  }
};

struct Tally {
  std::uint64_t visible = 0;
  std::optional<zelvo_common::UtcDateTime> newest;
};

Tally tally_of(const Conversation& conversation) {
  Tally out;
  for (const auto& m : conversation) {
    if (m.metadata.user_visible) ++out.visible;
    const auto at = stored_timestamp_to_datetime(m.created);
    if (at && (!out.newest || out.newest->seconds < at->seconds)) out.newest = at;
  }
  return out;
}

}  // namespace

TEST(ConversationRows, LongConversationsReadAsRowByRow) {
  struct Case {
    std::string name;
    std::size_t rows;
    // Rows (by position) changed before reading, with their new values.
    std::vector<std::pair<std::size_t, std::string>> changes;
  };
  const std::vector<Case> cases = {
      {"just below the threshold", kParallelDecodeRows - 1, {}},
      {"at the threshold", kParallelDecodeRows, {}},
      {"long", kLarge, {}},
      {"long, with rows of other roles and odd metadata",
       kLarge,
       {{0, "role = 'system', content_json = 'not json'"},
        {kParallelDecodeRows, "role = 'tool'"},
        {kParallelDecodeRows + 1, "role = 'system', content_json = '{'"},
        {kLarge / 2, "metadata_json = NULL"},
        {kLarge / 2 + 1, "metadata_json = '{not json'"},
        {kLarge / 2 + 2, R"(metadata_json = '{"userVisible":false}')"},
        {kLarge - 1, "role = 'developer'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongConversation s(c.rows);
    for (const auto& [position, assignment] : c.changes) s.change_row(position, assignment);
    const auto expected = s.row_by_row();
    ASSERT_THAT(expected, HasValue());
    const std::size_t left_out = static_cast<std::size_t>(
        std::ranges::count_if(c.changes, [](const auto& change) { return change.second.starts_with("role"); }));
    ASSERT_EQ(expected->size(), c.rows - left_out);
    const auto tally = tally_of(*expected);

    const auto blocking_read = s.blocking_read();
    const auto snapshot_read = s.snapshot_read();
    for (const auto* read : {&blocking_read, &snapshot_read}) {
      ASSERT_THAT(*read, HasValue());
      ASSERT_TRUE((*read)->conversation);
      ASSERT_EQ((*read)->conversation->size(), expected->size());
      for (std::size_t i = 0; i < expected->size(); ++i) {
        ASSERT_EQ((*read)->conversation->at(i), expected->at(i)) << "message " << i;
      }
      EXPECT_EQ((*read)->message_count, tally.visible);
      EXPECT_EQ((*read)->last_message_at, tally.newest);
    }
    // What the store keeps for its reads without messages agrees with the database.
    EXPECT_EQ(run_async(get_session(*s.store, s.id, false)), blocking::get_session(*s.pool, s.id, false));
  }
}

TEST(ConversationRows, TheFirstBadRowInRowOrderGivesTheError) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, std::string>> changes;
    // The change whose row must give the error.
    std::size_t failing = 0;
  };
  const std::string not_a_list = R"(content_json = '{"type":"text"}')";
  const std::string missing_text = R"(content_json = '[{"type":"text"}]')";
  const std::string blob_content = "content_json = X'5B5D'";
  const std::string blob_role = "role = X'75736572'";
  const std::vector<Case> cases = {
      {"one bad row deep inside", {{kLarge - 300, not_a_list}}, 0},
      {"two bad rows, the later one given first", {{kLarge - 50, missing_text}, {3 * kParallelDecodeRows, not_a_list}}, 1},
      {"bad rows in neighbouring batches", {{2 * kParallelDecodeRows + 1, missing_text}, {2 * kParallelDecodeRows + 70, not_a_list}}, 0},
      {"a bad row in the rows read before the hand-over", {{5, missing_text}, {kLarge - 2, not_a_list}}, 0},
      // Close enough that the batch of the bad text is still being filled when the column fails.
      {"a column that cannot be read just after a bad text", {{kParallelDecodeRows + 10, blob_content}, {kParallelDecodeRows + 3, missing_text}}, 1},
      {"a column that cannot be read far after a bad text", {{4 * kParallelDecodeRows, blob_content}, {kParallelDecodeRows + 3, missing_text}}, 1},
      {"a column that cannot be read before a bad text", {{kParallelDecodeRows + 3, blob_role}, {4 * kParallelDecodeRows, missing_text}}, 0},
      {"a bad row of another role is no error", {{kParallelDecodeRows + 9, "role = 'system', " + not_a_list}, {kLarge - 9, missing_text}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongConversation s(kLarge);
    for (const auto& [position, assignment] : c.changes) s.change_row(position, assignment);
    const auto expected = s.row_by_row();
    ASSERT_FALSE(expected);
    // The case tells its rows apart: with the failing row alone changed, the error is the same.
    {
      LongConversation alone(kLarge);
      alone.change_row(c.changes[c.failing].first, c.changes[c.failing].second);
      const auto only = alone.row_by_row();
      ASSERT_FALSE(only);
      ASSERT_EQ(only.error(), expected.error());
      for (std::size_t i = 0; i < c.changes.size(); ++i) {
        if (i == c.failing || c.changes[i].second.starts_with("role = 'system'")) continue;
        LongConversation other(kLarge);
        other.change_row(c.changes[i].first, c.changes[i].second);
        const auto theirs = other.row_by_row();
        ASSERT_FALSE(theirs);
        ASSERT_NE(theirs.error(), expected.error()) << "the errors of the rows must differ";
      }
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
      const auto blocking_read = s.blocking_read();
      ASSERT_FALSE(blocking_read);
      EXPECT_EQ(blocking_read.error(), expected.error());
      const auto snapshot_read = s.snapshot_read();
      ASSERT_FALSE(snapshot_read);
      EXPECT_EQ(snapshot_read.error(), expected.error());
    }
  }
}
