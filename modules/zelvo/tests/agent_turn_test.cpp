// Whole turns through `start_turn`: a scripted provider, an in-process extension and a real
// sessions.db, with the approval road, a busy session, cancellation, failures and outside input
// that is malformed or too large.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/agent_error_printer.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/helper_process.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/core/turn_harness.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_deletion.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/store_counters.hpp"

using zelvo_testing::HasValue;

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using test_support::FakeClient;
using zelvo::test_support::ScriptedProvider;
using zelvo::test_support::ScriptedReply;
using zelvo::test_support::text_delta;
using zelvo::test_support::tool_call_delta;
using zelvo::test_support::usage_item;
using zelvo_testing::run_async;

using turn_testing::result_text;
using turn_testing::TurnOutcome;

// The derived class just gives the suite its name: the provider, workbench, store, services and
// run_turn are inherited. gtest builds a new fixture object for each test.
class AgentTurnTest : public turn_testing::TurnHarness {};

TEST_F(AgentTurnTest, APlainReplyIsStoredWithItsUsageAndTheSessionIsFreeAgain) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // Replies are queued before the turn starts and taken in order, one for each model call. 12 and
  // 7 are this reply's input and output tokens.
  provider->push_text("hello there", 12, 7);
  auto outcome = run_turn(id, "hi");
  // A turn can fail at two points, when its start is refused and later as an error item in its
  // stream, so the outcome keeps the two apart.
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  const auto conversation = stored(id);
  // The user's message, the turn context the request carried (hidden from the user), the reply.
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(pt::concat_text(conversation[0]), "hi");
  EXPECT_TRUE(conversation[0].id && conversation[0].id->starts_with("msg_"));
  EXPECT_TRUE(conversation[1].metadata.turn_context);
  EXPECT_FALSE(conversation[1].metadata.user_visible);
  EXPECT_TRUE(pt::concat_text(conversation[1]).starts_with("<turn-context>"));
  EXPECT_EQ(pt::concat_text(conversation[2]), "hello there");
  auto session = run_async(session::get_session(*store, id, false));
  ASSERT_TRUE(session);
  // The session is new, so its totals equal the usage of this single reply.
  EXPECT_EQ(session->accumulated_usage.input_tokens, 12);
  EXPECT_EQ(session->accumulated_usage.output_tokens, 7);
  ASSERT_FALSE(outcome.messages().empty());
  EXPECT_EQ(pt::concat_text(outcome.messages().back()), "hello there");
  // The turn must have given up its place by the time run_turn returns, or the next turn on this
  // session would be refused.
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));
}

TEST_F(AgentTurnTest, ToolCallsWithOneApprovalRunEndToEndAndAlwaysIsRemembered) {
  const auto id = new_session(config::ZelvoMode::SmartApprove);
  // The answer repeats the command from the arguments, so the stored text shows which call it
  // belongs to. The scripted call has to carry a command, since at throws without one.
  workbench->on("shell", [](mcp::CallToolRequestParams p, zelvo_mcp::ToolCallContext,
                            zelvo_common::CancellationToken) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    co_return text_tool_result("shell ran " + p.arguments->at("command").get<std::string>(), false);
  });
  // This stored level lets read_file through without a question; shell has no such entry and takes
  // the longer road through the judge and the user.
  ASSERT_TRUE(permissions->set_user_permission("workbench__read_file", config::ToolPermissionLevel::AlwaysAllow));
  // Three replies are used up in this order: the two tool calls, the judge's verdict, the closing
  // text. The judge is a model call on the same queue, so without a reply of its own it would take
  // the closing text.
  provider->push(ScriptedReply{{tool_call_delta("call-read", "workbench__read_file", Json{{"path", "a.txt"}}),
                                tool_call_delta("call-shell", "workbench__shell", Json{{"command", "ls"}}),
                                usage_item(20, 4)},
                               std::nullopt,
                               false});
  // The permission judge is asked about the shell call, and finds nothing read-only.
  provider->push(ScriptedReply{{tool_call_delta("judge", "platform__tool_by_tool_permission",
                                                Json{{"read_only_request_ids", Json::array()}}, "judge-reply")},
                               std::nullopt,
                               false});
  provider->push(ScriptedReply{{text_delta("both done", "reply-2"), usage_item(30, 3)}, std::nullopt, false});

  // answer_with builds the event callback that answers the confirmation while run_turn is still
  // working, which lets the turn go on past it.
  auto outcome = run_turn(id, "look around", answer_with(id, pt::Permission::AlwaysAllow));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  // Only the shell call needed the user.
  const auto asked = outcome.confirmations();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "call-shell");
  EXPECT_EQ(workbench->calls().size(), 2u);
  auto answers = stored_answers(id);
  // Sorting keeps the comparison independent of which call was answered first.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"call-read: ran read_file", "call-shell: shell ran ls"}));
  // The results went back to the model, and its last reply is stored.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The second model call is the judge's own: it offers a single tool and names the request in its
  // first message.
  ASSERT_EQ(calls[1].tools.size(), 1u);
  EXPECT_EQ(calls[1].tools[0].name, "platform__tool_by_tool_permission");
  EXPECT_NE(pt::concat_text(calls[1].messages.at(0)).find("\"request_id\": \"call-shell\""), std::string::npos);
  EXPECT_EQ(pt::concat_text(stored(id).back()), "both done");
  auto session = run_async(session::get_session(*store, id, false));
  ASSERT_TRUE(session);
  // 20 from the first reply plus 30 from the last; the judge's scripted reply carries no usage
  // item and adds nothing.
  EXPECT_EQ(session->accumulated_usage.input_tokens, 50);
  // "always" is kept for the next turn.
  EXPECT_EQ(permissions->get_user_permission("workbench__shell"), config::ToolPermissionLevel::AlwaysAllow);
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));
}

TEST_F(AgentTurnTest, ADeniedCallIsAnsweredAsDeclinedAndTheModelHearsIt) {
  // In this mode the question goes to the user without a judge in between, so two scripted replies
  // are enough: the tool call and the closing text.
  const auto id = new_session(config::ZelvoMode::Approve);
  provider->push(ScriptedReply{{tool_call_delta("call-shell", "workbench__shell", Json{{"command", "rm -rf /"}})},
                               std::nullopt,
                               false});
  provider->push_text("understood");
  auto outcome = run_turn(id, "clean up", answer_with(id, pt::Permission::DenyOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  // The denial takes effect before the extension is reached, so the client has recorded no call.
  EXPECT_TRUE(workbench->calls().empty());
  // A declined request still gets a response under its own id; otherwise the conversation sent
  // back to the model would hold a request without an answer.
  EXPECT_EQ(stored_answers(id), (std::vector<std::string>{"call-shell: " + std::string(kDeclinedText)}));
  EXPECT_EQ(pt::concat_text(stored(id).back()), "understood");
}

// One call declined among two allowed ones: in the batch's response message the declined answer
// comes first and the executed calls follow, both as stored and as the front end sees it.
TEST_F(AgentTurnTest, DeclinedCallsAreAnsweredBeforeTheExecutedOnes) {
  const auto id = new_session(config::ZelvoMode::Approve);
  workbench->on("shell", [](mcp::CallToolRequestParams p, zelvo_mcp::ToolCallContext,
                            zelvo_common::CancellationToken) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    co_return text_tool_result("shell ran " + p.arguments->at("command").get<std::string>(), false);
  });
  // The call to be declined stands in the middle, so its first place among the answers cannot come
  // from the order of the requests.
  provider->push(ScriptedReply{{tool_call_delta("call-a", "workbench__shell", Json{{"command", "a"}}),
                                tool_call_delta("call-declined", "workbench__shell", Json{{"command", "rm -rf /"}}),
                                tool_call_delta("call-b", "workbench__shell", Json{{"command", "b"}})},
                               std::nullopt,
                               false});
  provider->push_text("two done");
  // The decision depends on the request id, which gives one batch both outcomes.
  auto outcome = run_turn(id, "three things", answer_with(id, [](const std::string& call) {
                            return call == "call-declined" ? pt::Permission::DenyOnce : pt::Permission::AllowOnce;
                          }));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  ASSERT_EQ(outcome.confirmations().size(), 3u);
  EXPECT_EQ(workbench->calls().size(), 2u);

  const auto declined = "call-declined: " + std::string(kDeclinedText);
  auto answers = stored_answers(id);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], declined);
  // The first element stays out of the sort because its place is what is being checked; the two
  // executed calls may come in either order.
  std::sort(answers.begin() + 1, answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{declined, "call-a: shell ran a", "call-b: shell ran b"}));

  // The response message the front end received holds the answers in the same order.
  std::vector<std::string> sent_ids;
  // Flattens the messages to the ids of their tool responses and skips other content. The count of
  // 3 also rules out an answer that was sent twice.
  for (const auto& m : outcome.messages())
    for (const auto& item : m.content)
      if (const auto* r = std::get_if<pt::ToolResponse>(&item)) sent_ids.push_back(r->id);
  ASSERT_EQ(sent_ids.size(), 3u);
  EXPECT_EQ(sent_ids[0], "call-declined");
  EXPECT_EQ(pt::concat_text(stored(id).back()), "two done");
}

// An operation the turn settings add stands before the model call: acting and stopping, it ends
// the turn before the model is asked.
TEST_F(AgentTurnTest, AnExtraOperationOfTheTurnSettingsActsBeforeTheModelCall) {
  class Interject final : public Operation {
   public:
    std::string_view name() const override { return "interject"; }
    boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session&, const Conversation&,
                                                                 const StepContext& ctx) override {
      // A step hands back its writes as effects instead of storing them itself. The stored
      // conversation checked below shows that they are applied even when the step also stops the
      // turn.
      Step acted;
      acted.effects.push_back(session::MessageWrite{
          session::AppendMessage{emit_message(ctx, pt::with_text(pt::new_assistant_message(), "interjected"))}});
      // Ends the turn after this step, so the scripted reply stays unused.
      acted.stop = true;
      co_return acted;
    }
  };
  services->turn_settings->extra_operation = std::make_shared<Interject>();
  const auto id = new_session(config::ZelvoMode::Auto);
  // With a reply at hand, a model call made by mistake would succeed and show up in calls(), not
  // fail for want of a script.
  provider->push_text("never asked");
  auto outcome = run_turn(id, "hi");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(pt::concat_text(stored(id).back()), "interjected");
}

TEST_F(AgentTurnTest, ASecondTurnOnABusySessionIsRefusedUntilTheFirstEnds) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // The turn stays open on this reply until its token is cancelled, which leaves time to try a
  // second one.
  provider->push(ScriptedReply{{text_delta("thinking...")}, std::nullopt, true});
  // The refused turn makes no model call, so this reply stays in the queue for the third run_turn
  // below.
  provider->push_text("second turn");
  zelvo_common::CancellationToken cancel;
  std::optional<TurnOutcome> second;
  auto on_event = [&](const AgentEvent&) {
    // Once a result is recorded, later events start no further attempt.
    if (second) return;
    // The first turn is running: a second one is refused at once, and the first is then stopped.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // The second turn gets a token of its own, so cancelling the first cannot be what stops
          // it.
          second = co_await zelvo_common::session_context_scope(
              id, turn_task(id, "me too", {}, zelvo_common::CancellationToken{}));
          // Cancelled after the refusal has come back, so the first turn was not stopped before
          // the second was tried.
          cancel.cancel();
        },
        boost::asio::detached);
  };
  auto first = run_turn(id, "first", on_event, cancel);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->start_error);
  EXPECT_EQ(*second->start_error, AgentError("session already has an active turn", AgentError::Kind::ActiveTurn));
  // Being cancelled is not a start error: this turn had been admitted and merely ended early.
  ASSERT_FALSE(first.start_error);
  // Nothing of the refused turn was stored; the cancelled reply left nothing half-made.
  for (const auto& m : stored(id)) EXPECT_NE(pt::concat_text(m), "me too");
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));

  auto third = run_turn(id, "again");
  ASSERT_FALSE(third.start_error) << third.start_error->message;
  EXPECT_EQ(pt::concat_text(stored(id).back()), "second turn");
}

TEST_F(AgentTurnTest, ASubagentTurnIsAdmittedOnlyWhileTheSessionIsFreeAndStartsClean) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // A sub-agent's task is in its session before its turn is admitted.
  ASSERT_TRUE(run_async(session::add_message(*store, id, pt::with_text(pt::new_user_message(), "do the task"))));
  provider->push_text("task done");
  // This is the coordinator that turns on the session go through, so holding a turn on it looks to
  // start_subagent_turn like a running one.
  const auto coordinator = services->confirmations().for_session(id);
  {
    // The held turn lasts as long as this object; the closing brace of the block releases it, and
    // the same start then succeeds.
    auto held = coordinator->try_begin_turn();
    ASSERT_TRUE(held);
    // This call is not awaited: admission is decided at once, before anything is read from the
    // stream.
    auto refused = start_subagent_turn(services, TurnRequest{id, std::nullopt, nullptr}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AgentError("session already has an active turn", AgentError::Kind::ActiveTurn));
  }
  // Stands for a request that an earlier turn left pending. Admission has to drop it, so that a
  // late answer to it is not mixed up with the new turn.
  coordinator->register_request("left-over");
  auto admitted = start_subagent_turn(services, TurnRequest{id, std::nullopt, nullptr}, {});
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(coordinator->is_pending("left-over"));
  EXPECT_TRUE(services->runtime->confirmations()->has_active_turn(id));

  // The outer optional says whether drain reached its end, the inner one holds the stream's error
  // if there was one. A turn that hangs can thus be told from one that ended well.
  std::optional<std::optional<AgentError>> ended;
  // The stream is moved into the closure and not into the coroutine's frame, so drain must outlive
  // the coroutine. It does, because io runs below in the same scope.
  auto drain = [&, stream = std::move(*admitted)]() mutable -> boost::asio::awaitable<void> {
    std::optional<AgentError> failure;
    // An empty item marks the end of the stream, while a present one may itself hold an error; the
    // last error is kept.
    while (auto item = co_await stream->next())
      if (!*item) failure = item->error();
    // Dropped here so that the stream is destroyed inside the session context scope and before
    // ended is set.
    stream.reset();
    ended = failure;
  };
  boost::asio::co_spawn(io, zelvo_common::session_context_scope(id, drain()), boost::asio::detached);
  // An io_context that has run out of work stays stopped, and run_for would then return at once
  // without touching the new coroutine. The 60 seconds are an upper bound, as run_for returns when
  // no work is left.
  io.restart();
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the turn did not end";
  EXPECT_FALSE(*ended) << (*ended)->message;
  EXPECT_EQ(pt::concat_text(stored(id).back()), "task done");
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));
}

TEST_F(AgentTurnTest, AMissingSessionReachesTheCallerOfStartTurnAsNotFound) {
  const auto id = new_session(config::ZelvoMode::Auto);
  std::optional<AgentError> scheduled_error;
  std::optional<AgentError> plain_error;
  std::optional<AgentError> stream_error;
  auto user = [] { return pt::with_text(pt::new_user_message(), "hello"); };
  auto task = [&]() -> boost::asio::awaitable<void> {
    // A scheduled turn for a session that is gone: the start itself refuses.
    SessionConfig nightly{"20200101_9", "nightly", std::nullopt};
    // This start and the next name the same missing session. The second field is what differs, and
    // it decides which of the two errors checked below comes back.
    auto scheduled = co_await start_turn(services, user(), std::move(nightly), {});
    if (!scheduled) scheduled_error = scheduled.error();
    SessionConfig unknown{"20200101_9", std::nullopt, std::nullopt};
    auto plain = co_await start_turn(services, user(), std::move(unknown), {});
    if (!plain) plain_error = plain.error();
    // Deleted once its turn has started: the first item of the stream says so.
    SessionConfig existing{id, std::nullopt, std::nullopt};
    auto started = co_await start_turn(services, user(), std::move(existing), {});
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the check
    // is an EXPECT followed by its own co_return.
    EXPECT_THAT(started, HasValue());
    if (!started) co_return;
    auto deleted = co_await session::delete_session(*store, id);
    EXPECT_THAT(deleted, HasValue());
    auto first = co_await (*started)->next();
    if (first && !*first) stream_error = first->error();
  };
  // Rethrowing carries an exception from the task out of run_for and fails the test; with detached
  // it would be lost.
  boost::asio::co_spawn(io, zelvo_common::session_context_scope(id, task()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(60));

  ASSERT_TRUE(scheduled_error);
  EXPECT_EQ(*scheduled_error, AgentError("Session not found: 20200101_9", AgentError::Kind::NotFound));
  ASSERT_TRUE(plain_error);
  // The store refuses the user's message for a session it does not hold, in SQLite's words.
  EXPECT_EQ(*plain_error, AgentError("FOREIGN KEY constraint failed", AgentError::Kind::NotFound));
  ASSERT_TRUE(stream_error);
  // This text lacks the id that the scheduled start reports. The three errors differ in wording
  // but share the kind NotFound, which is what a caller can rely on.
  EXPECT_EQ(*stream_error, AgentError("Session not found", AgentError::Kind::NotFound));
}

TEST_F(AgentTurnTest, CancellingMidToolCallAnswersTheCallAndStoresNothingHalfMade) {
  const auto id = new_session(config::ZelvoMode::Auto);
  zelvo_common::CancellationToken cancel;
  workbench->on("hang", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                            zelvo_common::CancellationToken call_cancel)
                            -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    cancel.cancel();  // the user stops the turn while the tool works
    // Waiting on the call's own token shows that cancelling the turn reaches the tool. If it were
    // not passed on, the handler would stay suspended here.
    co_await call_cancel.cancelled();
    co_return text_tool_result("too late", false);
  });
  provider->push(ScriptedReply{{tool_call_delta("call-hang", "workbench__hang", Json::object())}, std::nullopt, false});
  auto outcome = run_turn(id, "wait forever", {}, cancel);
  ASSERT_FALSE(outcome.start_error);
  // Every tool request has exactly one response; no second model call was made.
  const auto answers = stored_answers(id);
  ASSERT_EQ(answers.size(), 1u);
  // The text after the id is left open, so the test does not depend on whether the tool's late
  // result or another answer is stored.
  EXPECT_TRUE(answers[0].starts_with("call-hang: ")) << answers[0];
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));
}

TEST_F(AgentTurnTest, AProviderErrorEndsTheTurnWithTheUserMessageKept) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // The reply has no deltas, just an error, so the provider fails before any text arrives.
  provider->push(ScriptedReply{{}, pt::ProviderError::server_error("upstream is down"), false});
  auto outcome = run_turn(id, "hello?");
  ASSERT_FALSE(outcome.start_error);
  const auto conversation = stored(id);
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(pt::concat_text(conversation[0]), "hello?");
  // No half reply: the only assistant message is the failure, shown to the user and kept from
  // the model.
  const auto& last = conversation.back();
  EXPECT_EQ(last.role, pt::Role::Assistant);
  // The failure text must not go back to the model in a later turn as if it were something the
  // model had said.
  EXPECT_FALSE(last.metadata.agent_visible);
  ASSERT_EQ(last.content.size(), 1u);
  const auto* failure = std::get_if<pt::ErrorContent>(&last.content[0]);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("Ran into this error: Server error: upstream is down.")) << failure->message;
  // Compares addresses, so the failure message itself is passed over and any other assistant
  // message is reported. This needs last to refer into conversation and not to a copy.
  for (const auto& m : conversation)
    if (m.role == pt::Role::Assistant && &m != &last) ADD_FAILURE() << "a half reply was stored";
  EXPECT_FALSE(services->runtime->confirmations()->has_active_turn(id));
}

TEST_F(AgentTurnTest, ToolErrorsMalformedArgumentsAndOversizedResultsAreAnswersNotCrashes) {
  // Both variables have to be set before the turn runs and are restored at the end of the test.
  // With a limit of 1000, the result of 50000 characters below is far over it.
  platform::ScopedEnv limit{"ZELVO_MAX_TOOL_RESPONSE_SIZE", "1000"};
  const auto spill_dir = sandbox.root() / "tmp";
  std::filesystem::create_directories(spill_dir);
  // The full result is written under the temporary directory, so pointing that into the sandbox
  // lets the test find the file.
  platform::ScopedEnv tmpdir{"TMPDIR", spill_dir.string()};
  const auto id = new_session(config::ZelvoMode::Auto);
  workbench->on("fail", [](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                           zelvo_common::CancellationToken) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    // The call itself yields an error in place of a result; the turn has to make an answer of it
    // and go on.
    co_return std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kInternalError, "disk on fire"));
  });
  workbench->on("big", [](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                          zelvo_common::CancellationToken) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    co_return text_tool_result(std::string(50000, 'x'), false);
  });
  // Built by hand because this request must hold an error where a parsed call would stand.
  auto bad = pt::new_assistant_message();
  bad.id = "reply-1";
  pt::ToolRequest unparsed;
  unparsed.id = "call-bad";
  unparsed.tool_call = std::unexpected(mcp::ErrorData{-32602, "arguments are not JSON", std::nullopt});
  bad.content.emplace_back(std::move(unparsed));
  // One reply mixes a tool that fails, a call with a 300000 character argument and an oversized
  // result, and a request that did not parse. One bad call must not cost the others their answers.
  provider->push(ScriptedReply{{tool_call_delta("call-fail", "workbench__fail", Json::object()),
                                tool_call_delta("call-big", "workbench__big", Json{{"blob", std::string(300000, 'a')}}),
                                pt::StreamDelta{std::move(bad), std::nullopt}},
                               std::nullopt,
                               false});
  provider->push_text("noted");
  auto outcome = run_turn(id, "do three things");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  auto answers = stored_answers(id);
  // Sorting by text gives call-bad, call-big, call-fail, which is what the indexes below rely on.
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0],
            // The request was stored and read back before it was answered: a stored error keeps only
            // its text, and reads back as an internal error with that text as its message.
            "call-bad: The tool call could not be parsed: -32603: -32602: arguments are not JSON. Correct the "
            "arguments and try again.");
  ASSERT_TRUE(answers[1].starts_with("call-big: ")) << answers[1];
  // Far less than the 50000 characters produced, yet with room for the text that replaces the full
  // result.
  EXPECT_LT(answers[1].size(), 5000u);
  // The code stands twice for the same reason as above: the stored text "-32603: disk on fire"
  // becomes the message of a new internal error, whose own code is put in front.
  EXPECT_EQ(answers[2], "call-fail: error -32603: -32603: disk on fire");
  EXPECT_EQ(pt::concat_text(stored(id).back()), "noted");

  // The full result went to a file only the user can read.
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(spill_dir)) {
    // The size picks out the spilled result and also requires it to be whole: a file cut short of
    // 50000 bytes would not count.
    if (!entry.is_regular_file() || entry.file_size() < 50000) continue;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600) << entry.path();
    found = true;
  }
  EXPECT_TRUE(found) << "no spilled result file under " << spill_dir;
}

// A session in use has its stored conversation decoded once: every later step and turn reads the
// store's kept snapshot, which the turn's own writes keep current.
TEST_F(AgentTurnTest, TheStoredConversationIsDecodedOnceNotAtEveryStep) {
  const auto id = new_session(config::ZelvoMode::Auto);
  constexpr std::uint64_t kHistory = 300;
  session::Conversation history;
  for (std::uint64_t i = 0; i < kHistory; ++i) {
    // Even numbers are user messages and odd ones assistant messages. The last, 299, is from the
    // assistant, so the next turn's user message keeps the alternation.
    auto m = pt::with_text(i % 2 == 0 ? pt::new_user_message() : pt::new_assistant_message(),
                           "earlier message " + std::to_string(i));
    m.created = 1'600'000'000 + static_cast<std::int64_t>(i);
    history.push_back(std::move(m));
  }
  ASSERT_THAT(run_async(session::replace_conversation(*store, id, history)), HasValue());
  // The counter keeps growing, so a turn is measured as the difference from a reading taken just
  // before it. stored() is called outside these spans, so that its own reads cannot count.
  const auto decoded = [] { return session::store_counters().decoded_messages; };
  // Beyond the history, a turn's own few messages are read back as they are stored.
  constexpr std::uint64_t kTurnRows = 20;

  provider->push_text("first reply");
  auto before = decoded();
  auto outcome = run_turn(id, "first");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  // The bound is 300 + 20 = 320: one decoding of the history fits, while a second would bring the
  // count to at least 600.
  EXPECT_LE(decoded() - before, kHistory + kTurnRows);

  // Three steps: the model asks for a tool, the tool runs, the model answers.
  provider->push(ScriptedReply{{tool_call_delta("call-1", "workbench__shell", Json{{"command", "ls"}})}, std::nullopt,
                               false});
  provider->push_text("second reply");
  before = decoded();
  outcome = run_turn(id, "second");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  // 20 rows leave no room for the history, so this turn must work from the snapshot that the first
  // one left.
  EXPECT_LE(decoded() - before, kTurnRows);
  // One call in the first turn and two in the second, before and after the tool.
  ASSERT_EQ(provider->calls().size(), 3u);
  EXPECT_EQ(pt::concat_text(stored(id).back()), "second reply");
}

// What another process, or another connection, commits while a step works is what the next step
// sees: the model's next call carries it.
TEST_F(AgentTurnTest, WritesFromOutsideBetweenStepsAreSeenByTheNextStep) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // A second connection to the same database file. Its writes do not pass through store, so the
  // kept snapshot has to notice them in some other way than through the turn's own writes.
  auto other = session::test_support::open_plain(store->database_path());
  workbench->on("shell", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                             zelvo_common::CancellationToken) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    // The helper adds two messages from another process, found below as message 0 and message 1,
    // and the update after it changes the session's own row. The next step has to pick up both
    // kinds of change.
    session::test_support::HelperProcess helper(ZELVO_STORE_TEST_HELPER,
                                                {"add", (sandbox.root() / "data").string(), id, "2"});
    // Waiting for the helper's output makes sure it is finished before the tool returns; otherwise
    // the next step could start ahead of its writes.
    EXPECT_EQ(helper.all_lines(), std::vector<std::string>{"done"});
    EXPECT_TRUE(other->execute_script("UPDATE sessions SET system_prompt_override = 'Told elsewhere.' WHERE id = '" +
                                      id + "'"));
    co_return text_tool_result("shell ran", false);
  });
  provider->push(ScriptedReply{{tool_call_delta("call-1", "workbench__shell", Json{{"command", "ls"}})}, std::nullopt,
                               false});
  provider->push_text("done");
  auto outcome = run_turn(id, "go");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first call went out before the tool ran, so the missing text there shows that the second
  // prompt got it from the write in between.
  EXPECT_EQ(calls[0].system_prompt.find("Told elsewhere."), std::string::npos);
  EXPECT_NE(calls[1].system_prompt.find("Told elsewhere."), std::string::npos);
  std::string seen;
  // The messages are joined into one text, so the test does not fix where in the request the added
  // ones stand.
  for (const auto& m : calls[1].messages) seen += pt::concat_text(m) + "\n";
  EXPECT_NE(seen.find("message 0"), std::string::npos) << seen;
  EXPECT_NE(seen.find("message 1"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zelvo::agents
