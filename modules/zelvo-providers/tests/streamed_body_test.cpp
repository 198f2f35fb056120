/*
 * Serves Responses API streams over loopback and compares what the message stream yields, in
 * order, with a list of strings. stream_from does the client work: it sends the request, passes
 * the body chunks through response_lines into responses_stream_to_messages, and flattens the items
 * it pulls into text. Two tests write raw bytes to control the exact chunk limits and contents;
 * the others play a scripted answer through ModelServiceDouble, whole, cut up, compressed, failing
 * or broken off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/formats/openai_responses_stream.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_testing::Exchange;
using zelvo_testing::TestServer;

// What a stream over the served body yields: the text of each message, "usage:<model>", or the
// error's text.
std::vector<std::string> stream_from(const std::string& url, std::chrono::milliseconds timeout) {
  return zelvo_testing::run_async([&]() -> awaitable<std::vector<std::string>> {
    auto client = zelvo_http::HttpClient::create();
    zelvo_http::HttpRequest request;
    request.url = url;
    auto response = co_await send_with_deadline(*client, std::move(request), timeout);
    std::vector<std::string> out;
    // A failed send becomes the only entry, so callers compare errors and messages in the same
    // way.
    if (!response) {
      out.push_back(response.error().to_string());
      co_return out;
    }
    auto stream = zelvo_provider_types::responses_stream_to_messages(
        zelvo_provider_types::response_lines(response_body_chunks(std::move(*response))));
    // Pulls until the stream gives an empty item. An error item is recorded without leaving the
    // loop, so if the stream went on after an error, the extra entries would show up in the
    // comparison.
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) {
        out.push_back(item->error().to_string());
        continue;
      }
      // One item may hold a message and usage together; the message is then listed first.
      if ((*item)->message) {
        std::string text = zelvo_provider_types::concat_text(*(*item)->message);
        // Tool requests are appended to the message's text as "call:<id> <name> <arguments>". A
        // request whose tool_call holds an error is skipped, and absent arguments are written as
        // JSON null.
        for (const auto& content : (*item)->message->content) {
          const auto* request = std::get_if<zelvo_provider_types::ToolRequest>(&content);
          if (request == nullptr || !request->tool_call) continue;
          text += "call:" + request->id + " " + request->tool_call->name + " " +
                  zelvo_common::to_compact_text(request->tool_call->arguments.value_or(nullptr));
        }
        out.push_back(text);
      }
      if ((*item)->usage) {
        // The counts are input/output/cache read, with -1 for one that was not reported, so that a
        // missing count differs from a real 0.
        const auto& usage = (*item)->usage->usage;
        out.push_back("usage:" + (*item)->usage->model + " " + std::to_string(usage.input_tokens.value_or(-1)) + "/" +
                      std::to_string(usage.output_tokens.value_or(-1)) + "/" +
                      std::to_string(usage.cache_read_input_tokens.value_or(-1)));
      }
    }
    co_return out;
  }());
}

TEST(StreamedResponsesBody, EventsCutAcrossChunksBecomeMessages) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    const std::string body =
        "event: response.created\r\n"
        R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"r1","object":"response",)"
        R"("status":"in_progress","model":"gpt-5"}})"
        "\r\n\r\n"
        R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,)"
        R"("content_index":0,"delta":"Hel"})"
        "\n\n"
        R"(data: {"type":"response.output_text.delta","sequence_number":2,"item_id":"m","output_index":0,)"
        R"("content_index":0,"delta":"lo"})"
        "\n\n"
        R"(data: {"type":"response.completed","sequence_number":3,"response":{"id":"r1","object":"response",)"
        R"("status":"completed","model":"gpt-5","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})"
        "\n\ndata: [DONE]\n\n";
    // Slices of 13 bytes ignore line ends: the first is "event: respon" and the second is
    // "se.created", the \r\n and the "d" of the next line. The views stay valid across each
    // co_await because body lives in the coroutine's frame.
    for (std::size_t i = 0; i < body.size(); i += 13) co_await ex.chunk(std::string_view(body).substr(i, 13));
    co_await ex.end_chunks();
  });
  // The created event and [DONE] add no entry, the two deltas stay separate messages, and the
  // cache count is -1 because the usage object has none.
  EXPECT_EQ(stream_from(server.url("/v1/responses"), 10s), (std::vector<std::string>{"Hel", "lo", "usage:gpt-5 1/2/-1"}));
}

TEST(StreamedResponsesBody, BodyThatIsNotUtf8EndsTheStream) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    // This line ends in a single newline with no blank line after it, yet it must still come out
    // as "ok" before the bad line is met.
    co_await ex.chunk(
        R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,)"
        R"("content_index":0,"delta":"ok"})"
        "\n");
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this line cannot be decoded whatever
    // surrounds it.
    co_await ex.chunk("data: \xFF\xFE\n");
    co_await ex.end_chunks();
  });
  EXPECT_EQ(stream_from(server.url("/v1/responses"), 10s),
            (std::vector<std::string>{"ok", zelvo_provider_types::ProviderError::request_failed(std::string(zelvo_provider_types::kNotUtf8Line)).to_string()}));
}

zelvo_testing::responses::StreamScript scripted_answer() {
  zelvo_testing::responses::StreamScript script;
  script.text = {"Hel", "lo ", "w\u00f6rld"};
  script.function_calls = {{"call_1", "developer__shell", R"({"command":"ls -la","cwd":"/tmp"})", 5}};
  script.usage = {12, 7, 3};
  return script;
}

TEST(StreamedResponsesBody, ScriptedServiceInEveryDelivery) {
  // One list serves all deliveries: three text deltas, then the call as a message of its own, then
  // the usage. The script sets no model, so the name comes from the double.
  const std::vector<std::string> expected = {"Hel", "lo ", "w\u00f6rld",
                                             R"(call:call_1 developer__shell {"command":"ls -la","cwd":"/tmp"})",
                                             "usage:double-model 12/7/3"};
  struct Case {
    const char* name;
    zelvo_testing::ScriptedReply reply;
  };
  std::vector<Case> cases = {
      {"one write per event", scripted_answer().reply()},
      {"one byte per write", scripted_answer().reply().one_byte_per_write()},
      {"split inside the first event", scripted_answer().reply().split_at(17)},
      {"gzip'd", scripted_answer().reply().gzipped()},
  };
  for (auto& c : cases) {
    zelvo_testing::ModelServiceDouble service;
    service.enqueue(std::move(c.reply));
    EXPECT_EQ(stream_from(service.url("/v1/responses"), 10s), expected) << c.name;
  }
}

TEST(StreamedResponsesBody, ScriptedFailuresEndTheStream) {
  {
    zelvo_testing::ModelServiceDouble service;
    auto events = scripted_answer().events();
    // Stopping before any text delta means that the failure must be the only entry, which the size
    // check below relies on.
    events.resize(4);  // created, in progress, the message item and its part
    events.push_back(zelvo_testing::responses::failed_event(4, "resp_double", "overloaded"));
    service.enqueue(zelvo_testing::sse_reply(events));
    const auto got = stream_from(service.url("/v1/responses"), 10s);
    ASSERT_EQ(got.size(), 1u);
    // Only the start is compared, so text after the message field does not matter here.
    EXPECT_TRUE(got[0].starts_with(R"(Request failed: Responses API failed: Object {"code": String("server_error"), )"
                                   R"("message": String("overloaded")})"))
        << got[0];
  }
  {
    zelvo_testing::ModelServiceDouble service;
    // This reply only measures the body; a second one, built from the same script, is cut and
    // served.
    const auto reply = scripted_answer().reply();
    service.enqueue(scripted_answer().reply().cut_after_bytes(reply.body().size() / 2));
    const auto got = stream_from(service.url("/v1/responses"), 10s);
    ASSERT_FALSE(got.empty());
    // Text that arrived before the cut must still be delivered, and the read error must come last.
    // What lies between depends on where the halfway point falls, so it is not checked.
    EXPECT_EQ(got.front(), "Hel");
    EXPECT_TRUE(got.back().starts_with("Request failed: Failed to read response body")) << got.back();
  }
}

}  // namespace
}  // namespace zelvo_providers
