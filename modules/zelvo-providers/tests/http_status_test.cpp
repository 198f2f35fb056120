#include "zelvo-providers/http_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using nlohmann::ordered_json;
using zelvo_provider_types::ProviderErrorKind;
using zelvo_testing::Exchange;
using zelvo_testing::TestServer;

std::optional<ordered_json> payload_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return ordered_json::parse(text);
}

struct StatusCase {
  int status;
  std::string payload;  // empty: no payload
  std::optional<std::string> request_id;
  ProviderErrorKind kind;
  std::string text;
};

TEST(MapStatusToError, EachStatusGivesItsKindAndText) {
  const std::string url = "https://api.example.com/v1/chat";
  const std::vector<StatusCase> cases = {
      {400, R"({"error":{"message":"bad field"}})", std::nullopt, ProviderErrorKind::RequestFailed,
       "Request failed: Bad request (400): bad field"},
      {400, "", std::nullopt, ProviderErrorKind::RequestFailed, "Request failed: Bad request (400): "},
      {400, R"({"error":{"code":"CONTEXT_LENGTH_EXCEEDED","message":"too much"}})", std::nullopt,
       ProviderErrorKind::ContextLengthExceeded, "Context length exceeded: too much"},
      {400, R"({"error":{"message":"x","n_prompt_tokens":9000,"n_ctx":8192}})", std::nullopt,
       ProviderErrorKind::ContextLengthExceeded, "Context length exceeded: x"},
      {400, R"({"error":{"message":"x","n_prompt_tokens":9000,"n_ctx":0}})", std::nullopt,
       ProviderErrorKind::RequestFailed, "Request failed: Bad request (400): x"},
      {400, R"({"error":{"message":"x","metadata":{"error_type":"Context_Length_Exceeded"}}})", std::nullopt,
       ProviderErrorKind::ContextLengthExceeded, "Context length exceeded: x"},
      {401, R"({"message":"invalid key"})", std::string("req-7"), ProviderErrorKind::Authentication,
       "Authentication error: Authentication failed for " + url +
           ". Status: 401 Unauthorized. Response: invalid key (provider request id: req-7)"},
      {403, R"({"error":{"message":"forbidden"}})", std::nullopt, ProviderErrorKind::Authentication,
       "Authentication error: Authentication failed for " + url + ". Status: 403 Forbidden. Response: forbidden"},
      {402, R"({"error":{"message":"no credits"}})", std::nullopt, ProviderErrorKind::CreditsExhausted,
       "Credits exhausted: no credits"},
      {404, R"({"error":{"message":"no model"}})", std::nullopt, ProviderErrorKind::RequestFailed,
       "Request failed: Resource not found (404) at " + url + ": no model"},
      {413, R"({"error":{"message":"anything"}})", std::nullopt, ProviderErrorKind::ContextLengthExceeded,
       "Context length exceeded: anything"},
      {429, R"({"error":{"message":"slow down"}})", std::nullopt, ProviderErrorKind::RateLimitExceeded,
       "Rate limit exceeded: slow down"},
      {500, "", std::nullopt, ProviderErrorKind::ServerError,
       "Server error: Server error (500 Internal Server Error) at " + url + ": "},
      {503, R"({"error":{"message":"overloaded"}})", std::string("r1"), ProviderErrorKind::ServerError,
       "Server error: Server error (503 Service Unavailable) at " + url + ": overloaded (provider request id: r1)"},
      {599, "", std::nullopt, ProviderErrorKind::ServerError,
       "Server error: Server error (599 <unknown status code>) at " + url + ": "},
      {409, R"({"error":"conflict"})", std::nullopt, ProviderErrorKind::RequestFailed,
       "Request failed: Request failed with status 409 Conflict at " + url + R"(: {"error":"conflict"})"},
      {201, "", std::nullopt, ProviderErrorKind::RequestFailed,
       "Request failed: Request failed with status 201 Created at " + url + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.payload);
    auto payload = payload_of(c.payload);
    const ordered_json* p = payload ? &*payload : nullptr;
    ProviderError e = map_status_to_error(c.status, p, url, c.request_id);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.text);
    if (const auto* limited = e.get_if<ProviderError::RateLimitExceeded>()) {
      EXPECT_FALSE(limited->retry_delay.has_value());
    }
    if (const auto* credits = e.get_if<ProviderError::CreditsExhausted>()) {
      EXPECT_FALSE(credits->top_up_url.has_value());
    }
    if (!c.request_id) {
      EXPECT_EQ(map_status_to_error(c.status, p, url), e);
    }
  }
}

TEST(ErrorMessageFromPayload, PicksTheServicesMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"inner"},"message":"outer"})", "inner"},
      {R"({"error":{"type":"x"},"message":"outer"})", "outer"},
      {R"({"error":{"message":42},"message":"outer"})", R"({"error":{"message":42},"message":"outer"})"},
      {R"({"error":"plain"})", R"({"error":"plain"})"},
      {R"(["a",1])", R"(["a",1])"},
      {R"("just text")", R"("just text")"},
  };
  for (const auto& [payload, expected] : cases) {
    auto json = ordered_json::parse(payload);
    EXPECT_EQ(error_message_from_payload(&json, std::nullopt), expected) << payload;
  }
  EXPECT_EQ(error_message_from_payload(nullptr, std::nullopt), "");
  EXPECT_EQ(error_message_from_payload(nullptr, std::string("abc")), " (provider request id: abc)");
}

TEST(UrlTextForErrors, DropsCredentialsAndQueryKeepsFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@api.example.com/v1/x?key=sk-123#part", "https://api.example.com/v1/x#part"},
      {"https://:secret@api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com:8443/v1?api-version=2", "https://api.example.com:8443/v1"},
      {"http://127.0.0.1/plain", "http://127.0.0.1/plain"},
      {"not a url at all", "not a url at all"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_text_for_errors(in), out) << in;
}

TEST(IsContextLengthError, RecognisesTheServicesWordings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"This model's maximum context length is 8192 tokens", true},
      {"Please reduce the length of the messages.", true},
      {"Input is too long for requested model.", true},
      {"prompt tokens exceed the model limit", true},
      {"The request payload size exceeds the limit", true},
      {"Content-Length of 99999999 bytes exceeds what we accept", true},
      {"content length exceeds limit", false},
      {"Too many-image inputs exceed the allowed count", true},
      {"The value exceeds the maximum", false},
      {"prompt tokens exceed", false},
      {"CONTEXT WINDOW overflow", true},
      {"", false},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(is_context_length_error(nullptr, message), expected) << message;
}

TEST(ResponseRequestId, TakesTheFirstUsableHeader) {
  struct Case {
    zelvo_http::HttpHeaders headers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"request-id", "abc"}, {"x-request-id", "def"}}, "abc"},
      {{{"request-id", "bad\x01id"}, {"x-request-id", "good"}}, "good"},
      {{{"request-id", "   "}, {"x-request-id", " spaced \t"}}, "spaced"},
      {{{"request-id", "caf\xC3\xA9"}}, std::nullopt},
      {{{"x-request-id", std::string(200, 'r')}}, std::string(128, 'r')},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(response_request_id(c.headers), c.expected);
}

TEST(RetryDelay, FromSecondsCapsAndRefuses) {
  EXPECT_EQ(retry_delay_from_seconds(2.5), std::chrono::nanoseconds(2'500'000'000));
  EXPECT_EQ(retry_delay_from_seconds(7200), std::chrono::nanoseconds(3600s));
  EXPECT_EQ(retry_delay_from_seconds(-0.0), std::chrono::nanoseconds(0));
  EXPECT_EQ(retry_delay_from_seconds(-1), std::nullopt);
  EXPECT_EQ(retry_delay_from_seconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(retry_delay_from_seconds(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(RetryDelay, FromHeadersAndPayload) {
  // Thu, 01 Jan 2026 00:00:00 UTC
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string payload;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const std::vector<Case> cases = {
      {"seconds", "120", "", 120s},
      {"capped", "7200", "", 3600s},
      {"plus sign", " +30 ", "", 30s},
      {"negative", "-5", "", std::nullopt},
      {"word", "soon", "", std::nullopt},
      {"too big for 64 bits", "99999999999999999999999", "", std::nullopt},
      {"http date ahead", "Thu, 01 Jan 2026 00:01:00 GMT", "", 60s},
      {"http date with zone", "Wed, 31 Dec 2025 19:02:00 -0500", "", 120s},
      {"http date past", "Wed, 31 Dec 2025 23:00:00 GMT", "", 0s},
      {"obsolete date", "Thursday, 01-Jan-26 00:00:10 GMT", "", 10s},
      {"asctime date", "Thu Jan  1 00:00:05 2026", "", 5s},
      {"non-ascii", "12\xC2\xA0", "", std::nullopt},
      {"absent", std::nullopt, "", std::nullopt},
      {"payload wins", "60", R"({"error":{"metadata":{"retry_after_seconds":2.5}}})", 2500ms},
      {"negative payload falls back", "60", R"({"error":{"metadata":{"retry_after_seconds":-1}}})", 60s},
      {"payload capped", "60", R"({"error":{"metadata":{"retry_after_seconds":5000}}})", 3600s},
      {"payload not a number", "60", R"({"error":{"metadata":{"retry_after_seconds":"5"}}})", 60s},
      {"payload alone", std::nullopt, R"({"error":{"metadata":{"retry_after_seconds":7}}})", 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelvo_http::HttpHeaders headers;
    if (c.header) headers.add("Retry-After", *c.header);
    auto payload = payload_of(c.payload);
    EXPECT_EQ(retry_delay_from_response(headers, payload ? &*payload : nullptr, now), c.expected);
  }
}

TEST(RetryAfterSecondsFromMessage, ReadsTheDigitsAfterTheWord) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"Please retry After 45 seconds", 45},
      {"try again after 30s", 30},
      {"try again after: 30", std::nullopt},
      {"try again after  30", std::nullopt},
      {"try again later", std::nullopt},
      {"after 99999999999999999999999", std::nullopt},
      {"retry after 7200", 7200},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(retry_after_seconds_from_message(text), expected) << text;
}

// One request to the loopback server, judged by handle_status (or handle_json_response).
struct Judged {
  std::expected<ProviderResponse, ProviderError> status = std::unexpected(ProviderError::not_configured());
  std::optional<std::string> body;
};

Judged judge(const std::string& url, zelvo_http::HttpHeaders headers = {}) {
  return zelvo_testing::run_async([&]() -> awaitable<Judged> {
    auto client = zelvo_http::HttpClient::create();
    Judged out;
    zelvo_http::HttpRequest request;
    request.url = url;
    request.headers = headers;
    auto sent = co_await client->request(std::move(request));
    if (!sent) {
      ADD_FAILURE() << sent.error().message;
      co_return out;
    }
    ProviderResponse response{std::move(*sent), url, std::nullopt};
    out.status = co_await handle_status(std::move(response));
    if (out.status) out.body = co_await read_response_text(std::move(*out.status));
    co_return out;
  }());
}

TEST(HandleStatus, JudgesResponsesFromTheService) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target == "/ok") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"fine":true})");
    } else if (target == "/limited") {
      ZELVO_TEST_RESPOND(ex, 429, {{"Retry-After", "120"}, {"x-request-id", "rq-42"}},
                         R"(  {"error":{"message":"slow down"}}  )");
    } else if (target == "/html") {
      ZELVO_TEST_RESPOND(ex, 502, {{"Content-Type", "text/html"}}, "<html><body>Bad gateway</body></html>");
    } else if (target == "/trailing") {
      ZELVO_TEST_RESPOND(ex, 400, {}, R"({"error":{"message":"context length"}} extra)");
    } else if (target == "/huge") {
      co_await ex.write("HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n");
      co_await ex.chunk(R"({"error":{"message":")");
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 17; ++i) co_await ex.chunk(block);
      co_await ex.chunk(R"("}})");
      co_await ex.end_chunks();
    } else {
      ZELVO_TEST_RESPOND(ex, 404, {}, "");
    }
  });

  auto ok = judge(server.url("/ok"));
  ASSERT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.body, R"({"fine":true})");

  auto limited = judge(server.url("/limited"));
  ASSERT_FALSE(limited.status.has_value());
  const auto* rate = limited.status.error().get_if<ProviderError::RateLimitExceeded>();
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->details, "slow down (provider request id: rq-42)");
  EXPECT_EQ(rate->retry_delay, std::chrono::nanoseconds(120s));

  auto html = judge(server.url("/html"));
  ASSERT_FALSE(html.status.has_value());
  EXPECT_EQ(html.status.error().to_string(),
            "Server error: Server error (502 Bad Gateway) at " + server.url("/html") + ": ");

  auto trailing = judge(server.url("/trailing"));
  ASSERT_FALSE(trailing.status.has_value());
  EXPECT_EQ(trailing.status.error().to_string(), "Request failed: Bad request (400): ");

  // Over the cap the error body counts as empty.
  auto huge = judge(server.url("/huge"));
  ASSERT_FALSE(huge.status.has_value());
  EXPECT_EQ(huge.status.error().to_string(),
            "Server error: Server error (503 Service Unavailable) at " + server.url("/huge") + ": ");

  auto missing = judge(server.url("/gone?key=abc"));
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().to_string(),
            "Request failed: Resource not found (404) at " + server.url("/gone") + ": ");
}

TEST(HandleStatus, NeverShowsKeysOrAuthorisation) {
  const std::string key = "sk-secret-0123456789";
  TestServer server([](Exchange& ex) -> awaitable<void> {
    ZELVO_TEST_RESPOND(ex, 401, {}, R"({"error":{"message":"invalid credentials"}})");
  });
  const std::string base = server.url("/v1/models");
  const std::string url = "http://apiuser:" + key + "@" + base.substr(7) + "?api_key=" + key;
  auto judged = judge(url, {{"Authorization", "Bearer " + key}, {"x-api-key", key}});
  ASSERT_FALSE(judged.status.has_value());
  const std::string text = judged.status.error().to_string();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("apiuser"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  EXPECT_EQ(judged.status.error().debug_string().find(key), std::string::npos);
  EXPECT_EQ(text, "Authentication error: Authentication failed for " + base +
                      ". Status: 401 Unauthorized. Response: invalid credentials");
}

TEST(HandleStatus, ErrorBodyPastTheDeadlineCountsAsEmpty) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    co_await ex.write("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n");
    try {
      co_await ex.chunk(R"({"error":{"message":"never finished)");
      for (int i = 0; i < 500; ++i) {
        co_await ex.sleep(20ms);
        co_await ex.chunk(" ");
      }
      co_await ex.chunk(R"("}})");
      co_await ex.end_chunks();
    } catch (const boost::system::system_error&) {
    }
  });
  auto judged = zelvo_testing::run_async([&]() -> awaitable<std::expected<ProviderResponse, ProviderError>> {
    auto client = zelvo_http::HttpClient::create();
    zelvo_http::HttpRequest request;
    request.url = server.url("/slow");
    auto response = co_await send_with_deadline(*client, std::move(request), 300ms);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto status = co_await handle_status(std::move(*response));
    co_return status;
  }());
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().to_string(),
            "Server error: Server error (500 Internal Server Error) at " + server.url("/slow") + ": ");
}

TEST(HandleJsonResponse, ReadsSuccessBodiesAndRefusesNonJson) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target == "/json") {
      ZELVO_TEST_RESPOND(ex, 200, {}, " {\"b\":1,\"a\":2} ");
    } else if (target == "/text") {
      ZELVO_TEST_RESPOND(ex, 200, {}, "hello");
    } else {
      ZELVO_TEST_RESPOND(ex, 500, {}, R"({"error":{"message":"down"}})");
    }
  });
  auto run = [&](const std::string& path) {
    return zelvo_testing::run_async([&]() -> awaitable<std::expected<ordered_json, ProviderError>> {
      auto client = zelvo_http::HttpClient::create();
      zelvo_http::HttpRequest request;
      request.url = server.url(path);
      auto sent = co_await client->request(std::move(request));
      if (!sent) co_return std::unexpected(ProviderError::network_error(sent.error().message));
      ProviderResponse response{std::move(*sent), server.url(path), std::nullopt};
      auto json = co_await handle_json_response(std::move(response));
      co_return json;
    }());
  };
  auto json = run("/json");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->dump(), R"({"b":1,"a":2})");
  auto text = run("/text");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), ProviderErrorKind::RequestFailed);
  EXPECT_TRUE(text.error().to_string().starts_with("Request failed: Response body is not valid JSON: "));
  auto down = run("/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().to_string(),
            "Server error: Server error (500 Internal Server Error) at " + server.url("/down") + ": down");
}

}  // namespace
}  // namespace zelvo_providers
