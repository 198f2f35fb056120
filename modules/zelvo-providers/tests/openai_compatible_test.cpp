/*
 * Drives one OpenAiCompatibleProvider at a time against a scripted service double and checks both
 * ends of the exchange: the requests that arrive and the strings, errors and log lines that a turn
 * leaves behind. A test puts its replies in the double's queue before it runs the provider,
 * because the replies are handed out in that order. The provider is built on a client whose base
 * URL is the double's, and its last constructor argument chooses between a streamed and a complete
 * reply. Results come back through turn or run_async, and the recorded requests are read after
 * that.
 */
#include "zelvo-providers/openai_family/openai_compatible.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-providers/tests/reply_items.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
namespace chat = zelvo_testing::chat;
using namespace std::chrono_literals;
using asio::awaitable;
using nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::drain;
using testing_support::RequestLogRoot;
using zelvo_testing::HasValue;
using zelvo_testing::ModelServiceDouble;

// A distinctive text, so that the error and log checks can search for it and notice if the key was
// copied into a message.
const std::string kKey = "sk-compat-secret-5e1d";

// Without a second argument the client authenticates with kKey as a bearer token; the refresh
// tests pass their own ApiAuth instead.
ApiClient client_for(const std::string& base, ApiAuth auth = ApiAuth::bearer_token(kKey)) {
  auto client = api_client_with_timeout(base, std::move(auth), 10s);
  EXPECT_THAT(client, HasValue());
  return std::move(*client);
}

// Used where a test calls stream itself; it carries the same model name as turn, so expectations
// on the model hold either way.
pt::ModelConfig model_settings() {
  pt::ModelConfig model;
  model.model_name = "zelvo-model";
  return model;
}

// One turn of the engine with the model "zelvo-model" and a system prompt.
std::vector<std::string> turn(const OpenAiCompatibleProvider& provider, pt::ProviderError* error = nullptr) {
  // The returned strings have a prefix for their kind: "text:", "call:", "usage:in/out id=...
  // model=...", or a lone "failed:" entry when the turn does not succeed.
  return testing_support::run_turn(provider, "zelvo-model", "be brief", error);
}

// A token source that counts its refreshes and fails them when told to.
class CountingSource final : public AuthProvider {
 public:
  explicit CountingSource(bool refresh_fails) : refresh_fails_(refresh_fails) {}
  asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header() const override {
    // The token carries the number of refreshes so far: "token-0" before the first, "token-1"
    // after it. A recorded request thereby shows whether it was built before or after a refresh.
    co_return std::pair<std::string, std::string>("Authorization", "Bearer token-" + std::to_string(refreshes.load()));
  }
  asio::awaitable<std::expected<void, std::string>> refresh_credentials() const override {
    // Counted before the failure check, so a refresh that fails is counted too.
    ++refreshes;
    if (refresh_fails_) co_return std::unexpected(std::string("sign-in command exited with status 2"));
    co_return std::expected<void, std::string>();
  }
  // Mutable because the overridden methods are const, and atomic so that the test may read it
  // whatever thread runs the coroutine.
  mutable std::atomic<int> refreshes{0};

 private:
  bool refresh_fails_;
};

TEST(OpenAiCompatibleEngine, ThePathPrefixGoesBeforeChatCompletions) {
  for (const std::string prefix : {"", "v1/", "openai/deployments/example/"}) {
    // A new double for each prefix, so that requests()[0] belongs to the current round.
    ModelServiceDouble service;
    chat::StreamScript script;
    script.text = {"ok"};
    service.enqueue(script.reply());
    OpenAiCompatibleProvider provider(client_for(service.base_url()), "example", prefix, true);
    turn(provider);
    ASSERT_EQ(service.requests().size(), 1u);
    // The prefix brings its own trailing slash and the provider adds none: "v1/" gives
    // "/v1/chat/completions".
    EXPECT_EQ(service.requests()[0].path, "/" + prefix + "chat/completions");
    EXPECT_EQ(service.requests()[0].method, "POST");
  }
}

TEST(OpenAiCompatibleEngine, AStreamedTurnHandsOverTextToolCallsAndUsage) {
  // Has to exist before the turn, since entry() further down reads what the turn logged.
  RequestLogRoot root;
  ModelServiceDouble service;
  chat::StreamScript script;
  script.text = {"Sure, ", "looking."};
  script.tool_calls = {{"call_7", "read_file", R"({"path":"notes.txt"})", 5}};
  script.usage = zelvo_testing::TokenUsage{21, 9};
  service.enqueue(script.reply().with_header("x-request-id", "req-s1"));
  OpenAiCompatibleProvider provider(client_for(service.base_url()), "example", "", true);

  const auto out = turn(provider);
  // The first fragment arrives alone, not joined with "looking.", so text is passed on piece by
  // piece.
  EXPECT_EQ(out.front(), "text:Sure, ");
  EXPECT_THAT(out, Contains(R"(call:call_7 read_file {"path":"notes.txt"})"));
  // The token counts come from the script (21 in, 9 out) and the id from the x-request-id response
  // header, not from the body.
  EXPECT_THAT(out, Contains(StartsWith("usage:21/9 id=req-s1")));

  const auto sent = service.requests().at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kKey);
  const auto body = sent.json();
  EXPECT_EQ(body["model"], "zelvo-model");
  EXPECT_EQ(body["stream"], true);
  // The system prompt given to turn travels as the first entry of messages, and the user's text
  // follows it.
  EXPECT_EQ(body["messages"][0]["content"], "be brief");
  EXPECT_EQ(body["messages"][1]["content"], "hello");

  const auto lines = root.entry();
  // One line for the request and at least two for the stream; the assertion also guards the index
  // below.
  ASSERT_GE(lines.size(), 3u);
  // The first log line holds the request body exactly as it was sent, so a change to the body
  // after logging would show here.
  EXPECT_EQ(lines[0]["input"], body);
  EXPECT_EQ(lines[0]["model_config"]["model_name"], "zelvo-model");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("data")) << lines[i].dump();
}

TEST(OpenAiCompatibleEngine, ACompleteReplyIsOneItemWithItsDetails) {
  RequestLogRoot root;
  ModelServiceDouble service;
  auto reply = chat::completion("Here it is.", {{"call_2", "lookup", R"({"q":"zelvo"})"}}, "tool_calls",
                                zelvo_testing::TokenUsage{30, 12});
  // The reply's cost has to reach the usage record and mark its source as ProviderReported.
  reply["usage"]["cost"] = 0.0025;
  service.enqueue(zelvo_testing::json_reply(200, reply).with_header("x-request-id", "req-c1"));
  OpenAiCompatibleProvider provider(client_for(service.base_url()), "example", "", false);

  // The stream is read by hand because turn reduces usage to one string, while this test needs its
  // separate fields. The closure is a temporary that lives to the end of this full expression, so
  // its captures stay valid while run_async drives the coroutine.
  const auto out = zelvo_testing::run_async([&]() -> awaitable<std::vector<std::string>> {
    const std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "hello")};
    auto stream = co_await provider.stream(model_settings(), "", messages, {});
    std::vector<std::string> seen;
    if (!stream) co_return std::vector<std::string>{"failed:" + stream.error().to_string()};
    auto item = co_await (*stream)->next();
    // next() gives an optional around an expected: the outer layer is empty at the end of the
    // stream, the inner one holds an item or an error. ASSERT macros contain a plain return, which
    // a coroutine may not have, hence EXPECT followed by an if.
    EXPECT_TRUE(item && *item);
    if (item && *item && (*item)->usage) {
      const auto& usage = *(*item)->usage;
      EXPECT_EQ(usage.model, "zelvo-model");
      EXPECT_EQ(usage.request_id, "req-c1");
      EXPECT_EQ(usage.response_id, "chatcmpl-double");
      EXPECT_EQ(usage.finish_reasons, (std::vector<std::string>{"tool_calls"}));
      EXPECT_EQ(usage.cost, 0.0025);
      EXPECT_EQ(usage.cost_source, pt::CostSource::ProviderReported);
      EXPECT_EQ((*item)->message->id, "chatcmpl-double");
    }
    if (item) seen = testing_support::describe(*item);
    // Text, tool call and usage came in a single item, so the stream is already at its end. Asking
    // twice shows that the end is repeatable.
    EXPECT_FALSE((co_await (*stream)->next()).has_value());
    EXPECT_FALSE((co_await (*stream)->next()).has_value());
    co_return seen;
  }());
  EXPECT_THAT(out, ElementsAre("text:Here it is.", R"(call:call_2 lookup {"q":"zelvo"})",
                               "usage:30/12 id=req-c1 model=zelvo-model"));
  // The key is left out altogether for a complete reply rather than sent as false.
  EXPECT_FALSE(service.requests().at(0).json().contains("stream"));

  const auto lines = root.entry();
  // A complete reply leaves two lines, the request and the answer, and the second holds both the
  // message and its usage.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["usage"]["input_tokens"], 30);
  EXPECT_EQ(lines[1]["data"]["role"], "assistant");
}

TEST(OpenAiCompatibleEngine, ACompleteReplyWithoutUsageStillYieldsItsMessage) {
  ModelServiceDouble service;
  auto reply = chat::completion("plain", {}, "stop", {});
  // Removes the member itself, so the reply has no usage whatever the helper wrote for an empty
  // one.
  reply.erase("usage");
  service.enqueue(zelvo_testing::json_reply(200, reply));
  OpenAiCompatibleProvider provider(client_for(service.base_url()), "example", "", false);
  // Missing counts are shown as -1 and a missing request id as "-"; the model name then comes from
  // the request's configuration.
  EXPECT_THAT(turn(provider), ElementsAre("text:plain", "usage:-1/-1 id=- model=zelvo-model"));
}

TEST(OpenAiCompatibleEngine, AReplyThatIsNoChatCompletionFailsWithTheRequestIdWhenThereIsOne) {
  struct Case {
    zelvo_testing::ScriptedReply reply;
    std::string starts;
    std::string ends;
  };
  const Case cases[] = {
      {zelvo_testing::json_reply(200, ordered_json{{"object", "list"}}).with_header("x-request-id", "req-p"),
       "failed:Request failed: Failed to parse message: ", " (provider request id: req-p)"},
      {zelvo_testing::json_reply(200, ordered_json{{"choices", ordered_json::array()}}),
       "failed:Request failed: Failed to parse message: ", "no choices"},
      {zelvo_testing::text_reply(200, "application/json", "{not json").with_header("x-request-id", "req-q"),
       "failed:Request failed: Response body is not valid JSON: ", " (provider request id: req-q)"},
  };
  for (const auto& c : cases) {
    ModelServiceDouble service;
    service.enqueue(c.reply);
    OpenAiCompatibleProvider provider(client_for(service.base_url()), "example", "", false);
    const auto out = turn(provider);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], StartsWith(c.starts));
    EXPECT_THAT(out[0], ::testing::EndsWith(c.ends));
    // Both sides must agree on whether an id is mentioned. The "no choices" row sends no
    // x-request-id, so its error may not contain the phrase at all, which the suffix check alone
    // would not prove.
    EXPECT_EQ(out[0].find("provider request id") == std::string::npos,
              c.ends.find("provider request id") == std::string::npos);
  }
}

TEST(OpenAiCompatibleEngine, FailedCallsGiveThePartsErrorsAndLogAnErrorLine) {
  // Several rows run through four attempts; this keeps the retries from waiting in between.
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", "true");
  RequestLogRoot root;
  std::string closed_url;
  {
    // The double is destroyed at the end of the block, which leaves a URL where nothing listens
    // any more.
    ModelServiceDouble gone;
    closed_url = gone.base_url();
  }
  struct Case {
    std::vector<zelvo_testing::ScriptedReply> replies;
    pt::ProviderErrorKind kind;
    std::string part;
    // The number of attempts expected at the double: 4 is the first try plus three retries, 1
    // means that the failure was not retried.
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({{zelvo_testing::error_reply(401, "invalid api key").with_header("x-request-id", "req-a")},
                   pt::ProviderErrorKind::Authentication, "invalid api key (provider request id: req-a)", 1});
  // A 404 is retried like a server error here, and the final text is the provider's own wording
  // instead of the reply's "no such model".
  cases.push_back({{zelvo_testing::error_reply(404, "no such model"), zelvo_testing::error_reply(404, "no such model"),
                    zelvo_testing::error_reply(404, "no such model"), zelvo_testing::error_reply(404, "no such model")},
                   pt::ProviderErrorKind::RequestFailed, "Resource not found (404)", 4});
  cases.push_back({{zelvo_testing::rate_limited("slow down", 0), zelvo_testing::rate_limited("slow down", 0),
                    zelvo_testing::rate_limited("slow down", 0), zelvo_testing::rate_limited("slow down", 0)},
                   pt::ProviderErrorKind::RateLimitExceeded, "slow down", 4});
  // Four different failures in a row show that the error of the last attempt is the one reported.
  cases.push_back({{zelvo_testing::error_reply(503, "overloaded"), zelvo_testing::error_reply(500, "boom"),
                    zelvo_testing::error_reply(502, "bad gateway"), zelvo_testing::error_reply(500, "still down")},
                   pt::ProviderErrorKind::ServerError, "still down", 4});
  // A row without replies stands for the unreachable service: the client gets closed_url and the
  // new double sees no request.
  cases.push_back({{}, pt::ProviderErrorKind::NetworkError, "", 0});

  for (auto& c : cases) {
    ModelServiceDouble service;
    for (auto& reply : c.replies) service.enqueue(reply);
    const bool down = c.replies.empty();
    OpenAiCompatibleProvider provider(client_for(down ? closed_url : service.base_url()), "example", "", true);
    pt::ProviderError error = pt::ProviderError::not_configured();
    const auto out = turn(provider, &error);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(error.kind(), c.kind) << out[0];
    EXPECT_THAT(out[0], HasSubstr(c.part));
    EXPECT_EQ(service.requests().size(), c.requests) << out[0];
    EXPECT_THAT(out[0], ::testing::Not(HasSubstr(kKey)));
    EXPECT_THAT(error.debug_string(), ::testing::Not(HasSubstr(kKey)));

    const auto lines = root.entry();
    // Retries add no lines: after four attempts there is still one request line and one error
    // line.
    ASSERT_EQ(lines.size(), 2u) << out[0];
    EXPECT_EQ(lines[1], ordered_json({{"error", error.to_string()}}));
  }
  EXPECT_THAT(root.all_text(), ::testing::Not(HasSubstr(kKey)));
}

TEST(OpenAiCompatibleEngine, CredentialRefreshOnlyForATokenSource) {
  ModelServiceDouble service;
  auto refresh = [](const OpenAiCompatibleProvider& provider) {
    // A provider passed as a temporary lives until the caller's whole expression ends, and
    // run_async has finished by then.
    return zelvo_testing::run_async(provider.refresh_credentials());
  };
  EXPECT_EQ(refresh(OpenAiCompatibleProvider(client_for(service.base_url()), "example", "", true)),
            std::unexpected(pt::ProviderError::authentication("credential refresh not supported")));
  EXPECT_EQ(refresh(OpenAiCompatibleProvider(client_for(service.base_url(), ApiAuth::none()), "example", "", true)),
            std::unexpected(pt::ProviderError::authentication("credential refresh not supported")));

  // Held by shared_ptr because the test still reads the counter after the provider has taken its
  // share.
  auto failing = std::make_shared<CountingSource>(true);
  EXPECT_EQ(refresh(OpenAiCompatibleProvider(client_for(service.base_url(), ApiAuth::provider(failing)), "example",
                                             "", true)),
            std::unexpected(pt::ProviderError::authentication("sign-in command exited with status 2")));
  EXPECT_EQ(failing->refreshes.load(), 1);
}

TEST(OpenAiCompatibleEngine, A401IsSentAgainOnceAfterARefreshOfTheTokenSource) {
  ModelServiceDouble service;
  // The order of the queue matters: the 401 answers the first attempt and the stream answers the
  // repeated one.
  service.enqueue(zelvo_testing::error_reply(401, "token expired"));
  chat::StreamScript script;
  script.text = {"welcome back"};
  service.enqueue(script.reply());
  auto source = std::make_shared<CountingSource>(false);
  OpenAiCompatibleProvider provider(client_for(service.base_url(), ApiAuth::provider(source)), "example", "", true);
  const auto out = turn(provider);
  EXPECT_THAT(out, Contains("text:welcome back"));
  EXPECT_EQ(source->refreshes.load(), 1);
  ASSERT_EQ(service.requests().size(), 2u);
  // The header is built anew for each attempt; a cached one would send "token-0" twice.
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer token-0");
  EXPECT_EQ(service.requests()[1].header("authorization"), "Bearer token-1");

  // A bearer token cannot be renewed: the 401 comes back after one try.
  service.enqueue(zelvo_testing::error_reply(401, "token expired"));
  OpenAiCompatibleProvider fixed(client_for(service.base_url()), "example", "", true);
  EXPECT_THAT(turn(fixed), ElementsAre(HasSubstr("token expired")));
  // The double is the one used above, so its two earlier requests count: 2 + 1 = 3.
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST(OpenAiCompatibleEngine, TheModelListIsTheEndpointsSorted) {
  ModelServiceDouble service;
  // The version is part of the base URL here, so the provider itself only adds "models".
  service.route("GET", "/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"zeta", "alpha", "mid"})));
  OpenAiCompatibleProvider provider(client_for(service.base_url() + "/v1"), "example", "", true);
  auto models = zelvo_testing::run_async(provider.fetch_supported_models());
  ASSERT_THAT(models, HasValue());
  // The double lists zeta, alpha, mid; the provider does the sorting.
  EXPECT_EQ(*models, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(service.requests().at(0).header("authorization"), "Bearer " + kKey);
}

}  // namespace
}  // namespace zelvo_providers
