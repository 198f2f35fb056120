// The tool-execution operation driven through the reply machine over a stored session, with
// in-process extensions; and the pieces around one call (hooks, spill, lease).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/environment.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/agents/tool_hooks.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using session::test_support::OpenedStore;
using session::test_support::run_async;
using session::test_support::TempDir;
using test_support::CallHandler;
using test_support::FakeClient;

// Records every hook context; PreToolUse answers with `pre_outcome`.
class RecordingHooks final : public hooks::PluginHooks {
 public:
  // The events for which has_rules() answers true. Tests choose them before a turn, and the code
  // under test asks has_rules() to decide which events to fire.
  std::set<hooks::HookEvent> events_with_rules;
  hooks::PreToolUseOutcome pre_outcome;
  // Mutable because the hook interface is const while recording changes the list.
  mutable std::mutex mutex;
  mutable std::vector<hooks::HookContext> seen;

  bool has_rules(hooks::HookEvent event) const override { return events_with_rules.contains(event); }
  boost::asio::awaitable<void> run_hook_event(const hooks::HookContext& context) const override {
    // The coroutine has no suspension point while it holds the lock, so no other coroutine can run
    // into it on the same thread. Adding a co_await below would break that.
    std::lock_guard lock(mutex);
    seen.push_back(context);
    co_return;
  }
  boost::asio::awaitable<hooks::PreToolUseOutcome> run_pre_tool_hooks(const hooks::HookContext& context) const override {
    {
      std::lock_guard lock(mutex);
      seen.push_back(context);
    }
    co_return pre_outcome;
  }
  // Gives the recorded events in the order they fired, which is how the tests check hook order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : seen) out.emplace_back(hooks::hook_event_name(c.event));
    return out;
  }
};

// Builds a request as the model sends it: the tool name carries its extension as a prefix, such as
// developer__shell. Without arguments it holds an empty object, not a missing value.
pt::ToolRequest request(std::string id, std::string tool, Json arguments = Json::object()) {
  pt::ToolRequest r;
  r.id = std::move(id);
  r.tool_call = mcp::CallToolRequestParams{std::nullopt, std::move(tool), std::move(arguments)};
  return r;
}

// With from_model the message gets inference metadata, which marks it as a model's reply. That
// changes the outcome: with no lease in the slot, such requests get the expired answer, while
// requests without the mark get a fresh lease and run.
pt::Message assistant_with(std::vector<pt::ToolRequest> requests, bool from_model = false) {
  auto m = pt::new_assistant_message();
  for (auto& r : requests) m.content.emplace_back(std::move(r));
  if (from_model) m.metadata.inference = pt::InferenceMetadata{"scripted", "model", std::nullopt, std::nullopt};
  return m;
}

// Joins the text items of a result and skips other content, or gives the message when the call
// ended in an error.
std::string text_of(const CallToolOutcome& result) {
  // Errors come back from the store as -32603 with their whole display text as the message.
  if (!result) return result.error().message;
  std::string out;
  for (const auto& c : result->content)
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) out += t->text;
  return out;
}

// The pointers refer into the message's content, so the message has to outlive them. The tests
// keep the conversation in a local variable for that reason.
std::vector<const pt::ToolResponse*> responses_of(const pt::Message& m) {
  std::vector<const pt::ToolResponse*> out;
  for (const auto& item : m.content)
    if (const auto* r = std::get_if<pt::ToolResponse>(&item)) out.push_back(r);
  return out;
}

// What a turn returned, together with the events it sent while running.
struct TurnOutcome {
  AgentResult<Session> session;
  std::vector<AgentEvent> events;
};

// A stored session with one extension "developer" (tools shell, read_file, slow, hang, big) and
// "skills" (tool load), the machine with the operation alone, and the turn's plumbing.
class ToolExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override { make_session(config::ZelvoMode::Auto); }

  // Creates a session in the given mode and points session_id at it. A test may call it again
  // after SetUp: the first session stays in the store, and later helpers work on the new one.
  void make_session(config::ZelvoMode mode) {
    auto created = run_async(session::create_session(opened.store, work.path(), "tools", session::SessionType::User, mode));
    ASSERT_TRUE(created) << created.error().display();
    session_id = created->id;
    // This stores which extensions are enabled and starts none of them; a client is made later,
    // when a lease lists its tools.
    for (const char* name : {"developer", "skills"}) {
      config::ExtensionConfig extension(config::ExtensionConfig::Builtin{.name = name});
      auto stored = run_async(zelvo::agents::persist_enabled_extension(opened.store, session_id, extension));
      ASSERT_TRUE(stored) << stored.error().display();
    }
    // Stored first, so in a simple test conversation[0] is this message, [1] the assistant's
    // requests, and what the turn added begins at [2].
    store_message(pt::with_text(pt::new_user_message(), "please run the tools"));
  }

  void store_message(pt::Message m) {
    auto added = run_async(session::add_message(opened.store, session_id, std::move(m)));
    ASSERT_TRUE(added) << added.error().display();
  }

  // Reads manager, slot and hooks at the time of the call, so a test that replaces one of them has
  // to do so first. Operations built this way share the slot, and with it the lease.
  std::shared_ptr<ToolExecutionOperation> operation() {
    ToolExecutionOperation::Options options;
    options.lease = OperationLeaseSource{store_ptr, manager, slot};
    options.hooks = hooks;
    return std::make_shared<ToolExecutionOperation>(std::move(options));
  }

  // Runs the machine over the stored session until its steps end, then collects the events.
  // Without an argument it builds the default operation, which has tool deferral unset.
  TurnOutcome run_turn(std::shared_ptr<ToolExecutionOperation> op = nullptr) {
    if (!op) op = operation();
    // The lambda is a coroutine that reads its captures through the closure object. The closure is
    // a temporary of this full expression and so lives until run_async returns; moving the call
    // out of the expression would leave the captures dangling.
    return run_async([&]() -> boost::asio::awaitable<TurnOutcome> {
      auto executor = co_await boost::asio::this_coro::executor;
      // The channel is unbounded because nobody reads it during the run: events pile up and are
      // drained below, after the last step.
      auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(executor);
      ReplyMachine machine({OperationEntry::plain(op)}, cancel);
      StateMachineSession machine_session(store_ptr, session_id);
      // The context carries the same token as the machine, so cancelling the fixture's token
      // reaches both the steps and the calls within them.
      StepContext ctx{tx, cancel, std::make_shared<tracing::Span>("turn", std::initializer_list<std::string_view>{})};
      auto result = co_await machine.run_steps(machine_session, ctx);
      std::vector<AgentEvent> events;
      while (auto e = rx.try_receive()) events.push_back(std::move(*e));
      co_return TurnOutcome{std::move(result), std::move(events)};
    }());
  }

  // Reads the conversation back from the store, so the tests see what was persisted and not what
  // the machine holds in memory.
  std::vector<pt::Message> stored() {
    auto s = run_async(session::get_session(opened.store, session_id, true));
    EXPECT_TRUE(s) << s.error().display();
    // A failed read gives an empty list, and the caller's size check then fails instead of
    // touching a missing session.
    return s ? *s->conversation : std::vector<pt::Message>{};
  }

  OpenedStore opened;
  TempDir work;
  // A pointer without ownership: the deleter does nothing because `opened` owns the store.
  // `opened` is declared first and so is destroyed last, after everything that uses this pointer.
  std::shared_ptr<session::SessionStore> store_ptr{&opened.store, [](session::SessionStore*) {}};
  std::shared_ptr<FakeClient> developer =
      std::make_shared<FakeClient>(std::vector<std::string>{"shell", "read_file", "slow", "hang", "big"});
  std::shared_ptr<FakeClient> skills = std::make_shared<FakeClient>(std::vector<std::string>{"load"});
  // Counts how often the manager asked for a client, which shows whether a lease was built anew or
  // reused.
  std::atomic<int> starts{0};
  // The factory picks the client by extension name when it is started, and an unknown name comes
  // back as an error. It captures the fixture and must not be used after it.
  std::shared_ptr<ExtensionManager> manager = std::make_shared<ExtensionManager>(
      [this](const config::ExtensionConfig& c)
          -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
        ++starts;
        if (c.name() == "developer") co_return developer;
        if (c.name() == "skills") co_return skills;
        co_return std::unexpected("unknown extension " + c.name());
      });
  // Holds the lease between turns. It starts empty, so the first turn has to obtain one unless a
  // test puts one there.
  std::shared_ptr<ToolConfirmationEntry> slot = std::make_shared<ToolConfirmationEntry>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  zelvo_common::CancellationToken cancel;
  std::string session_id;
};

TEST_F(ToolExecutionTest, RunsCallsConcurrentlyAndStoresOneResponseMessageAfterToolMessages) {
  // "slow" answers only once "shell" has started: a batch that ran calls one after the other would
  // never finish it (the timer turns that into a failure instead of a hang).
  zelvo_common::CancellationToken shell_started;
  // Besides its result, this call sends a notification and a message of its own. The test checks
  // where each of them ends up.
  developer->on("slow", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext context,
                            zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    context.notifier->send(ServerNotification{"notifications/progress", Json{{"progress", 1}}});
    auto produced = pt::with_text(pt::new_assistant_message(), "sub-agent says hi");
    context.messages->send(produced);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
    // A value here means the ten seconds ran out first. When shell_started is cancelled the result
    // is empty and the call answers normally.
    auto waited = co_await zelvo_common::run_unless_cancelled(shell_started, timer.async_wait(boost::asio::use_awaitable));
    if (waited) co_return text_tool_result("calls ran one after the other", true);
    co_return text_tool_result("slow done", false);
  });
  developer->on("shell", [&](mcp::CallToolRequestParams p, zelvo_mcp::ToolCallContext,
                             zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    // The token serves as a plain signal between the two handlers; nothing in the turn itself is
    // cancelled by it.
    shell_started.cancel();
    co_return text_tool_result("shell ran " + p.arguments->at("command").get<std::string>(), false);
  });
  auto slow = request("call-slow", "developer__slow");
  // The metadata belongs to the request and must come back on its response, checked below for
  // call-slow.
  slow.metadata = Json{{"trace", "kept"}};
  store_message(assistant_with({slow, request("call-shell", "developer__shell", {{"command", "ls"}})}));

  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;

  const auto conversation = stored();
  // The user's text, the assistant's requests, the message sent from within the slow call, and one
  // message that holds both responses.
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(pt::concat_text(conversation[2]), "sub-agent says hi");
  const auto responses = responses_of(conversation[3]);
  ASSERT_EQ(responses.size(), 2u);
  // Completion order: shell answers at once, slow after it.
  EXPECT_EQ(responses[0]->id, "call-shell");
  EXPECT_EQ(text_of(responses[0]->tool_result), "shell ran ls");
  EXPECT_EQ(responses[1]->id, "call-slow");
  EXPECT_EQ(text_of(responses[1]->tool_result), "slow done");
  EXPECT_EQ(responses[1]->metadata, (Json{{"trace", "kept"}}));
  // Tool responses are stored under the user role although no user wrote them.
  EXPECT_EQ(conversation[3].role, pt::Role::User);

  // The order matters: the notification and the sub-agent's message go out while the call runs,
  // and the responses follow in a single message once the batch is done.
  std::vector<std::string> kinds;
  for (const auto& e : outcome.events) {
    if (const auto* n = std::get_if<McpNotificationEvent>(&e)) kinds.push_back("notification " + n->request_id);
    if (const auto* m = std::get_if<MessageEvent>(&e)) kinds.push_back(responses_of(m->message).empty() ? "tool message" : "responses");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"notification call-slow", "tool message", "responses"}));
  EXPECT_EQ(starts.load(), 2);  // the slot was empty and the requests fresh: one lease, both extensions
  ASSERT_TRUE(slot->extension_lease());
  EXPECT_EQ(slot->extension_lease()->session_id(), session_id);
}

// Three requests that end without a run: one whose lease is gone, one that was not allowed, and
// one whose arguments were malformed. Each gets its own text, so the model learns what to do next.
TEST_F(ToolExecutionTest, WithoutLeaseRequestsOfTheModelGetTheExpiredAnswerAndNothingStarts) {
  auto denied = request("call-denied", "developer__shell");
  denied.meta = Json{{"zelvo.executable", false}};
  pt::ToolRequest broken;
  broken.id = "call-broken";
  broken.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad args", std::nullopt});
  // The model mark is what prevents a fresh lease here. Without it call-run would start the
  // extensions and run.
  store_message(assistant_with({request("call-run", "developer__shell"), denied, broken}, /*from_model=*/true));

  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  const auto conversation = stored();
  ASSERT_EQ(conversation.size(), 3u);
  const auto responses = responses_of(conversation[2]);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(text_of(responses[0]->tool_result), kApprovalExpiredText);
  EXPECT_EQ(text_of(responses[1]->tool_result), kDeclinedText);
  // The two codes come from wrapping: the request's error displays as "-32602: bad args", the
  // store returns it as a -32603 error with that text as its message, and displaying this once
  // more puts the second code in front.
  EXPECT_EQ(text_of(responses[2]->tool_result),
            "The tool call could not be parsed: -32603: -32602: bad args. Correct the arguments and try again.");
  // These are results flagged as errors, not failed outcomes, which is why dereferencing
  // tool_result works here.
  for (const auto* r : responses) EXPECT_EQ(r->tool_result->is_error, true);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_TRUE(developer->calls().empty());
  // The lengths pin the fixed texts, so a change of wording fails here and has to be made on
  // purpose.
  EXPECT_EQ(kApprovalExpiredText.size(), 97u);
  EXPECT_EQ(kDeclinedText.size(), 167u);
  EXPECT_EQ(kChatModeText.size(), 454u);
}

TEST_F(ToolExecutionTest, ChatModeRunsNothingAndAnswersWithThePlan) {
  // Replaces the Auto session made by SetUp, since the mode is fixed when a session is created.
  make_session(config::ZelvoMode::Chat);
  store_message(assistant_with({request("call-1", "developer__shell", {{"command", "rm -rf /"}})}));
  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  const auto conversation = stored();
  const auto responses = responses_of(conversation.back());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(text_of(responses[0]->tool_result), kChatModeText);
  // Chat mode is no failure: the answer isn't flagged as an error, unlike the declined and expired
  // ones.
  EXPECT_EQ(responses[0]->tool_result->is_error, false);
  EXPECT_TRUE(developer->calls().empty());
}

// A request for a tool that the lease doesn't list gets no response at all. It stays pending, so
// another operation can still take it up.
TEST_F(ToolExecutionTest, ToolsTheLeaseDoesNotOfferAreLeftForLaterOperations) {
  store_message(assistant_with({request("call-1", "developer__missing"), request("call-2", "skills__load")}));
  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  // The user's text and the requests, with nothing added by the turn.
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_TRUE(skills->calls().empty());
}

TEST_F(ToolExecutionTest, ACallOfAToolTheModelWasNotOfferedNeverRuns) {
  // The lease holds the tool, but the model's request listed only read_file: shell never went
  // through approval, so it must not run here.
  auto record = run_async(session::get_session(opened.store, session_id, false));
  ASSERT_TRUE(record);
  // Puts a lease into the slot beforehand. With an empty slot this model reply would get the
  // expired answer, and the test would not reach the check on offered tools.
  ASSERT_TRUE(run_async(lease_for_operation(OperationLeaseSource{store_ptr, manager, slot}, *record)));
  auto reply = assistant_with({request("call-read", "developer__read_file"), request("call-shell", "developer__shell",
                                                                                    {{"command", "rm -rf /"}})},
                              /*from_model=*/true);
  // Records the tools offered with the model's request in the message's own metadata, where the
  // operation looks them up by their full names.
  set_operation_state(reply.metadata, "llm", "advertised_tools", Json::array({"developer__read_file"}));
  store_message(reply);

  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  ASSERT_EQ(developer->calls().size(), 1u);
  // The extension receives the name without its prefix.
  EXPECT_EQ(developer->calls()[0].name, "read_file");
  const auto conversation = stored();
  const auto responses = responses_of(conversation.back());
  // call-shell isn't declined either: it has no response and stays pending.
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]->id, "call-read");
}

TEST_F(ToolExecutionTest, WithDeferredToolsEnableToolsIsAnsweredWithoutAnyExtension) {
  ToolExecutionOperation::Options options;
  options.lease = OperationLeaseSource{store_ptr, manager, slot};
  options.hooks = hooks;
  // Deferral makes the operation answer enable_tools itself. The name has no extension prefix and
  // belongs to none of the fake clients.
  options.tool_deferral = true;
  auto op = std::make_shared<ToolExecutionOperation>(std::move(options));
  store_message(assistant_with({request("call-enable", "enable_tools", {{"tool_names", {"developer__shell"}}}),
                                request("call-unknown", "enable_tools", {{"tool_names", {"skills__nothing"}}})}));

  // The operation is passed in because the default one is built without deferral.
  auto outcome = run_turn(op);
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  EXPECT_TRUE(developer->calls().empty());
  EXPECT_TRUE(skills->calls().empty());
  const auto conversation = stored();
  const auto responses = responses_of(conversation.back());
  ASSERT_EQ(responses.size(), 2u);
  // Looked up by id, so the test doesn't depend on which of the two answers finished first.
  std::map<std::string, std::string> by_id;
  for (const auto* r : responses) by_id[r->id] = text_of(r->tool_result);
  EXPECT_EQ(by_id["call-enable"], R"({"enabled":["developer__shell"]})");
  EXPECT_EQ(by_id["call-unknown"], "Unknown MCP tool: skills__nothing");
}

TEST_F(ToolExecutionTest, DeniedByPreToolHookTheToolNeverRuns) {
  hooks->events_with_rules = {hooks::HookEvent::PreToolUse, hooks::HookEvent::PreToolUseResult};
  // The outcome refuses the call and names the reason, the hook that blocked it and the cause. The
  // cause selects the wording below: a policy denial tells the model not to retry.
  hooks->pre_outcome = hooks::PreToolUseOutcome{false, "no shells today", "policy.sh", true, hooks::DenialCause::PolicyDenial};
  store_message(assistant_with({request("call-1", "developer__shell", {{"command", "ls"}})}));

  auto outcome = run_turn();
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  const auto conversation = stored();
  const auto responses = responses_of(conversation.back());
  ASSERT_EQ(responses.size(), 1u);
  // A denial by a hook is an error outcome, in contrast to a declined request, which is a result
  // flagged as an error.
  ASSERT_FALSE(responses[0]->tool_result);
  EXPECT_EQ(responses[0]->tool_result.error().code, -32603);
  EXPECT_EQ(responses[0]->tool_result.error().message,
            "-32603: Tool call denied by policy hook `policy.sh`: no shells today. Do not retry; this is a policy denial, not a "
            "transient failure.");
  EXPECT_TRUE(developer->calls().empty());
  // The result event follows the decision and reports it, here with the call's id and the hook
  // that blocked it.
  EXPECT_EQ(hooks->names(), (std::vector<std::string>{"PreToolUse", "PreToolUseResult"}));
  const auto result_context = hooks->seen[1].to_json();
  EXPECT_EQ(result_context["decision"], "deny");
  EXPECT_EQ(result_context["blocked_by"], "policy.sh");
  EXPECT_EQ(result_context["cause"], "policy_denial");
  EXPECT_EQ(result_context["tool_call_id"], "call-1");
}

TEST_F(ToolExecutionTest, HooksAroundSuccessfulAndFailedCalls) {
  // PreToolUse has no rules here, so no decision is asked for and the default outcome of the fake
  // plays no part.
  hooks->events_with_rules = {hooks::HookEvent::BeforeShellExecution, hooks::HookEvent::PostToolUse,
                              hooks::HookEvent::PostToolUseFailure, hooks::HookEvent::AfterShellExecution,
                              hooks::HookEvent::BeforeReadFile};
  developer->on("read_file", [](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                                zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    co_return text_tool_result("no such file", true);
  });
  store_message(assistant_with({request("call-1", "developer__shell", {{"command", "make"}})}));
  ASSERT_TRUE(run_turn().session);
  EXPECT_EQ(hooks->names(), (std::vector<std::string>{"BeforeShellExecution", "PostToolUse", "AfterShellExecution"}));
  // Shell events are matched against the command, both before and after the run.
  EXPECT_EQ(hooks->seen[0].matcher_context, "make");
  EXPECT_EQ(hooks->seen[2].matcher_context, "make");

  // No turn is running at this point, so the list can be cleared without the mutex.
  hooks->seen.clear();
  store_message(pt::with_text(pt::new_user_message(), "read it"));
  // "path" holds a number and can't be matched, so the matcher falls through to "file" and gives
  // notes.md.
  store_message(assistant_with({request("call-2", "developer__read_file", {{"path", 5}, {"file", "notes.md"}})}));
  ASSERT_TRUE(run_turn().session);
  // The failed call fires the failure event and nothing after it.
  EXPECT_EQ(hooks->names(), (std::vector<std::string>{"BeforeReadFile", "PostToolUseFailure"}));
  EXPECT_EQ(hooks->seen[0].matcher_context, "notes.md");
}

// A cancelled turn still leaves an answer for both requests: finished results are stored first,
// then a second message closes what was left open, so no request stays without a response.
TEST_F(ToolExecutionTest, CancelledTurnKeepsFinishedResponsesAndClosesTheHangingCall) {
  zelvo_common::CancellationToken quick_done;
  developer->on("shell", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                             zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    quick_done.cancel();
    co_return text_tool_result("quick", false);
  });
  // Never answers and ignores its token: only the turn's cancellation can end the wait.
  developer->on("hang", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                            zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    // Waits for the other handler before cancelling the turn. Cancelling at once could end the
    // turn before the quick call had run.
    co_await quick_done.cancelled();
    cancel.cancel();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text_tool_result("never", false);
  });
  store_message(assistant_with({request("call-quick", "developer__shell"), request("call-hang", "developer__hang")}));

  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_turn();
  // The hanging call would sleep for an hour. A turn that returns well before that was ended by
  // the cancellation and not by the handler.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Cancellation is an ordinary end of the turn and not an error.
  ASSERT_TRUE(outcome.session) << outcome.session.error().message;
  const auto conversation = stored();
  ASSERT_EQ(conversation.size(), 4u);
  const auto kept = responses_of(conversation[2]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->id, "call-quick");
  EXPECT_EQ(text_of(kept[0]->tool_result), "quick");
  const auto closed = responses_of(conversation[3]);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->id, "call-hang");
  EXPECT_EQ(text_of(closed[0]->tool_result), "-32603: Tool call was interrupted before completing");
}

TEST_F(ToolExecutionTest, OversizedResultSpillsToAnOwnerOnlyFile) {
  TempDir tmp;
  // Points the temporary directory at an empty one, so the spilled file can be found and counted.
  // It is declared after tmp, so the variable is restored before the directory object goes away.
  platform::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // One character more than the default limit of 200000.
  const std::string big(200001, 'x');
  developer->on("big", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                           zelvo_common::CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    co_return text_tool_result(big, false);
  });
  // An oversized, odd argument reaches the tool unchanged.
  const Json huge_argument = {{"blob", std::string(1 << 20, 'a')}, {"nested", Json::array({1, nullptr, "x"})}};
  store_message(assistant_with({request("call-big", "developer__big", huge_argument)}));

  ASSERT_TRUE(run_turn().session);
  ASSERT_EQ(developer->calls().size(), 1u);
  // The size limit applies to responses: the megabyte of argument text, the null and the mixed
  // array arrive as they were sent.
  EXPECT_EQ(developer->calls()[0].arguments, huge_argument);
  EXPECT_EQ(developer->calls()[0].name, "big");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  // 19 characters of prefix, 6 that vary, and 4 of suffix make 29.
  EXPECT_TRUE(name.starts_with("zelvo_mcp_response_") && name.ends_with(".txt") && name.size() == 19 + 6 + 4) << name;
  EXPECT_EQ(session::test_support::file_bytes(files[0]), big);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto conversation = stored();
  const auto responses = responses_of(conversation.back());
  ASSERT_EQ(responses.size(), 1u);
  // The stored message holds this notice in place of the text, and the notice ends with the path
  // so the model can open the file.
  EXPECT_EQ(text_of(responses[0]->tool_result),
            "The response returned from the tool call was larger (200001 characters) and is stored in the file which "
            "you can use other tools to examine or search in: " +
                files[0].string());
}

// Follows one slot through reuse, replacement and failure. The lease is tied to a session id, and
// the slot has to hold the newest one that was obtained successfully.
TEST_F(ToolExecutionTest, LeaseIsReusedForTheSameSessionAndReplacedForAnother) {
  auto op = operation();
  auto snapshot = run_async(session::get_session(opened.store, session_id, false));
  ASSERT_TRUE(snapshot);
  auto first = run_async(lease_for_session(op->lease_source(), *snapshot));
  ASSERT_TRUE(first) << first.error().message;
  // The lease starts its extensions when it first lists their tools, each once.
  EXPECT_EQ(starts.load(), 0);
  ASSERT_TRUE(run_async((*first)->list_tools()));
  EXPECT_EQ(starts.load(), 2);
  auto again = run_async(lease_for_session(op->lease_source(), *snapshot));
  ASSERT_TRUE(again);
  // The same object, not an equal one: the clients it has already started are kept.
  EXPECT_EQ(again->get(), first->get());
  ASSERT_TRUE(run_async((*again)->list_tools()));
  EXPECT_EQ(starts.load(), 2);

  // A lease of another session in the slot is replaced.
  slot->set_extension_lease(std::make_shared<ExtensionLease>("other", std::nullopt,
                                                             std::vector<std::shared_ptr<const ExtensionEntry>>{}));
  auto replaced = run_async(lease_for_session(op->lease_source(), *snapshot));
  ASSERT_TRUE(replaced);
  // The lease of "other" isn't used for this session; a new one is built and also put into the
  // slot.
  EXPECT_EQ((*replaced)->session_id(), session_id);
  EXPECT_EQ(slot->extension_lease(), *replaced);
  const auto names = [](const std::vector<mcp::Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(run_async((*replaced)->tool_entries("Skills"))),
            (std::vector<std::string>{"developer__shell", "developer__read_file", "developer__slow", "developer__hang",
                                      "developer__big"}));

  // An unreadable session fails with the store's error and leaves the slot alone.
  Session missing = *snapshot;
  // Same snapshot with another id, so the lookup in the store is the step that fails.
  missing.id = "no-such-session";
  auto failed = run_async(lease_for_session(op->lease_source(), missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Session not found");
  // A failed attempt must not cost the slot its working lease.
  EXPECT_EQ(slot->extension_lease(), *replaced);
}

// Both clients have context text to offer, but a note comes only from the one registered as a
// platform extension. Developer's text is missing from the result because it isn't asked.
TEST_F(ToolExecutionTest, TurnNotesComeFromDeferrableExtensions) {
  // The registry is global to the process and the entry isn't taken out again, so later tests in
  // the same run may see it.
  config::PlatformExtensionRegistry::global().add(config::PlatformExtensionInfo{"turnnotes", "turnnotes", "Turn notes", "", false});
  auto notes_client = std::make_shared<FakeClient>(std::vector<std::string>{"note"});
  notes_client->context_text = "remember";
  developer->context_text = "not deferrable, never asked";
  // Replaced before operation() is called below, which copies the manager pointer into its
  // options. The lambda refers to notes_client, so this manager is good for the length of this
  // test.
  manager = std::make_shared<ExtensionManager>(
      [&](const config::ExtensionConfig& c)
          -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
        if (c.name() == "turnnotes") co_return notes_client;
        if (c.name() == "skills") co_return skills;
        co_return developer;
      });
  config::ExtensionConfig platform(config::ExtensionConfig::Platform{.name = "turnnotes"});
  // A third extension next to the two from SetUp. The snapshot is read afterwards so that it
  // includes this one.
  ASSERT_TRUE(run_async(zelvo::agents::persist_enabled_extension(opened.store, session_id, platform)));
  auto snapshot = run_async(session::get_session(opened.store, session_id, true));
  ASSERT_TRUE(snapshot);
  auto notes = run_async(operation()->turn_notes(*snapshot, *snapshot->conversation));
  ASSERT_TRUE(notes) << notes.error().message;
  // The other tools: developer's five and skills' one.
  EXPECT_EQ(*notes, (std::vector<std::string>{"remember for " + session_id + " with 6 other tools"}));
}

// --- the pieces, without the machine ----------------------------------------------------------

TEST(ToolBatchCollection, DecidesEachPendingRequest) {
  using Kind = ToolDisposition::Kind;
  // A request marked for external dispatch is left out of the result: it isn't this operation's to
  // run.
  auto external = request("external", "x__y");
  external.meta = Json{{"zelvo.external_dispatch", true}};
  // Not executable and with a confirmation that nobody has answered yet, so it is left out and
  // stays open.
  auto waiting = request("waiting", "x__y");
  waiting.meta = Json{{"zelvo.executable", false}};
  // Answered with DenyOnce, which turns it into a declined request.
  auto refused = request("refused", "x__y");
  refused.meta = Json{{"zelvo.executable", false}};
  // Answered with AllowOnce but still marked as not executable. It is left out: neither run nor
  // declined.
  auto allowed = request("allowed", "x__y");
  allowed.meta = Json{{"zelvo.executable", false}};
  // Not executable and without a confirmation, so there is no answer to wait for and it is
  // declined right away.
  auto inspector_denied = request("inspector-denied", "x__y");
  inspector_denied.meta = Json{{"zelvo.executable", false}};
  // An explicit true gives the same disposition as "plain", which has no mark at all.
  auto approved = request("approved", "x__y");
  approved.meta = Json{{"zelvo.executable", true}};
  pt::ToolRequest unparsed;
  unparsed.id = "unparsed";
  unparsed.tool_call = std::unexpected(mcp::ErrorData{-32602, "expected object", std::nullopt});

  std::vector<pt::Message> tail;
  tail.push_back(pt::with_text(pt::new_user_message(), "go"));
  tail.push_back(assistant_with({request("answered", "x__y"), external, waiting, refused, allowed, inspector_denied,
                                 approved, unparsed, request("plain", "x__y")}));
  // Asks for confirmation of three of the requests. "inspector-denied" is missing on purpose,
  // since that absence is what separates it from "waiting".
  auto confirmations = pt::new_assistant_message();
  for (const char* id : {"waiting", "refused", "allowed"})
    confirmations.content.emplace_back(pt::ActionRequired{pt::ToolConfirmationData{id, "x__y", Json::object(), std::nullopt}});
  tail.push_back(confirmations);
  auto answers = pt::new_user_message();
  answers.content.emplace_back(pt::ActionRequired{pt::ToolConfirmationResponseData{"refused", pt::Permission::DenyOnce}});
  answers.content.emplace_back(pt::ActionRequired{pt::ToolConfirmationResponseData{"allowed", pt::Permission::AllowOnce}});
  // Gives the first request its response, which takes it out of the pending ones.
  answers = push_tool_response(std::move(answers), "answered", text_tool_result("done", false), std::nullopt);
  tail.push_back(answers);

  std::vector<std::pair<std::string, ToolDisposition>> got;
  for (auto& e : collect_pending_tool_requests(tail)) got.emplace_back(e.request.id, e.disposition);
  // Five of the nine requests, in the order they were made. The parse error appears with a single
  // code because it hasn't passed through the store.
  const std::vector<std::pair<std::string, ToolDisposition>> expected = {
      {"refused", {Kind::Declined, ""}},
      {"inspector-denied", {Kind::Declined, ""}},
      {"approved", {Kind::Execute, ""}},
      {"unparsed", {Kind::Unparsed, "-32602: expected object"}},
      {"plain", {Kind::Execute, ""}},
  };
  EXPECT_EQ(got, expected);
}

TEST(ToolResponseRecording, FirstResponseForAnIdWins) {
  PendingToolOutput pending;
  record_tool_response(pending, "a", text_tool_result("first", false), Json{{"k", 1}});
  // The id is already recorded, so this result is dropped together with its missing metadata; the
  // "k" entry of the first one survives.
  record_tool_response(pending, "a", text_tool_result("second", false), std::nullopt);
  record_tool_response(pending, "b", text_tool_result("other", false), std::nullopt);
  // The pair holds the messages sent by the tools, of which there are none here, and the combined
  // response message.
  auto [messages, response] = take_pending_output(pending);
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->id && response->id->starts_with("msg_"));
  const auto responses = responses_of(*response);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(text_of(responses[0]->tool_result), "first");
  EXPECT_EQ(responses[0]->metadata, (Json{{"k", 1}}));
  // Taking the output empties it, so the same responses can't be stored twice.
  EXPECT_FALSE(take_pending_output(pending).second);
}

// The class depends on what follows the last "__", compared with exact case. a__b__read_file
// becomes read_file and is Read, Shell with a capital is Other, and x__ leaves an empty part,
// which is Other. A name without a separator is taken whole.
TEST(ToolNameClass, ClassifiesOnTheLastPart) {
  const std::vector<std::pair<std::string, ToolNameClass>> cases = {
      {"developer__shell", ToolNameClass::Shell}, {"__bash", ToolNameClass::Shell},
      {"developer__Shell", ToolNameClass::Other}, {"developer__text_editor", ToolNameClass::Other},
      {"a__b__read_file", ToolNameClass::Read},   {"view", ToolNameClass::Read},
      {"x__write_file", ToolNameClass::Edit},     {"x__", ToolNameClass::Other},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(classify_tool_name(name), expected) << name;
}

TEST(ToolHooks, MatcherArgumentSkipsValuesThatAreNotText) {
  // "path" is preferred over "file" wherever it stands in the object. A number or an empty string
  // is passed over for the next key, and arguments that aren't an object give nothing.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {{{"file", "a"}, {"path", "b"}}, "b"},
      {{{"path", 3}, {"file", "a"}}, "a"},
      {{{"path", ""}, {"file_path", "c"}}, "c"},
      {Json::array({"path", "x"}), std::nullopt},
      {"path", std::nullopt},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(tool_matcher_argument(ToolNameClass::Read, args), expected) << args.dump();
  // A call without arguments has nothing to match either.
  EXPECT_EQ(tool_matcher_argument(ToolNameClass::Read, std::nullopt), std::nullopt);
}

// A hook that could not finish blocks the call as a policy denial does, but the text must not
// claim that a policy decided, and the span gets an error type of its own.
TEST(ToolHooks, HookFailureDenialUsesItsOwnTextAndErrorType) {
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->events_with_rules = {hooks::HookEvent::PreToolUse};
  hooks->pre_outcome = hooks::PreToolUseOutcome{false, "timed out", "guard", true, hooks::DenialCause::HookFailure};
  auto span = execute_tool_span("x__y", "id", "s", nullptr);
  auto denial = run_async(run_tool_hooks(hooks, ToolHookSession{"s", "/w"}, "x__y", "id", std::nullopt, span));
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->message,
            "Tool call blocked because policy hook `guard` could not complete: timed out. That hook is configured to "
            "block on failure.");
  EXPECT_EQ(span->attribute("error.type"), Json("hook_failed"));

  // Rules only for PreToolUseResult: it still fires, with an allowing decision.
  hooks->seen.clear();
  hooks->events_with_rules = {hooks::HookEvent::PreToolUseResult};
  // pre_outcome still says deny. The call gets through because PreToolUse has no rules now and its
  // hook isn't consulted.
  auto allowed = run_async(run_tool_hooks(hooks, ToolHookSession{"s", "/w"}, "x__y", "id", std::nullopt, span));
  EXPECT_FALSE(allowed);
  // One recorded context shows that the deciding hook didn't run.
  ASSERT_EQ(hooks->seen.size(), 1u);
  EXPECT_EQ(hooks->seen[0].decision, "allow");
  // Tells a call that was allowed by default apart from one that a policy looked at.
  EXPECT_EQ(hooks->seen[0].policy_evaluated, false);
}

mcp::Content text(std::string s) { return mcp::TextContent{std::move(s), std::nullopt, std::nullopt}; }

TEST(ToolResponseSpill, SpillsOnlyTextLongerThanTheLimitInCharacters) {
  TempDir dir;
  std::string two_byte;
  for (int i = 0; i < 150000; ++i) two_byte += "\xC3\xA9";  // é: 300000 bytes, 150000 characters
  mcp::CallToolResult result;
  // The first text sits exactly on the limit and stays, as does the two-byte one, which would be
  // over if bytes were counted. The texts at index 2 (200001) and index 4 (300000) spill, and the
  // image is left alone.
  result.content = {text(std::string(200000, 'a')), text(two_byte), text(std::string(200001, 'b')),
                    mcp::ImageContent{"aGk=", "image/png", std::nullopt, std::nullopt}, text(std::string(300000, 'c'))};
  result.structured_content = Json{{"kept", true}};
  auto spilled = spill_large_tool_response(result, kDefaultMaxToolResponseSize, dir.path());
  ASSERT_TRUE(spilled);
  ASSERT_EQ(spilled->content.size(), 5u);
  EXPECT_EQ(spilled->content[0], result.content[0]);
  EXPECT_EQ(spilled->content[1], result.content[1]);
  EXPECT_EQ(spilled->content[3], result.content[3]);
  EXPECT_EQ(spilled->structured_content, result.structured_content);
  for (std::size_t i : {2u, 4u}) {
    const auto& replaced = std::get<mcp::TextContent>(spilled->content[i]).text;
    // The path follows the last ": " of the notice, and the +2 skips that separator.
    const auto path = replaced.substr(replaced.rfind(": ") + 2);
    EXPECT_EQ(session::test_support::file_bytes(path), std::get<mcp::TextContent>(result.content[i]).text);
  }
  // Counts the directory's entries up to the default-constructed end iterator: one file for each
  // spilled text and no leftovers.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // Errors pass through unchanged.
  CallToolOutcome failed = std::unexpected(mcp::ErrorData{-1, std::string(300000, 'e'), std::nullopt});
  // The error text is far over the limit of 10 passed here, yet it comes back equal to the input.
  EXPECT_EQ(spill_large_tool_response(failed, 10, dir.path()), failed);
}

// If the file can't be written the result isn't lost: the 13 characters stay in the message behind
// a warning, although they exceed the limit of 10.
TEST(ToolResponseSpill, UnwritableDirectoryKeepsTheTextBehindAWarning) {
  TempDir dir;
  const auto missing = dir.path() / "gone";
  auto spilled = spill_large_tool_response(text_tool_result("0123456789ABC", false), 10, missing);
  ASSERT_TRUE(spilled);
  const auto& replaced = std::get<mcp::TextContent>(spilled->content[0]).text;
  EXPECT_TRUE(replaced.starts_with("Warning: Failed to write large response to file: ")) << replaced;
  EXPECT_TRUE(replaced.ends_with(". Showing full content instead.\n\n0123456789ABC")) << replaced;
  // The spill doesn't create a missing directory.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A tool without a visibility list is open to the model. Once the key is there, it has to be a
// list that contains "model".
TEST(DeferredModelTools, VisibilityListMustHoldModel) {
  auto client = std::make_shared<FakeClient>(std::vector<std::string>{});
  auto tool = [](std::string name, std::optional<Json> meta) {
    mcp::Tool t;
    t.name = std::move(name);
    t.meta = std::move(meta);
    return t;
  };
  // The tools are given to the entry directly, so the fake client behind it needs none of its own.
  auto entry = std::make_shared<const ExtensionEntry>(ExtensionEntry{
      "dev", "dev", config::ExtensionConfig(config::ExtensionConfig::Builtin{.name = "dev"}), client,
      {tool("plain", std::nullopt), tool("app_only", Json{{"ui", {{"visibility", {"app"}}}}}),
       tool("both", Json{{"ui", {{"visibility", {"app", "model"}}}}}), tool("empty", Json{{"ui", {{"visibility", Json::array()}}}}),
       tool("no_list", Json{{"ui", {{"title", "x"}}}}), tool("odd", Json{{"ui", {{"visibility", "model"}}}})}});
  ExtensionLease lease("s", std::nullopt, {entry});
  std::vector<std::string> names;
  for (const auto& t : run_async(deferred_model_tools(lease))) names.push_back(t.name);
  // "plain" and "no_list" have no visibility key and pass, and "both" names the model. "app_only"
  // and the empty list don't name it, and "odd" holds the bare string "model" where a list is
  // needed, so these three are dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"dev__plain", "dev__both", "dev__no_list"}));
}

}  // namespace
}  // namespace zelvo::agents
