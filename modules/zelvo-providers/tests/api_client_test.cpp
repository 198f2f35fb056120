/*
 * Exercises the API client against a local HTTP server and, where no traffic is needed, its URL,
 * redirect, header and model-list helpers directly. RecordingServer stores each request before
 * answering, so a test sends through run_async and then checks what arrived, or compares request
 * counts to show that nothing was sent. Small helpers run a send to its end inside one coroutine
 * and hand back plain values. The later tests put the client behind a Provider and drive it
 * through the retry code, with log capture and request-log files as further evidence.
 */
#include "zelvo-providers/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/http_test_server.hpp"
#include "testing/temp_dir.hpp"
#include "platform/environment.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvo_provider_types::ProviderErrorKind;
using zelvo_testing::ErrorIs;
using zelvo_testing::Exchange;
using zelvo_testing::HasValue;
using zelvo_testing::TestServer;

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // `name` has to be given in lower case, since only the stored name is lowered. All values come
  // back in order of arrival, so matching against a single element also proves that the header was
  // not sent twice.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (zelvo_common::ascii_lower(n) == name) out.push_back(v);
    }
    return out;
  }
};

// A server that records every request and answers 200 "ok" (or what `answer` writes).
class RecordingServer {
 public:
  using Answer = std::function<awaitable<void>(Exchange&)>;
  // The handler captures `this` and works on the members directly, so the object has to stay where
  // it was constructed while the server runs.
  explicit RecordingServer(Answer answer = {})
      : answer_(std::move(answer)), server_([this](Exchange& ex) -> awaitable<void> {
          Seen seen;
          seen.method = std::string(ex.request.method_string());
          seen.target = std::string(ex.request.target());
          for (const auto& field : ex.request) {
            seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
          }
          seen.body = ex.request.body();
          {
            // The inner block releases the mutex before the answer is awaited. Held across a
            // suspension, it would stall other requests and seen() for as long as a slow answer
            // takes.
            std::lock_guard lock(mutex_);
            // Recording comes before answering, so once a client has its reply the request is
            // already in the list and back() can be relied on.
            seen_.push_back(std::move(seen));
          }
          // An empty std::function means no custom answer; calling it would throw, hence the test.
          if (answer_) {
            co_await answer_(ex);
          } else {
            ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "text/plain"}}, "ok");
          }
        }) {}

  std::string url(std::string_view path = "") const { return server_.url(path); }
  // Returns a copy taken under the lock, so a test can look through it while the server goes on
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int requests() const { return server_.requests.load(); }
  unsigned short port() const { return server_.port(); }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last on purpose of order: the handler uses the three members above, which must exist
  // before the server starts and outlast it on destruction.
  TestServer server_;
};

// A failed result whose error text holds `part`.
auto FailsWith(const std::string& part) {
  return zelvo_testing::HasError(::testing::Property(&ApiError::text, HasSubstr(part)));
}

// The ten second timeout is a default that tests about timeouts replace with a shorter one.
ApiClient make_client(std::string base, ApiAuth auth = ApiAuth::none(), std::chrono::nanoseconds timeout = 10s) {
  auto client = api_client_with_timeout(std::move(base), std::move(auth), timeout);
  EXPECT_THAT(client, HasValue());
  return std::move(*client);
}

// Runs a send to its end and keeps only the status: a response must not outlive the io_context
// its body stream belongs to.
std::expected<int, ApiError> status_of(awaitable<std::expected<ProviderResponse, ApiError>> send) {
  // The coroutine reaches `send` by reference. That holds because run_async returns only with the
  // coroutine's result, while the parameter is still alive.
  return zelvo_testing::run_async([&]() -> awaitable<std::expected<int, ApiError>> {
    auto response = co_await std::move(send);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return response->http.status;
  }());
}

// Sends a GET of `path` and reads the whole body.
std::expected<std::pair<int, std::string>, ApiError> get_text(const ApiClient& client, std::string path,
                                                              bool deadline = false) {
  return zelvo_testing::run_async([&]() -> awaitable<std::expected<std::pair<int, std::string>, ApiError>> {
    // The deadline switch decides which error a timeout produces, so callers can run the same
    // request in both modes.
    ApiRequest request(client, path);
    request.use_response_deadline = deadline;
    auto response = co_await std::move(request).get();
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Read before the response is moved into the body reader below. An error status is not treated
    // as a failure here; it is returned with its body.
    const int status = response->http.status;
    auto body = co_await read_response_body_capped(std::move(*response), kProviderBodyLimit);
    if (!body) co_return std::unexpected(ApiError::provider(std::move(body.error())));
    co_return std::pair<int, std::string>(status, std::move(*body));
  }());
}

// A base path counts as a directory with or without its closing slash, so "v1" is kept for a
// relative path. A path with a leading slash replaces the base path, and an absolute URL replaces
// the base altogether. The client's query pairs are appended to the path's own query with form
// encoding, where a space becomes "+", "&" becomes "%26" and "=" becomes "%3D"; a query on the
// base is dropped.
TEST(ApiClientUrl, BaseUrlAndPathResolveLikeADirectory) {
  const struct {
    std::string base;
    std::string path;
    QueryPairs query;
    std::string url;
  } cases[] = {
      {"https://api.example.org/v1", "chat/completions", {}, "https://api.example.org/v1/chat/completions"},
      {"https://api.example.org/v1/", "chat/completions", {}, "https://api.example.org/v1/chat/completions"},
      {"https://api.example.org/v1/", "/models", {}, "https://api.example.org/models"},
      {"https://api.example.org/v1/", "http://other.example.org:8080/x?y=1", {}, "http://other.example.org:8080/x?y=1"},
      {"https://api.example.org", "models?detailed=true", {{"api-version", "x y"}},
       "https://api.example.org/models?detailed=true&api-version=x+y"},
      {"https://api.example.org/base?k=v", "models", {{"a&b", "c=d"}}, "https://api.example.org/base/models?a%26b=c%3Dd"},
      {"http://localhost:11434", "api/tags", {}, "http://localhost:11434/api/tags"},
  };
  for (const auto& c : cases) {
    auto client = make_client(c.base).with_query(c.query);
    EXPECT_THAT(build_url(client, c.path), HasValue(c.url)) << c.base << " + " << c.path;
  }
}

TEST(ApiClientUrl, AnUnusableBaseUrlFailsEveryRequestBeforeSending) {
  RecordingServer server;
  // The three bases are empty, lacking a scheme, and a bare path. make_client expects success for
  // each, so the error has to surface with the request and not when the client is created.
  for (std::string base : {"", "example.org/v1", "/v1/only-a-path"}) {
    auto client = make_client(base);
    auto sent = get_text(client, "models");
    ASSERT_FALSE(sent.has_value()) << base;
    EXPECT_THAT(sent.error().text(), StartsWith("Invalid base URL: ")) << base;
  }
  auto client = make_client(server.url("/v1"));
  // Here the base is fine and the path holds a raw space, which fails at the later step and so
  // carries the other prefix.
  EXPECT_THAT(build_url(client, "a b"), zelvo_testing::HasError(::testing::Property(
                                            &ApiError::text, StartsWith("Failed to construct URL: "))));
  EXPECT_EQ(server.requests(), 0);
}

TEST(ApiClientHeaders, AuthenticationDefaultAndRequestHeaders) {
  RecordingServer server;
  // An empty `header` marks the case without authentication, for which the loop checks that
  // neither credential header appears.
  struct AuthCase {
    ApiAuth auth;
    std::string header;
    std::string value;
  };
  const AuthCase cases[] = {
      {ApiAuth::bearer_token("tok-123"), "authorization", "Bearer tok-123"},
      {ApiAuth::api_key("x-api-key", "key-456"), "x-api-key", "key-456"},
      {ApiAuth::none(), "", ""},
  };
  for (const auto& c : cases) {
    auto built = make_client(server.url("/v1"), c.auth).with_header("X-Team", "blue");
    ASSERT_THAT(built, HasValue());
    auto client = std::move(*built);
    auto outcome = status_of([&]() -> awaitable<std::expected<ProviderResponse, ApiError>> {
      ApiRequest request(client, "chat/completions");
      // Setting a header returns a result because names and values are validated at once, before
      // anything is sent.
      EXPECT_THAT(request.header("X-Request", "r1"), HasValue());
      ordered_json body;
      body["model"] = "m";
      body["n"] = 1;
      auto response = co_await std::move(request).post_json(body);
      co_return response;
    }());
    ASSERT_THAT(outcome, HasValue());
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    // An exact string comparison works because ordered_json writes keys in insertion order.
    EXPECT_EQ(seen.body, R"({"model":"m","n":1})");
    EXPECT_THAT(seen.all("content-type"), ::testing::ElementsAre("application/json"));
    EXPECT_THAT(seen.all("x-team"), ::testing::ElementsAre("blue"));
    EXPECT_THAT(seen.all("x-request"), ::testing::ElementsAre("r1"));
    // The client adds no user agent of its own.
    EXPECT_TRUE(seen.all("user-agent").empty());
    if (c.header.empty()) {
      EXPECT_TRUE(seen.all("authorization").empty());
      EXPECT_TRUE(seen.all("x-api-key").empty());
    } else {
      EXPECT_THAT(seen.all(c.header), ::testing::ElementsAre(c.value));
    }
  }

  // A request header wins over a default header of the same name.
  auto built = make_client(server.url("/")).with_headers({{"X-Mode", "default"}, {"X-Other", "1"}});
  ASSERT_THAT(built, HasValue());
  auto outcome = status_of([&]() -> awaitable<std::expected<ProviderResponse, ApiError>> {
    ApiRequest request(*built, "m");
    EXPECT_THAT(apply_custom_headers(request, HeaderMap{{"X-Mode", "request"}}), HasValue());
    auto response = co_await request_get(std::move(request));
    co_return response;
  }());
  ASSERT_THAT(outcome, HasValue());
  // A single element means the default was replaced; had both been sent, two values would show up
  // here.
  EXPECT_THAT(server.seen().back().all("x-mode"), ::testing::ElementsAre("request"));
  EXPECT_THAT(server.seen().back().all("x-other"), ::testing::ElementsAre("1"));
}

// A space makes the name invalid, and a line break would let a value start a header of its own.
// The error text must leave the value out, because header values can be credentials.
TEST(ApiClientHeaders, InvalidNamesAndValuesAreRefusedWithoutEchoingTheValue) {
  auto client = make_client("https://api.example.org");
  auto bad_name = std::move(client).with_header("bad name", "v");
  ASSERT_FALSE(bad_name.has_value());
  auto again = make_client("https://api.example.org");
  auto bad_value = std::move(again).with_header("x-key", "secret\r\nInjected: 1");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_THAT(bad_value.error().text(), ::testing::Not(HasSubstr("secret")));
  ApiRequest request(make_client("https://api.example.org"), "x");
  // DEL is refused as a control character, whereas a tab and bytes above the ASCII range are
  // accepted.
  EXPECT_FALSE(request.header("x", "a\x7f").has_value());
  EXPECT_TRUE(request.header("x", "caf\xc3\xa9\t1").has_value());
}

TEST(ApiClientSend, ABodyHoldingBytesThatAreNotUtf8IsSentWithReplacementCharacters) {
  RecordingServer server;
  auto client = make_client(server.url("/v1"));
  // Tool output cut inside a character, and a stray byte of another encoding.
  ordered_json body;
  // C3 opens a two byte character that never completes, EF opens a three byte one but is followed
  // by a plain "v", and FF cannot occur in UTF-8 at all. Each of the three becomes one replacement
  // character, EF BF BD, and the text around it is kept.
  body["messages"] = ordered_json::array({ordered_json{{"content", std::string("caf\xC3")}},
                                          ordered_json{{"content", std::string("na\xEFve \xFF end")}}});
  auto outcome = status_of([&]() -> awaitable<std::expected<ProviderResponse, ApiError>> {
    ApiRequest request(client, "chat/completions");
    auto response = co_await std::move(request).post_json(body);
    co_return response;
  }());
  ASSERT_THAT(outcome, HasValue());
  EXPECT_EQ(server.seen().back().body,
            "{\"messages\":[{\"content\":\"caf\xEF\xBF\xBD\"},{\"content\":\"na\xEF\xBF\xBDve \xEF\xBF\xBD end\"}]}");
}

TEST(ApiClientSession, TheSessionHeaderFollowsTheTasksSessionScope) {
  RecordingServer server;
  auto decorator = session_id_header_decorator();
  ASSERT_TRUE(decorator.has_value());
  // A name that cannot be a header yields no decorator, so the mistake shows when it is created
  // rather than with a request.
  EXPECT_FALSE(session_id_header_decorator("not a header").has_value());
  auto client = make_client(server.url("/")).with_request_decorator(*decorator);

  // No id means the request runs outside any session scope, which differs from running in a scope
  // whose id is empty.
  auto send = [&](std::optional<std::string> id) {
    return status_of([&]() -> awaitable<std::expected<ProviderResponse, ApiError>> {
      if (!id) {
        auto r = co_await api_get(client, "plain");
        co_return r;
      }
      // An asio awaitable starts only when awaited, so the request is built inside the scope and
      // the decorator finds the id there.
      auto r = co_await zelvo_common::session_context_scope(id, api_get(client, "scoped"));
      co_return r;
    }());
  };
  ASSERT_THAT(send(std::nullopt), HasValue());
  EXPECT_TRUE(server.seen().back().all("agent-session-id").empty());
  ASSERT_THAT(send("20261219_7"), HasValue());
  EXPECT_THAT(server.seen().back().all("agent-session-id"), ::testing::ElementsAre("20261219_7"));
  ASSERT_THAT(send(""), HasValue());
  // An empty id still sends the header, with an empty value; only the lack of a scope leaves it
  // out.
  EXPECT_THAT(server.seen().back().all("agent-session-id"), ::testing::ElementsAre(""));
  const int before = server.requests();
  // A line break cannot be part of a header value, so the send fails and the unchanged count below
  // shows that the request never left.
  EXPECT_FALSE(send("bad\nid").has_value());
  EXPECT_EQ(server.requests(), before);
}

TEST(ApiClientSend, AnErrorStatusIsAResponseAndGzipBodiesAreDecoded) {
  static const char kGzipped[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xb2\x52\xca\x48"
      "\xcd\xc9\xc9\x57\x48\x2b\xca\xcf\x55\x48\x54\x48\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x54\xaa\x05\x00\x46\x34\x19"
      "\x07\x27\x00\x00\x00";
  // The length is given explicitly because the data contains zero bytes, at which a plain C string
  // would end. The subtraction leaves out the terminator that the literal adds.
  static const std::string gzipped(kGzipped, sizeof kGzipped - 1);
  RecordingServer server([](Exchange& ex) -> awaitable<void> {
    if (ex.request.target() == "/fail") {
      ZELVO_TEST_RESPOND(ex, 500, {{"Content-Type", "application/json"}}, R"({"error":{"message":"boom"}})");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, gzipped);
    }
  });
  auto client = make_client(server.url("/"));
  auto failed = get_text(client, "fail");
  // A 500 is a successful exchange at this level, so the result holds a value and the status is
  // looked at separately.
  ASSERT_THAT(failed, HasValue());
  EXPECT_EQ(failed->first, 500);
  // This request goes out in deadline mode and the one above without it; neither mode turns a
  // completed exchange into an error.
  auto zipped = get_text(client, "zip", true);
  ASSERT_THAT(zipped, HasValue());
  EXPECT_EQ(zipped->second, R"({"compressed":"hello from a gzip body"})");
  // The client has to announce gzip for the server to be entitled to use it.
  EXPECT_THAT(server.seen().back().all("accept-encoding").at(0), HasSubstr("gzip"));

  // Judged by the status mapping, the 500 becomes a server error.
  auto judged = zelvo_testing::run_async([&]() -> awaitable<std::expected<ordered_json, ProviderError>> {
    auto response = co_await api_get(client, "fail");
    if (!response) co_return std::unexpected(response.error().to_provider_error());
    auto json = co_await handle_json_response(std::move(*response));
    co_return json;
  }());
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().kind(), ProviderErrorKind::ServerError);
  // The text after the colon comes from the "message" field of the reply's "error" object.
  EXPECT_THAT(judged.error().to_string(), HasSubstr(": boom"));
}

// The same delay is met in both modes. With the deadline switch the error is already a
// ProviderError; without it, it is still the HTTP client's Timeout, which becomes a network error
// only on conversion.
TEST(ApiClientSend, ASlowFirstByteTimesOutByTheDeadlineSwitch) {
  std::atomic<bool> release{false};
  RecordingServer server([&](Exchange& ex) -> awaitable<void> {
    // The reply is held back until the test sets the flag, so the timeouts do not depend on a
    // sleep being long enough.
    co_await ex.wait_until([&] { return release.load(); });
    ZELVO_TEST_RESPOND(ex, 200, {}, "late");
  });
  auto client = make_client(server.url("/"), ApiAuth::none(), 300ms);
  auto with_deadline = get_text(client, "slow", true);
  ASSERT_FALSE(with_deadline.has_value());
  // Just one of the two accessors is expected to be non-null for an error; which one shows the
  // layer it came from, and the check also guards the dereference below.
  ASSERT_NE(with_deadline.error().provider_error(), nullptr);
  EXPECT_EQ(*with_deadline.error().provider_error(),
            ProviderError::network_error("Request timed out \u2014 check your network connection and try again."));
  auto without = get_text(client, "slow", false);
  ASSERT_FALSE(without.has_value());
  ASSERT_NE(without.error().http_error(), nullptr);
  EXPECT_EQ(without.error().http_error()->kind, zelvo_http::HttpError::Kind::Timeout);
  EXPECT_EQ(without.error().to_provider_error().kind(), ProviderErrorKind::NetworkError);
  // Ends the condition the handlers wait for before the server is torn down. The flag is declared
  // ahead of the server, so it outlives the handlers that read it.
  release = true;
}

TEST(ApiClientSend, MultipartFormsCarryTheirBoundary) {
  RecordingServer server;
  auto client = make_client(server.url("/v1/"));
  MultipartForm form;
  form.parts.push_back({"model", "whisper-1", std::nullopt, std::nullopt});
  // The explicit length of 6 keeps the zero byte and the one after it; without it the content
  // would stop at "RIFF".
  form.parts.push_back({"file", std::string("RIFF\0\x01", 6), "audio.wav", "audio/wav"});
  auto sent = status_of(request_post_multipart(ApiRequest(client, "audio/transcriptions"), form));
  ASSERT_THAT(sent, HasValue());
  const Seen seen = server.seen().back();
  const std::string type = seen.all("content-type").at(0);
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The boundary is not known in advance, so it is taken from the header, after the first "=", and
  // used to build the expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part opens with two dashes and the boundary, then its headers, a blank line and the
  // content; the last boundary is closed by two more dashes. A part without file name and type has
  // just the disposition line.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               std::string("RIFF\0\x01", 6) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(seen.body, expected);
}

// A token source that counts its refreshes.
class CountingSource : public AuthProvider {
 public:
  // The refresh count is part of the token, so the header a request carried tells how many
  // refreshes came before it: "v0" at first, "v1" after one.
  awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header() const override {
    if (fail_header) co_return std::unexpected(std::string("token file unreadable"));
    co_return std::pair<std::string, std::string>("authorization", "Bearer v" + std::to_string(refreshes.load()));
  }
  awaitable<std::expected<void, std::string>> refresh_credentials() const override {
    ++refreshes;
    co_return std::expected<void, std::string>{};
  }
  // The interface declares the refresh const, so the counter has to be mutable to be changed
  // there.
  mutable std::atomic<int> refreshes{0};
  bool fail_header = false;
};

class PlainSource : public AuthProvider {
 public:
  // Only the header is overridden; the refresh is left to the base class, which the test below
  // expects to report that it is not supported.
  awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header() const override {
    co_return std::pair<std::string, std::string>("x-token", "t");
  }
};

TEST(ApiClientAuth, ProviderAuthenticationAndCredentialRefresh) {
  RecordingServer server;
  auto source = std::make_shared<CountingSource>();
  auto client = make_client(server.url("/"), ApiAuth::provider(source));
  ASSERT_THAT(get_text(client, "a"), HasValue());
  EXPECT_THAT(server.seen().back().all("authorization"), ::testing::ElementsAre("Bearer v0"));
  EXPECT_THAT(zelvo_testing::run_async(refresh_credentials(client)), HasValue());
  ASSERT_THAT(get_text(client, "b"), HasValue());
  EXPECT_THAT(server.seen().back().all("authorization"), ::testing::ElementsAre("Bearer v1"));

  // With the source failing, the request must not go out without credentials: the source's message
  // is returned and the request count stays the same.
  source->fail_header = true;
  const int before = server.requests();
  EXPECT_THAT(get_text(client, "c"), ErrorIs("token file unreadable"));
  EXPECT_EQ(server.requests(), before);

  auto bearer = make_client(server.url("/"), ApiAuth::bearer_token("t"));
  // A fixed token and a source without a refresh of its own give the same message, so callers need
  // not tell them apart.
  EXPECT_THAT(zelvo_testing::run_async(refresh_credentials(bearer)), ErrorIs("credential refresh not supported"));
  auto plain = make_client(server.url("/"), ApiAuth::provider(std::make_shared<PlainSource>()));
  EXPECT_THAT(zelvo_testing::run_async(refresh_credentials(plain)), ErrorIs("credential refresh not supported"));
}

TEST(ApiClientTransport, RedirectRules) {
  // An empty `loopback` means the redirect is followed, otherwise it holds the reason for refusal.
  // HTTPS may go to another host, plain HTTP only to a loopback name or address, and a host that
  // merely begins with "localhost" does not count. FTP is refused even on localhost. A visited
  // count of 10 still passes and 11 does not.
  const struct {
    std::string target;
    std::size_t visited;
    std::optional<std::string> loopback;
  } loopback_cases[] = {
      {"http://localhost:8080/x", 1, std::nullopt},
      {"http://LocalHost/x", 1, std::nullopt},
      {"http://127.0.0.1/x", 3, std::nullopt},
      {"http://127.9.8.7/x", 3, std::nullopt},
      {"http://[::1]:99/x", 10, std::nullopt},
      {"https://example.org/x", 1, std::nullopt},
      {"http://example.org/x", 1, "redirect violates the loopback transport policy"},
      {"http://localhost.example.org/x", 1, "redirect violates the loopback transport policy"},
      {"ftp://localhost/x", 1, "redirect violates the loopback transport policy"},
      {"https://example.org/x", 11, "too many redirects"},
  };
  for (const auto& c : loopback_cases) {
    EXPECT_EQ(loopback_redirect_policy(c.target, c.visited), c.loopback) << c.target << " " << c.visited;
  }
  const auto origin = url_origin("https://api.example.org/v1");
  // The default port is written out, so an address with port 443 and one without compare as equal.
  ASSERT_EQ(origin, "https://api.example.org:443");
  // Scheme, host and port must all match, with the host compared regardless of case. This policy
  // stops sooner than the loopback one: 9 visited is followed, 10 is refused.
  const struct {
    std::string target;
    std::size_t visited;
    bool followed;
    std::string refusal;
  } same_origin_cases[] = {
      {"https://api.example.org:443/v2", 1, true, ""},
      {"https://API.example.org/other", 9, true, ""},
      {"https://api.example.org:8443/v1", 1, false, "redirect crosses the authenticated request origin"},
      {"http://api.example.org/v1", 1, false, "redirect crosses the authenticated request origin"},
      {"https://evil.example.org/v1", 1, false, "redirect crosses the authenticated request origin"},
      {"https://api.example.org/v1", 10, false, "too many redirects"},
  };
  for (const auto& c : same_origin_cases) {
    auto outcome = same_origin_redirect_policy(*origin, c.target, c.visited);
    // As in the loopback policy, an empty outcome means the redirect is followed.
    EXPECT_EQ(!outcome.has_value(), c.followed) << c.target;
    if (outcome) {
      EXPECT_EQ(*outcome, c.refusal) << c.target;
    }
  }
  EXPECT_EQ(url_origin("mailto:x@example.org"), std::nullopt);
  // A target without an origin must not match an empty origin string and be followed on that
  // ground.
  EXPECT_TRUE(same_origin_redirect_policy("", "mailto:x@example.org", 1).has_value());
}

// A token source that always gives one header.
class FixedHeaderSource : public AuthProvider {
 public:
  FixedHeaderSource(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  // Returns whatever name it was given, so the test can put a key in a header that no redirect
  // rule knows by a standard name.
  awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header() const override {
    co_return std::pair<std::string, std::string>(name_, value_);
  }

 private:
  std::string name_;
  std::string value_;
};

TEST(ApiClientTransport, AKeyHeaderIsNotCarriedToAnotherOriginByARedirect) {
  // Covers a key the client holds itself and one that a token source supplies at send time; both
  // have to be dropped at the border.
  const std::vector<std::pair<std::string, ApiAuth>> cases{
      {"x-api-key", ApiAuth::api_key("x-api-key", "sk-norrick-secret")},
      {"api-key", ApiAuth::provider(std::make_shared<FixedHeaderSource>("api-key", "sk-norrick-secret"))}};
  for (const auto& [header, auth] : cases) {
    // The same server under another host name is another origin.
    std::string other_origin;
    // The handler captures `other_origin` by reference, because the port is known only once the
    // server runs. It is filled in before the first request is sent.
    RecordingServer server([&](Exchange& ex) -> awaitable<void> {
      const std::string target(ex.request.target());
      if (target == "/v1/near") {
        ZELVO_TEST_RESPOND(ex, 302, {{"Location", "/v1/landed"}}, "");
      } else if (target == "/v1/far") {
        ZELVO_TEST_RESPOND(ex, 307, {{"Location", other_origin + "/v1/landed"}}, "");
      } else {
        ZELVO_TEST_RESPOND(ex, 200, {}, "arrived");
      }
    });
    other_origin = "http://localhost:" + std::to_string(server.port());
    auto client = make_client(server.url("/v1/"), auth);
    EXPECT_THAT(get_text(client, "near"), HasValue()) << header;
    EXPECT_THAT(get_text(client, "far"), HasValue()) << header;
    const auto seen = server.seen();
    // Two requests with one redirect each make four entries: near, its landing, far, its landing.
    // The indexes below rely on that order.
    ASSERT_EQ(seen.size(), 4u) << header;
    // Within the origin the key goes along; the hop to the other origin arrives without it.
    EXPECT_THAT(seen[1].all(header), ::testing::ElementsAre("sk-norrick-secret")) << header;
    EXPECT_THAT(seen[2].all(header), ::testing::ElementsAre("sk-norrick-secret")) << header;
    EXPECT_EQ(seen[3].target, "/v1/landed");
    EXPECT_TRUE(seen[3].all(header).empty()) << header;
  }
}

TEST(ApiClientTransport, RedirectsFollowThePolicyOfTheClient) {
  // /hop/N redirects to /hop/N-1 until /hop/0 answers; /away redirects off loopback.
  RecordingServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target.starts_with("/hop/")) {
      // Skips the five characters of "/hop/", so "/hop/3" gives 3 and redirects to "/hop/2".
      const int n = std::stoi(target.substr(5));
      if (n > 0) {
        ZELVO_TEST_RESPOND(ex, 302, {{"Location", "/hop/" + std::to_string(n - 1)}}, "");
        // Without this return the handler would go on to write a second reply to the same request.
        co_return;
      }
      ZELVO_TEST_RESPOND(ex, 200, {}, "arrived");
    } else if (target == "/away") {
      ZELVO_TEST_RESPOND(ex, 307, {{"Location", "http://192.0.2.1/elsewhere"}}, "");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {}, "other");
    }
  });
  auto loopback = make_client(server.url("/"), ApiAuth::bearer_token("k")).with_loopback_policy();
  ASSERT_THAT(loopback, HasValue());
  // Path "hop/10" takes ten redirects to reach "/hop/0", the most this policy follows; "hop/11"
  // needs one more and fails.
  auto ten = get_text(*loopback, "hop/10");
  ASSERT_THAT(ten, HasValue());
  EXPECT_EQ(ten->second, "arrived");
  EXPECT_THAT(get_text(*loopback, "hop/11"), FailsWith("too many redirects"));
  EXPECT_THAT(get_text(*loopback, "away"), FailsWith("redirect violates the loopback transport policy"));
  // In deadline mode the refusal passes through the ProviderError mapping, so it reads as a
  // redirect error and counts as a failed request, not as a network problem.
  auto in_deadline_mode = get_text(*loopback, "away", true);
  ASSERT_FALSE(in_deadline_mode.has_value());
  EXPECT_EQ(in_deadline_mode.error().to_provider_error().kind(), ProviderErrorKind::RequestFailed);
  EXPECT_THAT(in_deadline_mode.error().text(), HasSubstr("Redirect error"));

  auto same_origin = make_client(server.url("/"), ApiAuth::bearer_token("k")).with_same_origin_redirects();
  ASSERT_THAT(same_origin, HasValue());
  // The limit is one lower than under the loopback policy: nine redirects succeed and ten fail.
  EXPECT_THAT(get_text(*same_origin, "hop/9"), HasValue());
  EXPECT_THAT(get_text(*same_origin, "hop/10"), FailsWith("too many redirects"));
  EXPECT_THAT(get_text(*same_origin, "away"), FailsWith("redirect crosses the authenticated request origin"));
  // Every followed hop kept the credentials: it stayed on the origin.
  for (const auto& seen : server.seen()) EXPECT_THAT(seen.all("authorization"), ::testing::ElementsAre("Bearer k"));

  // The response names the address that answered, for the texts of its errors.
  for (bool deadline : {false, true}) {
    // No policy is chosen here, so this also shows that a plain client follows redirects within
    // its origin.
    auto plain = make_client(server.url("/"));
    auto answered = zelvo_testing::run_async([&]() -> awaitable<std::string> {
      ApiRequest request(plain, "hop/3");
      request.use_response_deadline = deadline;
      auto response = co_await std::move(request).get();
      // On failure the error text is returned in place of the address, so a mismatch below shows
      // what went wrong.
      co_return response ? response->url : response.error().text();
    }());
    EXPECT_EQ(answered, server.url("/hop/0")) << deadline;
  }

  // This policy needs the origin of the base URL at once, so a bad base fails here and not with
  // the first request as it does elsewhere.
  auto bad_base = make_client("no base").with_same_origin_redirects();
  EXPECT_THAT(bad_base, zelvo_testing::HasError(::testing::Property(&ApiError::text, StartsWith("Invalid base URL: "))));
}

TEST(ApiClientTransport, HttpsOnlyRefusesPlainHttpBeforeSending) {
  RecordingServer server;
  auto client = make_client(server.url("/")).with_https_only();
  // The client can be created although its base is plain HTTP; the refusal comes with the send,
  // and the count of 0 shows that no request reached the server.
  ASSERT_THAT(client, HasValue());
  auto sent = get_text(*client, "models");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(server.requests(), 0);
}

TEST(ApiClientTls, SettingsAreReadInPairsAndTheirFilesChecked) {
  zelvo_testing::TempDir dir;
  // Every call writes the same file name anew, so each configuration has to be used before the
  // next one is written, as the full expressions below do.
  auto config_with = [&](std::string yaml) {
    return std::make_unique<zelvo::config::Config>(std::vector<std::filesystem::path>{dir.write("config.yaml", yaml)});
  };
  // Without any of the settings the result is a success holding no TLS configuration, which is
  // distinct from an error.
  EXPECT_THAT(load_provider_tls_config(*config_with("other: 1\n")), HasValue(std::optional<ProviderTlsConfig>()));
  // Certificate and key are useful only together, so either one alone is an error that names the
  // setting found and the one absent.
  EXPECT_THAT(load_provider_tls_config(*config_with("ZELVO_CLIENT_CERT_PATH: /c.pem\n")),
              ErrorIs("Client certificate provided (ZELVO_CLIENT_CERT_PATH) but no private key (ZELVO_CLIENT_KEY_PATH)"));
  EXPECT_THAT(load_provider_tls_config(*config_with("ZELVO_CLIENT_KEY_PATH: /k.pem\n")),
              ErrorIs("Client private key provided (ZELVO_CLIENT_KEY_PATH) but no certificate (ZELVO_CLIENT_CERT_PATH)"));
  auto both = load_provider_tls_config(
      *config_with("ZELVO_CLIENT_CERT_PATH: /c.pem\nZELVO_CLIENT_KEY_PATH: /k.pem\nZELVO_CA_CERT_PATH: /ca.pem\n"));
  ASSERT_THAT(both, HasValue());
  ASSERT_TRUE(both->has_value());
  EXPECT_EQ((*both)->client_identity, std::make_pair(std::filesystem::path("/c.pem"), std::filesystem::path("/k.pem")));
  EXPECT_EQ((*both)->ca_bundle, std::filesystem::path("/ca.pem"));

  const auto missing = dir.path() / "missing.pem";
  const auto not_pem = dir.write("not.pem", "hello\n");
  // The cases walk through the order of the checks. With both files missing the certificate is
  // reported first; a readable certificate moves the failure on to the key; two readable files
  // that are not PEM fail when the identity is made. The CA file is likewise read before it is
  // parsed.
  const struct {
    ProviderTlsConfig tls;
    std::string prefix;
  } cases[] = {
      {{std::make_pair(missing, missing), std::nullopt}, "Failed to read client certificate: "},
      {{std::make_pair(not_pem, missing), std::nullopt}, "Failed to read client private key: "},
      {{std::make_pair(not_pem, not_pem), std::nullopt}, "Failed to create identity from cert and key: "},
      {{std::nullopt, missing}, "Failed to read CA certificate: "},
      {{std::nullopt, not_pem}, "Failed to parse CA certificate bundle: "},
  };
  for (const auto& c : cases) {
    // The files are opened when the client is created, so a bad path shows up before any request
    // is made.
    auto client = api_client_with_default_timeout("https://api.example.org", ApiAuth::none(), c.tls);
    ASSERT_FALSE(client.has_value()) << c.prefix;
    EXPECT_THAT(client.error().text(), StartsWith(c.prefix));
  }
}

TEST(ApiClientHelpers, CustomHeadersText) {
  const HeaderMap expected{{"A", "3"}, {"B", "2"}};
  // Entries are split at commas and trimmed around name and value. "C" has no "=" and is dropped,
  // and the second "A" replaces the first, leaving A=3 and B=2.
  EXPECT_EQ(parse_custom_headers("A = 1 ,B=2,C,A=3"), expected);
  EXPECT_EQ(parse_custom_headers(""), HeaderMap{});
  // Only the first "=" separates name and value, so a value may contain more of them.
  EXPECT_EQ(parse_custom_headers("X-Key=a=b"), (HeaderMap{{"X-Key", "a=b"}}));
}

TEST(ApiClientHelpers, EndpointPathFromBasePath) {
  // A known endpoint at the end of the base is swapped for the target, keeping the prefix:
  // "/openai/chat/completions/" becomes "/openai/models". A base that already contains the target
  // stays as it is. Otherwise the fallback is used, with exactly one leading slash if the base
  // began with one, which is why "/" with "//v1/models" gives "/v1/models" while an empty base
  // gives "v1/models".
  const struct {
    std::string base;
    std::string target;
    std::string fallback;
    std::string path;
  } cases[] = {
      {"v1/chat/completions", "responses", "v1/responses", "v1/responses"},
      {"/openai/chat/completions/", "models", "v1/models", "/openai/models"},
      {"v1/responses/", "models", "v1/models", "v1/models"},
      {"/custom", "responses", "v1/responses", "/v1/responses"},
      {"", "models", "v1/models", "v1/models"},
      {"/", "models", "//v1/models", "/v1/models"},
      {"/api/v1/models", "models", "v1/models", "/api/v1/models"},
      {"/models/extra", "models", "v1/models", "/models/extra"},
      // the test ignores case, the replacement does not
      {"/V1/Chat/Completions", "responses", "v1/responses", "/V1/Chat/Completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_path_from_base_path(c.base, c.target, c.fallback), c.path) << c.base;
  }
}

TEST(ApiClientHelpers, ModelListReaders) {
  // Of the five entries only two have a string id; the number, the missing id and the bare string
  // are skipped without an error.
  const auto array = ordered_json::parse(R"([{"id":"b"},{"id":3},{"name":"x"},"str",{"id":"a"}])");
  // This reader keeps the order of the reply, whereas openai_model_ids below sorts, so the same
  // input gives b, a here and a, b there.
  EXPECT_THAT(model_ids_from_array(array), ::testing::ElementsAre("b", "a"));
  // The prefix "models/" is cut off where present; a name without it passes unchanged.
  EXPECT_THAT(model_names_from_array(ordered_json::parse(R"([{"name":"models/gemini-x"},{"name":"plain"},{"name":1}])")),
              ::testing::ElementsAre("gemini-x", "plain"));
  EXPECT_THAT(openai_model_ids(ordered_json{{"data", array}}), HasValue(::testing::ElementsAre("a", "b")));
  EXPECT_THAT(openai_model_ids(array), HasValue(::testing::ElementsAre("a", "b")));
  // Both an object with "data" and a bare array are accepted; an array under another key is an
  // error, not an empty list.
  EXPECT_EQ(openai_model_ids(ordered_json{{"models", array}}).error(),
            ProviderError::request_failed("Missing models array in JSON response"));
}

TEST(ApiClientHelpers, OpenAiCompatibleModelListing) {
  // Every path answers 200, so the differences below come from the body alone. The last branch
  // sends JSON that is cut off.
  RecordingServer server([](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    if (target == "/ok/models") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"data":[{"id":"z"},{"id":"m"}]})");
    } else if (target == "/err/models") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"error":{"message":"bad key"}})");
    } else if (target == "/nodata/models") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"items":[]})");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"items":[)");
    }
  });
  auto list = [&](std::string base) {
    auto client = make_client(server.url(base));
    return zelvo_testing::run_async(fetch_openai_compatible_models(client));
  };
  EXPECT_THAT(list("/ok/"), HasValue(::testing::ElementsAre("m", "z")));
  // An error object counts even under a 200 status and becomes an authentication error with its
  // message.
  EXPECT_EQ(list("/err/").error(), ProviderError::authentication("bad key"));
  EXPECT_EQ(list("/nodata/").error(), ProviderError::request_failed("Missing 'data' array in models response"));
  // Just the beginning is compared, since the parser's own message follows it.
  EXPECT_THAT(list("/broken/").error().to_string(), StartsWith("Request failed: Response body is not valid JSON: "));
}

// A provider on the OpenAI-compatible pattern: its refresh is its client's, and one attempt is a
// judged POST of the chat path.
class ClientProvider : public zelvo_provider_types::Provider {
 public:
  explicit ClientProvider(ApiClient client) : client_(std::move(client)) {}
  std::string name() const override { return "client"; }
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig&, std::string_view, std::span<const zelvo_provider_types::Message>,
      std::span<const zelvo_provider_types::mcp::Tool>) const override {
    // The tests drive attempt() directly, so streaming needs no more than a result that says it is
    // not there.
    co_return std::unexpected(ProviderError::not_implemented("stream"));
  }
  zelvo_provider_types::ProviderResult<void> refresh_credentials() const override {
    auto refreshed = co_await zelvo_providers::refresh_credentials(client_);
    // The retry code deals in ProviderError, so the client's error is converted, keeping its text.
    if (!refreshed) co_return std::unexpected(ProviderError::authentication(refreshed.error().text()));
    co_return std::expected<void, ProviderError>{};
  }
  auto attempt() const {
    // Returns a callable rather than an awaitable, because an awaitable runs once and a retry
    // needs a new one each time. It captures `this`, so the provider must outlive the retry loop.
    return [this]() -> awaitable<std::expected<ordered_json, ProviderError>> {
      ApiRequest request(client_, "chat/completions");
      // In this mode the deadline also covers reading the body in handle_json_response.
      request.use_response_deadline = true;
      ordered_json body;
      body["model"] = "m";
      auto sent = co_await std::move(request).post_json(body);
      if (!sent) co_return std::unexpected(sent.error().to_provider_error());
      auto judged = co_await handle_json_response(std::move(*sent));
      co_return judged;
    };
  }

 private:
  ApiClient client_;
};

TEST(ApiClientRetry, A401IsRetriedOnceAfterTheCredentialsAreRefreshed) {
  // Clears the variable for the length of the test, so a value set in the environment cannot
  // change how the retries behave.
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  // Only the renewed token is accepted.
  RecordingServer server([](Exchange& ex) -> awaitable<void> {
    if (ex.header("authorization") == "Bearer v1") {
      ZELVO_TEST_RESPOND(ex, 200, {}, R"({"ok":true})");
    } else {
      ZELVO_TEST_RESPOND(ex, 401, {}, R"({"error":{"message":"token expired"}})");
    }
  });
  auto source = std::make_shared<CountingSource>();
  ClientProvider refreshing(make_client(server.url("/v1"), ApiAuth::provider(source)));
  auto ok = zelvo_testing::run_async(zelvo_provider_types::with_retry(refreshing, refreshing.attempt()));
  EXPECT_THAT(ok, HasValue(ordered_json::parse(R"({"ok":true})")));
  // The first attempt carries "v0" and gets a 401, one refresh makes it "v1", and the second
  // attempt succeeds: one refresh and two requests.
  EXPECT_EQ(source->refreshes, 1);
  EXPECT_EQ(server.requests(), 2);

  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_provider_types::retry"));
  // A fixed token cannot be refreshed, so a second attempt would be pointless. The caller gets the
  // original 401 error, and the failed refresh appears only in the log.
  ClientProvider fixed(make_client(server.url("/v1"), ApiAuth::bearer_token("v0")));
  auto refused = zelvo_testing::run_async(zelvo_provider_types::with_retry(fixed, fixed.attempt()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Authentication);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("token expired"));
  // The count goes on from the 2 requests of the first provider, so 3 means a single attempt was
  // made here.
  EXPECT_EQ(server.requests(), 3);
  EXPECT_THAT(log.at("warning"),
              ::testing::ElementsAre("Credential refresh failed, returning original auth error: "
                                     "Authentication(\"credential refresh not supported\")"));
}

TEST(ApiClientRetry, RateLimitsWaitForTheServersDelayOrBackOff) {
  using namespace std::chrono_literals;
  // The first two answers of each path are 429s; "/v1/hinted" names its delay.
  std::atomic<int> hinted{0}, plain{0};
  RecordingServer server([&](Exchange& ex) -> awaitable<void> {
    const bool with_hint = std::string(ex.request.target()).starts_with("/hinted");
    auto& count = with_hint ? hinted : plain;
    // The old value is compared, so calls 1 and 2 get a 429 and the third succeeds, giving two
    // waits for each provider.
    if (count++ < 2) {
      if (with_hint) {
        ZELVO_TEST_RESPOND(ex, 429, {{"Retry-After", "7"}}, R"({"error":{"message":"slow down"}})");
      } else {
        ZELVO_TEST_RESPOND(ex, 429, {}, R"({"error":{"message":"slow down"}})");
      }
      co_return;
    }
    ZELVO_TEST_RESPOND(ex, 200, {}, R"({"n":3})");
  });
  std::vector<std::chrono::nanoseconds> waits;
  // Stands in for the real timer: it notes the requested delay and returns at once, so the delays
  // can be checked without waiting for them.
  zelvo_provider_types::RetryWait record = [&](std::chrono::nanoseconds d) -> awaitable<void> {
    waits.push_back(d);
    co_return;
  };
  {
    platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
    ClientProvider provider(make_client(server.url("/hinted/")));
    auto result = zelvo_testing::run_async(zelvo_provider_types::with_retry(provider, provider.attempt(), record));
    EXPECT_THAT(result, HasValue());
    // The server's delay is used exactly, with no spread added and no doubling for the second
    // wait.
    EXPECT_THAT(waits, ::testing::ElementsAre(7s, 7s));
  }
  waits.clear();
  {
    platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
    ClientProvider provider(make_client(server.url("/plain/")));
    auto result = zelvo_testing::run_async(zelvo_provider_types::with_retry(provider, provider.attempt(), record));
    EXPECT_THAT(result, HasValue());
    ASSERT_EQ(waits.size(), 2u);
    // Without a hint the bounds allow 20 percent either way around 1 second and then 2 seconds, so
    // the delay doubles and carries a random share.
    EXPECT_GE(waits[0], 800ms);
    EXPECT_LT(waits[0], 1200ms);
    EXPECT_GE(waits[1], 1600ms);
    EXPECT_LT(waits[1], 2400ms);
  }
  {
    // With the switch on, the real timer is never asked.
    plain = 0;
    // The counter was reset just above because the previous block used up its 429 answers;
    // otherwise the first attempt would succeed and no back-off would be due.
    platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::string("true"));
    ClientProvider provider(make_client(server.url("/plain/")));
    const auto started = std::chrono::steady_clock::now();
    auto result = zelvo_testing::run_async(zelvo_provider_types::with_retry(provider, provider.attempt()));
    EXPECT_THAT(result, HasValue());
    // 800 ms is the shortest first delay accepted above, so even one real wait would break this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  }
}

TEST(ApiClientSecrets, AKeyReachesNoErrorLogOrRequestLog) {
  const std::string key = "sk-zelvo-secret-7f3a9c";
  zelvo_testing::TempDir root;
  // Points the state directory at the temporary folder, where the request-log files are read back
  // at the end. It has to be in place before the log is installed.
  platform::ScopedEnv state_root("ZELVO_PATH_ROOT", root.path().string());
  // The request log can be installed once per process, so finding it already there is fine; any
  // other error is not.
  if (auto installed = zelvo_provider_types::install_request_log(zelvo_provider_types::kRequestLogKeep); !installed) {
    ASSERT_EQ(installed.error(), "request logger is already installed");
  }
  // Captured from debug level up, so that messages hidden in normal use are searched as well.
  zelvo_testing::LogCapture status_log(*zelvo_common::log_target("zelvo_providers::http_status"), spdlog::level::debug);
  zelvo_testing::LogCapture retry_log(*zelvo_common::log_target("zelvo_provider_types::retry"), spdlog::level::debug);

  RecordingServer server([](Exchange& ex) -> awaitable<void> {
    ZELVO_TEST_RESPOND(ex, 401, {{"Content-Type", "application/json"}, {"x-request-id", "req-1"}},
                       R"({"error":{"message":"invalid credentials"}})");
  });
  // A port that nothing listens on, for a transport failure.
  std::string closed_url;
  {
    // The server takes a port and gives it up when the block ends, which leaves an address where
    // connections fail.
    TestServer gone([](Exchange&) -> awaitable<void> { co_return; });
    closed_url = gone.url("/v1");
  }
  zelvo_provider_types::ModelConfig model;
  model.model_name = "gpt-example";
  const ordered_json body = ordered_json::parse(R"({"model":"gpt-example","messages":[]})");
  zelvo_provider_types::ProviderRetryConfig settings;
  settings.max_retries = 1;
  auto no_wait = [](std::chrono::nanoseconds) -> awaitable<void> { co_return; };

  struct Case {
    std::string base;
    ApiAuth auth;
    bool deadline;
  };
  // The cases combine a bearer token and a key header with a server that refuses the key and one
  // that is gone, in both deadline modes. The last one fails earlier still, when the header is
  // built.
  const Case cases[] = {
      {server.url("/v1"), ApiAuth::bearer_token(key), false},
      {server.url("/v1"), ApiAuth::api_key("x-api-key", key), true},
      {closed_url, ApiAuth::bearer_token(key), false},
      {closed_url, ApiAuth::api_key("api-key", key), true},
      // a key that cannot be sent as a header value
      {server.url("/v1"), ApiAuth::api_key("x-api-key", key + "\n"), false},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    auto client = make_client(c.base, c.auth);
    // Opens a request-log entry for this case, as a real provider call would; the error is added
    // to it further down.
    auto writer = zelvo_testing::run_async(zelvo_provider_types::request_log_write_request(model, body));
    ASSERT_THAT(writer, HasValue());
    auto result = zelvo_testing::run_async(zelvo_provider_types::retry_operation(
        settings,
        [&]() -> awaitable<std::expected<ordered_json, ProviderError>> {
          ApiRequest request(client, "chat/completions");
          request.use_response_deadline = c.deadline;
          auto sent = co_await std::move(request).post_json(body);
          if (!sent) {
            // The client's error is collected before conversion, because its text may differ from
            // that of the ProviderError made from it.
            outputs.push_back(sent.error().text());
            co_return std::unexpected(sent.error().to_provider_error());
          }
          auto judged = co_await handle_json_response(std::move(*sent));
          co_return judged;
        },
        no_wait));
    ASSERT_FALSE(result.has_value());
    outputs.push_back(result.error().to_string());
    // The debug form is collected too, since it is written separately from the user's text and
    // could show other fields.
    outputs.push_back(result.error().debug_string());
    ASSERT_THAT(zelvo_provider_types::request_log_write_error(*writer, result.error()), HasValue());
    // Lets go of the writer before the next case opens one, so each case ends up in a file of its
    // own.
    writer->reset();
  }
  EXPECT_EQ(server.requests(), 2);  // one try each of the sendable cases: 401 is not retried
  for (const auto& line : status_log.lines()) outputs.push_back(line);
  for (const auto& line : retry_log.lines()) outputs.push_back(line);
  // Guards against an empty search: without captured lines the final check would pass while
  // proving nothing.
  EXPECT_FALSE(status_log.lines().empty());
  // Waits for queued log writes to be finished before the files are read.
  zelvo::config::request_log_drain();
  // One file for each of the five cases. Each must contain an error entry, which shows that the
  // failure was logged and that there is text to search.
  for (int i = 0; i < 5; ++i) {
    const auto text = zelvo_testing::read_file(root.path() / "state" / "logs" /
                                               ("llm_request." + std::to_string(i) + ".jsonl"));
    EXPECT_THAT(text, HasSubstr("\"error\":")) << i;
    outputs.push_back(text);
  }
  for (const auto& output : outputs) {
    // Looks for a fragment from inside the key, so a text that cuts off the beginning or the end
    // is caught as well.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("zelvo-secret"))) << output;
  }
}

}  // namespace
}  // namespace zelvo_providers
