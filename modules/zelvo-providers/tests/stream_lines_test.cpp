/*
 * Runs chat-completion streams over a loopback connection and checks the single reply left once
 * body_lines, parse_openai_stream and collect_stream have worked through the body. stream_reply is
 * the client half that the tests share. The server half is either stream_events, which writes the
 * fixed kEvents, or a ModelServiceDouble that plays a StreamScript. The tests change where the
 * bytes are cut, or break the stream part way, so they cover both the joining of lines and the
 * path an error takes to the caller.
 */
#include "zelvo-providers/stream_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo-provider-types/formats/openai_stream.hpp"
#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_provider_types::ProviderReply;
using zelvo_testing::Exchange;
using zelvo_testing::TestServer;

// Together these make the text "Hel" + "lo" and one tool call whose arguments arrive in two
// fragments, {"path": and "/a"}. Only the first fragment carries the call's id and name; the
// second is tied to it by index 0. The usage chunk has an empty choices array, so a parser must
// not expect a choice in every chunk.
constexpr std::string_view kEvents[] = {
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"finish_reason\":null}]}\r\n\r\n",
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"content\":\"lo\"},\"finish_reason\":null}]}\r\n\r\n",
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"read\","
    "\"arguments\":\"{\\\"path\\\":\"}}]},\"finish_reason\":null}]}\r\n\r\n",
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"/a\\\"}\"}}]},\"finish_reason\":"
    "\"tool_calls\"}]}\r\n\r\n",
    "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":[],"
    "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":4,\"total_tokens\":16}}\r\n\r\n",
    "data: [DONE]\r\n\r\n",
};

// Streams the events cut into pieces of `piece` bytes; with `cut`, the connection is dropped
// after the third event instead of finishing the body.
TestServer::Handler stream_events(std::size_t piece, bool cut) {
  // Both values are captured by copy because the handler runs after stream_events has returned.
  return [piece, cut](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    std::size_t sent = 0;
    for (std::string_view event : kEvents) {
      // substr shortens the last piece to what is left of the event. A chunk never spans two
      // events, and piece must not be 0, or i would never advance.
      for (std::size_t i = 0; i < event.size(); i += piece) co_await ex.chunk(event.substr(i, piece));
      // The third event opens the tool call, so a cut here leaves its arguments at {"path": and
      // the chunked body without its final chunk. That missing end is what lets the client tell a
      // drop from a finished stream.
      if (cut && ++sent == 3) {
        ex.socket.close();
        co_return;
      }
    }
    co_await ex.end_chunks();
  };
}

// Gives back either the collected reply or the first failure. A failed send returns early, while a
// failure during the body comes out of collect_stream. The client is a local of the coroutine, so
// it stays alive until the whole body has been read.
std::expected<ProviderReply, ProviderError> stream_reply(const std::string& url) {
  return zelvo_testing::run_async([&]() -> awaitable<std::expected<ProviderReply, ProviderError>> {
    auto client = zelvo_http::HttpClient::create();
    zelvo_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = "{}";
    auto response = co_await send_with_deadline(*client, std::move(request), 10s);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto stream = zelvo_provider_types::chat::parse_openai_stream(body_lines(std::move(response->http.body)));
    auto reply = co_await zelvo_provider_types::collect_stream(std::move(stream));
    co_return reply;
  }());
}

TEST(BodyLines, ChatCompletionStreamOverLoopback) {
  // One byte per chunk separates even the \r from its \n, five bytes cut inside the "data: "
  // prefix (the first piece is "data:"), and 4096 bytes hold any of these events whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    TestServer server(stream_events(piece, false));
    const auto reply = stream_reply(server.url("/v1/chat/completions"));
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(zelvo_provider_types::concat_text(reply->message), "Hello") << piece;
    // The two text deltas must merge into one item, with the tool request as the second; index 1
    // below relies on this.
    ASSERT_EQ(reply->message.content.size(), 2u) << piece;
    const auto* call = std::get_if<zelvo_provider_types::ToolRequest>(&reply->message.content[1]);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->tool_call.has_value());
    EXPECT_EQ(call->tool_call->name, "read");
    EXPECT_EQ(call->tool_call->arguments->dump(), R"({"path":"/a"})");
    EXPECT_EQ(reply->usage.usage.total_tokens, 16);
    EXPECT_EQ(reply->usage.response_id, "chatcmpl-9");
  }
}

TEST(BodyLines, ConnectionDroppedMidToolCallIsABodyReadError) {
  // The pieces are smaller than the events, but the third event is still sent in full before the
  // drop. The half-built tool call must turn into an error and not into a shortened reply.
  TestServer server(stream_events(64, true));
  const auto reply = stream_reply(server.url("/v1/chat/completions"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), zelvo_provider_types::ProviderErrorKind::RequestFailed);
  EXPECT_TRUE(reply.error().to_string().find("Failed to read response body: ") != std::string::npos)
      << reply.error().to_string();
}


// The scripted model service's chat-completions streams, in every delivery it knows.
TEST(BodyLines, ModelServiceStreamsInEveryDelivery) {
  zelvo_testing::chat::StreamScript script;
  script.meta.id = "chatcmpl-77";
  // The think tag opens in the middle of one piece and closes at the start of the next. The
  // visible text is therefore "Let me check " + "the files.", and "which file" must end up as
  // thinking.
  script.text = {"Let me ", "check <think>which file", "</think>the files."};
  script.tool_calls = {{"call_a", "developer__shell", R"({"command":"ls -la","timeout":30})", 5},
                       {"call_b", "read.file", R"({"path":"/tmp/a b.txt"})", 3}};
  script.usage = zelvo_testing::TokenUsage{120, 40, 100};
  struct Variant {
    const char* name;
    zelvo_testing::ScriptedReply reply;
  };
  std::vector<Variant> variants;
  // script.reply() is called anew for each variant, so the four deliveries carry the same content
  // and can share one set of expectations.
  variants.push_back({"pieces", script.reply()});
  variants.push_back({"one byte per write", script.reply().one_byte_per_write()});
  variants.push_back({"split inside an event", script.reply().split_at(37)});
  variants.push_back({"gzip", script.reply().gzipped()});
  // The loop variable is a non-const reference because the reply is moved into the service; a
  // variant can be played only once.
  for (auto& variant : variants) {
    zelvo_testing::ModelServiceDouble service;
    service.enqueue(std::move(variant.reply));
    const auto reply = stream_reply(service.url("/v1/chat/completions"));
    ASSERT_TRUE(reply.has_value()) << variant.name << ": " << reply.error().to_string();
    const auto& content = reply->message.content;
    EXPECT_EQ(zelvo_provider_types::concat_text(reply->message), "Let me check the files.") << variant.name;
    // Each call is flattened to "id name arguments", so the one vector comparison below checks the
    // number of calls and their order as well as their fields.
    std::vector<std::string> calls;
    std::string thinking;
    for (const auto& item : content) {
      if (const auto* call = std::get_if<zelvo_provider_types::ToolRequest>(&item)) {
        ASSERT_TRUE(call->tool_call.has_value()) << variant.name;
        calls.push_back(call->id + " " + call->tool_call->name + " " + call->tool_call->arguments->dump());
      } else if (const auto* t = std::get_if<zelvo_provider_types::ThinkingContent>(&item)) {
        thinking += t->thinking;
      }
    }
    EXPECT_EQ(thinking, "which file") << variant.name;
    EXPECT_EQ(calls, (std::vector<std::string>{R"(call_a developer__shell {"command":"ls -la","timeout":30})",
                                               R"(call_b read.file {"path":"/tmp/a b.txt"})"}))
        << variant.name;
    EXPECT_EQ(reply->usage.usage.input_tokens, 120) << variant.name;
    EXPECT_EQ(reply->usage.usage.output_tokens, 40) << variant.name;
    EXPECT_EQ(reply->usage.usage.cache_read_input_tokens, 100) << variant.name;
    EXPECT_EQ(reply->usage.finish_reasons, std::vector<std::string>{"tool_calls"}) << variant.name;
    EXPECT_EQ(reply->usage.response_id, "chatcmpl-77") << variant.name;
  }
}

TEST(BodyLines, ModelServiceStreamCutOrFailing) {
  zelvo_testing::chat::StreamScript script;
  script.text = {"partial answer"};
  script.tool_calls = {{"call_a", "f", R"({"a":"0123456789"})", 2}};
  {
    zelvo_testing::ModelServiceDouble service;
    // Half of the body's own length keeps the cut inside the stream even if the script above
    // changes.
    service.enqueue(script.reply().cut_after_bytes(script.reply().body().size() / 2));
    const auto reply = stream_reply(service.url("/v1/chat/completions"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), zelvo_provider_types::ProviderErrorKind::RequestFailed);
  }
  {
    zelvo_testing::ModelServiceDouble service;
    auto events = script.events();
    // The error event goes in after the first two events, with the rest of the script still behind
    // it. The result must be that error alone, whatever was collected before it. The script must
    // yield at least two events for this position to exist.
    events.insert(events.begin() + 2, zelvo_testing::sse_data(zelvo_testing::chat::stream_error("Upstream overloaded")));
    service.enqueue(zelvo_testing::sse_reply(std::move(events)));
    const auto reply = stream_reply(service.url("/v1/chat/completions"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), zelvo_provider_types::ProviderError::server_error("Upstream overloaded"));
  }
}

}  // namespace
}  // namespace zelvo_providers
