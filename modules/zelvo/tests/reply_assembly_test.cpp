/*
 * Checks how a provider's stream is assembled into reply items, using a scripted provider. Fixture
 * tests queue ScriptedReply values, one for each opening of the stream, and run() then opens the
 * stream and drains assemble_reply, which may open the next queued reply if the first item fails.
 * Without the toolshim flag items pass through one by one; with it they are gathered into a single
 * item. Usage and captured output end up on the fixture's span, which is read after the drain.
 * Tests without the fixture call the timing, telemetry and error stream helpers directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/model_call_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"
#include "zelvo/agents/model_call/llm_provider.hpp"
#include "zelvo/agents/model_call/reply_assembly.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
namespace pt = zelvo_provider_types;
using Clock = std::chrono::steady_clock;
namespace tracing = zelvo::tracing;

namespace {

// Overwrites the message id even when none is given, so that the assembly has to supply one.
pt::MessageStreamItem chunk(std::vector<pt::MessageContent> content, std::optional<std::string> id = std::nullopt) {
  auto m = pt::new_assistant_message();
  m.id = std::move(id);
  m.content = std::move(content);
  return pt::StreamDelta{std::move(m), std::nullopt};
}

// The audience annotation matters in collect mode, where such a text stays apart from the plain
// text before it.
pt::MessageContent text_for(std::string text, std::vector<pt::Role> audience) {
  pt::mcp::Annotations a;
  a.audience = std::move(audience);
  return pt::TextContent{std::move(text), std::nullopt, a};
}

pt::MessageContent shell_request(std::string id) {
  pt::mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = Json{{"command", "ls"}};
  return pt::ToolRequest{std::move(id), call, std::nullopt, std::nullopt};
}

class ReplyAssemblyTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("scripted");
  // These guards are members, so they cover the whole test: retries do not wait, and capture or
  // toolshim settings from the surrounding environment cannot change the results.
  platform::ScopedEnv skip_{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  platform::ScopedEnv capture_{"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", std::nullopt};
  platform::ScopedEnv backend_{"ZELVO_TOOLSHIM_BACKEND", std::nullopt};
  // The span is created with its field names because usage is recorded on declared fields alone;
  // the telemetry test below shows the same rule.
  tracing::SpanPtr span = std::make_shared<tracing::Span>("stream_response_from_provider", model_call_span_fields());

  // Copies the current provider and span pointers into the request. A test that replaces either
  // one must do so before calling this.
  ModelCallRequest request(bool toolshim = false, bool capture = false) {
    ModelCallRequest r;
    r.provider = provider;
    r.model = pt::bare_model_config("m1");
    r.model.toolshim = toolshim;
    r.session_id = "s1";
    r.system_prompt = "be brief";
    r.messages = {pt::with_text(pt::new_user_message(), "hi")};
    r.start = Clock::now();
    r.capture_content = capture;
    r.span = span;
    return r;
  }

  // Opens the provider's stream once and reads the assembled reply to its end.
  std::vector<ReplyItem> run(ModelCallRequest r) {
    // The lambda takes r by reference. Both outlive the coroutine, since run_async returns only
    // once the items have been gathered.
    return run_async([&]() -> boost::asio::awaitable<std::vector<ReplyItem>> {
      auto opened = co_await open_provider_stream(r);
      EXPECT_TRUE(opened.has_value());
      auto items = co_await drain_stream(assemble_reply(r, std::move(*opened)));
      co_return items;
    }());
  }
};

pt::ProviderError hinted(const pt::ProviderError& error, const pt::Provider& provider) {
  return *run_async([&]() -> boost::asio::awaitable<std::optional<pt::ProviderError>> {
    co_return co_await apply_model_list_hint(error, provider, false);
  }());
}

std::vector<std::string> ids_of(const std::vector<ReplyItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item && item->message) out.push_back(item->message->id.value_or("<none>"));
  return out;
}

TEST_F(ReplyAssemblyTest, FirstItemFailureIsRetriedUntilTheLimit) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::reply_parts"),
                                              spdlog::level::warn);
  // Four failures exceed the default limit of three retries by one, so the last failure is the one
  // the caller receives.
  for (int i = 0; i < 4; ++i) provider->push(ScriptedReply{{error_item(pt::ProviderError::server_error("busy"))}, {}, false});
  const auto items = run(request());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(), pt::ProviderError::server_error("busy"));
  EXPECT_EQ(provider->calls().size(), 4u);  // the first opening and three re-openings
  // There is one warning for each retry and none for the final failure, which is reported as an
  // item instead.
  EXPECT_EQ(log.at("warning"), (std::vector<std::string>{
                                   R"(Provider stream failed before its first item, retrying (1/3): ServerError("busy"))",
                                   R"(Provider stream failed before its first item, retrying (2/3): ServerError("busy"))",
                                   R"(Provider stream failed before its first item, retrying (3/3): ServerError("busy"))"}));
}

TEST_F(ReplyAssemblyTest, RetriedStreamContinuesWithTheNewOne) {
  provider->push(ScriptedReply{{error_item(pt::ProviderError::network_error("reset"))}, {}, false});
  provider->push(ScriptedReply{{text_delta("fine", std::nullopt), usage_item(3, 1)}, {}, false});
  const auto items = run(request());
  // The two items are the text and the usage of the second stream. The failed first attempt leaves
  // no trace in the reply.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(pt::concat_text(*items[0]->message), "fine");
  EXPECT_EQ(provider->calls().size(), 2u);
}

TEST_F(ReplyAssemblyTest, NoRetryWhenTheProviderKeepsItsContextOrTheLimitIsZeroOrTheErrorIsFinal) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::reply_parts"),
                                              spdlog::level::warn);
  // Each row keeps one obstacle to a retry: a provider that manages its own context, a limit of
  // zero, or an authentication error. The first and third rows leave the limit at 3, so the limit
  // cannot be what stops them.
  const struct {
    bool manages_context;
    std::uint64_t max_retries;
    pt::ProviderError error;
  } cases[] = {
      {true, 3, pt::ProviderError::server_error("busy")},
      {false, 0, pt::ProviderError::server_error("busy")},
      {false, 3, pt::ProviderError::authentication("bad key")},
  };
  for (const auto& c : cases) {
    provider = std::make_shared<ScriptedProvider>();
    provider->manages_context = c.manages_context;
    provider->retry.max_retries = c.max_retries;
    provider->push(ScriptedReply{{error_item(c.error), text_delta("never")}, {}, false});
    // This second reply would be consumed if a retry took place, and the call count would then be
    // 2. The text queued behind the error must not appear either, because the error ends the
    // reply.
    provider->push(ScriptedReply{{text_delta("second")}, {}, false});
    const auto items = run(request());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error(), c.error);
    EXPECT_EQ(provider->calls().size(), 1u);
  }
  EXPECT_TRUE(log.at("warning").empty());
}

TEST_F(ReplyAssemblyTest, RateLimitDelayWinsAndSkipSwitchIsExact) {
  provider->retry.initial_interval_ms = 60'000;  // never waited in this test
  provider->push(ScriptedReply{
      {error_item(pt::ProviderError::rate_limit_exceeded("slow", std::chrono::milliseconds(60)))}, {}, false});
  provider->push(ScriptedReply{{text_delta("ok")}, {}, false});
  // Overrides the fixture's "true". The comparison is case sensitive, so "TRUE" does not switch
  // the waiting off.
  platform::ScopedEnv not_skipped("ZELVO_PROVIDER_SKIP_BACKOFF", "TRUE");
  const auto started = Clock::now();
  const auto items = run(request());
  // The rate limit error carries its own delay of 60 ms, which replaces the configured interval of
  // 60 seconds.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(60));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].has_value());

  provider->retry.initial_interval_ms = 50;
  // A server error carries no delay of its own, so the wait comes from the configured interval.
  provider->push(ScriptedReply{{error_item(pt::ProviderError::server_error("x"))}, {}, false});
  provider->push(ScriptedReply{{text_delta("ok")}, {}, false});
  // A leading space is enough to make the value differ from "true", so this retry waits as well.
  platform::ScopedEnv spaced("ZELVO_PROVIDER_SKIP_BACKOFF", " true");
  const auto again = Clock::now();
  run(request());
  EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(40));  // 50 ms less at most 20 % jitter
}

TEST_F(ReplyAssemblyTest, FailedReopenGetsTheModelListHint) {
  provider->recommended = std::vector<std::string>{"a", "b"};
  const auto not_found = pt::ProviderError::request_failed("404 model foo not found");
  // The first reply fails at its first item and causes a retry; the second fails while being
  // opened. The error that reaches the caller therefore comes from the reopening, which is the
  // path that adds the model list.
  provider->push(ScriptedReply{{error_item(not_found)}, {}, false});
  provider->push(ScriptedReply{{}, not_found, false});
  auto items = run(request());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(),
            pt::ProviderError::request_failed("404 model foo not found. Available models for this provider: a, b"));

  // the same failure as a first item that is not retried travels without the hint
  provider->retry.max_retries = 0;
  provider->push(ScriptedReply{{error_item(not_found)}, {}, false});
  items = run(request());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(), not_found);
}

TEST_F(ReplyAssemblyTest, ModelListHintAppliesOnlyToFourHundredsNamingAModel) {
  provider->recommended = std::vector<std::string>{"m1", "m2"};
  // The hint needs a request_failed error with the word model, in either case, and a separate
  // three-digit number such as 404 or 400. "4000" and "4041" contain 400 and 404 but are longer
  // numbers, so they do not count. The number may also come after the word.
  const struct {
    pt::ProviderError error;
    bool hinted;
  } cases[] = {
      {pt::ProviderError::request_failed("404 model foo not found"), true},
      {pt::ProviderError::request_failed("The MODEL gpt-x returned 400"), true},
      {pt::ProviderError::request_failed("model foo not found"), false},
      {pt::ProviderError::request_failed("4000 model tokens"), false},
      {pt::ProviderError::request_failed("error 4041 for model"), false},
      {pt::ProviderError::server_error("404 model foo not found"), false},
  };
  for (const auto& c : cases) {
    auto out = hinted(c.error, *provider);
    if (c.hinted) {
      EXPECT_EQ(out.to_string(), c.error.to_string() + ". Available models for this provider: m1, m2");
    } else {
      EXPECT_EQ(out, c.error);
    }
  }
  const auto error = pt::ProviderError::request_failed("404 model foo not found");
  // With an empty model list there is nothing to suggest, so the error stays as it was.
  provider->recommended = std::vector<std::string>{};
  EXPECT_EQ(hinted(error, *provider), error);
  // Failing to fetch the list must not hide the original error behind the network error.
  provider->recommended = std::unexpected(pt::ProviderError::network_error("down"));
  EXPECT_EQ(hinted(error, *provider), error);
}

TEST_F(ReplyAssemblyTest, EmptyProviderStreamYieldsNothingInEitherMode) {
  for (bool toolshim : {false, true}) {
    provider->push(ScriptedReply{});
    EXPECT_TRUE(run(request(toolshim, true)).empty());
  }
  // Capture was requested in both runs, yet without output or usage not even an empty attribute is
  // written.
  EXPECT_TRUE(span->attributes().empty());
}

TEST_F(ReplyAssemblyTest, PassThroughSharesOneIdPerTextRun) {
  pt::SystemNotificationContent note{pt::SystemNotificationType::ThinkingMessage, "thinking...", std::nullopt};
  provider->push(ScriptedReply{{chunk({note}), chunk({pt::text_item("a")}), chunk({pt::ThinkingContent{"b", ""}}),
                                chunk({shell_request("t1")}), chunk({pt::text_item("c")}),
                                chunk({pt::text_item("d")}, "given"), chunk({pt::text_item("e")})},
                               {},
                               false});
  const auto items = run(request());
  const auto ids = ids_of(items);
  ASSERT_EQ(ids.size(), 7u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("msg_") || id == "given") << id;
  // Text "a" and thinking "b" form one run and share an id. The tool request ends that run, so "c"
  // gets a new id, "d" keeps the one it brought, and "e" starts afresh instead of reusing "given".
  // Seven items thus carry six distinct ids.
  EXPECT_EQ(ids[1], ids[2]);
  const std::set<std::string> distinct{ids[0], ids[1], ids[3], ids[4], ids[5], ids[6]};
  EXPECT_EQ(distinct.size(), 6u);
  EXPECT_EQ(ids[5], "given");
  // Four characters for "msg_" and 36 for the generated part.
  EXPECT_EQ(ids[0].size(), 40u);
}

TEST_F(ReplyAssemblyTest, PassThroughTimesTheCallAndRecordsEveryUsage) {
  pt::SystemNotificationContent note{pt::SystemNotificationType::ThinkingMessage, "thinking...", std::nullopt};
  // The two usages fill different fields on purpose: finish reasons and response id on the first,
  // request id and an elapsed time on the second. This shows which values are overwritten on the
  // span and which survive.
  auto first = usage_item(10, 2, "model-a");
  first->usage->finish_reasons = std::vector<std::string>{"length"};
  first->usage->response_id = "resp-1";
  auto second = usage_item(12, 3, "model-b");
  second->usage->request_id = "req-9";
  second->usage->timing = pt::UsageTiming{std::nullopt, 7};
  provider->push(ScriptedReply{{chunk({note}), first, text_delta("x", std::nullopt), second}, {}, false});
  const auto items = run(request());
  ASSERT_EQ(items.size(), 4u);
  // the notice came first but does not count as the first token
  const auto& t1 = *items[1]->usage->timing;
  // This usage arrived before any text, so there is no first token to time yet.
  EXPECT_FALSE(t1.time_to_first_token_ms.has_value());
  EXPECT_TRUE(t1.elapsed_ms.has_value());
  const auto& t2 = *items[3]->usage->timing;
  EXPECT_TRUE(t2.time_to_first_token_ms.has_value());
  // The provider reported 7 ms itself, and that value is kept while the absent first token time is
  // filled in.
  EXPECT_EQ(t2.elapsed_ms, 7u);

  // Later usage replaces the model and token counts, so 12 stands instead of 10 or a sum of 22.
  // The finish reasons and response id stay from the first usage, because the second brings none.
  EXPECT_EQ(span->attribute("gen_ai.response.model"), Json("model-b"));
  EXPECT_EQ(span->attribute("gen_ai.usage.input_tokens"), Json(12));
  EXPECT_EQ(span->attribute("gen_ai.response.finish_reasons"), Json(R"(["length"])"));
  EXPECT_EQ(span->attribute("gen_ai.response.id"), Json("resp-1"));
  EXPECT_EQ(span->attribute("gen_ai.request.id"), Json("req-9"));
  EXPECT_FALSE(span->attribute("gen_ai.output.messages").has_value());
}

TEST_F(ReplyAssemblyTest, PassThroughCapturesTheWholeOutputUnlessItFails) {
  provider->push(ScriptedReply{{text_delta("Hel", std::nullopt), text_delta("lo", std::nullopt), chunk({shell_request("t1")})},
                               {},
                               false});
  run(request(false, true));
  // The two text deltas are joined to "Hello" in the captured output, although they travel to the
  // reader as separate items. No finish reason was scripted, and the recorded one is tool_call.
  EXPECT_EQ(span->attribute("gen_ai.output.messages"),
            Json(R"([{"role":"assistant","parts":[{"type":"text","content":"Hello"},{"type":"tool_call","id":"t1","name":"developer__shell","arguments":{"command":"ls"}}],"finish_reason":"tool_call"}])"));

  // The first span already holds the output attribute, so the failing run needs a new one for its
  // absence to mean anything.
  span = std::make_shared<tracing::Span>("stream_response_from_provider", model_call_span_fields());
  provider->push(ScriptedReply{{text_delta("partial"), error_item(pt::ProviderError::network_error("cut"))}, {}, false});
  const auto items = run(request(false, true));
  // The partial text has already been passed on when the error comes, so both reach the reader,
  // but an incomplete output is not recorded.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[1].has_value());
  EXPECT_FALSE(span->attribute("gen_ai.output.messages").has_value());
}

TEST_F(ReplyAssemblyTest, CollectModeGathersOneMessage) {
  provider->push(ScriptedReply{{text_delta("Hel", std::nullopt), usage_item(1, 1), text_delta("lo", std::nullopt),
                                chunk({shell_request("t1")}), text_delta("!", std::nullopt), chunk({text_for("u", {pt::Role::User})}),
                                chunk({pt::ThinkingContent{"a", ""}}), chunk({pt::ThinkingContent{"b", ""}}), usage_item(5, 6)},
                               {},
                               false});
  const auto items = run(request(true, true));
  ASSERT_EQ(items.size(), 1u);
  const auto& m = *items[0]->message;
  EXPECT_TRUE(m.id.has_value() && m.id->starts_with("msg_"));
  // "Hel" and "lo" join across the usage item between them, while "!" stays separate because the
  // tool request came in between. The annotated text and the two thinking parts are kept as they
  // arrived.
  EXPECT_EQ(m.content, (std::vector<pt::MessageContent>{pt::text_item("Hello"), shell_request("t1"), pt::text_item("!"),
                                                        text_for("u", {pt::Role::User}), pt::ThinkingContent{"a", ""},
                                                        pt::ThinkingContent{"b", ""}}));
  // The last usage wins: 5 input tokens, not the sum of 1 and 5.
  EXPECT_EQ(items[0]->usage->usage.input_tokens, 5);
  EXPECT_TRUE(items[0]->usage->timing->time_to_first_token_ms.has_value());
  EXPECT_EQ(span->attribute("gen_ai.usage.output_tokens"), Json(6));
  ASSERT_TRUE(span->attribute("gen_ai.output.messages").has_value());
}

TEST_F(ReplyAssemblyTest, CollectModeEdges) {
  provider->push(ScriptedReply{{usage_item(1, 1), usage_item(2, 2)}, {}, false});
  auto items = run(request(true));
  ASSERT_EQ(items.size(), 1u);
  // With usage but no content the item is still delivered, without a message, so that the usage is
  // not lost.
  EXPECT_FALSE(items[0]->message.has_value());
  EXPECT_EQ(items[0]->usage->usage.input_tokens, 2);

  provider->push(ScriptedReply{
      {text_delta("a"), text_delta("b"), usage_item(1, 1), error_item(pt::ProviderError::server_error("gone"))}, {}, false});
  items = run(request(true));
  // An error in collect mode discards the gathered text and usage, unlike pass-through mode, where
  // the earlier items have already gone out.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(), pt::ProviderError::server_error("gone"));
}

TEST_F(ReplyAssemblyTest, CollectModeLetsTheShimReadTheReply) {
  pt::mcp::Tool shell;
  shell.name = "developer__shell";
  auto r = request(true);
  // Names the tool that the shim may recognise in the model's text.
  r.shim_tools = {shell};
  provider->push(ScriptedReply{{text_delta("Listing."), text_delta(R"( {"name": "developer__shell", "arguments": {"command": "ls"}})")},
                               {},
                               false});
  const auto items = run(r);
  ASSERT_EQ(items.size(), 1u);
  const auto& m = *items[0]->message;
  // The tool request takes the place of the whole text, including "Listing.", so a single content
  // item remains.
  ASSERT_EQ(m.content.size(), 1u);
  const auto& request_item = std::get<pt::ToolRequest>(m.content[0]);
  EXPECT_EQ(request_item.tool_call->name, "developer__shell");
  EXPECT_EQ(m.id, "reply-1");  // the first chunk's id stays
}

TEST(ReplyAssemblyTiming, WholeMillisecondsAndProviderValuesKept) {
  const auto start = Clock::now();
  pt::ProviderUsage usage;
  // 1,234,567,800 ns is 1234.5678 ms, and the fraction is cut off to give 1234.
  fill_usage_timing(usage, start, start + std::chrono::nanoseconds(1'234'567'800), start + std::chrono::seconds(3));
  EXPECT_EQ(usage.timing, (pt::UsageTiming{1234, 3000}));
  usage.timing = pt::UsageTiming{5, std::nullopt};
  // The first token time of 5 ms is already set and is not replaced by 1000; just the empty
  // elapsed time is filled, with 2500.
  fill_usage_timing(usage, start, start + std::chrono::seconds(1), start + std::chrono::milliseconds(2500));
  EXPECT_EQ(usage.timing, (pt::UsageTiming{5, 2500}));
  pt::ProviderUsage no_token;
  // Without a first token that field stays empty, and equal start and end times give an elapsed
  // time of 0 rather than none.
  fill_usage_timing(no_token, start, std::nullopt, start);
  EXPECT_EQ(no_token.timing, (pt::UsageTiming{std::nullopt, 0}));
}

TEST(ReplyAssemblyTelemetry, UsageOnlyOnDeclaredFields) {
  pt::ProviderUsage usage;
  usage.model = "gpt";
  usage.usage.input_tokens = 1;
  usage.usage.total_tokens = 9;
  usage.usage.cache_read_input_tokens = 4;
  usage.finish_reasons = std::vector<std::string>{"stop"};
  // Four fields are declared but three get values. The total of 9 and the 4 cached tokens have no
  // declared field and are left out, while the output tokens have a field but no value.
  auto chat = std::make_shared<tracing::Span>(
      "chat", std::initializer_list<std::string_view>{"gen_ai.response.model", "gen_ai.usage.input_tokens",
                                                      "gen_ai.response.finish_reasons", "gen_ai.usage.output_tokens"});
  record_chat_response(chat, usage);
  EXPECT_EQ(chat->attributes(), (std::map<std::string, Json, std::less<>>{{"gen_ai.response.finish_reasons", R"(["stop"])"},
                                                                          {"gen_ai.response.model", "gpt"},
                                                                          {"gen_ai.usage.input_tokens", 1}}));
}

TEST(ReplyAssemblyTelemetry, ErrorStreamYieldsOnce) {
  auto items = run_async(drain_stream(error_reply_stream(pt::ProviderError::usage_error("no"))));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(), pt::ProviderError::usage_error("no"));
}

}  // namespace
