/*
 * Drives the OpenRouter provider and its model-list helpers against a scripted service, then
 * checks what was sent, returned and logged. Replies are queued or routed before the call that
 * consumes them and recorded requests are read afterwards, so statement order inside a test
 * matters. Fixture joins the service, the provider and a hand-set clock, which lets cache
 * lifetimes pass without waiting. run_stream reduces a whole streaming call to strings, and
 * models_reply supplies the catalogue shared by the list, cache and context-limit tests. The
 * construction test works from configuration files and needs no service.
 */
#include "zelvo-providers/openrouter/openrouter_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/join_all.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-providers/tests/reply_items.hpp"
#include "zelvo/config/config.hpp"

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
using testing_support::drain;
using testing_support::RequestLogRoot;
using zelvo_testing::HasValue;
using zelvo_testing::ModelServiceDouble;
using zelvo_testing::run_async;

// One distinctive value for the whole file, so a plain text search through logs and error strings
// shows whether the key leaked into them.
constexpr std::string_view kKey = "sk-or-test-secret-4711";

// Tests that loop over cases build a new Fixture per case; that way posts()[0] belongs to the
// current case and leftover replies cannot reach the next one.
struct Fixture {
  ModelServiceDouble service;
  platform::ScopedEnv skip_backoff{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  // Seconds since the clock's epoch, starting at 0. It is shared and atomic because the provider's
  // clock reads it while the test body moves it.
  std::shared_ptr<std::atomic<std::int64_t>> now_s = std::make_shared<std::atomic<std::int64_t>>(0);

  std::shared_ptr<OpenRouterProvider> provider(std::optional<ordered_json> parameters = std::nullopt) {
    auto client = api_client_with_timeout(service.base_url(), ApiAuth::bearer_token(std::string(kKey)), 10s);
    EXPECT_THAT(client, HasValue());
    // The capture copies the shared pointer, not the Fixture, so the clock stays valid for as long
    // as the provider holds it. A later now_s->store(3601) moves time for a provider that already
    // exists.
    auto clock = [now = now_s] { return OpenRouterProvider::Clock::time_point(std::chrono::seconds(now->load())); };
    // The session id is looked up when this callback runs, not fixed at construction, so one
    // provider can serve a call with a session and then one without.
    return std::make_shared<OpenRouterProvider>(std::move(*client), std::move(parameters),
                                                [] { return zelvo_common::current_session_id(); }, clock);
  }
  // Keeps arrival order and returns copies. Filtering on POST leaves out model-list fetches, so
  // tests that count those use service.requests() instead.
  std::vector<zelvo_testing::RecordedRequest> posts() const {
    std::vector<zelvo_testing::RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

// A reply with one text chunk and a usage record. The tests see it as exactly two drained items,
// the text first, and match the second with a wildcard.
zelvo_testing::ScriptedReply text_stream(std::string text) {
  chat::StreamScript s;
  s.text = {std::move(text)};
  s.usage = zelvo_testing::TokenUsage{.input = 10, .output = 3};
  return s.reply();
}

pt::ModelConfig model(std::string name, ordered_json params = ordered_json::object()) {
  auto c = pt::bare_model_config(std::move(name));
  // Empty params leave request_params as bare_model_config set it, rather than replacing it with
  // an empty object.
  if (!params.empty()) c.request_params = std::move(params);
  return c;
}

// Sends one "hello" message and blocks until the stream is drained. A stream that cannot be opened
// gives a single "error:..." entry, which is why failure tests assert a size of 1 before looking
// at the text. The coroutines capture by reference, which holds because this frame outlives
// run_async.
std::vector<std::string> run_stream(const OpenRouterProvider& p, const pt::ModelConfig& settings,
                                    std::optional<std::string> session = std::nullopt) {
  std::vector<pt::Message> messages = {pt::with_text(pt::new_user_message(), "hello")};
  return run_async([&]() -> awaitable<std::vector<std::string>> {
    auto call = [&]() -> pt::ProviderResult<pt::MessageStreamPtr> {
      auto s = co_await p.stream(settings, "be brief", messages, {});
      co_return s;
    };
    // A default-built expected would count as success, so this begins as an error that both
    // branches below overwrite.
    std::expected<pt::MessageStreamPtr, pt::ProviderError> stream = std::unexpected(pt::ProviderError::not_configured());
    if (session) {
      // call() is handed over unawaited, so its body runs inside the scope with the session in
      // force. Awaiting it first would send the request before the session was set.
      stream = co_await zelvo_common::session_context_scope(session, call());
    } else {
      stream = co_await call();
    }
    if (!stream) co_return std::vector<std::string>{"error:" + stream.error().to_string()};
    // Draining happens after the session scope has ended; the session covers just the opening of
    // the stream.
    auto items = co_await drain(std::move(*stream));
    co_return items;
  }());
}

// Six entries, of which the reader keeps four: the numeric id and the bare string are dropped. The
// negative length becomes "no length", and a missing supported_parameters means no tool support.
// c/free:free and c/free have different lengths, so a test can tell an exact match from a fall
// back to the base id.
ordered_json models_reply() {
  return {{"data", ordered_json::array({
                       {{"id", "b/tools"}, {"context_length", 64000}, {"supported_parameters", {"tools", "temperature"}}},
                       {{"id", "a/plain"}, {"context_length", -5}},
                       {{"id", 42}},
                       "not an object",
                       {{"id", "c/free:free"}, {"context_length", 32000}, {"supported_parameters", {"tools"}}},
                       {{"id", "c/free"}, {"context_length", 16000}},
                   })}};
}

}  // namespace

TEST(OpenRouterStream, SendsTheSessionFieldsUsageAndFixedPath) {
  RequestLogRoot logs;
  Fixture f;
  f.service.enqueue(text_stream("hi there"));
  f.service.enqueue(text_stream("again"));
  // Both calls go through this one provider, which shows that the first call's session does not
  // stick to it.
  auto p = f.provider();
  EXPECT_THAT(run_stream(*p, model("openai/gpt-4o"), "session-7"), ElementsAre("text:hi there", ::testing::_));
  EXPECT_THAT(run_stream(*p, model("openai/gpt-4o")), ElementsAre("text:again", ::testing::_));
  auto posts = f.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(kKey));
  const auto scoped = posts[0].json();
  EXPECT_EQ(scoped["user"], "session-7");
  EXPECT_EQ(scoped["session_id"], "session-7");
  EXPECT_EQ(scoped["usage"], (ordered_json{{"include", true}}));
  EXPECT_TRUE(scoped["stream"].get<bool>());
  const auto unscoped = posts[1].json();
  // The fields must be absent, not null: contains() would be true for a null value.
  EXPECT_FALSE(unscoped.contains("user"));
  EXPECT_FALSE(unscoped.contains("session_id"));
  // Without this check the search below would also pass on an empty log.
  EXPECT_FALSE(logs.all_text().empty());
  EXPECT_EQ(logs.all_text().find(kKey), std::string::npos);
}

// top_k is set on both sides, 1 by the caller and 7 by the provider's parameters, and 7 must be
// sent. The merge has to work on a copy, because the caller may use the same settings again.
TEST(OpenRouterStream, ConfiguredParametersWinWithoutChangingTheCallersSettings) {
  RequestLogRoot logs;
  Fixture f;
  f.service.enqueue(text_stream("ok"));
  auto p = f.provider(ordered_json{{"provider", {{"order", {"x"}}}}, {"top_k", 7}});
  const auto settings = model("openai/gpt-4o", ordered_json{{"top_k", 1}, {"seed", 3}});
  const auto before = settings;
  run_stream(*p, settings);
  EXPECT_EQ(settings, before);
  ASSERT_EQ(f.posts().size(), 1u);
  const auto body = f.posts()[0].json();
  EXPECT_EQ(body["top_k"], 7);
  EXPECT_EQ(body["provider"], (ordered_json{{"order", {"x"}}}));
}

TEST(OpenRouterStream, PromptCacheMarksOnlyForAnthropicModelsUnlessDisabled) {
  RequestLogRoot logs;
  // Switching the marks off takes a real boolean: the string "true" in the third case is ignored
  // and the marks stay.
  struct Case {
    const char* model;
    ordered_json params;
    bool marked;
  } cases[] = {
      {"anthropic/claude-sonnet-4", ordered_json::object(), true},
      {"anthropic/claude-sonnet-4", {{"disable_prompt_cache", true}}, false},
      {"anthropic/claude-sonnet-4", {{"disable_prompt_cache", "true"}}, true},
      {"openai/gpt-4o", ordered_json::object(), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.enqueue(text_stream("ok"));
    run_stream(*f.provider(), model(c.model, c.params));
    ASSERT_EQ(f.posts().size(), 1u);
    EXPECT_EQ(f.posts()[0].body.find("cache_control") != std::string::npos, c.marked) << c.model << c.params.dump();
  }
}

// The two negative names guard the match from both sides: one differs only in the capital G, the
// other stops one letter short of "gemini".
TEST(OpenRouterStream, GeminiRewritesNeedTheExactPrefix) {
  RequestLogRoot logs;
  for (const auto& [name, rewritten] : {std::pair{"google/gemini-2.5-pro", true}, std::pair{"Google/gemini-2.5-pro", false},
                                        std::pair{"google/gemin", false}}) {
    Fixture f;
    f.service.enqueue(text_stream("ok"));
    // The history is a user message, a tool request and its result, since the "$ref" to be
    // rewritten sits in the tool result. Request and result share the id "c1", which ties them
    // together.
    std::vector<pt::Message> messages = {pt::with_text(pt::new_user_message(), "hello")};
    pt::ToolRequest call;
    call.id = "c1";
    call.tool_call = pt::mcp::CallToolRequestParams{.meta = std::nullopt, .name = "schema", .arguments = ordered_json::object()};
    messages.push_back(pt::message_with_content(pt::new_assistant_message(), call));
    pt::ToolResponse result;
    result.id = "c1";
    result.tool_result = pt::mcp::CallToolResult{.content = {pt::TextContent{R"({"$ref":"#/x"})"}}};
    messages.push_back(pt::message_with_content(pt::new_user_message(), result));
    auto p = f.provider();
    // Calls stream directly because run_stream sends a fixed one-message history. The outcome is
    // ignored, as the check is on the request body.
    run_async([&]() -> awaitable<void> {
      auto s = co_await p->stream(model(name), "", messages, {});
      if (s) (void)co_await drain(std::move(*s));
    }());
    ASSERT_EQ(f.posts().size(), 1u) << name;
    EXPECT_EQ(f.posts()[0].body.find("dollar_ref") != std::string::npos, rewritten) << name;
  }
}

TEST(OpenRouterStream, MandatoryReasoningGetsOneRetryWithLowEffort) {
  RequestLogRoot logs;
  Fixture f;
  f.service.enqueue(zelvo_testing::error_reply(400, "Reasoning is mandatory for this endpoint and cannot be disabled."));
  f.service.enqueue(text_stream("thought about it"));
  // A model that takes thinking settings, for which the body carries no "reasoning_effort".
  auto settings = model("anthropic/claude-sonnet-4", ordered_json{{"thinking_effort", "off"}});
  EXPECT_THAT(run_stream(*f.provider(), settings), ElementsAre("text:thought about it", ::testing::_));
  auto posts = f.posts();
  ASSERT_EQ(posts.size(), 2u) << posts[0].body;
  // The "off" setting becomes enabled=false here; that is the condition for the retry, which
  // replaces the whole reasoning object rather than adding effort to it.
  EXPECT_EQ(posts[0].json()["reasoning"], (ordered_json{{"enabled", false}}));
  EXPECT_EQ(posts[1].json()["reasoning"], (ordered_json{{"effort", "low"}}));
  // The first entry holds the first request and its error; the newest the second request.
  const auto first = logs.entry(1);
  ASSERT_GE(first.size(), 2u);
  EXPECT_TRUE(first.back().contains("error"));
  EXPECT_EQ(logs.entry(0).front()["input"]["reasoning"], (ordered_json{{"effort", "low"}}));

  // When this call did not switch reasoning off, the same failure is final.
  Fixture g;
  // One reply is enough, since with effort "low" there must be no second request; the post count
  // at the end confirms it.
  g.service.enqueue(zelvo_testing::error_reply(400, "Reasoning is mandatory for this endpoint and cannot be disabled."));
  auto low = model("anthropic/claude-sonnet-4", ordered_json{{"thinking_effort", "low"}});
  auto out = run_stream(*g.provider(), low);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("Reasoning is mandatory"));
  EXPECT_EQ(g.posts().size(), 1u);
}

TEST(OpenRouterStream, ServiceFailuresGiveTheirMessagesAndKeepTheKeyOut) {
  RequestLogRoot logs;
  struct Case {
    zelvo_testing::ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {zelvo_testing::error_reply(401, "No auth credentials found"), "Authentication"},
      {zelvo_testing::error_reply(404, "No endpoints found for x/unknown"), "x/unknown"},
      {zelvo_testing::rate_limited("Rate limit exceeded", 0), "Rate limit"},
  };
  for (auto& c : cases) {
    Fixture f;
    // Some failures may be retried, so the same reply is queued five times to keep the final error
    // the one under test. The number of attempts is not asserted.
    for (int i = 0; i < 5; ++i) f.service.enqueue(c.reply);
    auto out = run_stream(*f.provider(), model("x/unknown"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], HasSubstr(c.expected));
    EXPECT_EQ(out[0].find(kKey), std::string::npos);
  }
  // The log root is shared by the three cases, so one search after the loop covers them all.
  EXPECT_EQ(logs.all_text().find(kKey), std::string::npos);
}

TEST(OpenRouterModels, ListReadingAndItsErrors) {
  auto list = read_openrouter_models(models_reply());
  ASSERT_THAT(list, HasValue());
  // Kept entries stay in the order the service sent them; sorting shows up only in the recommended
  // lists.
  ASSERT_EQ((*list)->size(), 4u);
  EXPECT_EQ((**list)[0], (OpenRouterModel{64000, "b/tools", true}));
  EXPECT_EQ((**list)[1], (OpenRouterModel{std::nullopt, "a/plain", false}));
  // An error object wins over the missing data field, and one without a message still gives a
  // readable text, "unknown error". A reply with neither error nor data is reported as a different
  // kind of error.
  struct Case {
    ordered_json reply;
    std::string text;
  } cases[] = {
      {{{"error", {{"message", "bad key"}}}}, "Request failed: OpenRouter API returned an error: bad key"},
      {{{"error", {{"code", 1}}}}, "Request failed: OpenRouter API returned an error: unknown error"},
      {{{"models", ordered_json::array()}}, "Usage data error: Missing data field in JSON response"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_openrouter_models(c.reply).error().to_string(), c.text) << c.reply.dump();
}

// Of these ids, just the one with a suffix of lower-case letters has a base. An empty suffix, a
// capital, a digit or a hyphen gives nullopt, not the unchanged id, so callers can tell that there
// is no base to try.
TEST(OpenRouterModels, StripModelVariant) {
  EXPECT_EQ(strip_model_variant("c/free:free"), "c/free");
  for (const char* id : {"c/free", "c/free:", "c/free:Free", "c/free:v2", "c/x:free-1"}) {
    EXPECT_EQ(strip_model_variant(id), std::nullopt) << id;
  }
}

TEST(OpenRouterModels, OneFetchForConcurrentLookupsAndTheLifetimes) {
  Fixture f;
  f.service.enqueue(zelvo_testing::json_reply(200, models_reply()));
  auto p = f.provider();
  auto both = run_async([&]() -> awaitable<std::vector<std::vector<std::string>>> {
    std::vector<awaitable<std::vector<std::string>>> calls;
    for (int i = 0; i < 2; ++i) {
      // The lambda object is gone before its coroutine runs, so captures would dangle. Passing the
      // provider and the flag as parameters copies them into the coroutine frame.
      calls.push_back([](std::shared_ptr<OpenRouterProvider> q, bool all) -> awaitable<std::vector<std::string>> {
        auto r = co_await q->fetch_recommended_models(all);
        co_return r ? *r : std::vector<std::string>{"error"};
      }(p, i == 1));
    }
    auto results = co_await zelvo_common::join_all(std::move(calls));
    co_return results;
  }());
  // Without the flag, models lacking tool support are left out; with it, all four readable entries
  // appear. Both lists are sorted by id, unlike the service's order.
  EXPECT_EQ(both[0], (std::vector<std::string>{"b/tools", "c/free:free"}));
  EXPECT_EQ(both[1], (std::vector<std::string>{"a/plain", "b/tools", "c/free", "c/free:free"}));
  EXPECT_EQ(f.service.requests().size(), 1u);

  // A failed refresh after the hour keeps the list for a minute, with one warning.
  zelvo_testing::LogCapture captured(*zelvo_common::log_target("zelvo_providers::openrouter"));
  // The list was fetched at 0, so 3601 is one second past its hour.
  f.now_s->store(3601);
  f.service.enqueue(zelvo_testing::error_reply(500, "down"));
  EXPECT_THAT(run_async(p->fetch_openrouter_models_cached()), HasValue());
  // 49 seconds after the failed refresh, still within the minute: the old list is served with no
  // new request and no second warning.
  f.now_s->store(3650);
  EXPECT_THAT(run_async(p->fetch_openrouter_models_cached()), HasValue());
  EXPECT_EQ(f.service.requests().size(), 2u);
  const auto warnings = captured.at("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Failed to refresh OpenRouter models; keeping the previous list"));
}

// The failure arrives as status 200 with an error body, so it is found while reading the list, not
// from the HTTP status. All three lookups at time 0 return the same stored error from one request.
TEST(OpenRouterModels, AFailedFirstFetchIsRememberedForAMinute) {
  Fixture f;
  f.service.enqueue(zelvo_testing::json_reply(200, {{"error", {{"message", "nope"}}}}));
  auto p = f.provider();
  for (int i = 0; i < 3; ++i) {
    auto r = run_async(p->fetch_openrouter_models_cached());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Request failed: OpenRouter API returned an error: nope");
  }
  EXPECT_EQ(f.service.requests().size(), 1u);
  // 61 seconds after the failure the stored error has expired, so the next lookup asks the service
  // again and succeeds.
  f.now_s->store(61);
  f.service.enqueue(zelvo_testing::json_reply(200, models_reply()));
  EXPECT_THAT(run_async(p->fetch_openrouter_models_cached()), HasValue());
  EXPECT_EQ(f.service.requests().size(), 2u);
}

TEST(OpenRouterContextLimit, ResolutionOrder) {
  Fixture f;
  // A route rather than a queued reply, so the test does not depend on how many times the list is
  // fetched.
  f.service.route("GET", "/api/v1/models", zelvo_testing::json_reply(200, models_reply()));
  auto p = f.provider();
  auto limit = [&](std::string id, std::optional<std::size_t> explicit_limit = std::nullopt) {
    return run_async(p->context_limit(id, explicit_limit));
  };
  // The explicit limit beats the listed 64000 and needs no lookup. The empty-request check has to
  // come before the next call, which does fetch the list.
  EXPECT_EQ(limit("b/tools", 1234), 1234u);
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_EQ(limit("b/tools"), 64000u);
  // The exact id is tried before its base: c/free:free has its own 32000, so the 16000 of c/free
  // is not used.
  EXPECT_EQ(limit("c/free:free"), 32000u);
  EXPECT_EQ(limit("zz/nobody-knows"), kOpenRouterFallbackContextLimit);
  EXPECT_EQ(limit("c/free:beta"), 16000u);   // the base id's own length
  EXPECT_EQ(limit("c/free:Beta"), kOpenRouterFallbackContextLimit);  // no base id for that suffix
}

TEST(OpenRouterConstruction, FromTheConfiguration) {
  zelvo_testing::TempDir dir;
  auto secrets = dir.write("secrets.yaml", "OPENROUTER_API_KEY: " + std::string(kKey) + "\n");
  // Each Config comes from the same config.yaml path and is destroyed at the end of the statement
  // using it, so the later checks read values the provider holds itself.
  auto config_with = [&](std::string yaml) {
    return std::make_unique<zelvo::config::Config>(std::vector<std::filesystem::path>{dir.write("config.yaml", yaml)},
                                                   zelvo::config::SecretStore::file(secrets), nullptr, secrets);
  };
  // Here the parameters are a string of JSON; the next case gives them as a YAML map. Both must
  // end up as the same kind of object.
  auto made = openrouter_provider_from_config(*config_with("OPENROUTER_HOST: http://127.0.0.1:9\n"
                                                           "OPENROUTER_PARAMETERS: '{\"top_k\": 2}'\n"),
                                              std::nullopt);
  ASSERT_THAT(made, HasValue());
  EXPECT_EQ((*made)->name(), "openrouter");
  EXPECT_EQ((*made)->parameters(), (ordered_json{{"top_k", 2}}));
  EXPECT_EQ((*made)->api_client().base_url(), "http://127.0.0.1:9");
  EXPECT_EQ((*made)->api_client().default_headers().get("X-Title"), "zelvo");

  auto as_map = openrouter_provider_from_config(*config_with("OPENROUTER_PARAMETERS:\n  top_k: 3\n"), std::nullopt);
  ASSERT_THAT(as_map, HasValue());
  EXPECT_EQ((*as_map)->parameters(), (ordered_json{{"top_k", 3}}));
  // A plain number is neither form. Construction fails instead of dropping the setting, and the
  // message names the key to correct.
  auto bad = openrouter_provider_from_config(*config_with("OPENROUTER_PARAMETERS: 5\n"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("OPENROUTER_PARAMETERS"));

  // A separate directory keeps the secrets file written above out of reach, so the key is really
  // missing from the files this Config is given.
  zelvo_testing::TempDir empty;
  auto no_secrets = empty.write("secrets.yaml", "");
  zelvo::config::Config keyless({empty.write("config.yaml", "")}, zelvo::config::SecretStore::file(no_secrets), nullptr,
                                no_secrets);
  auto missing = openrouter_provider_from_config(keyless, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("OPENROUTER_API_KEY"));
}

}  // namespace zelvo_providers
