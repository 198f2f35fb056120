/*
 * Checks the path from a declared provider to the HTTP requests it sends. The first tests take
 * single steps: splitting a base URL, filling in variables and limits, and refusing declarations
 * that cannot be built. The later ones build a provider through declared_provider_create or an
 * engine's own builder, run turns against a local service double, and inspect the recorded target,
 * headers and body. Each test owns a TestConfig, and scoped environment variables keep the
 * machine's settings out. Replies have to be queued on the double before the turn that consumes
 * them.
 */
#include "zelvo-providers/openai_family/declared_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-providers/openai/openai_provider.hpp"
#include "zelvo-providers/tests/reply_items.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
namespace chat = zelvo_testing::chat;
using namespace std::chrono_literals;
using asio::awaitable;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::drain;
using zelvo::config::Config;
using zelvo::config::SecretStore;
using zelvo_testing::HasValue;
using zelvo_testing::ModelServiceDouble;

// Some tests look for this text in the authorization header, others check that it stays out of
// error messages, so it must not be a string that could turn up by chance.
const std::string kKey = "sk-declared-secret-91b0";

// A configuration store of the test's own: an empty settings file and a file of secrets.
struct TestConfig {
  // dir has to stay the first member: the initializer of config uses its path, and reverse
  // destruction releases config before the directory.
  zelvo_testing::TempDir dir;
  std::unique_ptr<Config> config = std::make_unique<Config>(std::vector<std::filesystem::path>{dir.path() / "config.yaml"},
                                                            SecretStore::file(dir.path() / "secrets.yaml"), nullptr,
                                                            dir.path() / "secrets.yaml");
  // Keep a real token of the machine out of the tests.
  platform::ScopedEnv no_hf_token{"HF_TOKEN", std::nullopt};
  // Can be called again for the same name to replace the value, which the token test relies on. A
  // failed assertion here leaves only this helper, not the calling test.
  void secret(const std::string& name, const std::string& value) {
    ASSERT_THAT(config->set_secret(name, value), HasValue());
  }
};

// The engine and the key variable are left at their defaults, OpenAi and empty, so a test sets
// only what it is about.
DeclarativeProviderConfig declaration(std::string name, std::string base_url) {
  DeclarativeProviderConfig d;
  d.name = std::move(name);
  d.display_name = "Example";
  d.base_url = std::move(base_url);
  return d;
}

// A fallback of nullopt means the variable has no default, which is what makes a required variable
// fail when it is unset.
pt::EnvVarConfig variable(std::string name, bool required, std::optional<std::string> fallback = std::nullopt,
                          bool secret = false) {
  pt::EnvVarConfig v;
  v.name = std::move(name);
  v.required = required;
  v.secret = secret;
  v.default_value = std::move(fallback);
  return v;
}

std::vector<std::string> turn(const pt::Provider& provider) {
  return testing_support::run_turn(provider, "example-model", "");
}

// The client of a Hugging Face provider's engine, or of an OpenAI provider.
const ApiClient& client_of(const pt::Provider& provider) {
  // The pointer cast gives null for another type and falls through. The reference cast below
  // throws std::bad_cast if the provider is neither of the two.
  if (const auto* hf = dynamic_cast<const HuggingFaceProvider*>(&provider)) return hf->engine().api_client();
  return dynamic_cast<const OpenAiProvider&>(provider).api_client();
}

// A declared URL is split into a base address, a path prefix and decoded query pairs. User name,
// password, fragment and a port that is the scheme's default are dropped, while port 8443 stays.
// In the query, "one+two" becomes "one two" and "%2F" becomes "/".
TEST(DeclaredEndpoint, BaseUrlPathPrefixAndQuery) {
  struct Case {
    std::string base_url;
    std::optional<std::string> base_path;
    DeclaredEndpoint expected;
  };
  // Without a base path, the URL keeps its own path minus a trailing "chat/completions", and the
  // prefix is empty. With one, the URL's path is discarded and the prefix comes from the base
  // path: "/openai/v1/chat/completions/" loses its leading slash and its ending and becomes
  // "openai/v1/". A base path of just "chat/completions" leaves an empty prefix.
  const Case cases[] = {
      {"https://router.example.test/v1/chat/completions", std::nullopt, {"https://router.example.test/v1", "", {}}},
      {"https://router.example.test/chat/completions/", std::nullopt, {"https://router.example.test", "", {}}},
      {"https://router.example.test", std::nullopt, {"https://router.example.test", "", {}}},
      {"https://router.example.test/api/v2/", std::nullopt, {"https://router.example.test/api/v2", "", {}}},
      {"https://h.example.test/some/path", "/openai/v1/chat/completions/", {"https://h.example.test", "openai/v1/", {}}},
      {"https://h.example.test/some/path", "chat/completions", {"https://h.example.test", "", {}}},
      {"https://h.example.test", "/v4/", {"https://h.example.test", "v4/", {}}},
      {"https://h.example.test:8443/v1?api-version=2024-10-21", std::nullopt,
       {"https://h.example.test:8443/v1", "", {{"api-version", "2024-10-21"}}}},
      {"https://user:pw@h.example.test:443/v1?a=one+two&b=%2F#frag", std::nullopt,
       {"https://h.example.test/v1", "", {{"a", "one two"}, {"b", "/"}}}},
      {"http://127.0.0.1:8080", std::nullopt, {"http://127.0.0.1:8080", "", {}}},
      {"http://[::1]:80/v1", std::nullopt, {"http://[::1]/v1", "", {}}},
  };
  for (const auto& c : cases) {
    auto endpoint = declared_endpoint(c.base_url, c.base_path);
    ASSERT_THAT(endpoint, HasValue()) << c.base_url;
    EXPECT_EQ(*endpoint, c.expected) << c.base_url;
  }
  auto bad = declared_endpoint("not a url", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), StartsWith("Invalid base URL 'not a url': "));
}

TEST(ResolveDeclaredConfigValues, PlaceholdersAndStreamingSwitches) {
  TestConfig test;
  // This host exists only as a stored secret, so the second declaration can resolve only through
  // the secret store.
  test.secret("EXAMPLE_SECRET_HOST", "https://secret.example.test");
  platform::ScopedEnv host("EXAMPLE_HOST", "https://example.test:9000");
  platform::ScopedEnv stream("EXAMPLE_STREAMING", "false");
  platform::ScopedEnv flag("OTHER_STREAMING", "true");
  platform::ScopedEnv unset("EXAMPLE_OPTIONAL", std::nullopt);

  // The four placeholders take different routes. EXAMPLE_HOST comes from the environment and
  // EXAMPLE_PATH from its default "chat". EXAMPLE_OPTIONAL is declared but has no value, and
  // UNDECLARED is not declared, so both stay in the text as written.
  auto d = declaration("example", "${EXAMPLE_HOST}/v1/${EXAMPLE_OPTIONAL}/${UNDECLARED}/${EXAMPLE_PATH}");
  d.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_HOST", true), variable("EXAMPLE_OPTIONAL", false),
                                             variable("EXAMPLE_PATH", false, "chat"), variable("EXAMPLE_STREAMING", false)};
  ASSERT_THAT(resolve_declared_config_values(d, *test.config), HasValue());
  EXPECT_EQ(d.base_url, "https://example.test:9000/v1/${EXAMPLE_OPTIONAL}/${UNDECLARED}/chat");
  // EXAMPLE_STREAMING takes effect merely by being declared, although no placeholder in the URL
  // refers to it.
  EXPECT_EQ(d.supports_streaming, false);

  auto secret = declaration("example", "${EXAMPLE_SECRET_HOST}/v1");
  secret.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_SECRET_HOST", true, std::nullopt, true),
                                                  variable("OTHER_STREAMING", false),
                                                  variable("DEFAULT_STREAMING", false, "true")};
  // Starting from false shows that a streaming variable overrides the declared value. Both
  // variables give true, one from the environment and one from its default, so the result does not
  // depend on which is applied last.
  secret.supports_streaming = false;
  ASSERT_THAT(resolve_declared_config_values(secret, *test.config), HasValue());
  EXPECT_EQ(secret.base_url, "https://secret.example.test/v1");
  EXPECT_EQ(secret.supports_streaming, true);

  platform::ScopedEnv missing("EXAMPLE_MISSING_HOST", std::nullopt);
  auto required = declaration("example", "${EXAMPLE_MISSING_HOST}/v1");
  // A required variable with neither a value nor a default stops the resolution with an error that
  // names it, instead of leaving the placeholder.
  required.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_MISSING_HOST", true)};
  EXPECT_THAT(resolve_declared_config_values(required, *test.config),
              zelvo_testing::ErrorIs("Required environment variable EXAMPLE_MISSING_HOST is not set"));

  // A declaration without variables keeps its text as written.
  auto plain = declaration("example", "${EXAMPLE_HOST}/v1");
  ASSERT_THAT(resolve_declared_config_values(plain, *test.config), HasValue());
  EXPECT_EQ(plain.base_url, "${EXAMPLE_HOST}/v1");
}

TEST(ResolveDeclaredConfigValues, MissingLimitsComeFromTheCatalogueDefinitionOfTheSameService) {
  TestConfig test;
  platform::ScopedEnv host("EXAMPLE_GLM_HOST", "https://api.groq.com/openai/v1/chat/completions");
  // With variables: the resolved address is what matches.
  auto d = declaration("custom_fast", "${EXAMPLE_GLM_HOST}");
  // Neither the name nor a catalogue id points to the service here, so the match can rest only on
  // the address. It is found even though the address still ends in "chat/completions".
  d.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_GLM_HOST", true)};
  ASSERT_THAT(resolve_declared_config_values(d, *test.config), HasValue());
  // The declaration had no overrides and no limit before, so both were filled in from the
  // catalogue.
  ASSERT_EQ(d.model_overrides.size(), 1u);
  EXPECT_EQ(d.model_overrides[0].pattern, "moonshotai/kimi-*");
  EXPECT_EQ(d.default_context_limit, std::optional<std::size_t>(131072));

  // Without variables too, by the catalogue id; an own limit stays.
  auto plain = declaration("custom_glm", "https://glm.example.test/v4");
  plain.catalog_provider_id = "zhipuai";
  // Filling in works field by field: the declared 4096 is kept while the empty override list still
  // gets the catalogue's three entries.
  plain.default_context_limit = 4096;
  ASSERT_THAT(resolve_declared_config_values(plain, *test.config), HasValue());
  EXPECT_EQ(plain.model_overrides.size(), 3u);
  EXPECT_EQ(plain.default_context_limit, std::optional<std::size_t>(4096));
}

TEST(DeclaredProviderChecks, StaticModelsExclusiveCredentialsAndUnbuiltEngines) {
  TestConfig test;
  auto d = declaration("example", "https://example.test/v1");
  // The declaration breaks several rules at once, so the error that comes back shows which check
  // runs first.
  d.dynamic_models = false;
  d.api_key_env = "EXAMPLE_KEY";
  d.auth = AuthConfig{};
  d.auth->command = "print-token";
  // The static-model check comes before every other.
  for (auto build : {huggingface_from_definition, openai_compatible_from_definition}) {
    auto result = build(d, std::nullopt, *test.config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "Provider 'example' has dynamic_models: false but no static models listed; at least one entry in "
              "`models` is required.");
  }
  // Removing the static-model fault uncovers the next check, on the two credential sources.
  d.dynamic_models.reset();
  auto both = openai_compatible_from_definition(d, std::nullopt, *test.config);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message,
            "Provider 'example' sets both `api_key_env` and `auth.command`; these are mutually exclusive.");

  // An empty key variable with a sign-in command passes the exclusive check.
  d.api_key_env.clear();
  for (auto build : {huggingface_from_definition, openai_compatible_from_definition}) {
    auto command = build(d, std::nullopt, *test.config);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().message,
              "Provider 'example': command-based authentication (`auth.command`) is not available in this build");
  }

  // The last entry has the OpenAi engine and is recognised by its catalogue id alone, since its
  // name starts with "custom_". Without that id nothing in the declaration would set it apart from
  // a buildable one.
  const std::pair<ProviderEngine, std::string> unbuilt[] = {
      {ProviderEngine::Ollama, "ollama"}, {ProviderEngine::Anthropic, "anthropic"}, {ProviderEngine::OpenAi, "ollama_cloud"}};
  for (const auto& [engine, word] : unbuilt) {
    auto e = declaration("custom_" + word, "https://example.test");
    e.engine = engine;
    if (word == "ollama_cloud") e.catalog_provider_id = "ollama_cloud";
    auto result = declared_provider_create(e, std::nullopt, *test.config);
    ASSERT_FALSE(result.has_value()) << word;
    EXPECT_EQ(result.error().message, "Provider 'custom_" + word + "': the " + word +
                                          " engine is not available in this build");
  }
}

// Follows one turn end to end: variable, key, headers, session id, time-out and query are all
// declared, and the recorded request must show their effect.
TEST(OpenAiDeclaration, ATurnGoesToTheResolvedEndpointWithTheDeclaredSettings) {
  TestConfig test;
  ModelServiceDouble service;
  platform::ScopedEnv host("EXAMPLE_DECLARED_HOST", service.base_url());
  test.secret("EXAMPLE_DECLARED_KEY", kKey);
  chat::StreamScript script;
  script.text = {"declared"};
  script.usage = zelvo_testing::TokenUsage{5, 2};
  // The double answers from its queue, so this has to come before the turn.
  service.enqueue(script.reply());

  // Once the host is filled in, the URL splits into a base ending in "/api/v1" and the pair
  // tenant=blue. The request then adds "chat/completions" and the query again, which gives the
  // target checked below.
  auto d = declaration("example_declared", "${EXAMPLE_DECLARED_HOST}/api/v1/chat/completions?tenant=blue");
  d.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_DECLARED_HOST", true)};
  d.api_key_env = "EXAMPLE_DECLARED_KEY";
  d.headers = std::map<std::string, std::string>{{"X-Team", "zelvo"}};
  d.session_id_header_override = "x-conversation";
  d.timeout_seconds = 45;
  auto provider = declared_provider_create(d, std::nullopt, *test.config);
  ASSERT_THAT(provider, HasValue());
  ASSERT_NE(dynamic_cast<const OpenAiProvider*>(provider->get()), nullptr);
  EXPECT_EQ((*provider)->name(), "example_declared");
  EXPECT_EQ(client_of(**provider).timeout(), 45s);

  // The lambda captures by reference and is called at once. Its temporary closure lives until
  // run_async returns, so the captures stay valid while the coroutine runs.
  const auto out = zelvo_testing::run_async([&]() -> awaitable<std::vector<std::string>> {
    // Messages and model are named locals because they stay in the coroutine's frame across each
    // co_await, for as long as the call may refer to them.
    const std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "hello")};
    pt::ModelConfig model;
    model.model_name = "example-model";
    std::optional<std::string> session("20261219_7");
    // The call is only created here. An asio awaitable starts suspended, so its body runs inside
    // the session scope below and can see the session id.
    auto call = (*provider)->stream(model, "", messages, {});
    auto stream = co_await zelvo_common::session_context_scope(std::move(session), std::move(call));
    // A failure becomes an item of its own, so the matcher's output shows the reason.
    if (!stream) co_return std::vector<std::string>{"failed:" + stream.error().to_string()};
    auto items = co_await drain(std::move(*stream));
    co_return items;
  }());
  EXPECT_THAT(out, Contains("text:declared"));
  const auto sent = service.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/chat/completions?tenant=blue");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(sent.header("x-team"), "zelvo");
  // The override replaces the header's name: the id goes out under "x-conversation", and the usual
  // "agent-session-id" must be absent.
  EXPECT_EQ(sent.header("x-conversation"), "20261219_7");
  EXPECT_FALSE(sent.has_header("agent-session-id"));
  EXPECT_EQ(sent.json()["stream"], true);
}

TEST(OpenAiDeclaration, KeysTimeOutAndHeaderErrors) {
  TestConfig test;
  platform::ScopedEnv absent("EXAMPLE_ABSENT_KEY", std::nullopt);
  auto d = declaration("example", "https://example.test/v1");
  d.api_key_env = "EXAMPLE_ABSENT_KEY";
  // Authentication is required by default, so an absent key fails when the provider is built, not
  // at its first request.
  auto required = openai_compatible_from_definition(d, std::nullopt, *test.config);
  ASSERT_FALSE(required.has_value());
  EXPECT_THAT(required.error().message, StartsWith("key resolver failed: "));
  EXPECT_EQ(required.error().cause, pt::ProviderError::missing_api_key("EXAMPLE_ABSENT_KEY"));

  // A key that reads as a number is not echoed by the failure.
  platform::ScopedEnv numeric("EXAMPLE_NUMERIC_KEY", "918273645546");
  d.api_key_env = "EXAMPLE_NUMERIC_KEY";
  // The builders word this failure differently, so each is paired with a part of its own message.
  // Neither may repeat the number.
  const std::pair<decltype(&huggingface_from_definition), std::string> numeric_cases[] = {
      {huggingface_from_definition, "EXAMPLE_NUMERIC_KEY is not a text"},
      {openai_compatible_from_definition, "key resolver failed: Failed to deserialize value: invalid type"},
  };
  for (const auto& [build, message] : numeric_cases) {
    auto result = build(d, std::nullopt, *test.config);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr(message));
    EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr("918273645546")));
  }

  d.api_key_env = "EXAMPLE_ABSENT_KEY";
  // With authentication optional, the same absent key is no error and the client is built without
  // credentials.
  d.requires_auth = false;
  auto optional = openai_compatible_from_definition(d, std::nullopt, *test.config);
  ASSERT_THAT(optional, HasValue());
  EXPECT_TRUE(std::holds_alternative<ApiAuth::None>(client_of(**optional).auth().value));
  // 600 seconds is the time-out when the declaration gives none.
  EXPECT_EQ(client_of(**optional).timeout(), 600s);

  test.secret("EXAMPLE_SET_KEY", kKey);
  d.api_key_env = "EXAMPLE_SET_KEY";
  // The first pair has a space in the header name, the second a line break at the end of the
  // value. That value contains the key, so the check below would notice a message that quotes it.
  const std::pair<std::map<std::string, std::string>, std::string> bad_headers[] = {
      {{{"bad header", "x"}}, "invalid HTTP header name"},
      {{{"x-key", kKey + "\n"}}, "failed to parse header value"},
  };
  for (const auto& [headers, message] : bad_headers) {
    d.headers = headers;
    auto result = openai_compatible_from_definition(d, std::nullopt, *test.config);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr(message));
    EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr(kKey)));
  }
  // Clearing the headers leaves the session header's name, which contains a space, as the only
  // possible source of the error.
  d.headers.reset();
  d.session_id_header_override = "not valid";
  auto header = huggingface_from_definition(d, std::nullopt, *test.config);
  ASSERT_FALSE(header.has_value());
  EXPECT_THAT(header.error().message, HasSubstr("invalid HTTP header name"));
}

TEST(HuggingFaceDeclaration, TheTokenIsReadForEveryRequestAndItsAbsenceFails) {
  TestConfig test;
  ModelServiceDouble service;
  auto d = declaration("huggingface", service.base_url() + "/v1/chat/completions");
  // TestConfig keeps HF_TOKEN out of the environment and nothing is stored yet, so creation has to
  // fail here on every machine.
  auto missing = declared_provider_create(d, std::nullopt, *test.config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, kHuggingFaceTokenMissing);

  test.secret("HF_TOKEN", "hf_first");
  auto provider = declared_provider_create(d, std::nullopt, *test.config);
  ASSERT_THAT(provider, HasValue());
  ASSERT_NE(dynamic_cast<const HuggingFaceProvider*>(provider->get()), nullptr);
  // Both replies are queued up front and are used in order, one for each turn.
  for (const std::string text : {"one", "two"}) {
    chat::StreamScript script;
    script.text = {text};
    service.enqueue(script.reply());
  }
  EXPECT_THAT(turn(**provider), Contains("text:one"));
  // The token is replaced while the same provider object stays in use. Had it been read once at
  // creation, the second request would still carry "hf_first".
  test.secret("HF_TOKEN", "hf_second");
  EXPECT_THAT(turn(**provider), Contains("text:two"));
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer hf_first");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer hf_second");
}

TEST(HuggingFaceDeclaration, KeyVariableNoAuthenticationStaticModelsAndCompleteReplies) {
  TestConfig test;
  ModelServiceDouble service;
  platform::ScopedEnv key("EXAMPLE_HF_KEY", kKey);
  // The path "/ignored" must not reach the request, because a base path is declared below.
  auto d = declaration("example_hf", service.base_url() + "/ignored");
  // The name is not "huggingface", so it is the catalogue id that selects this engine.
  d.catalog_provider_id = "huggingface";
  d.base_path = "/router/v1/chat/completions/";
  // HF_TOKEN is absent in this test, so the provider can authenticate only through the declared
  // variable.
  d.api_key_env = "EXAMPLE_HF_KEY";
  d.supports_streaming = false;
  d.dynamic_models = false;
  pt::ModelInfo listed;
  listed.name = "example/model-a";
  listed.context_limit = 32768;
  d.models = {listed};
  auto provider = declared_provider_create(d, std::nullopt, *test.config);
  ASSERT_THAT(provider, HasValue());
  // "/router/v1/chat/completions/" is cut to "router/v1/", without a leading slash and with a
  // trailing one. The reference cast throws if another kind of provider was built.
  EXPECT_EQ(dynamic_cast<const HuggingFaceProvider&>(**provider).engine().path_prefix(), "router/v1/");

  // With streaming off the service has to answer with one whole JSON body, and the request carries
  // no "stream" member. The counts {4, 1} come back as "usage:4/1".
  service.enqueue(zelvo_testing::json_reply(200, chat::completion("whole", {}, "stop", {4, 1})));
  EXPECT_THAT(turn(**provider), ::testing::ElementsAre("text:whole", StartsWith("usage:4/1")));
  const auto sent = service.requests().at(0);
  EXPECT_EQ(sent.path, "/router/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kKey);
  EXPECT_FALSE(sent.json().contains("stream"));

  // With dynamic_models false the list comes from the declaration. The request count staying at 1
  // proves that the service was not asked.
  auto models = zelvo_testing::run_async((*provider)->fetch_supported_models());
  EXPECT_EQ(models, (std::vector<std::string>{"example/model-a"}));
  EXPECT_EQ(service.requests().size(), 1u);
  // The limit is the one declared for the listed model.
  EXPECT_EQ(zelvo_testing::run_async((*provider)->context_limit("example/model-a", std::nullopt)), 32768u);

  // The same declaration without a key and without required authentication must send no
  // authorization header. Resetting supports_streaming brings back streaming, hence the stream
  // script for the reply.
  d.requires_auth = false;
  d.api_key_env.clear();
  d.supports_streaming.reset();
  auto open = declared_provider_create(d, std::nullopt, *test.config);
  ASSERT_THAT(open, HasValue());
  chat::StreamScript script;
  script.text = {"open"};
  service.enqueue(script.reply());
  EXPECT_THAT(turn(**open), Contains("text:open"));
  // Index 1 is this provider's request, since the double has already recorded the one from the
  // provider above.
  EXPECT_FALSE(service.requests().at(1).has_header("authorization"));
}

TEST(HuggingFaceDeclaration, ConfiguredWhenItsCredentialCanBeFound) {
  TestConfig test;
  platform::ScopedEnv no_key("EXAMPLE_HF_ABSENT", std::nullopt);
  platform::ScopedEnv no_host("EXAMPLE_HF_HOST", std::nullopt);
  auto d = declaration("huggingface", "https://router.example.test/v1");
  EXPECT_FALSE(huggingface_definition_configured(d, *test.config));
  test.secret("HF_TOKEN", "hf_token");
  EXPECT_TRUE(huggingface_definition_configured(d, *test.config));

  // Naming a key variable makes it the one that counts: the stored HF_TOKEN no longer helps.
  d.api_key_env = "EXAMPLE_HF_ABSENT";
  EXPECT_FALSE(huggingface_definition_configured(d, *test.config));
  // The environment variable stays unset, so a stored secret of that name is enough.
  test.secret("EXAMPLE_HF_ABSENT", "key");
  EXPECT_TRUE(huggingface_definition_configured(d, *test.config));

  auto open = declaration("huggingface", "https://router.example.test/v1");
  open.requires_auth = false;
  EXPECT_TRUE(huggingface_definition_configured(open, *test.config));
  open.base_url = "${EXAMPLE_HF_HOST}/v1";
  // Needing no credential is not sufficient: a required variable without a value still leaves the
  // definition unconfigured.
  open.env_vars = std::vector<pt::EnvVarConfig>{variable("EXAMPLE_HF_HOST", true)};
  EXPECT_FALSE(huggingface_definition_configured(open, *test.config));
}

}  // namespace
}  // namespace zelvo_providers
