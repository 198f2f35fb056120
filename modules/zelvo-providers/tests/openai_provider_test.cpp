/*
 * Checks how settings from the environment, a configuration file, a secret store or a provider
 * definition turn into an OpenAiProvider, and how that provider then lists models, finds context
 * limits and sends requests. The first tests call the pure parsing functions with tables of
 * inputs. The others use a fixture that clears the environment, writes a configuration into a
 * temporary directory and owns a service double. Environment and secrets have to be set before the
 * provider is built, because they are read at construction; replies can be queued later, up to the
 * call that needs them. Expectations look at the provider's settings, the recorded requests, the
 * error kinds and the captured log.
 */
#include "zelvo-providers/openai/openai_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "zelvo/config/config.hpp"

namespace zelvo_providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zelvo::config::Config;
using zelvo::config::SecretStore;
using zelvo_provider_types::ProviderErrorKind;
using zelvo_testing::HasValue;
using zelvo_testing::ModelServiceDouble;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;

// Distinctive enough to be searched for in error texts, which must not repeat the key.
constexpr std::string_view kKey = "sk-test-secret-0123456789";

// Every OPENAI_* variable unset for the test's length, so that the machine's own settings do not
// leak in; each test sets the ones it needs.
class OpenAiEnv {
 public:
  // An empty optional removes a variable. The last two are set instead of removed: one takes the
  // waits out of retries, the other belongs to running with the file-based secret store below.
  OpenAiEnv()
      : host_("OPENAI_HOST", std::nullopt),
        base_url_("OPENAI_BASE_URL", std::nullopt),
        base_path_("OPENAI_BASE_PATH", std::nullopt),
        key_("OPENAI_API_KEY", std::nullopt),
        headers_("OPENAI_CUSTOM_HEADERS", std::nullopt),
        organization_("OPENAI_ORGANIZATION", std::nullopt),
        project_("OPENAI_PROJECT", std::nullopt),
        timeout_("OPENAI_TIMEOUT", std::nullopt),
        skip_backoff_("ZELVO_PROVIDER_SKIP_BACKOFF", "true"),
        keyring_("ZELVO_DISABLE_KEYRING", "1") {}

 private:
  // The old values return when these members are destroyed. A test may put its own ScopedEnv on
  // the same variable, which ends first and uncovers this one again.
  platform::ScopedEnv host_, base_url_, base_path_, key_, headers_, organization_, project_, timeout_, skip_backoff_,
      keyring_;
};

class OpenAiProviderTest : public ::testing::Test {
 protected:
  // Gives each test a Config to start from, so config_ is not null even where write_config is not
  // called again.
  OpenAiProviderTest() { write_config(""); }

  // Replaces the file and the Config built on it. A reference to the former *config_ is invalid
  // afterwards, so call this before building what depends on it. The secrets file keeps its path
  // and is not touched.
  void write_config(std::string_view yaml) {
    fs::create_directories(dir_.path() / "config");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // Config on the next line can read the file.
    std::ofstream(dir_.path() / "config" / "config.yaml") << yaml;
    config_ = std::make_unique<Config>(std::vector<fs::path>{dir_.path() / "config" / "config.yaml"},
                                       SecretStore::file(dir_.path() / "config" / "secrets.yaml"), nullptr,
                                       dir_.path() / "config" / "secrets.yaml");
  }

  // Gives null after a recorded failure, because a fatal assertion cannot be used in a function
  // that returns a value. A test should check the pointer before using it.
  std::shared_ptr<OpenAiProvider> built_in() {
    auto provider = openai_provider_create(*config_, std::nullopt);
    EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().message);
    return provider ? *provider : nullptr;
  }

  // A definition of the openai engine that points at the double.
  DeclarativeProviderConfig definition(std::string base_url) const {
    // The smallest definition that builds: no key needed, no static models, and dynamic_models
    // left unset. Tests change single fields from here.
    DeclarativeProviderConfig d;
    d.name = "custom_example";
    d.display_name = "Example";
    d.base_url = std::move(base_url);
    d.requires_auth = false;
    return d;
  }

  // Joins the two construction steps, settings first and then the finished provider. A test that
  // must change the settings in between calls the two functions itself.
  std::shared_ptr<OpenAiProvider> from_definition(DeclarativeProviderConfig d) {
    auto settings = openai_provider_from_definition(std::move(d), std::nullopt, *config_);
    EXPECT_TRUE(settings.has_value()) << (settings ? "" : settings.error().message);
    if (!settings) return nullptr;
    return finalize_openai_provider(std::move(*settings));
  }

  // The order of these members matters. The environment is cleared before a Config exists, and the
  // directory is declared before the Config that uses its files, so it is removed after the Config
  // is gone.
  OpenAiEnv env_;
  TempDir dir_;
  std::unique_ptr<Config> config_;
  ModelServiceDouble service_;
};

// --- host and path rules -------------------------------------------------------------------------------

TEST(OpenAiHost, SchemeCompletion) {
  struct Case {
    std::string_view in, out;
  };
  // A missing scheme becomes http for localhost and the numeric local hosts, and https for the
  // others. The comparison is case-sensitive, so "LOCALHOST:8080" gets https. Surrounding blanks
  // are cut off and a scheme that is present stays.
  for (const auto& c : std::vector<Case>{
           {"localhost:8080/v1", "http://localhost:8080/v1"},
           {"LOCALHOST:8080", "https://LOCALHOST:8080"},
           {"[::1]:11434", "http://[::1]:11434"},
           {"127.0.0.1", "http://127.0.0.1"},
           {"0.0.0.0:1?x=1", "http://0.0.0.0:1?x=1"},
           {"example.com/api", "https://example.com/api"},
           {"  https://example.com/v1  ", "https://example.com/v1"},
           {"http://example.com", "http://example.com"},
       }) {
    EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
  }
}

TEST(OpenAiHost, BaseUrlParsing) {
  struct Case {
    std::string_view url;
    std::string host;
    // True when the path ended in "/v1", which is then cut from the host, and also when the URL
    // had no path. "/openai" and the upper-case "/V1" stay in the host and give false.
    bool versioned;
    QueryPairs query;
  };
  // Query strings are decoded into pairs: "x+y" becomes "x y", "%2F" becomes "/", and a bare "c"
  // becomes a pair with an empty value. A slash before the question mark does not count as a path.
  for (const auto& c : std::vector<Case>{
           {"localhost:8080/v1", "http://localhost:8080", true, {}},
           {"https://example.com/v1/?api-version=2024-01", "https://example.com", true, {{"api-version", "2024-01"}}},
           {"https://example.com/api/v1", "https://example.com/api", true, {}},
           {"https://example.com/openai", "https://example.com/openai", false, {}},
           {"https://example.com/V1", "https://example.com/V1", false, {}},
           {"https://example.com", "https://example.com", true, {}},
           {"https://example.com/?a=x+y&b=%2F&c", "https://example.com", true, {{"a", "x y"}, {"b", "/"}, {"c", ""}}},
       }) {
    auto parsed = parse_base_url(c.url);
    ASSERT_THAT(parsed, HasValue()) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->versioned_default, c.versioned) << c.url;
    EXPECT_EQ(parsed->query_params, c.query) << c.url;
    // The parser leaves this flag false; it is set when resolve_openai_host takes the URL from the
    // setting, as the host resolution test shows.
    EXPECT_FALSE(parsed->from_base_url);
  }
  // A blank inside the host makes the URL invalid. The message quotes the input as it was given,
  // so a user can find it in the settings.
  auto bad = parse_base_url("https://exa mple.com");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), ::testing::StartsWith("Invalid OPENAI_BASE_URL 'https://exa mple.com': "));
}

TEST(OpenAiHost, ChatCompletionsPathOfADefinition) {
  struct Case {
    std::string_view path, base_path;
  };
  // A path whose last segment is "v" and digits gets "chat/completions" appended: "/v10" gives
  // "v10/chat/completions". One that already ends in chat/completions is kept, trailing slash
  // included. Other paths get "v1/chat/completions", so "/v" becomes "v/v1/chat/completions",
  // since a "v" without digits is no version. Leading slashes are dropped.
  for (const auto& c : std::vector<Case>{
           {"", "v1/chat/completions"},
           {"/", "v1/chat/completions"},
           {"/v4/", "v4/chat/completions"},
           {"/v10", "v10/chat/completions"},
           {"/openai/chat/completions/", "openai/chat/completions/"},
           {"/v", "v/v1/chat/completions"},
           {"/api/vx", "api/vx/v1/chat/completions"},
           {"//api", "api/v1/chat/completions"},
       }) {
    EXPECT_EQ(derive_chat_completions_path(c.path), c.base_path) << c.path;
  }
}

TEST_F(OpenAiProviderTest, HostResolutionOrder) {
  // Without anything: the public endpoint.
  auto plain = resolve_openai_host(*config_);
  ASSERT_THAT(plain, HasValue());
  // The values are the host, the query pairs, versioned_default and from_base_url.
  EXPECT_EQ(*plain, (OpenAiHostSetting{std::string(kOpenAiDefaultHost), {}, true, false}));

  // A configured OPENAI_HOST loses to OPENAI_BASE_URL; a blank base URL counts as unset.
  write_config("OPENAI_HOST: https://configured.example\nOPENAI_BASE_URL: https://base.example/api/v1?k=v\n");
  auto from_url = resolve_openai_host(*config_);
  ASSERT_THAT(from_url, HasValue());
  // The URL is taken apart: "/v1" leaves the host and turns into the first true, "k=v" becomes a
  // query pair, and the second true records that the base URL was used.
  EXPECT_EQ(*from_url, (OpenAiHostSetting{"https://base.example/api", {{"k", "v"}}, true, true}));
  {
    // The blank variable hides the base URL in the file instead of falling back to it, so the
    // file's OPENAI_HOST is next in line.
    platform::ScopedEnv blank("OPENAI_BASE_URL", "   ");
    auto host = resolve_openai_host(*config_);
    ASSERT_THAT(host, HasValue());
    EXPECT_EQ(host->host, "https://configured.example");
    EXPECT_FALSE(host->from_base_url);
  }
  // The environment's OPENAI_HOST wins over everything, verbatim.
  platform::ScopedEnv env_host("OPENAI_HOST", " http://env.example ");
  auto from_env = resolve_openai_host(*config_);
  ASSERT_THAT(from_env, HasValue());
  // The file still has a base URL at this point and loses. The blanks around the host survive,
  // unlike those around a base URL.
  EXPECT_EQ(*from_env, (OpenAiHostSetting{" http://env.example ", {}, true, false}));
}

TEST_F(OpenAiProviderTest, AnUnparsableBaseUrlFailsConstruction) {
  // The bracket of the address is never closed. Construction has to report this instead of going
  // on with the default endpoint.
  platform::ScopedEnv url("OPENAI_BASE_URL", "http://[broken");
  auto provider = openai_provider_create(*config_, std::nullopt);
  ASSERT_FALSE(provider.has_value());
  EXPECT_THAT(provider.error().message, ::testing::StartsWith("Invalid OPENAI_BASE_URL 'http://[broken': "));
}

// --- the built-in provider ---------------------------------------------------------------------------------

TEST_F(OpenAiProviderTest, BuiltInProviderSendsItsSettingsAsHeadersAndQuery) {
  // Carries three things at once: a path before the version, the version and an encoded query
  // value. They must come together again in the model list request below.
  platform::ScopedEnv url("OPENAI_BASE_URL", service_.base_url() + "/proxy/v1?tenant=a%20b");
  platform::ScopedEnv key("OPENAI_API_KEY", std::string(kKey));
  platform::ScopedEnv org("OPENAI_ORGANIZATION", "org-example");
  platform::ScopedEnv project("OPENAI_PROJECT", "proj-example");
  // Pairs are separated by commas and split at "=", with blanks around both parts removed: "X-Team
  // = blue" sends "blue" under X-Team.
  platform::ScopedEnv headers("OPENAI_CUSTOM_HEADERS", "X-Team = blue, X-Trace=on");
  platform::ScopedEnv timeout("OPENAI_TIMEOUT", "42");
  auto provider = built_in();
  ASSERT_TRUE(provider);
  const auto& s = provider->settings();
  EXPECT_EQ(s.name, "openai");
  // The version was cut from the host and returns through the base path, so the path still holds
  // "/proxy/v1" once.
  EXPECT_EQ(s.base_path, "v1/chat/completions");
  EXPECT_EQ(s.organization, "org-example");
  EXPECT_EQ(s.project, "proj-example");
  EXPECT_EQ(s.custom_headers, (HeaderMap{{"X-Team", "blue"}, {"X-Trace", "on"}}));
  // The double's host is not the official one, and preserves_thinking is the opposite of this flag
  // for the built-in provider.
  EXPECT_FALSE(s.official_endpoint);
  EXPECT_TRUE(s.preserves_thinking);
  EXPECT_TRUE(s.supports_streaming);
  EXPECT_TRUE(s.session_id_source);
  EXPECT_EQ(provider->api_client().timeout(), 42s);

  // The route may be added after construction, because building the provider sends nothing; the
  // list request is the first one recorded.
  service_.route("GET", "/proxy/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"m2", "m1"})));
  auto models = run_async(provider->fetch_supported_models());
  ASSERT_THAT(models, HasValue(ElementsAre("m1", "m2")));
  const auto request = service_.requests().at(0);
  // The query value was decoded to "a b" when the URL was parsed and is encoded again for sending,
  // this time with a plus sign in place of "%20".
  EXPECT_EQ(request.target, "/proxy/v1/models?tenant=a+b");
  EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(request.header("openai-organization"), "org-example");
  EXPECT_EQ(request.header("openai-project"), "proj-example");
  EXPECT_EQ(request.header("x-team"), "blue");
  EXPECT_EQ(request.header("x-trace"), "on");
}

TEST_F(OpenAiProviderTest, BuiltInBasePathFollowsTheHostSetting) {
  {
    // A base URL without /v1: chat/completions; OPENAI_BASE_PATH from the configuration file is
    // not joined to a base URL.
    write_config("OPENAI_BASE_PATH: custom/path\n");
    // The base URL ends in "/openai" and so has no version. The paths below therefore start
    // without "v1/", for the model list as well.
    platform::ScopedEnv url("OPENAI_BASE_URL", service_.base_url() + "/openai");
    auto provider = built_in();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->settings().base_path, "chat/completions");
    EXPECT_EQ(provider->models_path(), "models");
  }
  {
    platform::ScopedEnv url("OPENAI_BASE_URL", service_.base_url() + "/openai");
    // Set in the environment, the path is used even together with a base URL. Its leading slash is
    // kept here, while a path from a definition loses it.
    platform::ScopedEnv path("OPENAI_BASE_PATH", "/v2/chat/completions");
    auto provider = built_in();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->settings().base_path, "/v2/chat/completions");
  }
  {
    // With OPENAI_HOST the configured path is read from the file as well.
    platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
    auto provider = built_in();
    ASSERT_TRUE(provider);
    // The value was written to the file in the first block and is still there; the variable of the
    // second block went away with its scope.
    EXPECT_EQ(provider->settings().base_path, "custom/path");
    // The time-out in seconds when OPENAI_TIMEOUT is not set.
    EXPECT_EQ(provider->api_client().timeout(), 600s);
  }
  {
    // A time-out that is no number counts as not set.
    platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
    platform::ScopedEnv timeout("OPENAI_TIMEOUT", "soon");
    auto provider = built_in();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->api_client().timeout(), 600s);
  }
}

TEST_F(OpenAiProviderTest, TheOfficialEndpointIsRecognisedByItsHostName) {
  struct Case {
    std::optional<std::string> host;
    bool official;
  };
  // The host name is compared without regard to case, and a subdomain such as "eu." still counts.
  // "notapi" fails because a longer first label is not a subdomain, and a name that merely begins
  // with the official one fails as well.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"https://API.OpenAI.com", true},
                                         {"https://eu.api.openai.com/", true},
                                         {"https://notapi.openai.com", false},
                                         {"https://api.openai.com.example", false},
                                         {"http://127.0.0.1:9", false}}) {
    // The empty optional of the first row leaves the variable unset, which selects the default
    // host.
    platform::ScopedEnv host("OPENAI_HOST", c.host);
    auto provider = built_in();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->settings().official_endpoint, c.official) << c.host.value_or("(default)");
    EXPECT_EQ(provider->settings().preserves_thinking, !c.official);
  }
}

TEST_F(OpenAiProviderTest, TheKeyAndCustomHeadersComeFromTheSecretStore) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  // The fixture has removed both variables from the environment, so a header that arrives can come
  // from nowhere but the store. The secrets have to be stored before built_in reads them.
  ASSERT_THAT(config_->set_secret("OPENAI_API_KEY", std::string(kKey)), HasValue());
  ASSERT_THAT(config_->set_secret("OPENAI_CUSTOM_HEADERS", std::string("X-Stored=yes")), HasValue());
  auto provider = built_in();
  ASSERT_TRUE(provider);
  service_.route("GET", "/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"a"})));
  ASSERT_THAT(run_async(provider->fetch_supported_models()), HasValue());
  EXPECT_EQ(service_.requests().at(0).header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(service_.requests().at(0).header("x-stored"), "yes");
}

TEST_F(OpenAiProviderTest, WithoutAKeyNoAuthorizationIsSent) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  platform::ScopedEnv key("OPENAI_API_KEY", "");
  auto provider = built_in();
  ASSERT_TRUE(provider);
  service_.route("GET", "/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"a"})));
  ASSERT_THAT(run_async(provider->fetch_supported_models()), HasValue());
  // Asks whether the header exists at all, since a comparison of its value would not tell a
  // missing header from an empty one.
  EXPECT_FALSE(service_.requests().at(0).has_header("authorization"));
}

// --- construction from a definition ------------------------------------------------------------------------

TEST_F(OpenAiProviderTest, DefinitionFieldsReachTheProvider) {
  // The URL is divided up: "/v4/" becomes the start of the base path, and the query is kept aside
  // for the requests.
  auto d = definition(service_.base_url() + "/v4/?api-version=2024-01");
  d.headers = std::map<std::string, std::string>{{"X-Tenant", "t1"}};
  d.supports_streaming = false;
  d.default_context_limit = 32000;
  d.skip_canonical_filtering = true;
  d.preserves_thinking = false;
  // With this set, the server is asked although a static model is listed; the list request below
  // gives "x" and not "listed".
  d.dynamic_models = true;
  zelvo_provider_types::ModelInfo m;
  m.name = "listed";
  d.models = {m};
  auto provider = from_definition(d);
  ASSERT_TRUE(provider);
  const auto& s = provider->settings();
  EXPECT_EQ(s.name, "custom_example");
  EXPECT_EQ(s.base_path, "v4/chat/completions");
  EXPECT_FALSE(s.supports_streaming);
  EXPECT_EQ(s.default_context_limit, 32000u);
  EXPECT_TRUE(provider->skips_canonical_filtering());
  EXPECT_FALSE(s.preserves_thinking);
  EXPECT_FALSE(s.official_endpoint);
  EXPECT_EQ(s.custom_headers, d.headers);
  ASSERT_TRUE(s.models);
  EXPECT_EQ(s.models->size(), 1u);
  EXPECT_EQ(provider->api_client().timeout(), 600s);
  // The model list lives beside the chat path: "chat/completions" at the end of the base path is
  // replaced by "models".
  EXPECT_EQ(provider->models_path(), "v4/models");

  service_.route("GET", "/v4/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"x"})));
  ASSERT_THAT(run_async(provider->fetch_supported_models()), HasValue(ElementsAre("x")));
  const auto request = service_.requests().at(0);
  EXPECT_EQ(request.target, "/v4/models?api-version=2024-01");
  EXPECT_EQ(request.header("x-tenant"), "t1");

  // A base path that is given loses its leading slashes.
  d.base_path = "//deploy/chat/completions";
  // The helper received a copy of the definition, so d still holds the earlier values and can be
  // changed for a second provider.
  d.timeout_seconds = 7;
  auto with_path = from_definition(d);
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->settings().base_path, "deploy/chat/completions");
  EXPECT_EQ(with_path->api_client().timeout(), 7s);
}

TEST_F(OpenAiProviderTest, DefinitionFailures) {
  struct Case {
    std::string what;
    // Spoils a definition that would build otherwise, so the failure has one cause.
    std::function<void(DeclarativeProviderConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no static models with dynamic_models off",
       [](auto& d) { d.dynamic_models = false; },
       "Provider 'custom_example' has dynamic_models: false but no static models listed; at least one entry in "
       "`models` is required."},
      {"a key variable and a sign-in command",
       [](auto& d) {
         d.api_key_env = "EXAMPLE_KEY";
         d.auth = AuthConfig{.command = "print-token"};
       },
       ""},
      {"an unparsable base URL", [](auto& d) { d.base_url = "http://[nope"; }, "Invalid base URL 'http://[nope': "},
      {"an invalid header name",
       [](auto& d) { d.headers = std::map<std::string, std::string>{{"Bad Name", "v"}}; },
       "invalid HTTP header name"},
      {"an invalid header value",
       [](auto& d) { d.headers = std::map<std::string, std::string>{{"X-Ok", "line\nbreak"}}; },
       "failed to parse header value"},
  };
  for (const auto& c : cases) {
    // A new copy for each row; changes of one row do not reach the next.
    auto d = definition(service_.base_url());
    c.change(d);
    auto built = openai_provider_from_definition(d, std::nullopt, *config_);
    ASSERT_FALSE(built.has_value()) << c.what;
    // A row without a text of its own takes the expected message from the validator. The test then
    // pins that the validator's error is passed on unchanged, not how it is worded.
    if (c.message.empty()) {
      EXPECT_EQ(built.error().message, validate_credential_sources(d).error()) << c.what;
    } else {
      EXPECT_THAT(built.error().message, HasSubstr(c.message)) << c.what;
    }
  }
  // An empty model list with dynamic_models unset builds.
  EXPECT_TRUE(from_definition(definition(service_.base_url())));
}

TEST_F(OpenAiProviderTest, DefinitionKeys) {
  auto d = definition(service_.base_url());
  // The name of a variable that is neither in the environment nor in the store at this point.
  d.api_key_env = "EXAMPLE_MISSING_KEY";
  // Not required: built without authentication.
  auto open = from_definition(d);
  ASSERT_TRUE(open);
  EXPECT_TRUE(std::holds_alternative<ApiAuth::None>(open->api_client().auth().value));

  // The same missing key is now an error: requires_auth alone decides between building without
  // authentication and refusing.
  d.requires_auth = true;
  auto refused = openai_provider_from_definition(d, std::nullopt, *config_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("key resolver failed: "));
  // The message is only a wrapper. The original error stays available as cause, so a caller can
  // still tell a missing key from other failures.
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(*refused.error().cause, zelvo_provider_types::ProviderError::missing_api_key("EXAMPLE_MISSING_KEY"));

  // The store is searched under the name given in api_key_env, so storing the key there is enough
  // for the same definition to build.
  ASSERT_THAT(config_->set_secret("EXAMPLE_MISSING_KEY", std::string(kKey)), HasValue());
  auto keyed = from_definition(d);
  ASSERT_TRUE(keyed);
  const auto* bearer = std::get_if<ApiAuth::BearerToken>(&keyed->api_client().auth().value);
  ASSERT_NE(bearer, nullptr);
  EXPECT_EQ(bearer->token, kKey);
}

TEST_F(OpenAiProviderTest, ACustomDefinitionCarriesTheSessionIdHeader) {
  struct Case {
    std::optional<std::string> header_name;
    std::string sent_as;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "agent-session-id"}, {"X-Conversation", "x-conversation"}}) {
    // Each row has its own double, so the first recorded request is the one of this row.
    ModelServiceDouble service;
    service.route("GET", "/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"m"})));
    auto d = definition(service.base_url() + "/v1");
    d.session_id_header_override = c.header_name;
    auto provider = openai_provider_from_custom_definition(d, std::nullopt, *config_);
    ASSERT_TRUE(provider.has_value()) << provider.error().message;
    EXPECT_TRUE((*provider)->settings().session_id_source);
    // Outside a session the source gives nothing, and the header has no value to carry.
    EXPECT_EQ((*(*provider)->settings().session_id_source)(), std::nullopt);
    // The provider was built before this scope opened, yet the request carries the id. It must
    // therefore be read at sending time and not stored at construction.
    auto listed = run_async(zelvo_common::session_context_scope(std::optional<std::string>("20261219_9"),
                                                                (*provider)->fetch_supported_models()));
    ASSERT_THAT(listed, HasValue());
    EXPECT_EQ(service.requests().at(0).header(c.sent_as), "20261219_9");
  }

  auto bad_name = definition(service_.base_url());
  // A header name with a blank is refused at construction, before a session could use it.
  bad_name.session_id_header_override = "bad header";
  auto refused = openai_provider_from_custom_definition(bad_name, std::nullopt, *config_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("invalid HTTP header name"));

  auto command = definition(service_.base_url());
  // A definition that asks for a sign-in command is refused with an explanation instead of being
  // built without credentials.
  command.auth = AuthConfig{.command = "print-token"};
  auto no_command = openai_provider_from_custom_definition(command, std::nullopt, *config_);
  ASSERT_FALSE(no_command.has_value());
  EXPECT_THAT(no_command.error().message, HasSubstr("is not available in this build"));
}

// --- model list ---------------------------------------------------------------------------------------------

TEST_F(OpenAiProviderTest, ModelListReplies) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  auto provider = built_in();
  ASSERT_TRUE(provider);
  struct Case {
    std::string what;
    zelvo_testing::ScriptedReply reply;
    std::optional<std::vector<std::string>> ids;
    // Has a default because the row with ids leaves the loop body before the kind is compared.
    ProviderErrorKind kind{};
    std::string text;
  };
  // The replies all have status 200, so the outcome depends on the body alone. Entries without an
  // id are skipped, and "Zeta" sorts before "alpha" because upper-case letters have smaller byte
  // values. An error member counts as an authentication failure, while a body that is no JSON
  // means that there is no such endpoint.
  std::vector<Case> cases{
      {"a bare array, sorted by bytes",
       zelvo_testing::json_reply(200, ordered_json::array({{{"id", "beta"}}, {{"id", "Zeta"}}, {{"name", "x"}},
                                                           {{"id", "alpha"}}})),
       std::vector<std::string>{"Zeta", "alpha", "beta"}},
      {"an error member", zelvo_testing::json_reply(200, {{"error", {{"message", "bad key"}}}}), std::nullopt,
       ProviderErrorKind::Authentication, "bad key"},
      {"an error without message", zelvo_testing::json_reply(200, {{"error", 5}}), std::nullopt,
       ProviderErrorKind::Authentication, "unknown error"},
      {"no model array", zelvo_testing::json_reply(200, {{"models", ordered_json::array()}}), std::nullopt,
       ProviderErrorKind::RequestFailed, "Missing models array in JSON response"},
      {"not JSON", zelvo_testing::text_reply(200, "text/html", "<html>no</html>"), std::nullopt,
       ProviderErrorKind::EndpointNotFound, "Response body is not valid JSON: "},
  };
  for (auto& c : cases) {
    service_.enqueue(c.reply);
    auto models = run_async(provider->fetch_supported_models());
    if (c.ids) {
      EXPECT_THAT(models, HasValue(*c.ids)) << c.what;
      continue;
    }
    ASSERT_FALSE(models.has_value()) << c.what;
    EXPECT_EQ(models.error().kind(), c.kind) << c.what;
    EXPECT_THAT(models.error().to_string(), HasSubstr(c.text)) << c.what;
  }
  // With OPENAI_HOST alone the versioned default applies, so the list is asked for under "/v1".
  for (const auto& r : service_.requests()) EXPECT_EQ(r.path, "/v1/models");
}

TEST_F(OpenAiProviderTest, ModelListErrorStatusesAndADownService) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  // A key must be present here, otherwise the checks that errors do not repeat it would prove
  // nothing.
  platform::ScopedEnv key("OPENAI_API_KEY", std::string(kKey));
  auto provider = built_in();
  ASSERT_TRUE(provider);
  struct Case {
    int status;
    ProviderErrorKind kind;
  };
  // A plain 404 gives RequestFailed and not EndpointNotFound, the kind that a page without JSON
  // gives in the test above.
  for (const auto& c : std::vector<Case>{{401, ProviderErrorKind::Authentication},
                                         {404, ProviderErrorKind::RequestFailed},
                                         {429, ProviderErrorKind::RateLimitExceeded},
                                         {500, ProviderErrorKind::ServerError}}) {
    service_.enqueue(zelvo_testing::error_reply(c.status, "refused by the service"));
    auto models = run_async(provider->fetch_supported_models());
    ASSERT_FALSE(models.has_value()) << c.status;
    EXPECT_EQ(models.error().kind(), c.kind) << c.status << " " << models.error().to_string();
    EXPECT_THAT(models.error().to_string(), Not(HasSubstr(kKey)));
  }

  // A port nobody listens on.
  std::string dead_url;
  {
    // Leaves its URL behind and is destroyed at the end of the block, so the connection attempt
    // must fail.
    ModelServiceDouble gone;
    dead_url = gone.base_url();
  }
  // Covers the earlier value of the same variable. The provider is built again because the first
  // one keeps the host it was created with.
  platform::ScopedEnv dead("OPENAI_HOST", dead_url);
  auto unreachable = built_in();
  auto models = run_async(unreachable->fetch_supported_models());
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), ProviderErrorKind::NetworkError) << models.error().to_string();
  EXPECT_THAT(models.error().to_string(), Not(HasSubstr(kKey)));
}

TEST_F(OpenAiProviderTest, StaticAndDynamicModels) {
  auto d = definition(service_.base_url() + "/v1");
  zelvo_provider_types::ModelInfo a, b;
  a.name = "static-b";
  // Gives this entry something beyond its name, so that a copy of it differs from a description
  // made from the name alone.
  a.context_limit = 1000;
  b.name = "static-a";
  // Listed in reverse alphabetical order on purpose: the static list keeps its order, while a list
  // from the server is sorted.
  d.models = {a, b};

  // dynamic_models absent: the server's list wins when it answers.
  auto dynamic = from_definition(d);
  service_.enqueue(zelvo_testing::json_reply(200, zelvo_testing::models_list({"served"})));
  EXPECT_THAT(run_async(dynamic->fetch_supported_models()), HasValue(ElementsAre("served")));
  // A page that is no JSON: the static names, in list order, with a debug line.
  {
    // The level has to be lowered to debug for this line to be captured, and the capture ends with
    // the block.
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_providers::openai"), spdlog::level::debug);
    service_.enqueue(zelvo_testing::text_reply(200, "text/html", "<html></html>"));
    EXPECT_THAT(run_async(dynamic->fetch_supported_models()), HasValue(ElementsAre("static-b", "static-a")));
    ASSERT_EQ(log.at("debug").size(), 1u);
    // The line names the provider by its definition and puts the complete error between the
    // parentheses.
    EXPECT_THAT(log.at("debug")[0],
                ::testing::StartsWith("Models endpoint not implemented for provider 'custom_example' (Endpoint not "
                                      "found (404): Response body is not valid JSON: "));
    EXPECT_THAT(log.at("debug")[0], ::testing::EndsWith("), using predefined list"));
  }
  // Any other failure is returned.
  service_.enqueue(zelvo_testing::error_reply(500, "down"));
  // A static list exists, yet the failure is returned: a server in trouble must not look like one
  // without a model list.
  EXPECT_FALSE(run_async(dynamic->fetch_supported_models()).has_value());
  // The descriptions: copies of the static entries, the registry's for the others.
  service_.enqueue(zelvo_testing::json_reply(200, zelvo_testing::models_list({"static-b", "other"})));
  auto infos = run_async(dynamic->fetch_model_infos());
  ASSERT_THAT(infos, HasValue());
  ASSERT_EQ(infos->size(), 2u);
  // The server sent static-b first, but the names were sorted, so "other" leads with the
  // registry's description and the second entry is the static one.
  EXPECT_EQ((*infos)[0], zelvo_provider_types::canonical_model_info("custom_example", "other"));
  EXPECT_EQ((*infos)[1], a);
  // The number of requests so far, compared at the end to show that the fixed provider added none.
  const auto asked = service_.requests().size();

  // dynamic_models false: no request at all.
  d.dynamic_models = false;
  auto fixed = from_definition(d);
  EXPECT_THAT(run_async(fixed->fetch_supported_models()), HasValue(ElementsAre("static-b", "static-a")));
  auto fixed_infos = run_async(fixed->fetch_model_infos());
  ASSERT_THAT(fixed_infos, HasValue());
  // Full copies of the definition's entries, in their order, without a look into the registry or
  // at the server.
  EXPECT_EQ(*fixed_infos, (std::vector<zelvo_provider_types::ModelInfo>{a, b}));
  EXPECT_EQ(service_.requests().size(), asked);
}

// --- context limits -----------------------------------------------------------------------------------------

TEST(OpenAiContextLimit, PickedFromAModelListing) {
  // Builds one entry of a listing. The limit is passed as JSON so that rows can use a fraction or
  // a negative number.
  auto entry = [](std::string id, ordered_json n_ctx) {
    return ordered_json{{"id", std::move(id)}, {"meta", {{"n_ctx", std::move(n_ctx)}}}};
  };
  struct Case {
    std::string what;
    ordered_json listing;
    std::optional<std::size_t> limit;
  };
  // The entry with the wanted id wins. A single entry is accepted under another id, as in the 4096
  // row, but with two foreign entries there is no telling which one is meant. The number must be a
  // non-negative JSON integer, so 4096.0 is refused although its value is whole. Ids are compared
  // case-sensitively: "M" is no match for "m", and the second entry rules out the single-entry
  // rule.
  for (const auto& c : std::vector<Case>{
           {"the named entry", {{"data", ordered_json::array({entry("a", 1000), entry("m", 2000)})}}, 2000},
           {"the only entry, with another id", {{"data", ordered_json::array({entry("other", 4096)})}}, 4096},
           {"two other entries", {{"data", ordered_json::array({entry("a", 1), entry("b", 2)})}}, std::nullopt},
           {"a fractional n_ctx", {{"data", ordered_json::array({entry("m", 4096.0)})}}, std::nullopt},
           {"a negative n_ctx", {{"data", ordered_json::array({entry("m", -1)})}}, std::nullopt},
           {"no meta", {{"data", ordered_json::array({{{"id", "m"}}})}}, std::nullopt},
           {"no data array", {{"data", {{"id", "m"}}}}, std::nullopt},
           {"a case-different id with a second entry", {{"data", ordered_json::array({entry("M", 5), entry("x", 6)})}}, std::nullopt},
       }) {
    EXPECT_EQ(context_limit_from_model_listing(c.listing, "m"), c.limit) << c.what;
  }
}

TEST(ContextLimitDiscovery, ATimeOutIsCachedAsAFailureAndLoggedOnce) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_provider_types::context_limit"));
  zelvo_provider_types::ContextLimitCache cache;
  // Counts the discovery runs of both lambdas, so the final 2 is one timed-out run and one
  // successful run.
  int calls = 0;
  // Kept in a named object for the whole test, because the coroutine reaches its captures through
  // the closure.
  zelvo_provider_types::ContextLimitDiscovery hang =
      [&]() -> boost::asio::awaitable<std::expected<std::optional<std::size_t>, zelvo_provider_types::ProviderError>> {
    ++calls;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Far longer than the 20ms allowed below, so the time limit always ends the wait and the value
    // after it is not reached.
    timer.expires_after(1h);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::optional<std::size_t>(1);
  };
  const zelvo_provider_types::ContextLimitTable table("example-provider");
  // The first round runs into the time limit and stores the failure. The second finds it in the
  // cache and returns the fallback of 128000 at once, without another call or warning.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_async(zelvo_provider_types::context_limit_with_discovery(std::nullopt, table, "slow-model", cache,
                                                                           hang, 20ms)),
              128000u);
  }
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(cache.lookup("slow-model"));
  // The entry records when the failure happened, which is what makes a later retry possible.
  EXPECT_TRUE(std::holds_alternative<zelvo_provider_types::FailedAt>(*cache.lookup("slow-model")));
  ASSERT_EQ(log.at("warning").size(), 1u);
  EXPECT_THAT(log.at("warning")[0], HasSubstr("error=Request failed: Context-limit discovery timed out"));

  // A failure older than a minute is retried; a found limit is kept for good.
  cache.insert("slow-model", zelvo_provider_types::FailedAt{std::chrono::steady_clock::now() - 61s});
  // The failure was just put 61 seconds into the past, so it has expired without the test having
  // to wait. This discovery answers at once.
  zelvo_provider_types::ContextLimitDiscovery found =
      [&]() -> boost::asio::awaitable<std::expected<std::optional<std::size_t>, zelvo_provider_types::ProviderError>> {
    ++calls;
    co_return std::optional<std::size_t>(64000);
  };
  // The first round ignores the expired failure, asks again and stores 64000; the second is served
  // from the cache.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_async(zelvo_provider_types::context_limit_with_discovery(std::nullopt, table, "slow-model", cache,
                                                                           found, 20ms)),
              64000u);
  }
  EXPECT_EQ(calls, 2);
}

TEST(OpenAiModelNames, ReasoningModelNames) {
  // Text before a slash is ignored and so is case. What remains must start with "o" and a digit,
  // or with "gpt-" and a digit from 5 up, followed by the end, a dash or a dot as in "gpt-5.1".
  for (std::string_view name : {"o1", "o3-mini", "openai/o4-mini", "gpt-5", "gpt-5.1", "gpt-6-pro", "GPT-5-high",
                                "azure/o3"}) {
    EXPECT_TRUE(zelvo_provider_types::is_reasoning_model_name(name)) << name;
  }
  // Near misses: "gpt-50" and "o1x" go on after the digit without a separator, "foo1" has its "o1"
  // in the wrong place, and the 4 in "gpt-4o" is too low.
  for (std::string_view name : {"gpt-4o", "gpt-50", "o1x", "foo1", "gpt-4.1", "pro-o", ""}) {
    EXPECT_FALSE(zelvo_provider_types::is_reasoning_model_name(name)) << name;
  }
}

TEST_F(OpenAiProviderTest, ContextLimitOrderAndDiscoveryCache) {
  auto d = definition(service_.base_url() + "/v1");
  zelvo_provider_types::ModelInfo zero, known;
  zero.name = "zero-limit";
  // A zero in the list, and another as the default limit below: neither may end the search, or the
  // model would get a limit of 0.
  zero.context_limit = 0;
  known.name = "Known-Model";
  known.context_limit = 9000;
  d.models = {zero, known};
  d.default_context_limit = 0;
  // The override applies to names that fit the pattern, and the match ignores case: "FAM-1" fits
  // "fam-*".
  ModelOverride pattern;
  pattern.pattern = "fam-*";
  pattern.context_limit = 7000;
  d.model_overrides = {pattern};
  auto provider = from_definition(d);

  // The limit given by the caller comes first, even for a model that is found nowhere else. Then
  // follow the static entry, matched without regard to case, and the override.
  EXPECT_EQ(run_async(provider->context_limit("anything", 123)), 123u);
  EXPECT_EQ(run_async(provider->context_limit("known-model", std::nullopt)), 9000u);
  EXPECT_EQ(run_async(provider->context_limit("FAM-1", std::nullopt)), 7000u);
  // The three answers came from local data, so the server was not contacted; the count of 1 below
  // relies on this.
  EXPECT_TRUE(service_.requests().empty());

  // A limit of 0 counts as absent: discovery asks the server, once.
  service_.route("GET", "/v1/models",
                 zelvo_testing::json_reply(200, {{"data", {{{"id", "zero-limit"}, {"meta", {{"n_ctx", 32768}}}}}}}));
  // The listing has the model's n_ctx. The second call gives the same number from the cache, which
  // is why one request remains in the end.
  EXPECT_EQ(run_async(provider->context_limit("zero-limit", std::nullopt)), 32768u);
  EXPECT_EQ(run_async(provider->context_limit("zero-limit", std::nullopt)), 32768u);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(OpenAiProviderTest, ContextLimitDiscoveryFailures) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_provider_types::context_limit"));
  auto d = definition(service_.base_url() + "/v1");
  auto provider = from_definition(d);

  // 404: no warning, the fallback, and no second request for the model.
  service_.enqueue(zelvo_testing::error_reply(404, "no such path"));
  // One reply is queued for two calls, so the second answer must come from the cache. Each case
  // uses a model name of its own and therefore starts without an entry.
  EXPECT_EQ(run_async(provider->context_limit("unknown-a", std::nullopt)), 128000u);
  EXPECT_EQ(run_async(provider->context_limit("unknown-a", std::nullopt)), 128000u);
  // The counts in this test add up over the cases: 1, 2 and 3 requests, one for each model.
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_THAT(log.at("warning"), IsEmpty());

  // A page that is no JSON counts as no discovery either.
  service_.enqueue(zelvo_testing::text_reply(200, "text/html", "<html></html>"));
  EXPECT_EQ(run_async(provider->context_limit("unknown-b", std::nullopt)), 128000u);
  EXPECT_EQ(run_async(provider->context_limit("unknown-b", std::nullopt)), 128000u);
  // An HTML page is remembered like the 404: the fallback is used, nobody is warned, and the
  // server is not asked twice.
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_THAT(log.at("warning"), IsEmpty());

  // A server error: one warning, and no new request within the minute.
  service_.enqueue(zelvo_testing::error_reply(500, "exploded"));
  EXPECT_EQ(run_async(provider->context_limit("unknown-c", std::nullopt)), 128000u);
  EXPECT_EQ(run_async(provider->context_limit("unknown-c", std::nullopt)), 128000u);
  // The server error also took a single request, so discovery does not go through the retries that
  // sending uses.
  EXPECT_EQ(service_.requests().size(), 3u);
  ASSERT_EQ(log.at("warning").size(), 1u);
  EXPECT_THAT(log.at("warning")[0], ::testing::StartsWith("Context-limit discovery failed; falling back"));
  // The warning names provider, model and cause, enough to find the server that needs attention.
  EXPECT_THAT(log.at("warning")[0], HasSubstr("provider=custom_example model=unknown-c error=Server error"));
}

// The outcome of one send, read while the io_context that carries the response still runs.
std::expected<int, zelvo_provider_types::ProviderError> send_status(const OpenAiProvider& provider,
                                                                    OpenAiRequestKind kind, ordered_json payload,
                                                                    zelvo_provider_types::ModelConfig model) {
  // The closure and the parameters it refers to live until run_async returns, so the coroutine may
  // use them by reference.
  return run_async([&]() -> boost::asio::awaitable<std::expected<int, zelvo_provider_types::ProviderError>> {
    auto sent = co_await provider.send_with_retry(kind, payload, model);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Only a number or an error leaves the coroutine, nothing that is still tied to the open
    // response.
    co_return sent->http.status;
  }());
}

// --- credentials and sending ----------------------------------------------------------------------------------

TEST_F(OpenAiProviderTest, RefreshIsNotSupportedForAKeyAndA401IsReturnedAfterOneTry) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  platform::ScopedEnv key("OPENAI_API_KEY", std::string(kKey));
  auto provider = built_in();
  // A fixed key cannot be renewed, and the refusal is itself an authentication error.
  auto refreshed = run_async(provider->refresh_credentials());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), zelvo_provider_types::ProviderError::authentication("credential refresh not supported"));

  service_.enqueue(zelvo_testing::error_reply(401, "Incorrect API key provided"));
  auto sent = send_status(*provider, OpenAiRequestKind::ChatCompletions, {{"model", "m"}},
                          zelvo_provider_types::bare_model_config("m"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ProviderErrorKind::Authentication);
  EXPECT_THAT(sent.error().to_string(), Not(HasSubstr(kKey)));
  // Without a way to refresh, a second try would send the same key again, so the 401 ends the call
  // after one request.
  EXPECT_EQ(service_.requests().size(), 1u);
}

// A token source like a sign-in command's: a new token after each refresh, or a refresh failure.
class CountingTokenSource : public AuthProvider {
 public:
  explicit CountingTokenSource(bool refresh_fails) : refresh_fails_(refresh_fails) {}
  boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header()
      const override {
    // The counter is part of the token, so a recorded header tells how many refreshes came before
    // it.
    co_return std::pair<std::string, std::string>{"Authorization", "Bearer token-" + std::to_string(*refreshes_)};
  }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credentials() const override {
    // Raised before the outcome is decided, so that a failing refresh is counted as well.
    ++*refreshes_;
    if (refresh_fails_) co_return std::unexpected(std::string("the sign-in command exited with status 1"));
    co_return std::expected<void, std::string>();
  }
  int refreshes() const { return *refreshes_; }

 private:
  bool refresh_fails_;
  // The count sits behind a pointer because the const methods have to change it; constness covers
  // the pointer, not the number it leads to.
  std::shared_ptr<int> refreshes_ = std::make_shared<int>(0);
};

TEST_F(OpenAiProviderTest, ATokenSourceIsRefreshedOnceAfterA401) {
  for (const bool fails : {false, true}) {
    ModelServiceDouble service;
    // Stops at the settings, because the token source has to be put into the client before the
    // provider is finished.
    auto settings = openai_provider_from_definition(definition(service.base_url() + "/v1"), std::nullopt, *config_);
    ASSERT_TRUE(settings.has_value());
    auto source = std::make_shared<CountingTokenSource>(fails);
    // The client is moved out, given the new authentication and assigned back, which keeps its
    // base URL and time-out.
    settings->api_client = std::move(settings->api_client).with_auth(ApiAuth::provider(source));
    auto provider = finalize_openai_provider(std::move(*settings));

    service.enqueue(zelvo_testing::error_reply(401, "token expired"));
    // Queued in both rounds, but used only when the refresh succeeds; in the other round the first
    // 401 is already the end.
    service.enqueue(zelvo_testing::json_reply(200, {{"ok", true}}));
    auto sent = send_status(*provider, OpenAiRequestKind::ChatCompletions, {{"model", "m"}},
                            zelvo_provider_types::bare_model_config("m"));
    // One refresh in either round: a failed one is not tried again.
    EXPECT_EQ(source->refreshes(), 1);
    if (fails) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().kind(), ProviderErrorKind::Authentication);
      // The caller gets the service's own 401 and not the reason why the refresh failed. That
      // reason appears when refresh_credentials is called directly, as below.
      EXPECT_THAT(sent.error().to_string(), HasSubstr("token expired"));
      EXPECT_EQ(service.requests().size(), 1u);
      auto refreshed = run_async(provider->refresh_credentials());
      ASSERT_FALSE(refreshed.has_value());
      EXPECT_EQ(refreshed.error(),
                zelvo_provider_types::ProviderError::authentication("the sign-in command exited with status 1"));
    } else {
      EXPECT_THAT(sent, HasValue(200));
      ASSERT_EQ(service.requests().size(), 2u);
      EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer token-0");
      // The second attempt asks the source again and so carries the token made by the refresh.
      EXPECT_EQ(service.requests()[1].header("authorization"), "Bearer token-1");
    }
  }
}

TEST_F(OpenAiProviderTest, SendingUnderRetry) {
  platform::ScopedEnv host("OPENAI_HOST", service_.base_url());
  auto provider = built_in();
  auto model = zelvo_provider_types::bare_model_config("gpt-4o");
  // These extras belong to the model configuration and are sent as request headers.
  model.extra = std::map<std::string, std::string>{{"X-Call", "one"}};

  // Two failures that may be retried, then a success: the call needs three attempts and reports
  // the last one's 200.
  service_.enqueue(zelvo_testing::rate_limited("slow down", 0));
  service_.enqueue(zelvo_testing::error_reply(503, "busy"));
  service_.enqueue(zelvo_testing::json_reply(200, {{"ok", true}}));
  EXPECT_THAT(send_status(*provider, OpenAiRequestKind::Responses, {{"model", "gpt-4o"}}, model), HasValue(200));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each attempt must be complete in itself, with the same method, path, extra header and body as
  // the first.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // The request kind chooses the path: Responses goes to "responses" under the version that chat
    // completions use.
    EXPECT_EQ(r.path, "/v1/responses");
    EXPECT_EQ(r.header("x-call"), "one");
    EXPECT_EQ(r.json(), (ordered_json{{"model", "gpt-4o"}}));
  }

  // An invalid extra header fails the attempt before anything is sent.
  model.extra = std::map<std::string, std::string>{{"Bad Header", "x"}};
  auto refused = send_status(*provider, OpenAiRequestKind::ChatCompletions, {}, model);
  ASSERT_FALSE(refused.has_value());
  // A header that cannot be built is a local mistake, so it has a kind of its own, apart from the
  // failures a service reports.
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::ExecutionError);
  // Still the three requests from above, so the refused call did not reach the service.
  EXPECT_EQ(service_.requests().size(), 3u);
}

}  // namespace
}  // namespace zelvo_providers
