// The sessions the store keeps after reading them: served again without decoding while nothing
// changed, brought up to date by the store's own writes (committed or rolled back), and never
// served after another connection or process committed something they do not show.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "testing/core/helper_process.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/compaction.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/store_counters.hpp"
#include "zelvo/session/turn_persistence.hpp"
#include "zelvo/session/usage_ledger.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo::config::ZelvoMode;
using zelvo_provider_types::Message;
using zelvo_testing::HasValue;
namespace pt = zelvo_provider_types;

namespace {

// The creation time is set by hand because the tests cut conversations at exact seconds and append
// messages with earlier or later times; with clock times those cases could not be laid out.
Message text_message(std::string_view text, std::int64_t created, bool user = true) {
  auto m = pt::with_text(user ? pt::new_user_message() : pt::new_assistant_message(), text);
  m.created = created;
  return m;
}

// Builds an assistant message whose only content is one tool request. The call id matters:
// "call-1" is later used to find the message for a metadata update, and "call-2" is matched by a
// tool result.
Message tool_request_message(std::string call_id, std::int64_t created) {
  auto m = pt::new_assistant_message();
  pt::ToolRequest request;
  request.id = std::move(call_id);
  pt::mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = nlohmann::ordered_json::object();
  request.tool_call = std::move(call);
  m.content.emplace_back(std::move(request));
  m.created = created;
  return m;
}

// The counter is read through a free function, not through one store, so the tests compare a value
// taken before a step with one taken after it and never rely on an absolute number.
std::uint64_t decoded() { return store_counters().decoded_messages; }

// A store with one session of a few messages, and a connection to its file from outside the store.
struct KeptSession {
  // Declared first so that it is destroyed last: the store and the outside connection, whose
  // database lies in this directory, are gone before the directory object is.
  TempDir dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dir.path());
  std::string id;
  std::unique_ptr<sql::Connection> other;

  // Leaves three messages, one second apart: a user question at ...000, an assistant answer at
  // ...001 and an assistant tool request at ...002. Tests rely on these positions, roles and
  // times, so a change here shifts their expected sizes and cut points. The outside connection is
  // opened last, when the store has already written the database.
  KeptSession() {
    auto created = run_async(create_session(*store, "/w", "kept", SessionType::User, ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    // A failed creation is recorded by the expectation above but does not stop the constructor,
    // since googletest's fatal assertions cannot be used in one; the id is then empty.
    id = created ? created->id : "";
    add(text_message("first question", 1'700'000'000));
    add(text_message("first answer", 1'700'000'001, false));
    add(tool_request_message("call-1", 1'700'000'002));
    other = open_plain(store->database_path());
  }
  // Goes through the store, so it exercises the path on which the store updates its own kept
  // snapshot, unlike run_elsewhere.
  void add(Message m) { EXPECT_THAT(run_async(add_message(*store, id, std::move(m))), HasValue()); }
  // On failure the test is marked failed and an empty snapshot is returned. Callers that
  // dereference its pointers without a check depend on the read having succeeded; expect_current
  // checks them first.
  SessionSnapshot snapshot() {
    auto s = run_async(get_session_snapshot(*store, id));
    EXPECT_THAT(s, HasValue());
    return s ? *s : SessionSnapshot{};
  }
  // Hands back the result unopened, so that a failed read can be compared with the failure the
  // database itself gives.
  StoreResult<Session> read(bool messages) { return run_async(get_session(*store, id, messages)); }
  // What the file holds, read through a pool of its own.
  StoreResult<Session> stored(bool messages) {
    auto pool = pool_on(store->database_path());
    return blocking::get_session(*pool, id, messages);
  }
  // The assertion returns only from this helper. After a refused statement the calling test is
  // marked failed but keeps running.
  void run_elsewhere(std::string_view sql) {
    auto r = other->execute_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Every way of reading the session through the store agrees with the file.
  void expect_current() {
    // The file is read first and serves as the reference for the whole session, the record without
    // messages and both kinds of read.
    const auto with = stored(true);
    ASSERT_THAT(with, HasValue());
    const auto kept = snapshot();
    ASSERT_TRUE(kept.session && kept.record);
    EXPECT_EQ(*kept.session, *with);
    // The kept record must equal the full session with just its conversation taken away, so the
    // expected value is derived from the same read of the file.
    auto record = *with;
    record.conversation.reset();
    EXPECT_EQ(*kept.record, record);
    EXPECT_EQ(read(true), with);
    // Compared with its own read of the file, not with the record above, because a read without
    // messages also counts rows that the conversation leaves out.
    EXPECT_EQ(read(false), stored(false));
  }
};

}  // namespace

// Equal addresses prove more than equal values here: the second snapshot is the very same session
// object, not an equal one built again.
TEST(SessionSnapshots, AReadAgainIsServedWithoutDecodingWhileNothingChanged) {
  KeptSession s;
  const auto first = s.snapshot();
  const auto before = decoded();
  const auto again = s.snapshot();
  EXPECT_EQ(decoded(), before);
  EXPECT_EQ(again.session.get(), first.session.get());
  ASSERT_TRUE(again.session->conversation);
  EXPECT_EQ(again.session->conversation->size(), 3u);
  // Reads without messages come from it too, with the counts the database gives.
  EXPECT_EQ(s.read(false), s.stored(false));
  EXPECT_EQ(decoded(), before);
}

TEST(SessionSnapshots, AnotherConnectionsCommitIsSeenByTheNextRead) {
  // Each entry builds its SQL from the session id, which is known only once that case has made its
  // own store.
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> cases = {
      {"message inserted",
       [](const std::string& id) {
         return "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                "VALUES ('elsewhere', '" + id + "', 'user', '[{\"type\":\"text\",\"text\":\"from elsewhere\"}]', "
                "1700000009, NULL)";
       }},
      {"message content changed",
       [](const std::string& id) {
         // Only the first question has the user role, so the row count and the newest row stay as
         // they were. A check that looked at those alone would miss this change.
         return "UPDATE messages SET content_json = '[{\"type\":\"text\",\"text\":\"changed elsewhere\"}]' "
                "WHERE session_id = '" + id + "' AND role = 'user'";
       }},
      {"message hidden",
       [](const std::string& id) {
         // Two rows match, the answer and the tool request, and again no row is added or removed.
         return "UPDATE messages SET metadata_json = '{\"userVisible\":false,\"agentVisible\":true}' "
                "WHERE session_id = '" + id + "' AND role = 'assistant'";
       }},
      {"message deleted",
       [](const std::string& id) { return "DELETE FROM messages WHERE session_id = '" + id + "' AND role = 'user'"; }},
      {"session renamed", [](const std::string& id) { return "UPDATE sessions SET name = 'renamed' WHERE id = '" + id + "'"; }},
      {"other role inserted",
       [](const std::string& id) {
         // The conversation leaves this row out, so the change has to be noticed through the
         // counts of a read without messages.
         return "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                "VALUES ('sys', '" + id + "', 'system', '[]', 1700000010, NULL)";
       }},
  };
  for (const auto& [name, statement] : cases) {
    SCOPED_TRACE(name);
    KeptSession s;
    // Both reads must come before the outside write: the first gives the store something that can
    // become stale, and the two together are the values the write is checked against.
    const auto kept = s.snapshot();
    const auto counted = s.read(false);
    s.run_elsewhere(statement(s.id));
    const auto now = s.stored(true);
    ASSERT_THAT(now, HasValue());
    // The write changed what a read returns, so a stale snapshot would be caught.
    EXPECT_TRUE(*kept.session != *now || counted != s.stored(false));
    s.expect_current();
  }
}

TEST(SessionSnapshots, AnotherProcessesAppendsAreSeenByTheNextRead) {
  KeptSession s;
  ASSERT_EQ(s.snapshot().session->conversation->size(), 3u);
  // The helper appends two messages from a separate process, so the store has no in-process notice
  // of them. Its "done" line is awaited before the next snapshot, which must then show 3 + 2 = 5
  // messages.
  HelperProcess other(ZELVO_STORE_TEST_HELPER, {"add", s.dir.path().string(), s.id, "2"});
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.all_lines(), std::vector<std::string>{"done"});
  EXPECT_EQ(s.snapshot().session->conversation->size(), 5u);
  s.expect_current();
}

TEST(SessionSnapshots, TheStoresOwnWritesKeepTheSnapshotCurrent) {
  struct Case {
    std::string name;
    std::function<StoreResult<void>(KeptSession&)> write;
    // Message rows the write touches, so at most this many are decoded again.
    std::uint64_t touched;
  };
  const std::vector<Case> cases = {
      {"append", [](KeptSession& s) { return run_async(add_message(*s.store, s.id, text_message("more", 1'700'000'003))); }, 1},
      {"append with an earlier time",
       [](KeptSession& s) { return run_async(add_message(*s.store, s.id, text_message("late", 1'600'000'000))); }, 1},
      {"visibility",
       [](KeptSession& s) {
         // Position 1 is the first answer. This snapshot is taken after the decode count was
         // noted, but nothing has changed since the last one, so it is served without decoding and
         // does not use up the limit of 1.
         const auto id = *s.snapshot().session->conversation->at(1).id;
         return run_async(update_message_metadata(*s.store, s.id, id, set_visibility(false, true)));
       },
       1},
      {"tool request meta",
       [](KeptSession& s) {
         return run_async(update_recent_message_content(*s.store, s.id, "call-1", nlohmann::ordered_json{{"title", "t"}}));
       },
       1},
      {"truncated",
       [](KeptSession& s) { return run_async(truncate_conversation(*s.store, s.id, 1'700'000'001)); }, 0},
      {"replaced",
       [](KeptSession& s) {
         // Three stored messages give way to one, so only the replacement may be decoded.
         const Conversation replacement{text_message("only", 1'700'000'100)};
         return run_async(replace_conversation(*s.store, s.id, replacement));
       },
       1},
      {"renamed",
       [](KeptSession& s) {
         return run_async(apply_session_update(session_update_user_name(new_session_update(s.store, s.id), "new name")));
       },
       0},
      {"extension state",
       [](KeptSession& s) {
         return run_async(store_set_extension_value(*s.store, s.id, "todo", "v0", nlohmann::ordered_json{{"x", 1}}));
       },
       0},
      {"usage",
       [](KeptSession& s) {
         InferenceUsage usage;
         usage.model = "m";
         usage.usage.input_tokens = 10;
         usage.usage.output_tokens = 5;
         Session facts;
         facts.id = s.id;
         return run_async(record_usage_ledger(*s.store, facts, usage, false));
       },
       0},
      {"turn step",
       [](KeptSession& s) {
         // Two appended messages and one usage entry are saved in one call. Only the appends touch
         // message rows, hence the limit of 2.
         std::vector<SessionWrite> writes;
         writes.push_back(append_message(text_message("tool says", 1'700'000'004)));
         writes.push_back(append_message(text_message("model says", 1'700'000'005, false)));
         InferenceUsage usage;
         usage.model = "m";
         usage.usage.input_tokens = 3;
         writes.emplace_back(UsageWrite{usage});
         Session facts;
         facts.id = s.id;
         // The context is never run; it only supplies the executor the channel needs. The receiver
         // stays in scope until the call returns, so the channel keeps its receiving end while the
         // messages are saved.
         boost::asio::io_context io;
         auto [sender, receiver] = zelvo_common::make_unbounded_channel<AgentEvent>(io.get_executor());
         const PricingLookup no_prices = [](std::string_view, std::string_view) {
           return std::optional<zelvo_provider_types::Pricing>();
         };
         return run_async(persist_turn_messages(s.store, facts, writes, sender, no_prices));
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptSession s;
    (void)s.snapshot();
    // Taken after the first snapshot, which decodes the stored messages, and before the write.
    // After "append" a whole reading would decode four messages, above the limit of 1; after
    // "truncated" it would decode the one that is left, above 0.
    const auto before = decoded();
    ASSERT_THAT(c.write(s), HasValue());
    (void)s.snapshot();
    // Brought up to date from the rows the write touched, not read again whole.
    EXPECT_LE(decoded() - before, c.touched);
    // Must follow the decode check, because it reads the conversation from the file again through
    // another pool.
    s.expect_current();
  }
}

TEST(SessionSnapshots, WritesThatRollBackLeaveTheSnapshotAsStored) {
  KeptSession s;
  const auto kept = s.snapshot();
  // A batch that writes and then fails: nothing of it is stored, and nothing of it is kept.
  auto failed = run_async(store_in_transaction(*s.store, [&](const sql::Transaction& tx) -> StoreResult<void> {
    // This insert has to succeed inside the transaction before the error is returned; otherwise
    // there would be nothing to roll back.
    if (auto r = blocking::add_message(tx, s.id, text_message("never stored", 1'700'000'050)); !r) return r;
    return std::unexpected(StoreError::invalid("stop here"));
  }));
  EXPECT_FALSE(failed);
  // Compared by value and not by address, so the store is free either to keep the old object or to
  // build an equal one.
  EXPECT_EQ(*s.snapshot().session, *kept.session);
  s.expect_current();

  // A statement the database refuses halfway through a write.
  s.run_elsewhere(
      "CREATE TRIGGER refuse AFTER INSERT ON messages WHEN NEW.content_json LIKE '%refused%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Shows that the trigger lets other text through, and leaves a snapshot of four messages for the
  // refused write to be measured against.
  s.add(text_message("accepted", 1'700'000'060));
  const auto warm = s.snapshot();
  EXPECT_FALSE(run_async(add_message(*s.store, s.id, text_message("refused", 1'700'000'070))));
  EXPECT_EQ(*s.snapshot().session, *warm.session);
  s.expect_current();
}

TEST(SessionSnapshots, ASnapshotHeldByAReaderNeverChanges) {
  KeptSession s;
  const auto held = s.snapshot();
  // A separate copy of the values is needed: comparing the held session with itself would pass
  // even if the store had altered it in place.
  const auto copy = *held.session;
  // The store's own writes surround a change from outside, so the held snapshot has to survive
  // both an update by the store and a change it only finds on the next read.
  s.add(text_message("after", 1'700'000'003));
  s.run_elsewhere("UPDATE sessions SET name = 'elsewhere' WHERE id = '" + s.id + "'");
  s.add(text_message("and after", 1'700'000'004));
  EXPECT_EQ(*held.session, copy);
  EXPECT_EQ(s.snapshot().session->conversation->size(), 5u);
  s.expect_current();
}

TEST(SessionSnapshots, CountsOfRowsTheConversationLeavesOutFollowTheDatabase) {
  // A row of another role counts for a read without messages; metadata SQLite cannot read makes
  // that read fail. Kept snapshots answer exactly as the database does, before and after the
  // store's own writes.
  KeptSession s;
  // The session now has four message rows but a conversation of three. The append below makes that
  // five and four, so the store cannot take the count from the size of the conversation.
  s.run_elsewhere("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
                  "VALUES ('sys', '" + s.id + "', 'system', '[]', 1700000010, NULL)");
  (void)s.snapshot();
  s.expect_current();
  s.add(text_message("more", 1'700'000'011));
  s.expect_current();

  KeptSession broken;
  // Taking the snapshot is still expected to succeed with this metadata; only the read without
  // messages fails, and that failure must be the same through the store as from the file.
  broken.run_elsewhere("UPDATE messages SET metadata_json = '{not json' WHERE session_id = '" + broken.id +
                       "' AND role = 'user'");
  (void)broken.snapshot();
  EXPECT_FALSE(broken.stored(false));
  EXPECT_EQ(broken.read(false), broken.stored(false));
  broken.add(text_message("more", 1'700'000'011));
  EXPECT_EQ(broken.read(false), broken.stored(false));
  EXPECT_EQ(broken.read(true), broken.stored(true));
}

// The scan a kept snapshot carries is the scan of its conversation after every kind of write,
// whether the scan went on where the conversation grew or was made again; a copy carries none.
TEST(SessionSnapshots, TheScanForRepairFollowsTheConversation) {
  KeptSession s;
  const auto tool_result = [](std::string call_id, std::int64_t created) {
    pt::mcp::CallToolResult result;
    result.content.push_back(pt::mcp::TextContent{"done", std::nullopt, std::nullopt});
    auto m = pt::message_with_content(pt::new_user_message(), pt::ToolResponse{std::move(call_id), result, std::nullopt});
    m.created = created;
    return m;
  };
  // Takes the id from the end of the current conversation, so it depends on its place in the list
  // of writes: there the last message is "next".
  const auto hide_last = [&] {
    const auto id = *s.snapshot().session->conversation->back().id;
    EXPECT_THAT(run_async(update_message_metadata(*s.store, s.id, id, set_visibility(true, false))), HasValue());
  };
  // Removes messages from the given time onwards. Cutting at ...001 leaves only the question at
  // ...000, and cutting at ...013 removes the hidden question but keeps the answer at ...012.
  const auto cut_at = [&](std::int64_t time) {
    EXPECT_THAT(run_async(truncate_conversation(*s.store, s.id, time)), HasValue());
  };
  // The steps build on each other in one session and cannot be reordered freely. Starting from
  // three messages, the conversation goes through the sizes 3, 1, 2, 3, 4, 5, 5, 4 and 5.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"kept as read", [] {}},
      {"cut to the first question", [&] { cut_at(1'700'000'001); }},
      {"a call", [&] { s.add(tool_request_message("call-2", 1'700'000'010)); }},
      {"the call answered", [&] { s.add(tool_result("call-2", 1'700'000'011)); }},
      {"an answer", [&] { s.add(text_message("sure", 1'700'000'012, false)); }},
      {"a question", [&] { s.add(text_message("next", 1'700'000'013)); }},
      {"the question hidden", hide_last},
      {"cut back", [&] { cut_at(1'700'000'013); }},
      {"one more question", [&] { s.add(text_message("again", 1'700'000'014)); }},
  };
  int whole = 0;
  for (const auto& [name, write] : writes) {
    write();
    const auto kept = s.snapshot();
    ASSERT_TRUE(kept.session && kept.session->conversation) << name;
    const auto& conversation = *kept.session->conversation;
    // The scan is asked for with the conversation object it belongs to; the snapshot in kept holds
    // that object alive while the scan is used.
    const auto* scan = kept.session->conversation_scan.of(conversation);
    ASSERT_NE(scan, nullptr) << name;
    // A scan made from scratch with the same predicate is the reference, so an error carried along
    // from an earlier step would show up as a difference.
    const auto fresh = pt::scan_for_repair(conversation, pt::goes_to_model_whole);
    EXPECT_EQ(scan->whole, fresh.whole) << name;
    whole += fresh.whole ? 1 : 0;
    EXPECT_EQ(scan->prefixes, fresh.prefixes) << name;
    const Session copy = *kept.session;
    EXPECT_EQ(copy.conversation_scan.of(*copy.conversation), nullptr) << name;
  }
  // Guards the comparison itself: if the conversation were never whole, the equality checks on
  // that flag would only ever compare false with false.
  EXPECT_GE(whole, 3);
}
