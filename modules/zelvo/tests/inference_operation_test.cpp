/*
 * Drives the model-call step of the agent loop against a scripted provider and checks what it
 * stores, streams and sends. Most tests queue replies on the provider, run the step through
 * effects or call, and compare the returned effects, the messages sent to the front end and the
 * requests the provider received. Each provider call, retries included, uses up one queued reply,
 * so a test must queue as many as it expects to be used. The last two tests run the operation
 * inside a ReplyMachine, first on a session in memory and then on a session store.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/environment.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/core/model_call_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/model_call/ops_llm.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/session/messages.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
namespace session = zelvo::session;

namespace {

// Chunks that share an id are gathered into one stored message, so a test that wants separate
// messages must pass different ids. The second part of the delta is the usage, left empty here.
pt::MessageStreamItem chunk(std::vector<pt::MessageContent> content, std::optional<std::string> id = "reply-1") {
  auto m = pt::new_assistant_message();
  m.id = std::move(id);
  m.content = std::move(content);
  return pt::StreamDelta{std::move(m), std::nullopt};
}

// Answers go back as one user message with a response for each id. A false marks the result as an
// error; a true leaves is_error unset instead of setting it to false.
Message tool_results(std::vector<std::pair<std::string, bool>> answers) {
  auto m = pt::new_user_message();
  for (auto& [id, ok] : answers) {
    pt::mcp::CallToolResult result;
    result.content.push_back(pt::mcp::TextContent{"out", std::nullopt, std::nullopt});
    if (!ok) result.is_error = true;
    m.content.emplace_back(pt::ToolResponse{id, result, std::nullopt});
  }
  return m;
}

// Marks a message as the reply of a given provider, with the remote session it came from if there
// was one. The empty third field is the resolved model name.
Message from_provider(Message m, std::string provider, std::optional<std::string> session_id) {
  m.metadata.inference = pt::InferenceMetadata{std::move(provider), "m1", std::nullopt, std::move(session_id)};
  return m;
}

// Keeps the order of the effects and skips usage reports and message writes other than appends.
std::vector<Message> appended(const std::vector<StepEffect>& effects) {
  std::vector<Message> out;
  for (const auto& e : effects)
    if (const auto* w = std::get_if<session::MessageWrite>(&e))
      if (const auto* a = std::get_if<session::AppendMessage>(w)) out.push_back(a->message);
  return out;
}

std::vector<session::InferenceUsage> usages(const std::vector<StepEffect>& effects) {
  std::vector<session::InferenceUsage> out;
  for (const auto& e : effects)
    if (const auto* u = std::get_if<session::UsageWrite>(&e)) out.push_back(u->usage);
  return out;
}

// What each effect is, in order: "user", "assistant" or "usage".
std::vector<std::string> effect_kinds(const std::vector<StepEffect>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    if (std::holds_alternative<session::UsageWrite>(e)) {
      out.push_back("usage");
    } else if (const auto* w = std::get_if<session::MessageWrite>(&e)) {
      // Unlike appended, which skips other writes, std::get throws when the write is not an
      // append, so an unexpected kind of write fails the test.
      const auto& m = std::get<session::AppendMessage>(*w).message;
      out.push_back(m.role == pt::Role::User ? "user" : "assistant");
    }
  }
  return out;
}

// Hands out a fixed request, with one extra message.
class FixedPreparation final : public InferencePreparation {
 public:
  boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_session(const Session&) override {
    co_return std::optional<Session>{};
  }
  boost::asio::awaitable<AgentResult<ModelRequest>> prepare_request(const Session&, const Conversation&,
                                                                    const ModelCallContext&) override {
    // Counted before the failure check, so a preparation that fails is counted too.
    ++prepared;
    if (fail) co_return std::unexpected(AgentError{"prompt broke"});
    ModelRequest r;
    r.system_prompt = "fixed prompt";
    auto note = user_text("<turn-context>now</turn-context>");
    // The note is hidden from the user but still goes to the model. The turn_context mark below is
    // how a test recognises it among the stored messages.
    note.metadata.user_visible = false;
    note.metadata.turn_context = true;
    r.extra_messages.push_back(note);
    co_return r;
  }
  int prepared = 0;
  bool fail = false;
};

class InferenceTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared and destroyed in reverse, so both variables
  // are in place before the provider and the operation exist and remain until they are gone.
  // Unsetting this one keeps a value from the surrounding environment out of the tests.
  platform::ScopedEnv effort_{"ZELVO_THINKING_EFFORT", std::nullopt};
  platform::ScopedEnv skip_{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("scripted");
  // The operation keeps the provider it was built with. A test that replaces provider must build
  // op again, or its calls would go to the old one.
  std::shared_ptr<InferenceOperation> op =
      std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider);
  TurnEvents turn;
  Session session;

  // The conversation and the session are passed by reference into a coroutine, which is sound
  // because run_async returns only when the coroutine has finished.
  AgentResult<std::optional<Step>> call(const Conversation& conversation, ModelCallContext context = {}) {
    return run_async(op->run_model_call(session, conversation, context, turn.ctx));
  }
  // Use this when a step is expected: an error or a missing step fails the test and gives back an
  // empty list. ASSERT macros can't be used here because the function returns a value. The step
  // must also leave the loop running, so stop has to be false.
  std::vector<StepEffect> effects(const Conversation& conversation, ModelCallContext context = {}) {
    auto step = call(conversation, std::move(context));
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().message);
    if (!step || !*step) {
      ADD_FAILURE() << "no step";
      return {};
    }
    EXPECT_FALSE((*step)->stop);
    return std::move((*step)->effects);
  }
};

TEST_F(InferenceTest, StreamsTheReplyAndStoresItWithItsUsage) {
  // The resolved name m1-2025 and the remote session remote-9 are not in the stream. They have to
  // come from the provider object and end up in the reply's inference metadata.
  provider->info = pt::ModelInfo{"m1", "m1-2025"};
  provider->session_id = "remote-9";
  provider->push(ScriptedReply{{text_delta("Hel"), text_delta("lo"), usage_item(10, 5)}, {}, false});
  const auto out = effects({user_text("hi")});
  // The usage comes first among the effects although it was last in the stream.
  EXPECT_EQ(effect_kinds(out), (std::vector<std::string>{"usage", "assistant"}));
  const auto reply = appended(out)[0];
  EXPECT_EQ(reply.id, "reply-1");
  EXPECT_EQ(pt::concat_text(reply), "Hello");
  EXPECT_EQ(reply.metadata.inference, (pt::InferenceMetadata{"scripted", "m1", "m1-2025", "remote-9"}));
  EXPECT_EQ(usages(out)[0].usage.input_tokens, 10);
  EXPECT_TRUE(usages(out)[0].elapsed_ms.has_value());
  // each chunk went to the front end as it came
  const auto sent = turn.messages();
  // Three items were streamed but only two messages sent, because the usage item carries no
  // message.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(pt::concat_text(sent[0]), "Hel");
  EXPECT_EQ(sent[1].id, "reply-1");
  // The list of advertised tools is stored even when it is empty.
  EXPECT_EQ(operation_state(reply, "llm", "advertised_tools"), Json::array());
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(provider->calls()[0].messages.size(), 1u);
}

TEST_F(InferenceTest, WhenACallIsDue) {
  // Hidden from the user only, so the model still has something to answer and a call is due.
  auto hidden = user_text("for the model");
  hidden.metadata.user_visible = false;
  auto failed = assistant_text("oops");
  failed.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, "boom"});
  // A user message without content does not make a call due, even though it is the last one.
  auto empty_user = pt::new_user_message();
  const struct {
    Conversation conversation;
    bool due;
  } cases[] = {
      {{}, false},
      {{user_text("hi")}, true},
      {{user_text("hi"), assistant_text("hello")}, false},
      {{user_text("hi"), with_tool_request(assistant_text("x"), "t1"), tool_results({{"t1", true}})}, true},
      {{user_text("hi"), failed}, false},
      {{user_text("hi"), empty_user}, false},
      {{hidden}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(op->wants_model_call(c.conversation), c.due) << c.conversation.size();
  // An empty conversation is an error, while one that has been answered is a success holding no
  // step. Callers have to tell the two apart, and neither reaches the provider.
  EXPECT_EQ(call({}).error().message, "state machine conversation has no kickoff message");
  EXPECT_FALSE(call({user_text("hi"), assistant_text("hello")}).value().has_value());
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(InferenceTest, ProviderViewDropsUnansweredRequestsBeforeTheTurn) {
  // The message holds its text, then the request "answered", then "lost". Only the first gets a
  // result, so the view should keep two of the three parts.
  auto old_turn = with_tool_request(with_tool_request(assistant_text("earlier"), "answered"), "lost");
  auto audience = pt::new_user_message();
  pt::mcp::Annotations user_only;
  // Text addressed to the user alone must not reach the model. The part added after it has no
  // audience and stays.
  user_only.audience = std::vector{pt::Role::User};
  audience.content.push_back(pt::TextContent{"for the user", std::nullopt, user_only});
  audience.content.push_back(pt::text_item("now"));
  const Conversation conversation{user_text("first"), old_turn, tool_results({{"answered", true}}), assistant_text("done"),
                                  audience};
  // The turn starts at the fifth message, index 4, which puts the unanswered request in the
  // history before it.
  const auto view = provider_view(conversation, std::span(conversation).subspan(4), false);
  ASSERT_EQ(view.size(), 5u);
  ASSERT_EQ(view[1].content.size(), 2u);
  EXPECT_EQ(std::get<pt::ToolRequest>(view[1].content[1]).id, "answered");
  EXPECT_EQ(view[4].content, (std::vector<pt::MessageContent>{pt::text_item("now")}));
}

// The part of a conversation that goes to the model as it stands is lent to the call, and the
// provider gets the same messages whatever part that is: the whole view, repaired and merged.
TEST_F(InferenceTest, TheProviderGetsTheRepairedViewWhateverPartIsLent) {
  auto for_user = pt::new_user_message();
  pt::mcp::Annotations user_only;
  user_only.audience = std::vector{pt::Role::User};
  for_user.content.push_back(pt::TextContent{"for the user", std::nullopt, user_only});
  for_user.content.push_back(pt::text_item("again"));
  auto hidden_note = assistant_text("note");
  hidden_note.metadata.agent_visible = false;
  auto unclaimed = tool_results({{"t2", true}});
  std::get<pt::ToolResponse>(unclaimed.content[0]).metadata = nlohmann::ordered_json{{kUnclaimedToolKey, true}};
  const Conversation exchange{user_text("hi"), with_tool_request(assistant_text("x"), "t1"), tool_results({{"t1", true}})};
  // Each case extends a copy of the three-message exchange, so an expected count of 3 means that
  // the lent part ends just before the first added message.
  const auto after = [&](std::vector<Message> more) {
    auto c = exchange;
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  auto context = user_text("<turn-context>now</turn-context>");
  context.metadata.user_visible = false;
  context.metadata.turn_context = true;
  // The field lent is how many leading messages are handed over without a copy; the rest are
  // rebuilt.
  struct Case {
    const char* name;
    Conversation conversation;
    std::vector<Message> extra;
    std::size_t lent;
  };
  // The lent part ends before the first message that has to change. "go" at index 4 is joined with
  // the context, so 4 are lent; "yes " at index 3 loses its space, so 3 are. Tool results are not
  // joined with the context that follows them, which leaves all 3 of the exchange untouched. A
  // reused id reaches further back: t1 is left open at index 3 but was first used at index 1, so
  // only 1 message is lent.
  const Case cases[] = {
      {"well formed", exchange, {}, 3},
      {"well formed, then the turn context", exchange, {context}, 3},
      {"a question the context joins", after({assistant_text("yes"), user_text("go")}), {context}, 4},
      {"two user messages at the end", after({assistant_text("yes"), user_text("one"), user_text("two")}), {}, 4},
      {"text the model does not see", after({assistant_text("yes"), for_user}), {}, 4},
      {"hidden message", after({hidden_note, assistant_text("yes"), user_text("go")}), {}, 3},
      {"trailing space", after({assistant_text("yes "), user_text("go")}), {}, 3},
      {"a request left open", after({with_tool_request(assistant_text("y"), "t2"), user_text("go")}), {}, 3},
      {"a call id used again and left open", after({with_tool_request(assistant_text("y"), "t1"), user_text("go")}), {}, 1},
      {"an unclaimed tool", after({with_tool_request(assistant_text("y"), "t2"), unclaimed}), {}, 3},
      {"an assistant first", {assistant_text("hello"), user_text("hi")}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto tail = kickoff_tail(c.conversation);
    ASSERT_TRUE(tail.has_value()) << c.name;
    auto view = provider_view(c.conversation, *tail, false);
    view.insert(view.end(), c.extra.begin(), c.extra.end());
    // The reference result takes the slow way: it copies the whole view, repairs it and merges
    // neighbours. The lent and rebuilt parts together must equal it.
    const auto expected = pt::merge_consecutive_messages(pt::fix_conversation(std::move(view)).messages, true);
    auto parts = call_messages(c.conversation, *tail, c.extra);
    EXPECT_EQ(parts.head.size(), c.lent) << c.name;
    // Comparing addresses proves that the head is the conversation's own storage and not an equal
    // copy. The conversation must therefore outlive the parts. An empty head points at nothing.
    EXPECT_EQ(parts.head.data(), parts.head.empty() ? nullptr : c.conversation.data()) << c.name;
    std::vector<Message> joined(parts.head.begin(), parts.head.end());
    joined.insert(joined.end(), parts.rest.begin(), parts.rest.end());
    EXPECT_EQ(joined, expected) << c.name;

    // And through a call (which has no extra messages here), where the provider wrapper repairs
    // once more; an unclaimed tool's result gains the tool list there, as the wrapper's own tests
    // show.
    if (!c.extra.empty() || c.name == std::string_view("an unclaimed tool")) continue;
    // The provider is shared by all the cases, so its calls are counted relative to this point.
    const auto before = provider->calls().size();
    provider->push_text("ok");
    (void)effects(c.conversation);
    const auto calls = provider->calls();
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_EQ(calls.back().messages, pt::merge_consecutive_messages(pt::fix_conversation(expected).messages, true))
        << c.name;
  }
}

TEST_F(InferenceTest, EmptyRepliesAreRetriedThenReplacedByAHiddenNotice) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_agent::inference"), spdlog::level::warn);
  // Four replies cover the first attempt and three retries. Text made only of spaces and line
  // breaks counts as empty.
  for (int i = 0; i < 4; ++i) provider->push(ScriptedReply{{chunk({pt::text_item("  \n")}), usage_item(1, 0)}, {}, false});
  const auto out = effects({user_text("hi")});
  EXPECT_EQ(provider->calls().size(), 4u);
  EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"Provider returned an empty response; retrying (1/3)",
                                                         "Provider returned an empty response; retrying (2/3)",
                                                         "Provider returned an empty response; retrying (3/3)"}));
  const auto messages = appended(out);
  ASSERT_EQ(messages.size(), 1u);
  const auto& notice = messages[0];
  EXPECT_EQ(pt::concat_text(notice), std::string(kEmptyResponseText));
  EXPECT_EQ(kEmptyResponseText.size(), 77u);
  // Neither the user nor the model gets to see the notice. The state checked below is what marks
  // it as standing for an empty reply.
  EXPECT_FALSE(notice.metadata.user_visible);
  EXPECT_FALSE(notice.metadata.agent_visible);
  EXPECT_EQ(operation_state(notice, "inference", "empty_response"), Json(true));
  EXPECT_EQ(usages(out).size(), 4u);  // each call leaves its newest report
}

TEST_F(InferenceTest, WhatCountsAsEmpty) {
  // The number of calls tells how the first reply was judged: 2 means it was empty and retried, 1
  // means it was accepted. Blank text with unsigned blank thinking is empty, but a signature or
  // redacted thinking alone is enough to count as content. A reply that hit the output limit is
  // not retried, however blank.
  const struct {
    std::vector<pt::MessageContent> content;
    bool limit_reached;
    std::size_t calls;
  } cases[] = {
      {{pt::text_item(" "), pt::ThinkingContent{"\t", ""}}, false, 2},
      {{pt::text_item(" "), pt::ThinkingContent{"\t", ""}}, true, 1},
      {{pt::ThinkingContent{"", "signed"}}, false, 1},
      {{pt::RedactedThinkingContent{"x"}}, false, 1},
      {{pt::text_item("words")}, false, 1},
  };
  for (const auto& c : cases) {
    // A reply that was accepted leaves the second one in the queue, so each case needs a new
    // provider, and a new operation bound to it.
    provider = std::make_shared<ScriptedProvider>();
    op = std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider);
    auto first = chunk(c.content);
    first->message->metadata.output_token_limit_reached = c.limit_reached;
    provider->push(ScriptedReply{{first}, {}, false});
    provider->push(ScriptedReply{{text_delta("second")}, {}, false});
    effects({user_text("hi")});
    EXPECT_EQ(provider->calls().size(), c.calls);
  }
}

TEST_F(InferenceTest, NothingToAddAfterSuccessfulToolResults) {
  // After tool results that all succeeded, a blank reply means the model has nothing to add. It is
  // accepted on the first call, where the same blank text after a question would be retried.
  provider->push(ScriptedReply{{chunk({pt::text_item(" ")}), usage_item(4, 0)}, {}, false});
  const Conversation conversation{user_text("run it"), with_tool_request(assistant_text("running"), "t1"),
                                  tool_results({{"t1", true}})};
  const auto out = effects(conversation);
  EXPECT_EQ(provider->calls().size(), 1u);
  const auto messages = appended(out);
  ASSERT_EQ(messages.size(), 1u);
  // The blank text is not stored. What remains is an empty assistant message that the model sees
  // and the user does not.
  EXPECT_TRUE(messages[0].content.empty());
  EXPECT_EQ(messages[0].role, pt::Role::Assistant);
  EXPECT_FALSE(messages[0].metadata.user_visible);
  EXPECT_TRUE(messages[0].metadata.agent_visible);
  EXPECT_EQ(turn.messages().size(), 2u);  // the blank chunk and the empty message

  // one failed result: an ordinary empty reply
  provider = std::make_shared<ScriptedProvider>();
  op = std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider);
  // One failed result out of two is enough to bring back the usual handling: one call, three
  // retries, then the notice.
  for (int i = 0; i < 4; ++i) provider->push(ScriptedReply{{chunk({pt::text_item("")})}, {}, false});
  const Conversation failed{user_text("run it"), with_tool_request(with_tool_request(assistant_text("running"), "t1"), "t2"),
                            tool_results({{"t1", true}, {"t2", false}})};
  const auto again = appended(effects(failed));
  EXPECT_EQ(provider->calls().size(), 4u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(pt::concat_text(again[0]), std::string(kEmptyResponseText));
}

TEST_F(InferenceTest, ResumesOnlyTheNewestReplysProviderSession) {
  // Only the newest reply decides. In the first case it came from another provider and in the
  // second it has no session, and neither falls back to the older "old", which would lack the
  // later messages.
  const struct {
    Conversation conversation;
    std::vector<std::string> loaded;
  } cases[] = {
      {{from_provider(assistant_text("a"), "scripted", "old"), from_provider(assistant_text("b"), "other", "x"),
        user_text("hi")},
       {}},
      {{from_provider(assistant_text("a"), "scripted", "old"), from_provider(assistant_text("b"), "scripted", std::nullopt),
        user_text("hi")},
       {}},
      {{from_provider(assistant_text("a"), "scripted", "old"), from_provider(assistant_text("b"), "scripted", "new"),
        user_text("hi")},
       {"new"}},
  };
  for (const auto& c : cases) {
    provider = std::make_shared<ScriptedProvider>("scripted");
    op = std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider);
    provider->push_text("ok");
    effects(c.conversation);
    EXPECT_EQ(provider->loaded_sessions(), c.loaded);
  }

  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_agent::inference"), spdlog::level::warn);
  // Provider and operation are still those of the last case, so this also shows that a later call
  // tries to resume again. A failed resume costs a warning and not the reply.
  provider->load_result = std::unexpected(pt::ProviderError::network_error("gone"));
  provider->push_text("still answered");
  const auto out = appended(effects(cases[2].conversation));
  EXPECT_EQ(pt::concat_text(out.at(0)), "still answered");
  ASSERT_EQ(log.at("warning").size(), 1u);
  EXPECT_TRUE(log.at("warning")[0].starts_with("Could not resume provider session; continuing with a handoff"));
}

TEST_F(InferenceTest, RepeatedRequestIdsAndRepeatedThinkingAreDropped) {
  pt::mcp::CallToolRequestParams call;
  call.name = "shell";
  const pt::MessageContent plan = pt::ThinkingContent{"plan", "sig"};
  const pt::MessageContent request = pt::ToolRequest{"t1", call, std::nullopt, std::nullopt};
  // The request in c repeats the id t1 from b, so nothing is left of c, and it is neither stored
  // nor sent. Repeated thinking is dropped from b, which also carries a request, but not from d,
  // which holds nothing else.
  provider->push(ScriptedReply{{chunk({plan}, "a"), chunk({plan, request}, "b"), chunk({request}, "c"),
                                chunk({plan}, "d")},
                               {},
                               false});
  const auto messages = appended(effects({user_text("hi")}));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content, (std::vector{plan}));
  EXPECT_EQ(messages[1].content, (std::vector{request}));  // its thinking repeated an earlier one
  EXPECT_EQ(messages[2].content, (std::vector{plan}));     // no request: kept
  EXPECT_EQ(turn.messages().size(), 3u);                   // the emptied chunk was not sent
}

TEST_F(InferenceTest, EachProviderCallLeavesItsNewestUsage) {
  // The blank text makes the step call again. Of the reports 1 and 2 from the first call the 2 is
  // kept, and of 3 and 4 from the second the 4, so the retry does not overwrite what the first
  // attempt used.
  provider->push(ScriptedReply{{usage_item(1, 1), chunk({pt::text_item("")}), usage_item(2, 2)}, {}, false});
  provider->push(ScriptedReply{{text_delta("x"), usage_item(3, 3), usage_item(4, 4)}, {}, false});
  const auto out = effects({user_text("hi")});
  const auto reports = usages(out);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].usage.input_tokens, 2);
  EXPECT_EQ(reports[1].usage.input_tokens, 4);
}

TEST_F(InferenceTest, ProviderFailureBecomesTheReplyTail) {
  SpanCollector spans;
  // The error arrives in the middle of the stream. The text received before it is kept as a
  // message of its own, followed by one that carries the error, and the step itself still
  // succeeds.
  provider->push(ScriptedReply{{text_delta("partial"), error_item(pt::ProviderError::context_length_exceeded("too long"))},
                               {},
                               false});
  auto first_turn = Conversation{user_text("hi")};
  const auto messages = appended(effects(first_turn));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(pt::concat_text(messages[0]), "partial");
  EXPECT_EQ(pt::message_error_kind(messages[1]), pt::MessageErrorKind::ContextLengthExceeded);
  EXPECT_FALSE(messages[1].metadata.agent_visible);
  first_turn.insert(first_turn.end(), messages.begin(), messages.end());
  // With the error as the last message no further call is due, so the loop does not run into the
  // same failure again.
  EXPECT_FALSE(op->wants_model_call(first_turn));
  const auto chat = spans.named("chat");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].attribute("error.type"), Json("context_length"));

  // Here the call itself is refused before anything is streamed, so the error message stands
  // alone.
  provider->push(ScriptedReply{{}, pt::ProviderError::authentication("bad key"), false});
  const auto refused = appended(effects({user_text("hi")}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(pt::message_error_kind(refused[0]), pt::MessageErrorKind::Authentication);
  // The collector still holds the span of the first call, so the newest one is looked up.
  EXPECT_EQ(spans.named("chat").back().attribute("error.type"), Json("auth"));
}

TEST_F(InferenceTest, ChatSpanRecordsTheCall) {
  SpanCollector spans;
  auto settings = pt::bare_model_config("m1");
  // A quarter has an exact binary form, so the float still equals 0.25 after it becomes a double.
  // A value such as 0.1 would not.
  settings.temperature = 0.25F;
  settings.max_tokens = 64;
  op = std::make_shared<InferenceOperation>(settings, provider);
  turn.ctx.span = std::make_shared<zelvo::tracing::Span>("turn", std::initializer_list<std::string_view>{});
  auto report = usage_item(7, 3, "resolved-model");
  report->usage->finish_reasons = std::vector<std::string>{"stop"};
  provider->push(ScriptedReply{{text_delta("ok"), report}, {}, false});
  effects({user_text("hi")});
  turn.ctx.span.reset();
  const auto chat = spans.named("chat");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].parent, "turn");
  // The whole map is compared, so an additional attribute fails the test as well as a missing one.
  // The response model comes from the usage report, and the finish reasons are stored as JSON
  // text, not as an array.
  EXPECT_EQ(chat[0].attributes, (std::map<std::string, Json, std::less<>>{
                                    {"gen_ai.operation.name", "chat"},
                                    {"gen_ai.provider.name", "scripted"},
                                    {"gen_ai.request.max_tokens", 64},
                                    {"gen_ai.request.model", "m1"},
                                    {"gen_ai.request.temperature", 0.25},
                                    {"gen_ai.response.finish_reasons", R"(["stop"])"},
                                    {"gen_ai.response.model", "resolved-model"},
                                    {"gen_ai.usage.input_tokens", 7},
                                    {"gen_ai.usage.output_tokens", 3},
                                }));
  const auto call_spans = spans.named("stream_response_from_provider");
  ASSERT_EQ(call_spans.size(), 1u);
  EXPECT_EQ(call_spans[0].parent, "chat");
}

TEST_F(InferenceTest, ClientLogsGoOnceOnTheFirstAssistantMessage) {
  auto kickoff = user_text("hi");
  // The same retry log is set on the kickoff and on the later message but must be reported once.
  // The state under "steer" has a different key and is left out. In the result max_turns comes
  // before retry, although it was set second.
  set_operation_state(kickoff.metadata, "retry", "client_log", "checking goal");
  set_operation_state(kickoff.metadata, "max_turns", "client_log", "3 left");
  auto later = assistant_text("x");
  set_operation_state(later.metadata, "retry", "client_log", "checking goal");
  set_operation_state(later.metadata, "steer", "other", "no log");
  // The conversation would otherwise end with an assistant message, and no call would be due.
  auto resume = user_text("go on");
  resume.metadata.user_visible = false;
  // Two ids give two assistant messages, which shows that only the first one carries the logs.
  provider->push(ScriptedReply{{text_delta("a", "m1"), text_delta("b", "m2")}, {}, false});
  const auto messages = appended(effects({kickoff, later, resume}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].metadata.operation_logs,
            (std::vector<std::string>{"ops_max_turns: 3 left", "ops_retry: checking goal"}));
  EXPECT_TRUE(messages[1].metadata.operation_logs.empty());
}

TEST_F(InferenceTest, RequestMessagesAreStoredAheadOfTheReplyOnce) {
  auto preparation = std::make_shared<FixedPreparation>();
  op = std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider, preparation);
  // The blank first reply forces a retry. The request is prepared once and sent twice, and its
  // extra message is stored once, ahead of both usage reports.
  provider->push(ScriptedReply{{chunk({pt::text_item("")}), usage_item(1, 1)}, {}, false});
  provider->push(ScriptedReply{{text_delta("answer"), usage_item(2, 2)}, {}, false});
  const auto out = effects({user_text("hi")});
  EXPECT_EQ(effect_kinds(out), (std::vector<std::string>{"user", "usage", "usage", "assistant"}));
  EXPECT_TRUE(appended(out)[0].metadata.turn_context);
  EXPECT_EQ(preparation->prepared, 1);
  ASSERT_EQ(provider->calls().size(), 2u);
  for (const auto& c : provider->calls()) {
    EXPECT_EQ(c.system_prompt, "fixed prompt");
    // joined to the user's message before it goes out
    ASSERT_EQ(c.messages.size(), 1u);
    // The stored note is a message of its own, but the model receives it joined to the question by
    // a line break.
    EXPECT_EQ(pt::concat_text(c.messages[0]), "hi\n<turn-context>now</turn-context>");
  }

  // A failed preparation ends the step with its own error before the provider is called, so the
  // count stays at 2.
  preparation->fail = true;
  EXPECT_EQ(call({user_text("hi")}).error().message, "prompt broke");
  EXPECT_EQ(provider->calls().size(), 2u);
}

TEST_F(InferenceTest, SessionThinkingEffortReachesTheCall) {
  // The operation was built with a bare configuration and the environment variable is unset, so
  // "low" can only come from the session.
  session.model_config = pt::with_thinking_effort(pt::bare_model_config("m1"), pt::ThinkingEffort::Low);
  provider->push_text("ok");
  effects({user_text("hi")});
  EXPECT_EQ(pt::request_param_get(provider->calls()[0].model, "thinking_effort"), "low");
}

TEST_F(InferenceTest, CancelledCallHandsOverWhatItReceived) {
  // The last flag keeps the stream open after its items, so the call ends only when it is
  // cancelled.
  auto hang = ScriptedReply{{text_delta("half an ans"), usage_item(5, 1)}, {}, true};
  provider->push(std::move(hang));
  MemorySession memory({user_text("hi")});
  // The machine gets the same cancel handle that the timer below sets off; with another one the
  // hanging stream would never end.
  ReplyMachine machine({OperationEntry::model(op)}, turn.ctx.cancel);
  // The coroutine reads its captures through the lambda, which is a temporary. It lives until the
  // end of this full expression, and run_async has finished by then.
  auto result = run_async([&]() -> boost::asio::awaitable<AgentResult<Session>> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    timer.async_wait([&](boost::system::error_code) { turn.ctx.cancel.cancel(); });
    co_return co_await machine.run_steps(memory, turn.ctx);
  }());
  // Cancelling is not an error: the run succeeds, and the usage and partial text that had arrived
  // are stored.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(effect_kinds(memory.stored), (std::vector<std::string>{"usage", "assistant"}));
  EXPECT_EQ(pt::concat_text(memory.conversation().back()), "half an ans");
}

TEST(InferenceOnAStore, WholeTurnThroughTheDriver) {
  TempDir dir;
  auto store = std::make_shared<session::SessionStore>(dir.path());
  const auto created = created_session(*store);
  // The user's message has to be in the store before the run, because an empty conversation has no
  // kickoff message and gives an error.
  ASSERT_TRUE(run_async(session::add_message(*store, created.id, user_text("hello"))));
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply{{text_delta("Hi "), text_delta("there"), usage_item(12, 4)}, {}, false});
  auto op = std::make_shared<InferenceOperation>(pt::bare_model_config("m1"), provider);
  ReplyMachine machine({OperationEntry::model(op)}, {});
  StateMachineSession machine_session(store, created.id);
  TurnEvents turn;
  auto result = run_async(machine_run_loop(machine_session, machine, turn.ctx, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto& conversation = *result->conversation;
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(pt::concat_text(conversation[1]), "Hi there");
  // In the store the usage is attached to the reply it belongs to, and it also counts towards the
  // session's totals, checked below.
  ASSERT_TRUE(conversation[1].metadata.usage.has_value());
  EXPECT_EQ(conversation[1].metadata.usage->input_tokens, 12);
  EXPECT_TRUE(conversation[1].metadata.usage->elapsed_ms.has_value());
  EXPECT_EQ(machine_session.usage().output_tokens, 4);
  // The loop comes to rest after one call, since a conversation that ends with a reply needs no
  // other.
  EXPECT_EQ(provider->calls().size(), 1u);
}

}  // namespace
