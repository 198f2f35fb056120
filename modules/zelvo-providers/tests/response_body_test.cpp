#include "zelvo-providers/response_body.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_provider_types::ProviderErrorKind;
using zelvo_testing::Exchange;
using zelvo_testing::TestServer;

// Sends a GET with `timeout` (none: without a deadline) and reads the body with `limit`.
std::expected<std::string, ProviderError> fetch(const std::string& url, std::optional<std::chrono::milliseconds> timeout,
                                                std::size_t limit = kProviderBodyLimit) {
  return zelvo_testing::run_async([&]() -> awaitable<std::expected<std::string, ProviderError>> {
    auto client = zelvo_http::HttpClient::create();
    zelvo_http::HttpRequest request;
    request.url = url;
    std::expected<ProviderResponse, ProviderError> response = std::unexpected(ProviderError::not_configured());
    if (timeout) {
      response = co_await send_with_deadline(*client, std::move(request), *timeout);
    } else {
      auto sent = co_await client->request(std::move(request));
      if (!sent) co_return std::unexpected(provider_error_from_http_error(sent.error(), url));
      response = ProviderResponse{std::move(*sent), url, std::nullopt};
    }
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = co_await read_response_body_capped(std::move(*response), limit);
    co_return body;
  }());
}

TEST(ReadResponseBodyCapped, AcceptsTheLimitAndRefusesOneByteMore) {
  // 16 MiB in 1 MiB chunks, plus an optional tail that lands inside a chunk.
  TestServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    co_await ex.start_chunked();
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 15; ++i) co_await ex.chunk(block);
    if (target == "/exact") {
      co_await ex.chunk(block);
    } else {
      // The last MiB plus one byte, in one chunk that also carries more after the excess.
      co_await ex.chunk(block + "bc");
    }
    co_await ex.end_chunks();
  });
  auto exact = fetch(server.url("/exact"), std::nullopt);
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  EXPECT_EQ(exact->size(), kProviderBodyLimit);
  auto over = fetch(server.url("/over"), 10s);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "Request failed: Provider response body exceeds the 16777216 byte limit");
}

TEST(ReadResponseBodyCapped, RefusesWhileTheBodyStreams) {
  // The server sends far past the limit and ends only then, unless the client goes first.
  TestServer server([](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked();
    const std::string block(4096, 'z');
    try {
      for (int i = 0; i < 16384; ++i) co_await ex.chunk(block);
      co_await ex.end_chunks();
    } catch (const boost::system::system_error&) {
    }
  });
  auto body = fetch(server.url("/endless"), std::nullopt, 100'000);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string(), "Request failed: Provider response body exceeds the 100000 byte limit");
}

TEST(ReadResponseBodyCapped, DeadlineBoundsTheBodyOnlyWhenAttached) {
  // Head at once, then a chunk every 20 ms: 20 chunks, or in the long form 500 (10 s) unless the
  // client goes first.
  std::atomic<bool> endless{true};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked();
    try {
      for (int i = 0; i < (endless ? 500 : 20); ++i) {
        co_await ex.chunk("tick ");
        co_await ex.sleep(20ms);
      }
      co_await ex.end_chunks();
    } catch (const boost::system::system_error&) {
    }
  });
  auto timed = fetch(server.url("/trickle"), 300ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind(), ProviderErrorKind::NetworkError);
  EXPECT_EQ(timed.error().to_string(), "Network error: " + std::string(kResponseBodyTimedOut));

  // Without a deadline the same trickle is read to its end (20 chunks, well past 300 ms).
  endless = false;
  auto untimed = fetch(server.url("/trickle"), std::nullopt);
  ASSERT_TRUE(untimed.has_value()) << untimed.error().to_string();
  EXPECT_EQ(untimed->size(), 20 * std::string("tick ").size());
}

TEST(SendWithDeadline, HeadLateIsARequestTimeOut) {
  TestServer server([](Exchange& ex) -> awaitable<void> { co_await ex.wait_for_close(); });
  auto body = fetch(server.url("/silent"), 200ms);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string(), "Network error: " + std::string(kRequestTimedOut));
}

TEST(SendWithDeadline, RefusedConnectionNamesHostAndPort) {
  unsigned short port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  auto body = fetch("http://127.0.0.1:" + std::to_string(port) + "/x", 5s);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string(), "Network error: Could not connect to 127.0.0.1:" + std::to_string(port) +
                                          " \u2014 check your network connection and try again.");
}

TEST(ProviderErrorFromHttpFailure, EachKindGivesItsText) {
  using K = HttpFailure::Kind;
  struct Case {
    HttpFailure failure;
    ProviderErrorKind kind;
    std::string text;
  };
  const std::string check = " \u2014 check your network connection and try again.";
  const std::string secret_url = "https://u:sk-key@api.example.com:8443/v1/chat?key=sk-key#frag";
  const std::vector<Case> cases = {
      {{K::Send, true, true, secret_url, {}}, ProviderErrorKind::NetworkError, "Request timed out" + check},
      {{K::Other, false, true, secret_url, {}}, ProviderErrorKind::NetworkError,
       "Could not connect to api.example.com:8443" + check},
      {{K::Other, false, true, "https://api.example.com/v1", {}}, ProviderErrorKind::NetworkError,
       "Could not connect to api.example.com" + check},
      {{K::Other, false, true, std::nullopt, {}}, ProviderErrorKind::NetworkError,
       "Could not connect to the provider" + check},
      {{K::Send, false, false, secret_url, {}}, ProviderErrorKind::NetworkError, "Network error" + check},
      {{K::Status, false, false, secret_url, 502}, ProviderErrorKind::RequestFailed,
       "HTTP status error (status: 502 Bad Gateway, url: https://api.example.com:8443/v1/chat)"},
      {{K::Builder, false, false, std::nullopt, {}}, ProviderErrorKind::RequestFailed, "Request builder error"},
      {{K::Redirect, false, false, "http://h/x", {}}, ProviderErrorKind::RequestFailed, "Redirect error (url: http://h/x)"},
      {{K::Body, false, false, std::nullopt, {}}, ProviderErrorKind::RequestFailed, "Request body error"},
      {{K::Decode, false, false, std::nullopt, 500}, ProviderErrorKind::RequestFailed, "Response decode error"},
      {{K::Other, false, false, std::nullopt, {}}, ProviderErrorKind::RequestFailed, "Request error"},
  };
  for (const auto& c : cases) {
    ProviderError e = provider_error_from_http_failure(c.failure);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.value().index(), static_cast<std::size_t>(c.kind));
    const auto& message = c.kind == ProviderErrorKind::NetworkError
                              ? e.get_if<ProviderError::NetworkError>()->message
                              : e.get_if<ProviderError::RequestFailed>()->message;
    EXPECT_EQ(message, c.text);
    EXPECT_EQ(e.to_string().find("sk-key"), std::string::npos);
  }
}

TEST(ProviderErrorFromHttpError, ClientKindsMapToTheirClasses) {
  using K = zelvo_http::HttpError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::Timeout, "Network error: " + std::string(kRequestTimedOut)},
      {K::Connect, "Network error: Could not connect to example.com:81 \u2014 check your network connection and try again."},
      {K::Tls, "Network error: " + std::string(kNetworkTrouble)},
      {K::Other, "Network error: " + std::string(kNetworkTrouble)},
      {K::InvalidRequest, "Request failed: Request builder error (url: http://example.com:81/p)"},
      {K::Cancelled, "Request failed: Request error (url: http://example.com:81/p)"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(provider_error_from_http_error({kind, "transport said no"}, "http://example.com:81/p?k=1").to_string(), text);
  }
}

TEST(ReadResponseJson, RefusesTrailingTextAndEmptyBodies) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target == "/trailing") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"a":1} {"b":2})");
    } else if (target == "/empty") {
      ZELVO_TEST_RESPOND(ex, 200, {}, "");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {}, "\n[1, 2]\n");
    }
  });
  auto read = [&](const std::string& path) {
    return zelvo_testing::run_async([&]() -> awaitable<std::expected<nlohmann::ordered_json, ProviderError>> {
      auto client = zelvo_http::HttpClient::create();
      zelvo_http::HttpRequest request;
      request.url = server.url(path);
      auto response = co_await send_with_deadline(*client, std::move(request), 10s);
      if (!response) co_return std::unexpected(std::move(response.error()));
      auto json = co_await read_response_json(std::move(*response));
      co_return json;
    }());
  };
  for (const std::string path : {"/trailing", "/empty"}) {
    auto json = read(path);
    ASSERT_FALSE(json.has_value()) << path;
    EXPECT_EQ(json.error().kind(), ProviderErrorKind::RequestFailed);
    const std::string prefix = "Request failed: Response body is not valid JSON: ";
    EXPECT_TRUE(json.error().to_string().starts_with(prefix)) << json.error().to_string();
    EXPECT_GT(json.error().to_string().size(), prefix.size());
  }
  auto ok = read("/ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, nlohmann::ordered_json::parse("[1,2]"));
}

TEST(ReadResponseText, ReplacesBadUtf8AndDropsFailures) {
  TestServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target == "/bytes") {
      ZELVO_TEST_RESPOND(ex, 200, {}, "a\xFF" "b\xC3");
      co_return;
    }
    co_await ex.start_chunked();
    const std::string block(1 << 20, 'q');
    try {
      for (int i = 0; i < 40; ++i) co_await ex.chunk(block);
      co_await ex.end_chunks();
    } catch (const boost::system::system_error&) {
    }
  });
  auto read = [&](const std::string& path) {
    return zelvo_testing::run_async([&]() -> awaitable<std::optional<std::string>> {
      auto client = zelvo_http::HttpClient::create();
      zelvo_http::HttpRequest request;
      request.url = server.url(path);
      auto response = co_await send_with_deadline(*client, std::move(request), 10s);
      if (!response) co_return std::nullopt;
      auto text = co_await read_response_text(std::move(*response));
      co_return text;
    }());
  };
  EXPECT_EQ(read("/bytes"), std::optional<std::string>("a\uFFFDb\uFFFD"));
  EXPECT_EQ(read("/endless"), std::nullopt);
}

TEST(ProviderErrorFromTransport, FindsTheDeepestProviderErrorFirst) {
  auto chain = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  const ProviderError limited = ProviderError::rate_limit_exceeded("slow", std::chrono::nanoseconds(1500ms));
  // A provider error under an HTTP client error wins.
  auto deep = chain(HttpErrorException({zelvo_http::HttpError::Kind::Timeout, "t"}, std::nullopt),
                    ProviderErrorException(limited));
  EXPECT_EQ(provider_error_from_transport(deep), limited);

  auto http = chain(std::runtime_error("outer"), HttpErrorException({zelvo_http::HttpError::Kind::Connect, "c"},
                                                                    std::string("http://h:9/x")));
  EXPECT_EQ(provider_error_from_transport(http).to_string(),
            "Network error: Could not connect to h:9 \u2014 check your network connection and try again.");

  auto elapsed = chain(std::runtime_error("waiting for the model"), DeadlineElapsed());
  EXPECT_EQ(provider_error_from_transport(elapsed).to_string(), "Network error: " + std::string(kRequestTimedOut));

  auto plain = chain(std::runtime_error("outer text"), std::logic_error("inner text"));
  EXPECT_EQ(provider_error_from_transport(plain), ProviderError::execution_error("outer text"));
  EXPECT_EQ(provider_error_from_transport(std::make_exception_ptr(std::runtime_error("alone"))),
            ProviderError::execution_error("alone"));
}

TEST(ProviderErrorFromConversion, IsAnExecutionError) {
  try {
    (void)nlohmann::json::parse("{").dump();
    FAIL() << "the parse should have thrown";
  } catch (const nlohmann::json::exception& e) {
    ProviderError error = provider_error_from_conversion(e);
    EXPECT_EQ(error.to_string(), std::string("Execution error: serialize error: ") + e.what());
  }
  EXPECT_EQ(provider_error_from_conversion("cannot convert the reply"),
            ProviderError::execution_error("cannot convert the reply"));
}

}  // namespace
}  // namespace zelvo_providers
