#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"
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
    if (!response) {
      out.push_back(response.error().to_string());
      co_return out;
    }
    auto stream = zelvo_provider_types::responses_stream_to_messages(
        zelvo_provider_types::response_lines(response_body_chunks(std::move(*response))));
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) {
        out.push_back(item->error().to_string());
        continue;
      }
      if ((*item)->message) out.push_back(zelvo_provider_types::concat_text(*(*item)->message));
      if ((*item)->usage) out.push_back("usage:" + (*item)->usage->model);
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
    for (std::size_t i = 0; i < body.size(); i += 13) co_await ex.chunk(std::string_view(body).substr(i, 13));
    co_await ex.end_chunks();
  });
  EXPECT_EQ(stream_from(server.url("/v1/responses"), 10s), (std::vector<std::string>{"Hel", "lo", "usage:gpt-5"}));
}

TEST(StreamedResponsesBody, BodyThatIsNotUtf8EndsTheStream) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    co_await ex.chunk(
        R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,)"
        R"("content_index":0,"delta":"ok"})"
        "\n");
    co_await ex.chunk("data: \xFF\xFE\n");
    co_await ex.end_chunks();
  });
  EXPECT_EQ(stream_from(server.url("/v1/responses"), 10s),
            (std::vector<std::string>{"ok", zelvo_provider_types::ProviderError::request_failed(std::string(zelvo_provider_types::kNotUtf8Line)).to_string()}));
}

}  // namespace
}  // namespace zelvo_providers
