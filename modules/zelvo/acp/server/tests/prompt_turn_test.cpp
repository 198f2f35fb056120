/*
 * Checks how one agent turn is played out to a client: stream events become notifications, and the
 * end of the stream becomes a stop reason or an error. The PromptTurn tests that run a turn script
 * its steps, hand them to prompt_turn through run_turn, and compare the result and the drained
 * notifications with the script. The PromptWork tests enter from the client's side instead: they
 * send session/prompt over the connection and let a scripted provider reply. A TurnServed is
 * initialized first and then given a session, as the turn needs both the client's capabilities and
 * a stored conversation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "turn_fixture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/prompt_turn/prompt_turn.hpp"

namespace zelvo::acp {
namespace {

using namespace turn_testing;
using zelvo_testing::run_io;

// What is left after a turn. The result alone cannot show whether the stream was read on after a
// cancel or a failure, or whether the agent's run was told to stop; the count and the flag do.
struct TurnRun {
  AcpResult<TurnOutcome> result;
  int items_read = 0;
  bool token_cancelled = false;
};

awaitable<TurnRun> run_turn(TurnServed& served, std::string session_id, std::vector<Step> steps) {
  // The stream and prompt_turn get the same token: a CancelHere step can cancel it in the middle
  // of the script, and the end of the turn is expected to cancel it as well.
  zelvo_common::CancellationToken cancel;
  // Held by a shared pointer because the stream is moved into prompt_turn and out of reach, while
  // the count is still needed afterwards.
  auto read = std::make_shared<int>(0);
  agents::ReplyStreamPtr stream = std::make_unique<ScriptedStream>(std::move(steps), cancel, read);
  auto client = served.context();
  auto result = co_await prompt_turn(std::move(session_id), std::move(stream), served.agent, std::move(client), cancel);
  co_return TurnRun{std::move(result), *read, cancel.is_cancelled()};
}

pt::Message with_limit_flag(pt::Message m, bool reached) {
  m.metadata.output_token_limit_reached = reached;
  return m;
}

pt::Message error_message(pt::MessageErrorKind kind, std::string text) {
  return pt::message_with_content(pt::new_assistant_message(), pt::ErrorContent{kind, std::move(text)});
}

// The data is optional. The address for buying more, if there is one, is looked for in it under
// "top_up_url".
pt::MessageContent credits_notice(std::string text, std::optional<Json> data) {
  return pt::SystemNotificationContent{pt::SystemNotificationType::CreditsExhausted, std::move(text), std::move(data)};
}

// Meant for chunk notifications: on a const Json, operator[] needs the keys down to "content" to
// exist. Only a missing "text" falls back to an empty string.
std::string chunk_text(const Json& notification) {
  return notification["params"]["update"]["content"].value("text", "");
}

TEST(PromptTurn, AStreamWithoutEventsEndsTheTurnAndStopsTheRun) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    // The first flag stands for a client that takes the custom notifications, the second for one
    // that asks for tool-call labels.
    co_await served.initialize({true, true});
    auto id = co_await served.seed();
    auto run = co_await run_turn(served, id, {});
    EXPECT_TRUE(run.result.has_value());
    if (run.result) {
      EXPECT_EQ(*run.result, (TurnOutcome{false, false}));
      EXPECT_EQ(stop_reason_of(*run.result), zelvo_acp::StopReason::EndTurn);
    }
    // The loop's end stops the agent's run.
    EXPECT_TRUE(run.token_cancelled);
    auto got = co_await served.drain();
    // Both flags are on, so this also shows that an empty turn has no custom notification of its
    // own.
    EXPECT_TRUE(got.empty()) << Json(got).dump();
    co_await served.close();
  });
}

TEST(PromptTurn, TheStopReasonFollowsTheOutcome) {
  // The first field is the cancel, the second the output limit, and the cancel wins: {true, true}
  // gives Cancelled, not MaxTokens.
  EXPECT_EQ(stop_reason_of(TurnOutcome{false, false}), zelvo_acp::StopReason::EndTurn);
  EXPECT_EQ(stop_reason_of(TurnOutcome{false, true}), zelvo_acp::StopReason::MaxTokens);
  EXPECT_EQ(stop_reason_of(TurnOutcome{true, false}), zelvo_acp::StopReason::Cancelled);
  EXPECT_EQ(stop_reason_of(TurnOutcome{true, true}), zelvo_acp::StopReason::Cancelled);
}

// One row: the messages streamed in a single turn, and whether the turn must end as having reached
// the output limit.
struct LimitCase {
  std::string name;
  // Role (true: assistant) and flag of each message, in order.
  std::vector<std::pair<bool, bool>> messages;
  bool reached;
};

awaitable<void> limit_case(boost::asio::any_io_executor ex, LimitCase c) {
  TurnServed served(ex);
  co_await served.initialize({});
  auto id = co_await served.seed();
  std::vector<Step> steps;
  for (const auto& [assistant, flag] : c.messages) {
    // A pair {true, false} becomes an assistant reply without the flag, {false, true} a user note
    // with it.
    auto m = assistant ? assistant_text("reply") : pt::with_text(pt::new_user_message(), "note");
    steps.push_back(message_step(with_limit_flag(std::move(m), flag)));
  }
  auto run = co_await run_turn(served, id, std::move(steps));
  EXPECT_TRUE(run.result.has_value()) << c.name;
  if (run.result) {
    EXPECT_EQ(run.result->output_limit_reached, c.reached) << c.name;
    EXPECT_EQ(stop_reason_of(*run.result),
              c.reached ? zelvo_acp::StopReason::MaxTokens : zelvo_acp::StopReason::EndTurn)
        << c.name;
  }
  auto got = co_await served.drain();
  // One notification per message, user notes included: the flag affects the stop reason and does
  // not hold a message back.
  EXPECT_EQ(got.size(), c.messages.size()) << c.name;
  co_await served.close();
}

TEST(PromptTurn, TheLastAssistantMessageDecidesTheOutputLimit) {
  // An assistant message overwrites what was known, a user message leaves it alone. With {true,
  // true}, {true, false} the first sets the flag and the second clears it, giving EndTurn; with
  // {true, true}, {false, false} the user note does not touch it, giving MaxTokens.
  const std::vector<LimitCase> cases = {
      {"reached, then a reply without it", {{true, true}, {true, false}}, false},
      {"a reply, then one that reached it", {{true, false}, {true, true}}, true},
      {"a user message with the flag changes nothing", {{true, false}, {false, true}}, false},
      {"a user message without it keeps it", {{true, true}, {false, false}}, true},
  };
  // Each case gets a run_io call, a connection and a session of its own.
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return limit_case(ex, c); });
}

TEST(PromptTurn, ACancelledTurnDrainsItsStreamSilently) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({true, true});
    auto id = co_await served.seed();
    // The stored conversation ends with an error, which a finished turn would be answered with.
    co_await served.store_message(id, error_message(pt::MessageErrorKind::Authentication, "sign in"));
    // After the cancel, the steps would each leave a trace if they were still acted on: the
    // flagged error would set the limit, the usage step would ask the provider, the compaction
    // would send a notice, the failure would end the turn with an error, and the last message
    // would be sent.
    std::vector<Step> steps;
    steps.push_back(message_step(assistant_text("before")));
    steps.push_back(CancelHere{});
    steps.push_back(
        message_step(with_limit_flag(error_message(pt::MessageErrorKind::Authentication, "sign in"), true)));
    steps.push_back(usage_step());
    steps.push_back(event(session::HistoryReplacedEvent{}));
    steps.push_back(failure("late failure"));
    steps.push_back(message_step(assistant_text("after")));
    auto run = co_await run_turn(served, id, std::move(steps));
    // A cancel is an outcome and not an error: neither the stored sign-in error nor the late
    // failure may replace it.
    EXPECT_TRUE(run.result.has_value());
    if (run.result) {
      EXPECT_TRUE(run.result->cancelled);
      EXPECT_EQ(stop_reason_of(*run.result), zelvo_acp::StopReason::Cancelled);
      // Events after the cancel do not count either.
      EXPECT_FALSE(run.result->output_limit_reached);
    }
    // Seven steps are scripted and six items counted, since CancelHere yields no item. The count
    // also shows that the late failure did not stop the reading, as it does in a turn that is
    // still running.
    EXPECT_EQ(run.items_read, 6);
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), std::vector<std::string>{"agent_message_chunk"});
    if (!got.empty()) {
      EXPECT_EQ(chunk_text(got[0]), "before");
    }
    // The usage event was read but not worked on, so the provider was not asked for its context
    // limit.
    EXPECT_EQ(served.provider->limit_calls(), 0);
    co_await served.close();
  });
}

TEST(PromptTurn, AFailedStreamEndsTheTurnWithItsError) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    std::vector<Step> steps;
    steps.push_back(message_step(assistant_text("partial")));
    steps.push_back(failure("provider went away"));
    steps.push_back(message_step(assistant_text("never read")));
    // Without a cancel, the failure in the middle decides the result, and the message behind it
    // stays unread.
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_FALSE(run.result.has_value());
    if (!run.result) {
      EXPECT_EQ(run.result.error().code, -32603);
      // The failure's own text goes into the data behind a fixed prefix, while the code stays the
      // general internal error.
      EXPECT_EQ(run.result.error().data, Json("Error in agent response stream: provider went away"));
    }
    // The failure counts as an item, so reading stops at 2 of the 3 steps.
    EXPECT_EQ(run.items_read, 2);
    EXPECT_TRUE(run.token_cancelled);
    // What went out before the failure stays with the client; the error comes on top of it.
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), std::vector<std::string>{"agent_message_chunk"});
    co_await served.close();
  });
}

TEST(PromptTurn, AMessageForASessionNoLongerOnTheConnectionEndsTheTurnBeforeItIsSent) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    // Takes the session off this connection after seeding, so the turn begins with an id the
    // connection no longer has.
    served.services->runtime->detach(id, served.agent->connection_key());
    std::vector<Step> steps;
    // Text and a tool call in one message: if either were sent before the session is looked up, it
    // would show in the drain below.
    steps.push_back(message_step(with_items(assistant_text("hello"), {tool_request("call-1", "developer__shell")})));
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_FALSE(run.result.has_value());
    if (!run.result) {
      EXPECT_EQ(run.result.error().code, -32602);
      EXPECT_EQ(run.result.error().message, "Invalid params");
      EXPECT_EQ(run.result.error().data, Json("Session not found: " + id));
    }
    EXPECT_TRUE(run.token_cancelled);
    auto got = co_await served.drain();
    EXPECT_TRUE(got.empty()) << Json(got).dump();
    co_await served.close();
  });
}

// `streamed` goes through the stream and `stored_last` into the store, so the two can disagree.
// The streamed messages decide whether the turn looks for an error at all; the stored one decides
// which error it finds.
struct EndCase {
  std::string name;
  std::vector<pt::Message> streamed;
  std::optional<pt::Message> stored_last;
  // None: the turn ends normally.
  std::optional<int> code;
  // Compared, like `data`, only when `code` has a value; the rows that end normally fill both with
  // placeholders.
  std::string message;
  Json data;
};

awaitable<void> end_case(boost::asio::any_io_executor ex, EndCase c) {
  TurnServed served(ex);
  co_await served.initialize({});
  auto id = co_await served.seed();
  // Written before the turn starts, so the conversation already ends with this message when the
  // turn looks for its error.
  if (c.stored_last) co_await served.store_message(id, *c.stored_last);
  std::vector<Step> steps;
  for (const auto& m : c.streamed) steps.push_back(message_step(m));
  auto run = co_await run_turn(served, id, std::move(steps));
  // The turn must fail exactly when the row gives a code; the details are then compared only if
  // both sides have an error.
  EXPECT_EQ(run.result.has_value(), !c.code.has_value()) << c.name;
  if (!run.result && c.code) {
    EXPECT_EQ(run.result.error().code, *c.code) << c.name;
    EXPECT_EQ(run.result.error().message, c.message) << c.name;
    EXPECT_EQ(run.result.error().data, c.data) << c.name;
  }
  // Every message of the turn was sent before the answer.
  auto got = co_await served.drain();
  EXPECT_EQ(got.size(), c.streamed.size()) << c.name;
  co_await served.close();
}

TEST(PromptTurn, TheStoredConversationDecidesTheErrorATurnEndsWith) {
  const auto auth = error_message(pt::MessageErrorKind::Authentication, "sign in again");
  const auto other = error_message(pt::MessageErrorKind::Other, "provider failed");
  const Json turn_failed{{"reason", "turn_failed"}};
  // In several rows the streamed sign-in error is only the trigger. For "context length" the
  // stream says Authentication but the store says ContextLengthExceeded, and the answer is -32603
  // with "too long". A top-up address that is the number 7 is left out of the data, and the reason
  // stays. In the last row an error is streamed and then a plain message, so the stored error is
  // not reported even though it is there.
  const std::vector<EndCase> cases = {
      {"authentication", {auth}, auth, -32000, "Authentication required", turn_failed},
      {"credits notice with a top-up address",
       {auth},
       pt::message_with_content(pt::new_assistant_message(),
                                credits_notice("Out of credits", Json{{"top_up_url", "https://example.com/top-up"}})),
       -32603,
       "Out of credits",
       Json{{"reason", "credits_exhausted"}, {"url", "https://example.com/top-up"}}},
      {"credits notice whose address is no text",
       {auth},
       pt::message_with_content(pt::new_assistant_message(), credits_notice("Out of credits", Json{{"top_up_url", 7}})),
       -32603,
       "Out of credits",
       Json{{"reason", "credits_exhausted"}}},
      {"credits error",
       {auth},
       error_message(pt::MessageErrorKind::CreditsExhausted, "no credits left"),
       -32603,
       "no credits left",
       Json{{"reason", "credits_exhausted"}}},
      {"context length",
       {auth},
       error_message(pt::MessageErrorKind::ContextLengthExceeded, "too long"),
       -32603,
       "too long",
       turn_failed},
      {"a progress notice before the error is passed over",
       {auth},
       with_items(pt::new_assistant_message(),
                  {pt::SystemNotificationContent{pt::SystemNotificationType::ProgressMessage, "working", std::nullopt},
                   pt::ErrorContent{pt::MessageErrorKind::Other, "provider failed"}}),
       -32603,
       "provider failed",
       turn_failed},
      {"the stored message carries no error", {auth}, assistant_text("recovered"), std::nullopt, "", nullptr},
      {"no streamed message carried an error", {assistant_text("fine")}, other, std::nullopt, "", nullptr},
      {"a later message without error clears the check",
       {auth, assistant_text("fine")},
       other,
       std::nullopt,
       "",
       nullptr},
  };
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return end_case(ex, c); });
}

// Looks at single items without a stream or a store. An empty result means the item is no error,
// which is how a progress notice before an error can be passed over.
TEST(PromptTurn, TurnErrorsOfEachStoredItem) {
  EXPECT_FALSE(turn_error_from_content(pt::text_item("hello")).has_value());
  // The type decides, not the data: an inline message with a top-up address is still no credits
  // error.
  EXPECT_FALSE(turn_error_from_content(pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, "note",
                                                                     Json{{"top_up_url", "https://example.com"}}})
                   .has_value());
  // Without data there is no address to report, so the answer carries the reason alone.
  auto credits = turn_error_from_content(credits_notice("Out of credits", std::nullopt));
  // Stops the test before the optional is dereferenced, which is undefined when it is empty. This
  // is a plain function, so ASSERT can be used.
  ASSERT_TRUE(credits.has_value());
  EXPECT_EQ(credits->code, -32603);
  EXPECT_EQ(credits->data, (Json{{"reason", "credits_exhausted"}}));
  auto auth = turn_error_from_content(pt::ErrorContent{pt::MessageErrorKind::Authentication, "token expired"});
  ASSERT_TRUE(auth.has_value());
  // The sign-in failure's own text is not shown; the code tells the client what to do.
  EXPECT_EQ(auth->message, "Authentication required");
  auto other = turn_error_from_content(pt::ErrorContent{pt::MessageErrorKind::Other, "boom"});
  ASSERT_TRUE(other.has_value());
  // Unlike the sign-in failure, another error shows its own text to the client.
  EXPECT_EQ(other->message, "boom");
  EXPECT_EQ(other->data, (Json{{"reason", "turn_failed"}}));
}

// Adds a sub-agent session below `parent` with usage of its own, 100 input tokens, 50 output
// tokens and a cost of 0.5, which the parent's totals have to include. Returns an empty id if the
// session could not be created.
awaitable<std::string> seed_child(TurnServed& served, const std::string& parent) {
  std::filesystem::path dir = served.settings.root();
  std::string name = "Sub-agent";
  auto created = co_await session::create_session(*served.services->store, std::move(dir), std::move(name),
                                                  session::SessionType::SubAgent, config::ZelvoMode::Auto);
  EXPECT_TRUE(created.has_value());
  if (!created) co_return std::string();
  // Each of the following calls takes the update by move and hands it back, so its result has to
  // be assigned again. A single apply_session_update then carries the parent, the usage and the
  // cost together.
  auto update = session::new_session_update(served.services->store, created->id);
  update = session::session_update_parent_session_id(std::move(update), parent);
  pt::Usage accumulated;
  accumulated.input_tokens = 100;
  accumulated.output_tokens = 50;
  update = session::session_update_accumulated_usage(std::move(update), accumulated);
  update = session::session_update_accumulated_cost(std::move(update), 0.5);
  auto applied = co_await session::apply_session_update(std::move(update));
  EXPECT_TRUE(applied.has_value());
  co_return created->id;
}

TEST(PromptTurn, UsageUpdatesCarryTheWholeSessionTreeAndResolveTheLimitOnce) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({true, false});
    auto id = co_await served.seed();
    co_await seed_child(served, id);
    std::vector<Step> steps{usage_step(), usage_step()};
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    // Two usage events, one lookup: the limit found for the first is kept for the rest of the
    // turn.
    EXPECT_EQ(served.provider->limit_calls(), 1);
    auto got = co_await served.drain();
    // The totals contain the child's share: 1300 input tokens are its 100 and 1200 of the parent,
    // 350 output tokens its 50 and 300, and 0.75 its 0.5 and 0.25. These costs are exact in binary
    // floating point, so comparing them for equality works.
    const Json own = Json::parse(R"({"jsonrpc":"2.0","method":"_zelvo/unstable/session/update","params":{
        "sessionId":")" + id + R"(","update":{"sessionUpdate":"usage_update","used":500,"contextLimit":64000,
        "accumulatedInputTokens":1300,"accumulatedOutputTokens":350,"accumulatedCost":0.75}}})");
    const Json standard = Json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + id +
                                      R"(","update":{"sessionUpdate":"usage_update","used":500,"size":64000,
        "cost":{"amount":0.75,"currency":"USD"}}}})");
    // Each usage event sends the custom update first and the standard one second. The second event
    // repeats both, although no number has changed.
    EXPECT_EQ(got, (std::vector<Json>{own, standard, own, standard}));
    co_await served.close();
  });
}

TEST(PromptTurn, AClientWithoutCustomNotificationsGetsOnlyTheStandardUsage) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({false, false});
    auto id = co_await served.seed();
    pt::MessageUsage usage;
    usage.input_tokens = 10;
    // Of these four events only the first has a standard form. For this client the message usage,
    // the compaction and the inline note are dropped without an error, and the turn still ends
    // normally.
    std::vector<Step> steps;
    steps.push_back(usage_step());
    steps.push_back(event(session::MessageUsageEvent{"msg-1", usage}));
    steps.push_back(event(session::HistoryReplacedEvent{}));
    steps.push_back(message_step(
        with_items(pt::new_assistant_message(),
                   {pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, "note", std::nullopt}})));
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), std::vector<std::string>{"usage_update"});
    co_await served.close();
  });
}

TEST(PromptTurn, MessageUsageAndCompactionReachAClientWithCustomNotifications) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({true, false});
    auto id = co_await served.seed();
    pt::MessageUsage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 5;
    usage.total_tokens = 15;
    usage.cost = 0.5;
    usage.cost_source = pt::CostSource::Estimated;
    usage.elapsed_ms = 1200;
    std::vector<Step> steps;
    steps.push_back(event(session::MessageUsageEvent{"msg-1", usage}));
    // The event carries the new history with its summary, yet the client gets a fixed notice and
    // none of that text.
    steps.push_back(event(session::HistoryReplacedEvent{session::Conversation{assistant_text("summary")}}));
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    auto got = co_await served.drain();
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      // The fields set above appear under their wire names, the cost source as text.
      // "isCompaction" is written out as false although the test does not set it.
      EXPECT_EQ(got[0]["params"], Json::parse(R"({"sessionId":")" + id + R"(","update":{
          "sessionUpdate":"message_usage","messageId":"msg-1","usage":{"inputTokens":10,"outputTokens":5,
          "totalTokens":15,"cost":0.5,"costSource":"estimated","elapsedMs":1200,"isCompaction":false}}})"));
      EXPECT_EQ(got[1]["params"]["update"], Json::parse(R"({"sessionUpdate":"status_message","status":{"type":"notice",
                    "message":"Context compacted \u2014 earlier messages archived"}})"));
    }
    co_await served.close();
  });
}

TEST(PromptTurn, AFailedUsageUpdateIsLoggedAndTheTurnGoesOn) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
    TurnServed served(ex);
    co_await served.initialize({true, false});
    // Seeds the session without a model, the reason the expected warning gives. No usage update
    // can then be made, while messages are not affected.
    auto id = co_await served.seed(false);
    std::vector<Step> steps{usage_step(), message_step(assistant_text("still here")), usage_step()};
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    // Nothing was cached: the second update tried again.
    const std::string warning = "Failed to send mid-turn usage update session_id=" + id + " error=Session has no model";
    // One warning for each usage step. The message between them still reaches the client, as the
    // drain below shows.
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{warning, warning}));
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), std::vector<std::string>{"agent_message_chunk"});
    co_await served.close();
  });
}

TEST(PromptTurn, AFailedCompactionNoticeEndsTheTurnWhereAFailedUsageUpdateDoesNot) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
    TurnServed served(ex);
    co_await served.initialize({true, false});
    auto id = co_await served.seed();
    // Closed before the turn starts, so whatever the turn tries to send fails. That puts the two
    // kinds of failure side by side in one script.
    co_await served.close();
    std::vector<Step> steps{usage_step(), event(session::HistoryReplacedEvent{}), usage_step()};
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_FALSE(run.result.has_value());
    if (!run.result) {
      EXPECT_EQ(run.result.error().code, -32603);
    }
    // The failed usage update costs a warning and reading goes on; the failed notice ends the
    // turn. The third step is therefore not read, and just one warning is logged.
    EXPECT_EQ(run.items_read, 2);
    EXPECT_EQ(log.at("warning").size(), 1u);
  });
}

TEST(PromptTurn, ToolServerNotificationsBecomeToolCallUpdates) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    std::vector<Step> steps;
    // Two notifications go in and one update comes out. Progress is passed on under "_meta" with
    // its parameters unchanged and is tied to the tool call by its id; "custom/other" is skipped
    // without ending the turn.
    steps.push_back(event(session::McpNotificationEvent{
        "call-1", zelvo_mcp::ServerNotification{"notifications/progress", Json{{"progress", 3}, {"total", 10}}}}));
    steps.push_back(
        event(session::McpNotificationEvent{"call-1", zelvo_mcp::ServerNotification{"custom/other", Json::object()}}));
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    auto got = co_await served.drain();
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0]["params"]["update"], Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1",
          "_meta":{"toolNotification":{"type":"progress","params":{"progress":3,"total":10}}}})"));
    }
    co_await served.close();
  });
}

TEST(PromptTurn, AReplyWithoutContentThatHitTheLimitIsSentAsTheNotice) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    // The message has no items at all, so on its own it would give the client nothing to show for
    // a turn that stopped at the limit.
    auto empty = pt::new_assistant_message();
    empty.id = "msg-9";
    std::vector<Step> steps{message_step(with_limit_flag(std::move(empty), true))};
    auto run = co_await run_turn(served, id, std::move(steps));
    EXPECT_TRUE(run.result.has_value());
    if (run.result) {
      EXPECT_EQ(stop_reason_of(*run.result), zelvo_acp::StopReason::MaxTokens);
    }
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), std::vector<std::string>{"agent_message_chunk"});
    if (!got.empty()) {
      const auto& update = got[0]["params"]["update"];
      EXPECT_EQ(chunk_text(got[0]), "Response stopped because the model reached its output-token limit.");
      // The notice takes over the id of the empty reply, and "fallbackContent" lets a client tell
      // it from text the model wrote.
      EXPECT_EQ(update["messageId"], "msg-9");
      EXPECT_EQ(update["_meta"]["zelvo"]["fallbackContent"], true) << update.dump();
    }
    co_await served.close();
  });
}

awaitable<void> title_case(boost::asio::any_io_executor ex, bool labels) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
  TurnServed served(ex);
  co_await served.initialize({false, labels});
  auto id = co_await served.seed();
  auto request = tool_request("call-1", "developer__shell", Json{{"command", "ls"}});
  // The summary title is already in the request's metadata in both runs, so only the client's wish
  // for labels decides whether it is used.
  request.metadata = Json{{"zelvo.toolSummary.title", "list the files"}};
  std::vector<Step> steps{message_step(with_items(pt::new_assistant_message(), {request}))};
  auto run = co_await run_turn(served, id, std::move(steps));
  EXPECT_TRUE(run.result.has_value());
  auto got = co_await served.drain();
  EXPECT_EQ(kinds_of(got), std::vector<std::string>{"tool_call"});
  if (!got.empty()) {
    EXPECT_EQ(got[0]["params"]["update"]["title"], labels ? "list the files" : "developer: shell \u00B7 ls");
  }
  // Titles are asked for only with labels; this build says once per process that it has none.
  const auto warnings = log.at("warning");
  if (!labels) {
    EXPECT_TRUE(warnings.empty());
  } else {
    // At most one, not exactly one: a test that ran earlier in the same process may already have
    // used up the warning.
    EXPECT_LE(warnings.size(), 1u);
    for (const auto& w : warnings) EXPECT_EQ(w, "tool-call titles are not available in this build");
  }
  co_await served.close();
}

TEST(PromptTurn, ToolCallsTakeTheirSummaryTitleOnlyForClientsThatAskForLabels) {
  for (const bool labels : {false, true}) {
    run_io([labels](boost::asio::any_io_executor ex) { return title_case(ex, labels); });
  }
}

}  // namespace
}  // namespace zelvo::acp

namespace zelvo::acp {
namespace {

using namespace turn_testing;
using zelvo_testing::run_io;

// Builds the raw JSON-RPC request, so the prompt takes the way through the connection that a
// client's prompt takes, instead of calling prompt_turn directly.
Json prompt_request(int id, const std::string& session_id) {
  Json params{{"sessionId", session_id}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hello"}}})}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/prompt"}, {"params", std::move(params)}};
}

awaitable<void> send(TurnServed& served, const Json& message) {
  auto sent = co_await served.client->send(message.dump());
  EXPECT_TRUE(sent.has_value());
}

// Reads until the answer of request `id`; the notifications before it go to `seen`.
awaitable<Json> answer_of(TurnServed& served, int id, std::vector<Json>& seen) {
  // Gives up after 100 messages or at a null one and then returns null, so a missing answer fails
  // the caller's expectation instead of looping on.
  for (int i = 0; i < 100; ++i) {
    Json m = co_await served.receive();
    if (m.is_null()) break;
    // An answer has the id but no method; a request from the agent may carry the same number, as
    // each side numbers its own. Asking contains first matters too: operator[] on a Json that is
    // not const would add the missing key to a message that goes to `seen`.
    if (m.contains("id") && m["id"] == id && !m.contains("method")) co_return m;
    seen.push_back(std::move(m));
  }
  co_return Json();
}

// Joins all chunks, because one reply may arrive in several pieces. Notifications of other kinds
// are skipped.
std::string agent_text(const std::vector<Json>& seen) {
  std::string text;
  for (const auto& m : seen) {
    if (kind_of(m) == "agent_message_chunk") text += m["params"]["update"]["content"].value("text", "");
  }
  return text;
}

TEST(PromptWork, APromptIsAnsweredWithTheStopReasonOfItsTurn) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    // Queued before the prompt is sent, since the turn may ask the provider as soon as the request
    // arrives.
    served.provider->push_text("hello there");
    co_await send(served, prompt_request(7, id));
    std::vector<Json> seen;
    Json answer = co_await answer_of(served, 7, seen);
    EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
    EXPECT_EQ(agent_text(seen), "hello there");
    co_await served.close();
  });
}

TEST(PromptWork, ACancelledPromptIsAnsweredCancelledAndTellsNothingMore) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    // The reply says its first words, then hangs until the turn is stopped.
    served.provider->push(test_support::ScriptedReply{{test_support::text_delta("first words")}, std::nullopt, true});
    co_await send(served, prompt_request(8, id));
    std::vector<Json> seen;
    // Cancels only after the first words have arrived, when the turn is known to be running and
    // its reply hangs. Other notifications may come before them, so up to 20 messages are read.
    for (int i = 0; i < 20 && agent_text(seen).empty(); ++i) seen.push_back(co_await served.receive());
    EXPECT_EQ(agent_text(seen), "first words");
    // A notification without an id, so it gets no answer of its own. The answer to wait for is
    // that of prompt 8, with the stop reason "cancelled".
    Json cancel{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}};
    co_await send(served, cancel);
    // A list of its own keeps the words seen before the cancel apart, so any agent text in it was
    // read after the cancel went out.
    std::vector<Json> after;
    Json answer = co_await answer_of(served, 8, after);
    EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
    EXPECT_EQ(agent_text(after), "");
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
