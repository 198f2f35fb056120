/*
 * Drives LlmProvider over a ScriptedProvider, which replays queued replies and records the calls
 * it receives, so that tests can compare what went in, what reached the wrapped provider and what
 * came back. The fixture's call() opens a stream inside a session scope and drains it into a list.
 * Replies are queued and the shared model configuration is adjusted before call(), because both
 * are used while it runs. The cases cover changes to the outgoing conversation, repairs to the
 * incoming items, error hints, tracing and the operations beside streaming.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/model_call_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/model_call/llm_provider.hpp"
#include "zelvo/agents/model_call/reply_assembly.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
namespace pt = zelvo_provider_types;

namespace {

ToolDefinition tool(std::string name, Json schema = Json::object()) {
  ToolDefinition t;
  t.name = std::move(name);
  // Reads t.name because the parameter has already been moved from.
  t.description = "runs " + t.name;
  t.input_schema = std::move(schema);
  return t;
}

Message tool_call_message(std::string id, std::string name) {
  auto m = pt::new_assistant_message();
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = Json::object();
  m.content.emplace_back(pt::ToolRequest{std::move(id), call, std::nullopt, std::nullopt});
  return m;
}

// Builds either arm of the tool result, with the metadata set on both. The error's code and text
// reappear in the toolshim test as "Tool error: -32601: no such tool".
Message tool_answer(std::string id, bool failed, std::optional<Json> metadata) {
  auto m = pt::new_user_message();
  pt::ToolResponse response;
  response.id = std::move(id);
  if (failed) {
    response.tool_result = std::unexpected(pt::mcp::ErrorData{-32601, "no such tool", std::nullopt});
  } else {
    pt::mcp::CallToolResult result;
    result.content.push_back(pt::mcp::TextContent{"Tool not available", std::nullopt, std::nullopt});
    response.tool_result = result;
  }
  response.metadata = std::move(metadata);
  m.content.emplace_back(std::move(response));
  return m;
}

class LlmProviderTest : public ::testing::Test {
 protected:
  // Declared before llm, which is initialised from it. Both share one object, so a test can queue
  // replies and inspect calls here while going through the wrapper.
  std::shared_ptr<ScriptedProvider> scripted = std::make_shared<ScriptedProvider>("scripted");
  LlmProvider llm{scripted};
  // Both variables are cleared for the test, so that values from the surrounding shell cannot
  // change a result. Tests that need one set it with a ScopedEnv of their own.
  platform::ScopedEnv capture_{"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", std::nullopt};
  platform::ScopedEnv effort_{"ZELVO_THINKING_EFFORT", std::nullopt};
  // Read afresh by call(), so a test may change or replace it between two calls.
  pt::ModelConfig model = pt::bare_model_config("m1");

  std::vector<ReplyItem> call(std::vector<Message> messages, std::vector<ToolDefinition> tools,
                              std::optional<std::string> session = std::nullopt) {
    // The coroutine reaches the parameters and the fixture by reference. That holds because
    // run_async finishes it before call() returns and the parameters go away.
    return run_async(zelvo_common::session_context_scope(
        std::move(session), [&]() -> boost::asio::awaitable<std::vector<ReplyItem>> {
          auto opened = co_await llm.stream(model, "system", messages, tools);
          // Opening is expected to succeed even when the wrapped provider fails: the error then
          // arrives as an item of the stream, as FailedOpeningBecomesTheStreamWithTheHint checks.
          EXPECT_TRUE(opened.has_value());
          auto items = co_await drain_stream(std::move(*opened));
          co_return items;
        }()));
  }
};

TEST_F(LlmProviderTest, UnclaimedToolResponsesGetTheToolList) {
  scripted->push_text("ok");
  // The second key shows that just the mark is removed and other metadata survives.
  const Json marked{{"zelvo.unclaimed_tool", true}, {"other", 1}};
  std::vector<Message> conversation{pt::with_text(pt::new_user_message(), "go"), tool_call_message("t1", "nope"),
                                    tool_answer("t1", false, marked), tool_call_message("t2", "nope"),
                                    tool_answer("t2", true, marked)};
  // The duplicate and the order matter: the text added for the model is sorted and without
  // repeats, "[a, b]", while the tools themselves are passed on as the three given.
  call(conversation, {tool("b"), tool("a"), tool("b")});
  ASSERT_EQ(scripted->calls().size(), 1u);
  // A local copy that has to outlive the references taken into it below.
  const auto calls = scripted->calls();
  const auto& sent = calls[0].messages;
  ASSERT_EQ(sent.size(), 5u);
  const auto& success = std::get<pt::ToolResponse>(sent[2].content[0]);
  EXPECT_EQ(success.metadata, (Json{{"other", 1}}));
  // The tool list is appended as a second item after the original text. The failed response
  // further down loses its mark too but remains an error.
  ASSERT_EQ(success.tool_result->content.size(), 2u);
  EXPECT_EQ(std::get<pt::mcp::TextContent>(success.tool_result->content[1]).text, "Available tools: [a, b].");
  const auto& failure = std::get<pt::ToolResponse>(sent[4].content[0]);
  EXPECT_EQ(failure.metadata, (Json{{"other", 1}}));
  EXPECT_FALSE(failure.tool_result.has_value());
  // the caller's conversation keeps its marks
  EXPECT_TRUE(std::get<pt::ToolResponse>(conversation[2].content[0]).metadata->contains("zelvo.unclaimed_tool"));
  EXPECT_EQ(scripted->calls()[0].tools.size(), 3u);
}

TEST_F(LlmProviderTest, UnmarkedConversationOnlyPassesTheFixUp) {
  scripted->push_text("ok");
  auto hidden = pt::with_text(pt::new_user_message(), "note");
  hidden.metadata.user_visible = false;
  std::vector<Message> conversation{pt::with_text(pt::new_user_message(), "a"), hidden,
                                    pt::with_text(pt::new_assistant_message(), "b  "),
                                    pt::with_text(pt::new_user_message(), "c")};
  call(conversation, {});
  // The expectation comes from the same two steps, repair first and merging second, so the count
  // below is the independent check. Four messages become three, since "a" and the hidden note are
  // neighbours with the same role.
  const auto expected = pt::merge_consecutive_messages(pt::fix_conversation(conversation).messages, true);
  EXPECT_EQ(scripted->calls()[0].messages, expected);
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(scripted->calls()[0].system_prompt, "system");
}

TEST_F(LlmProviderTest, StreamedRequestsAreRepairedAndTheToolsRecorded) {
  const Json schema{{"type", "object"}, {"properties", {{"count", {{"type", "integer"}}}}}};
  // The name carries a leading space and a "functions." prefix, and the count is a string. After
  // the repair the name equals the advertised one and "3" has become the integer 3 that the schema
  // asks for.
  scripted->push(ScriptedReply{{tool_call_delta("t1", " functions.developer__shell", Json{{"count", "3"}}),
                                text_delta("done")},
                               {},
                               false});
  const auto items = call({pt::with_text(pt::new_user_message(), "go")}, {tool("developer__shell", schema), tool("a")});
  ASSERT_EQ(items.size(), 2u);
  const auto& request = std::get<pt::ToolRequest>(items[0]->message->content[0]);
  EXPECT_EQ(request.tool_call->name, "developer__shell");
  EXPECT_EQ(request.tool_call->arguments, (Json{{"count", 3}}));
  // The sorted tool names are recorded on the text item as well as on the tool request.
  for (const auto& item : items)
    EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), Json::array({"a", "developer__shell"}));
}

TEST_F(LlmProviderTest, ToolshimModelsGetNoToolsAndTextTraffic) {
  model.toolshim = true;
  scripted->push_text("ok");
  auto broken = pt::new_assistant_message();
  // A request that holds an error instead of a call, so there is no tool name or argument to
  // render and a fixed sentence takes its place.
  broken.content.emplace_back(pt::ToolRequest{
      "t9", pt::ToolResult<pt::mcp::CallToolRequestParams>(std::unexpect, pt::mcp::ErrorData{-32602, "bad json", std::nullopt}),
      std::nullopt, std::nullopt});
  auto answer = tool_answer("t9", true, std::nullopt);
  call({pt::with_text(pt::new_user_message(), "go"), broken, answer}, {tool("developer__shell")});
  const auto calls = scripted->calls();
  const auto& sent = calls[0];
  // The tools are described in the system prompt instead. The "{}" in it is the default schema of
  // tool(), and the prefix comparison leaves the rest of the instructions open.
  EXPECT_TRUE(sent.tools.empty());
  EXPECT_TRUE(sent.system_prompt.starts_with("system\n\nTool Name: developer__shell\nSchema: {}\nDescription: "
                                             "Some(\"runs developer__shell\")\n\n\n\nBreak down your task"));
  ASSERT_EQ(sent.messages.size(), 3u);
  EXPECT_EQ(pt::concat_text(sent.messages[1]), "Tool request failed");
  EXPECT_EQ(pt::concat_text(sent.messages[2]), "Tool error: -32601: no such tool");
}

TEST_F(LlmProviderTest, FailedOpeningBecomesTheStreamWithTheHint) {
  scripted->recommended = std::vector<std::string>{"m2", "m3"};
  // No deltas and an error: the failure happens before any content. The wrapper keeps the kind of
  // error and extends its text with the recommended models, joined by commas.
  scripted->push(ScriptedReply{{}, pt::ProviderError::request_failed("404 model m1 not found"), false});
  const auto items = call({pt::with_text(pt::new_user_message(), "go")}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(),
            pt::ProviderError::request_failed("404 model m1 not found. Available models for this provider: m2, m3"));
}

TEST_F(LlmProviderTest, SpanCarriesTheRequest) {
  SpanCollector spans;
  // Overrides the value cleared by the fixture, because message contents are expected in the span.
  platform::ScopedEnv capture("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "true");
  model.temperature = 0.5F;
  model.max_tokens = 100;
  scripted->push_text("ok");
  call({pt::with_text(pt::new_user_message(), "go")}, {}, "session-7");
  scripted->push_text("ok");
  // A fresh configuration drops the temperature and token limit, so the second span shows how
  // unset values look: the temperature is left out, while a missing session is recorded as an
  // empty string.
  model = pt::bare_model_config("m1");
  call({pt::with_text(pt::new_user_message(), "go")}, {});

  const auto ended = spans.named("stream_response_from_provider");
  ASSERT_EQ(ended.size(), 2u);
  const auto& first = ended[0];
  EXPECT_EQ(first.attribute("session.id"), Json("session-7"));
  EXPECT_EQ(first.attribute("gen_ai.conversation.id"), Json("session-7"));
  EXPECT_EQ(first.attribute("gen_ai.operation.name"), Json("chat"));
  EXPECT_EQ(first.attribute("gen_ai.provider.name"), Json("scripted"));
  EXPECT_EQ(first.attribute("gen_ai.request.model"), Json("m1"));
  EXPECT_EQ(first.attribute("gen_ai.request.stream"), Json(true));
  // 0.5 is exact in both float and double, so the widened value compares equal.
  EXPECT_EQ(first.attribute("gen_ai.request.temperature"), Json(0.5));
  EXPECT_EQ(first.attribute("gen_ai.request.max_tokens"), Json(100));
  // The attribute is one string of serialised JSON, not a structured list, so key order and
  // spacing count.
  EXPECT_EQ(first.attribute("gen_ai.input.messages"), Json(R"([{"role":"user","parts":[{"type":"text","content":"go"}]}])"));
  EXPECT_EQ(first.attribute("gen_ai.usage.input_tokens"), Json(10));
  EXPECT_TRUE(first.attribute("gen_ai.output.messages").has_value());
  const auto& second = ended[1];
  EXPECT_EQ(second.attribute("session.id"), Json(""));
  EXPECT_FALSE(second.attribute("gen_ai.request.temperature").has_value());
}

TEST_F(LlmProviderTest, ConfiguredThinkingEffortFillsOnlyAnUnsetOne) {
  platform::ScopedEnv effort("ZELVO_THINKING_EFFORT", "low");
  scripted->push_text("ok");
  scripted->push_text("ok");
  call({pt::with_text(pt::new_user_message(), "go")}, {});
  // An effort already in the configuration wins over the environment: the first call sends "low",
  // the second keeps "high".
  model = pt::with_thinking_effort(model, pt::ThinkingEffort::High);
  call({pt::with_text(pt::new_user_message(), "go")}, {});
  EXPECT_EQ(pt::request_param_get(scripted->calls()[0].model, "thinking_effort"), "low");
  EXPECT_EQ(pt::request_param_get(scripted->calls()[1].model, "thinking_effort"), "high");
}

TEST_F(LlmProviderTest, OtherOperationsAnswerForTheWrappedProvider) {
  scripted->session_id = "remote-1";
  scripted->load_result = std::unexpected(pt::ProviderError::not_configured());
  EXPECT_EQ(llm.name(), "scripted");
  EXPECT_EQ(llm.provider_session_id(), "remote-1");
  EXPECT_EQ(run_async(llm.load_session("remote-1")).error(), pt::ProviderError::not_configured());
  EXPECT_EQ(scripted->loaded_sessions(), std::vector<std::string>{"remote-1"});
  // Name, session id and session loading are forwarded, but these last two are not: the wrapper
  // denies managing its own context and reports default retry settings whatever the wrapped
  // provider holds.
  scripted->manages_context = true;
  EXPECT_FALSE(llm.manages_own_context());
  scripted->retry.max_retries = 9;
  EXPECT_EQ(llm.retry_config(), pt::ProviderRetryConfig{});
}

}  // namespace
