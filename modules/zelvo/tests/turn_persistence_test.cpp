/*
 * Checks that a batch of session writes is stored as one transaction and that its events go out
 * only once the batch has succeeded. Tests build a vector of writes, pass it to Turn::persist,
 * then compare the rows, read mostly through a separate database connection, with the events
 * drained from the channel. The batches cover replies with usage, history replacement and
 * compaction, tool confirmations, recipes, metadata and extension state. Two of them fail partway,
 * to show that rows written earlier in the batch disappear and nothing is announced.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zelvo-common/regex.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo-context-management/conversation_estimate.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/turn_persistence.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_provider_types::CostSource;
using zelvo_provider_types::Message;
using zelvo_provider_types::Usage;

namespace {

// A store with one session row ("s", provider "anthropic") and a receiver for the turn's events.
struct Turn {
  TempDir dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dir.path());
  // A second connection to the same database file, so the checks see what was really written and
  // not what the store might hold in memory.
  std::unique_ptr<sql::Connection> db;
  // Declared before the channel ends, which are built on its executor, so it is destroyed after
  // them.
  boost::asio::io_context io;
  // Both ends are optional because the channel is created in the constructor body, after the
  // members are initialized.
  std::optional<zelvo_common::UnboundedReceiver<AgentEvent>> events;
  std::optional<AgentEventSender> sender;
  Session session;

  Turn() {
    // The store is opened before the plain connection is used: the INSERT below needs the sessions
    // table to exist.
    auto opened = run_async(session_store(*store));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    db = open_plain(store->database_path());
    EXPECT_TRUE(db->execute_script("INSERT INTO sessions (id, working_dir, provider_name) VALUES ('s', '/w', 'anthropic')"));
    auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(io.get_executor());
    sender.emplace(std::move(tx));
    events.emplace(std::move(rx));
    // Mirrors the row just inserted. persist hands this object to the code under test, so its id
    // has to match the stored one.
    session.id = "s";
    session.provider_name = "anthropic";
  }

  StoreResult<void> persist(std::vector<SessionWrite>& writes) {
    // No price list: only costs the provider reported are kept.
    const PricingLookup no_prices = [](std::string_view, std::string_view) {
      return std::optional<zelvo_provider_types::Pricing>();
    };
    return run_async(persist_turn_messages(store, session, writes, *sender, no_prices));
  }

  // The events sent so far, each as a short text.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Takes events until the queue is empty, so a second call in the same test reports just what
    // was sent since the first.
    while (auto e = events->try_receive()) {
      std::visit(
          [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, MessageEvent>) {
              out.push_back("Message " + ev.message.id.value_or("-"));
            } else if constexpr (std::is_same_v<E, MessageUsageEvent>) {
              // The placeholders "-" and -1 make a missing id or count show up as a difference in
              // the compared text.
              out.push_back("MessageUsage " + ev.message_id.value_or("-") + " " +
                            std::to_string(ev.usage.output_tokens.value_or(-1)));
            } else if constexpr (std::is_same_v<E, UsageUpdateEvent>) {
              out.push_back("UsageUpdate " + std::to_string(ev.usage.usage.output_tokens.value_or(-1)));
            } else if constexpr (std::is_same_v<E, HistoryReplacedEvent>) {
              std::string ids;
              for (const auto& m : ev.conversation) ids += " " + zelvo_provider_types::concat_text(m);
              out.push_back("HistoryReplaced" + ids);
            } else {
              // Event kinds without a branch of their own still leave an entry, so a test
              // expecting no events or an exact list fails on them too.
              out.push_back("other");
            }
          },
          *e);
    }
    return out;
  }

  std::vector<std::string> stored_texts() {
    // Row ids grow with insertion, so this is the order in which the messages were stored.
    return query_texts(*db, "SELECT json_extract(content_json, '$[0].text') FROM messages ORDER BY id");
  }
};

// Without an id the message reaches persist unnamed, and the stored row shows which id it was
// given.
Message reply(std::string text, std::optional<std::string> id = std::nullopt) {
  Message m = zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), text);
  m.id = std::move(id);
  return m;
}

Message user(std::string text, std::optional<std::string> id = std::nullopt) {
  Message m = zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), text);
  m.id = std::move(id);
  return m;
}

// Input is fixed at 10, so usage(5) reports 10 in, 5 out and 15 in total. The output count doubles
// as a label that tells reports apart in rows and events. Without a cost none is stored, as the
// price lookup in persist finds nothing.
UsageWrite usage(int output, std::optional<double> cost = std::nullopt) {
  InferenceUsage r;
  r.model = "claude";
  r.usage.input_tokens = 10;
  r.usage.output_tokens = output;
  r.usage.total_tokens = 10 + output;
  r.cost = cost;
  r.elapsed_ms = 1200;
  return UsageWrite{r};
}

SessionWrite append(Message m) { return append_message(std::move(m)); }

}  // namespace

TEST(TurnPersistence, EmptyBatchWritesAndSendsNothing) {
  Turn t;
  std::vector<SessionWrite> writes;
  ASSERT_TRUE(t.persist(writes));
  EXPECT_TRUE(t.sent().empty());
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM messages"), 0);
}

// The reply is stored with the usage and cost of the call that made it; the ledger row follows,
// and the events go out after both, in batch order.
TEST(TurnPersistence, ReplyIsStoredWithItsUsageThenTheLedgerRowThenTheEvents) {
  // The usage must find its reply from either side in the batch; the stored rows are the same both
  // times and just the order of events differs.
  for (bool usage_first : {false, true}) {
    SCOPED_TRACE(usage_first ? "usage before the reply" : "usage after the reply");
    Turn t;
    std::vector<SessionWrite> writes;
    if (usage_first) writes.push_back(usage(5, 0.25));
    writes.push_back(append(reply("hello")));
    if (!usage_first) writes.push_back(usage(5, 0.25));
    auto r = t.persist(writes);
    ASSERT_TRUE(r) << r.error().display();

    const auto ids = query_texts(*t.db, "SELECT message_id FROM messages");
    ASSERT_EQ(ids.size(), 1u);
    // The reply had no id, so one was made for it: "msg_" and a version 4 UUID, recognizable by
    // the 4 that opens the third group and the 8, 9, a or b that opens the fourth.
    EXPECT_TRUE(zelvo_common::Regex::must("\\Amsg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\z").is_match(ids[0]))
        << ids[0];
    // In SQLite, joining text with NULL gives NULL, so a single missing field spoils the whole
    // expected string.
    EXPECT_EQ(query_texts(*t.db,
                          "SELECT json_extract(metadata_json, '$.usage.outputTokens') || ' ' || "
                          "json_extract(metadata_json, '$.usage.cost') || ' ' || "
                          "json_extract(metadata_json, '$.usage.costSource') FROM messages"),
              std::vector<std::string>{"5 0.25 provider_reported"});
    EXPECT_EQ(query_texts(*t.db, "SELECT is_compaction || ' ' || cost_source FROM usage_ledger WHERE cost IS NOT NULL"),
              std::vector<std::string>{"0 provider_reported"});
    auto events = t.sent();
    if (usage_first) {
      // A plain reply sends no Message event; its MessageUsage event takes the reply's place in
      // the batch. With the usage written first, its UsageUpdate therefore comes first as well.
      EXPECT_EQ(events, (std::vector<std::string>{"UsageUpdate 5", "MessageUsage " + ids[0] + " 5"}));
    } else {
      EXPECT_EQ(events, (std::vector<std::string>{"MessageUsage " + ids[0] + " 5", "UsageUpdate 5"}));
    }
  }
}

TEST(TurnPersistence, UsageGoesToTheLastReplyWithoutAnError) {
  Turn t;
  Message failed = reply("partial", "m-failed");
  // The error content is what disqualifies this reply; it keeps its text and is stored like the
  // others.
  failed.content.push_back(zelvo_provider_types::ErrorContent{zelvo_provider_types::MessageErrorKind::Other, "boom"});
  // Both reports pass over m-failed, although it is the latest reply, and settle on m-good. The
  // second replaces the first there, so the message ends with 7 and not 3 or 10, while the ledger
  // keeps a row for each.
  std::vector<SessionWrite> writes{append(user("q", "m-user")), append(reply("answer", "m-good")), append(failed),
                                   usage(3), usage(7)};
  ASSERT_TRUE(t.persist(writes));
  // ifnull turns missing usage into "-"; otherwise the NULL would swallow the message id joined to
  // it.
  EXPECT_EQ(query_texts(*t.db, "SELECT message_id || ':' || ifnull(json_extract(metadata_json, '$.usage.outputTokens'), '-') "
                               "FROM messages ORDER BY id"),
            (std::vector<std::string>{"m-user:-", "m-good:7", "m-failed:-"}));
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM usage_ledger WHERE model = 'claude'"), 2);
  // The reply is announced once, with the usage it ended up with, at its own place before both
  // updates.
  EXPECT_EQ(t.sent(), (std::vector<std::string>{"MessageUsage m-good 7", "UsageUpdate 3", "UsageUpdate 7"}));
}

TEST(TurnPersistence, UsageWithoutAReplyStillWritesItsLedgerRowAndUpdate) {
  Turn t;
  std::vector<SessionWrite> writes{append(user("q")), usage(4)};
  ASSERT_TRUE(t.persist(writes));
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM usage_ledger WHERE model = 'claude'"), 1);
  // There is no reply to attach the usage to, so no MessageUsage event appears, and the user
  // message brings no event either.
  EXPECT_EQ(t.sent(), (std::vector<std::string>{"UsageUpdate 4"}));
}

// Each history replacement announces its own list followed by the messages appended after it, up
// to the next replacement; the session's latest counts become the estimate of that list.
TEST(TurnPersistence, HistoryReplacementsAnnounceWhatFollowsThemAndRecountTheUsage) {
  Turn t;
  std::vector<Message> replacement{user("r1", "r1"), reply("r2", "r2")};
  // Left without an id on purpose: the last check of this test expects one to have been assigned
  // while storing.
  std::vector<Message> compacted{user("summary")};
  compacted[0].metadata.agent_visible = true;
  // Only the inner report is wanted here, since CompactionWrite carries it together with the new
  // conversation.
  InferenceUsage summary_call = usage(9, 0.5).usage;
  // Traced through: the replacement gives r1 r2 and a1 is added to it; the compaction then starts
  // a new list with summary, to which a2 is added. Each list is announced once, including the
  // first, although the second has already superseded it in the store.
  std::vector<SessionWrite> writes{MessageWrite{ReplaceConversation{replacement}}, append(user("a1")),
                                   CompactionWrite{summary_call, compacted}, append(reply("a2"))};
  auto r = t.persist(writes);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(t.sent(), (std::vector<std::string>{"HistoryReplaced r1 r2 a1", "HistoryReplaced summary a2"}));
  // the compaction's report: a ledger row flagged as compaction, no update event, no reply usage
  EXPECT_EQ(query_texts(*t.db, "SELECT is_compaction FROM usage_ledger WHERE model = 'claude'"),
            std::vector<std::string>{"1"});
  // The expected figures come from the estimator itself, applied to the compacted list alone, so
  // a2 is not part of them and no fixed token count has to be maintained here.
  const auto estimate = run_async(zelvo_context_management::conversation_token_usage(std::span<const Message>(compacted)));
  ASSERT_TRUE(estimate);
  // Output and cache counts become NULL because an estimate of a conversation has none; values
  // from the summary call, such as its output of 9, must not remain.
  EXPECT_EQ(quoted_rows(*t.db, "input_tokens, total_tokens, output_tokens, cache_read_tokens, cache_write_tokens",
                        "FROM sessions WHERE id = 's'"),
            std::vector<std::string>{std::to_string(*estimate->input_tokens) + "|" +
                                     std::to_string(*estimate->total_tokens) + "|NULL|NULL|NULL"});
  // the compacted message got an id and was stored
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM messages WHERE message_id LIKE 'msg_%' AND "
                             "json_extract(content_json, '$[0].text') = 'summary'"),
            1);
}

TEST(TurnPersistence, ToolConfirmationIsAnnouncedOnceAfterItsMessageIsStored) {
  Turn t;
  Message ask = zelvo_provider_types::new_assistant_message();
  ask.id = "ask";
  // Two confirmations in one message still lead to a single Message event, as the event stands for
  // the message and not for its parts.
  for (const char* id : {"c1", "c2"}) {
    zelvo_provider_types::ToolConfirmationData data;
    data.id = id;
    data.tool_name = "shell";
    ask.content.emplace_back(zelvo_provider_types::ActionRequired{data});
  }
  std::vector<SessionWrite> writes{append(ask)};
  ASSERT_TRUE(t.persist(writes));
  EXPECT_EQ(t.sent(), std::vector<std::string>{"Message ask"});
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM messages WHERE message_id = 'ask'"), 1);
}

TEST(TurnPersistence, RecipeWriteSetsOrClearsTheStoredRecipe) {
  Turn t;
  zelvo::recipe::Recipe recipe;
  recipe.title = "T";
  recipe.description = "D";
  std::vector<SessionWrite> set{RecipeWrite{recipe}};
  ASSERT_TRUE(t.persist(set));
  EXPECT_EQ(query_texts(*t.db, "SELECT json_extract(recipe_json, '$.title') FROM sessions"), std::vector<std::string>{"T"});
  // An empty optional is a write of its own, meaning "remove the recipe". It goes in a second
  // batch, so there is a stored value to clear; query_texts shows the resulting NULL as "<null>".
  std::vector<SessionWrite> clear{RecipeWrite{std::nullopt}};
  ASSERT_TRUE(t.persist(clear));
  EXPECT_EQ(query_texts(*t.db, "SELECT recipe_json FROM sessions"), std::vector<std::string>{"<null>"});
}

// The third of five writes fails: the batch is one transaction, so the first two are rolled
// back with it, the last two are not tried, and no event goes out.
TEST(TurnPersistence, AFailingWriteEndsTheBatchWithItsErrorAndNoEvents) {
  Turn t;
  // No message has the id "not-stored", so the visibility change finds no row and fails with
  // RowNotFound. The two writes before it are valid on their own, which makes their absence
  // afterwards proof of the rollback.
  std::vector<SessionWrite> writes{append(reply("one", "m1")), usage(2),
                                   MessageWrite{SetVisibility{"not-stored", false, true}}, append(user("four", "m4")),
                                   ExtensionStateWrite{"todo", "v0", nlohmann::ordered_json{{"content", "x"}}}};
  auto r = t.persist(writes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database->kind, sql::Error::Kind::RowNotFound);
  EXPECT_TRUE(t.stored_texts().empty());
  EXPECT_EQ(query_int(*t.db, "SELECT COUNT(*) FROM usage_ledger"), 0);
  // usage(2) reports 12 tokens in total, and none of them may stay in the session's running count.
  // ifnull lets an untouched NULL pass as 0.
  EXPECT_EQ(query_int(*t.db, "SELECT ifnull(accumulated_total_tokens, 0) FROM sessions"), 0);
  EXPECT_EQ(query_texts(*t.db, "SELECT extension_data FROM sessions"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(t.sent().empty());
}

TEST(TurnPersistence, MetadataWritesAndExtensionStateReachTheirRows) {
  Turn t;
  // The message is stored in a batch of its own, so the writes below address a row that already
  // exists.
  std::vector<SessionWrite> first{append(reply("r", "m1"))};
  ASSERT_TRUE(t.persist(first));
  std::vector<SessionWrite> writes{MessageWrite{SaveOperationState{"m1", "retry", "attempts", 2}},
                                   MessageWrite{SetVisibility{"m1", false, true}},
                                   ExtensionStateWrite{"todo", "v0", nlohmann::ordered_json{{"content", "x"}}}};
  auto r = t.persist(writes);
  ASSERT_TRUE(r) << r.error().display();
  // SQLite returns a JSON false as 0, so "2 0" means two attempts and a message hidden from the
  // user.
  EXPECT_EQ(query_texts(*t.db, "SELECT json_extract(metadata_json, '$.operations.retry.attempts') || ' ' || "
                               "json_extract(metadata_json, '$.userVisible') FROM messages"),
            std::vector<std::string>{"2 0"});
  EXPECT_EQ(query_texts(*t.db, "SELECT json_extract(extension_data, '$.\"todo.v0\".content') FROM sessions"),
            std::vector<std::string>{"x"});
  // Changes to metadata and extension state are silent: they alter rows but have no event.
  EXPECT_TRUE(t.sent().empty());
}

namespace {

Message tool_request(std::string message_id, std::string call_id) {
  zelvo_provider_types::ToolRequest request;
  request.id = std::move(call_id);
  request.tool_call = zelvo_provider_types::mcp::CallToolRequestParams{std::nullopt, "developer__shell", std::nullopt};
  Message m = zelvo_provider_types::message_with_content(zelvo_provider_types::new_assistant_message(), std::move(request));
  m.id = std::move(message_id);
  return m;
}

// call_id is the id of the tool request being asked about, which ties this message to the one
// built by tool_request.
Message confirmation_request(std::string message_id, std::string call_id) {
  zelvo_provider_types::ToolConfirmationData asked;
  asked.id = std::move(call_id);
  asked.tool_name = "developer__shell";
  Message m = zelvo_provider_types::message_with_content(zelvo_provider_types::new_assistant_message(),
                                                         zelvo_provider_types::ActionRequired{std::move(asked)});
  m.id = std::move(message_id);
  return m;
}

}  // namespace

// A write failing in the middle of a step (a trigger refuses the confirmation request) takes the
// whole step with it: the tool request is not left marked as waiting for a confirmation that was
// never stored (a later turn would answer it as declined without asking), the step's other
// changes are gone too, and nothing is announced. Without the refusal the same step stores whole.
TEST(TurnPersistence, AWriteFailingInTheMiddleOfAStepStoresNothingOfTheStep) {
  Turn t;
  std::vector<SessionWrite> model_reply{append(tool_request("m-request", "call-1"))};
  ASSERT_TRUE(t.persist(model_reply));
  // The trigger lives in the database file, so it also acts on the store's connection. It matches
  // just messages containing a confirmation, letting the two earlier writes through. RAISE(ABORT)
  // undoes the refused statement alone and leaves the transaction open, so if the earlier changes
  // vanish it is persist that rolled them back.
  ASSERT_TRUE(t.db->execute_script(
      "CREATE TRIGGER refuse_confirmation BEFORE INSERT ON messages WHEN NEW.content_json LIKE '%toolConfirmation%' "
      "BEGIN SELECT RAISE(ABORT, 'confirmation refused'); END"));
  // persist takes the batch by non-const reference, so each attempt gets a newly built one. The
  // confirmation comes last, after the mark and the extension state have been written.
  const auto approval_step = [] {
    return std::vector<SessionWrite>{MessageWrite{MergeToolRequestMeta{"call-1", {{"zelvo.executable", false}}}},
                                     ExtensionStateWrite{"todo", "v0", nlohmann::ordered_json{{"content", "x"}}},
                                     append(confirmation_request("m-ask", "call-1"))};
  };
  // Reads the flag back through the store, the way a later turn would load it. Null means the mark
  // is absent, which is different from a stored false. The request is the first content of the
  // first message, as m-request was stored before anything else.
  const auto executable_flag = [&] {
    auto stored = run_async(get_session(*t.store, "s", true));
    EXPECT_TRUE(stored) << stored.error().display();
    const auto& request = std::get<zelvo_provider_types::ToolRequest>(stored->conversation->front().content.front());
    return request.meta ? request.meta->value("zelvo.executable", nlohmann::ordered_json()) : nlohmann::ordered_json();
  };

  auto refused = approval_step();
  auto r = t.persist(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("confirmation refused"), std::string::npos) << r.error().display();
  EXPECT_EQ(query_texts(*t.db, "SELECT message_id FROM messages"), std::vector<std::string>{"m-request"});
  EXPECT_TRUE(executable_flag().is_null());
  EXPECT_EQ(query_texts(*t.db, "SELECT extension_data FROM sessions"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(t.sent().empty());

  // With the trigger gone the same step must succeed, which shows that the refusal was the sole
  // cause of the failure and that the failed attempt left nothing in the way.
  ASSERT_TRUE(t.db->execute_script("DROP TRIGGER refuse_confirmation"));
  auto accepted = approval_step();
  r = t.persist(accepted);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(query_texts(*t.db, "SELECT message_id FROM messages ORDER BY id"),
            (std::vector<std::string>{"m-request", "m-ask"}));
  // Now the mark and the question exist together, so a request waiting for confirmation has a
  // stored message that asks for it.
  EXPECT_EQ(executable_flag(), false);
  EXPECT_EQ(t.sent(), std::vector<std::string>{"Message m-ask"});
}
