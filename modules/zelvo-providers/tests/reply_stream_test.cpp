#include "zelvo-providers/openai_family/reply_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/tests/reply_items.hpp"
#include "zelvo/config/request_log.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
namespace chat = zelvo_testing::chat;
using namespace std::chrono_literals;
using asio::awaitable;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::drain;
using testing_support::RequestLogRoot;
using zelvo_testing::HasValue;
using zelvo_testing::ModelServiceDouble;

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Posts to the double and reads its reply through the chat-completions (or the Responses) reply
// stream; the log entry, when given, goes into the stream.
std::vector<std::string> streamed(const ModelServiceDouble& service, bool responses,
                                  std::optional<RequestLogWriter> log = std::nullopt) {
  return zelvo_testing::run_async([&]() -> awaitable<std::vector<std::string>> {
    auto client = api_client_with_timeout(service.base_url(), ApiAuth::none(), 10s);
    EXPECT_TRUE(client.has_value());
    auto response = co_await api_post(*client, "chat/completions", ordered_json::object());
    if (!response) co_return std::vector<std::string>{"send failed: " + response.error().text()};
    auto stream = responses ? into_message_stream_b(std::move(*response), std::move(log))
                            : into_message_stream(std::move(*response), std::move(log));
    auto out = co_await drain(std::move(stream));
    co_return out;
  }());
}

std::optional<RequestLogWriter> open_entry() {
  pt::ModelConfig model;
  model.model_name = "double-model";
  const ordered_json body{{"model", "double-model"}};
  auto writer = zelvo_testing::run_async(pt::request_log_write_request(model, body));
  EXPECT_THAT(writer, HasValue());
  EXPECT_TRUE(writer->has_value());
  return std::move(*writer);
}

TEST(AppendRequestId, TheSuffixGoesIntoTheVariantsTextOnce) {
  const auto decorated = append_request_id(pt::ProviderError::request_failed("bad input"), "req_1");
  EXPECT_EQ(decorated, pt::ProviderError::request_failed("bad input (provider request id: req_1)"));
  EXPECT_EQ(append_request_id(decorated, "req_2"), decorated);
  EXPECT_EQ(append_request_id(pt::ProviderError::request_failed("bad input"), std::nullopt),
            pt::ProviderError::request_failed("bad input"));

  struct Case {
    pt::ProviderError in;
    pt::ProviderError out;
  };
  const Case cases[] = {
      {pt::ProviderError::missing_api_key("OPENAI_API_KEY"), pt::ProviderError::missing_api_key("OPENAI_API_KEY")},
      {pt::ProviderError::not_configured(), pt::ProviderError::not_configured()},
      {pt::ProviderError::rate_limit_exceeded("slow down", 3s),
       pt::ProviderError::rate_limit_exceeded("slow down (provider request id: r9)", 3s)},
      {pt::ProviderError::credits_exhausted("no credits", "https://example.invalid/top-up"),
       pt::ProviderError::credits_exhausted("no credits (provider request id: r9)", "https://example.invalid/top-up")},
      {pt::ProviderError::refusal("declined", "safety"),
       pt::ProviderError::refusal("declined (provider request id: r9)", "safety")},
      {pt::ProviderError::authentication("bad key"),
       pt::ProviderError::authentication("bad key (provider request id: r9)")},
      {pt::ProviderError::server_error("x (provider request id: r1)"),
       pt::ProviderError::server_error("x (provider request id: r1)")},
  };
  for (const auto& c : cases) EXPECT_EQ(append_request_id(c.in, "r9"), c.out) << c.in.debug_string();
}

TEST(RecordReplyDetails, IdAndFinishReasons) {
  pt::ProviderUsage usage;
  record_reply_details(usage, ordered_json::parse(
                                  R"({"id":"chatcmpl-1","choices":[{"finish_reason":"stop"},{"finish_reason":"length"}]})"));
  EXPECT_EQ(usage.response_id, "chatcmpl-1");
  EXPECT_EQ(usage.finish_reasons, (std::vector<std::string>{"stop", "length"}));

  // No "id" clears the response id; choices without finish reasons keep the earlier ones.
  record_reply_details(usage, ordered_json::parse(R"({"choices":[{"finish_reason":null},{}]})"));
  EXPECT_EQ(usage.response_id, std::nullopt);
  EXPECT_EQ(usage.finish_reasons, (std::vector<std::string>{"stop", "length"}));

  record_reply_details(usage, ordered_json::parse(R"({"id":7,"choices":"none"})"));
  EXPECT_EQ(usage.response_id, std::nullopt);
  EXPECT_EQ(usage.finish_reasons, (std::vector<std::string>{"stop", "length"}));
}

TEST(RejectionTexts, ReasoningAndThinkingBlockRejections) {
  struct Case {
    std::string text;
    bool reasoning;
    bool thinking;
  };
  const Case cases[] = {
      {"The ENCRYPTED CONTENT for item rs_1 COULD NOT BE VERIFIED.", true, false},
      {"encrypted content is missing", false, false},
      {"the item could not be verified", false, false},
      {"messages.1.content.0: Invalid `signature` in `thinking` block", false, true},
      {"thinking blocks in the latest assistant message cannot be modified", false, true},
      {"Invalid signature in block 3", false, false},
      {"thinking block_binding mismatch", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reasoning_rejection(c.text), c.reasoning) << c.text;
    EXPECT_EQ(is_thinking_block_rejection(c.text), c.thinking) << c.text;
  }
}

TEST(StripReasoningInputItems, OnlyReasoningItemsGo) {
  auto body = ordered_json::parse(
      R"({"model":"m","input":[{"type":"message","id":1},{"type":"reasoning","id":2},{"type":"function_call","id":3},)"
      R"({"type":"reasoning","id":4},{"id":5},{"type":["reasoning"],"id":6}]})");
  strip_reasoning_input_items(body);
  EXPECT_EQ(body["input"], ordered_json::parse(R"([{"type":"message","id":1},{"type":"function_call","id":3},)"
                                               R"({"id":5},{"type":["reasoning"],"id":6}])"));
  EXPECT_EQ(body["model"], "m");

  auto without = ordered_json::parse(R"({"input":"text"})");
  strip_reasoning_input_items(without);
  EXPECT_EQ(without, ordered_json::parse(R"({"input":"text"})"));
}

TEST(RequestLogErrorLine, WritesTheDisplayTextOrThePlainText) {
  std::optional<RequestLogWriter> off;
  EXPECT_THAT(request_log_write_error(off, pt::ProviderError::server_error("x")), HasValue());
  EXPECT_THAT(request_log_write_error(off, std::string_view("plain")), HasValue());

  RequestLogRoot root;
  auto entry = open_entry();
  EXPECT_THAT(request_log_write_error(entry, pt::ProviderError::request_failed("bad input")), HasValue());
  EXPECT_THAT(request_log_write_error(entry, std::string_view("rejected reasoning, sending again")), HasValue());
  entry.reset();
  const auto lines = root.entry();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], ordered_json::parse(R"({"error":"Request failed: bad input"})"));
  EXPECT_EQ(lines[2], ordered_json::parse(R"({"error":"rejected reasoning, sending again"})"));
}

TEST(BoxedResponseStream, OneItemThenTheEnd) {
  pt::Message message = pt::with_text(pt::new_assistant_message(), "all");
  pt::ProviderUsage usage;
  usage.model = "m";
  usage.usage.input_tokens = 4;
  const auto out = zelvo_testing::run_async(drain(boxed_response_stream(message, usage)));
  EXPECT_THAT(out, ElementsAre("text:all", "usage:4/-1 id=- model=m"));
}

TEST(ChatReplyStream, TextToolCallsAndUsageAreStampedAndLogged) {
  RequestLogRoot root;
  ModelServiceDouble service;
  chat::StreamScript script;
  script.text = {"Hel", "lo"};
  script.tool_calls = {{"call_1", "lookup", R"({"q":"zelvo"})", 4}};
  script.usage = zelvo_testing::TokenUsage{12, 5};
  service.enqueue(script.reply().with_header("x-request-id", "req-42"));

  const auto out = streamed(service, false, open_entry());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "text:Hel");
  EXPECT_THAT(out, ::testing::Contains("text:lo"));
  EXPECT_THAT(out, ::testing::Contains(R"(call:call_1 lookup {"q":"zelvo"})"));
  EXPECT_THAT(out, ::testing::Contains(StartsWith("usage:12/5 id=req-42")));
  for (const auto& line : out) EXPECT_THAT(line, ::testing::Not(StartsWith("error:")));

  // The request line, then one response line per item.
  const auto lines = root.entry();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains("model_config"));
  std::size_t with_usage = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].contains("data") && lines[i].contains("usage")) << lines[i].dump();
    if (!lines[i]["usage"].is_null()) {
      ++with_usage;
      EXPECT_EQ(lines[i]["usage"]["input_tokens"], 12);
    }
  }
  EXPECT_EQ(with_usage, 1u);
}

TEST(ChatReplyStream, ADecodeFailureEndsTheStreamWithTheRequestId) {
  ModelServiceDouble service;
  service.enqueue(zelvo_testing::sse_reply({zelvo_testing::sse_data(chat::text_delta("Hi")),
                                            zelvo_testing::sse_data("{broken"),
                                            zelvo_testing::sse_data(chat::text_delta("never"))})
                      .with_header("x-request-id", "req-7"));
  const auto out = streamed(service, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "text:Hi");
  EXPECT_THAT(out[1], HasSubstr("Stream decode error: "));
  EXPECT_THAT(out[1], ::testing::EndsWith(" (provider request id: req-7)"));
}

TEST(ChatReplyStream, AnErrorThatNamesItsRequestIdIsNotSuffixedAgain) {
  ModelServiceDouble service;
  service.enqueue(zelvo_testing::sse_reply({zelvo_testing::sse_data(chat::text_delta("Hi")),
                                            zelvo_testing::sse_data(chat::stream_error(
                                                "overloaded (provider request id: req-5)"))})
                      .with_header("x-request-id", "req-5"));
  const auto out = streamed(service, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[1], HasSubstr("overloaded"));
  EXPECT_EQ(occurrences(out[1], " (provider request id: "), 1u);
}

TEST(ChatReplyStream, WithoutARequestIdNothingIsStampedOrSuffixed) {
  ModelServiceDouble service;
  chat::StreamScript script;
  script.text = {"ok"};
  script.usage = zelvo_testing::TokenUsage{3, 1};
  service.enqueue(script.reply());
  auto out = streamed(service, false);
  EXPECT_THAT(out, ::testing::Contains(StartsWith("usage:3/1 id=- ")));

  service.enqueue(zelvo_testing::sse_reply({zelvo_testing::sse_data(chat::stream_error("boom"))}));
  out = streamed(service, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("boom"));
  EXPECT_THAT(out[0], ::testing::Not(HasSubstr("provider request id")));
}

TEST(ChatReplyStream, ABodyThatEndsAfterItsFirstEventEndsTheStream) {
  ModelServiceDouble service;
  service.enqueue(zelvo_testing::sse_reply({zelvo_testing::sse_data(chat::text_delta("only"))}));
  // The parser closes a reply cut short with a usage record without counts.
  EXPECT_THAT(streamed(service, false), ElementsAre("text:only", StartsWith("usage:-1/-1 id=- ")));
}

TEST(ChatReplyStream, AFailedLogWriteEndsTheStreamWithTheLogError) {
  RequestLogRoot root;
  ModelServiceDouble service;
  chat::StreamScript script;
  script.text = {"a", "b"};
  service.enqueue(script.reply());
  auto entry = open_entry();
  zelvo::config::request_log_finish(*entry);
  const auto out = streamed(service, false, std::move(entry));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "error:" + pt::ProviderError::execution_error("logger is finished").to_string());
}

TEST(ResponsesReplyStream, TextCallsAndUsageAreStamped) {
  RequestLogRoot root;
  ModelServiceDouble service;
  zelvo_testing::responses::StreamScript script;
  script.text = {"Hi ", "there"};
  script.function_calls = {{"call_9", "search", R"({"term":"x"})", 5}};
  script.usage = zelvo_testing::TokenUsage{7, 3};
  service.enqueue(script.reply().with_header("x-request-id", "resp-req"));
  const auto out = streamed(service, true, open_entry());
  EXPECT_THAT(out, ::testing::Contains("text:Hi "));
  EXPECT_THAT(out, ::testing::Contains(R"(call:call_9 search {"term":"x"})"));
  EXPECT_THAT(out, ::testing::Contains(StartsWith("usage:7/3 id=resp-req")));
  EXPECT_GE(root.entry().size(), 3u);
}

TEST(ResponsesReplyStream, AFailedResponseCarriesTheRequestId) {
  ModelServiceDouble service;
  service.enqueue(zelvo_testing::sse_reply({zelvo_testing::responses::failed_event(0, "resp_1", "it broke")})
                      .with_header("x-request-id", "rq-3"));
  const auto out = streamed(service, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("it broke"));
  EXPECT_THAT(out[0], ::testing::EndsWith(" (provider request id: rq-3)"));
}

}  // namespace
}  // namespace zelvo_providers
