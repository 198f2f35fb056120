/*
 * Exercises the Azure Foundry provider against a scripted HTTP double: endpoint classification,
 * configuration errors, choice of route, deployment listing and context limits. Settings writes
 * the YAML and secrets, and Fixture turns them into a provider aimed at the double, with a clock
 * the test moves by hand. Replies are queued or bound to a path before the provider is called;
 * afterwards the tests read back the recorded requests. Coroutines are driven to completion
 * through run_async, so the test bodies stay sequential and request counts can be compared between
 * calls.
 */
#include "zelvo-providers/azure_foundry/azure_foundry_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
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

// Serves both as the configured secret and as the search text when a test checks that the request
// logs do not contain it.
constexpr std::string_view kKey = "azure-key-0815-secret";

// A configuration store with the Azure settings in config.yaml and the key in the secrets file.
struct Settings {
  // Holds the written files, so a Settings should live at least as long as the configurations made
  // from it.
  zelvo_testing::TempDir dir;
  // Repeated calls write to the same two file names, so one Settings describes one configuration
  // at a time. The secrets file is written even when its text is empty.
  std::unique_ptr<zelvo::config::Config> config(std::string yaml, std::string secrets = "") {
    auto file = dir.write("secrets.yaml", secrets);
    return std::make_unique<zelvo::config::Config>(std::vector<std::filesystem::path>{dir.write("config.yaml", yaml)},
                                                   zelvo::config::SecretStore::file(file), nullptr, file);
  }
};

// Members are built in order, so the double is listening and the environment override is set
// before a test can ask for a provider.
struct Fixture {
  ModelServiceDouble service;
  Settings settings;
  platform::ScopedEnv skip_backoff{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  // Seconds on the provider's clock, starting at 1000. It is shared with the clock closure, so
  // adding to it ages a cached listing without sleeping, and the closure stays valid even if a
  // provider outlives the fixture.
  std::shared_ptr<std::atomic<std::int64_t>> now_s = std::make_shared<std::atomic<std::int64_t>>(1000);

  // A provider over the double, on an endpoint of the given path; the endpoint kind follows it.
  std::shared_ptr<AzureFoundryProvider> provider(std::string path, std::optional<std::string> model = std::nullopt) {
    // The slash added after the path relies on the constructor trimming it. An empty path leaves
    // just the double's address, which is classified as MaaS and therefore needs a model.
    std::string yaml = "AZURE_FOUNDRY_ENDPOINT: " + service.base_url() + path + "/\n";
    if (model) yaml += "AZURE_FOUNDRY_MODEL: " + *model + "\n";
    // The Config is a temporary that ends with this statement, so the provider must not hold on to
    // a reference to it.
    auto made = azure_foundry_provider_new(*settings.config(yaml, "AZURE_FOUNDRY_API_KEY: " + std::string(kKey) + "\n"),
                                           std::nullopt);
    EXPECT_THAT(made, HasValue());
    // EXPECT_THAT records the failure but lets the function continue, so this return keeps the
    // code below from dereferencing an empty result.
    if (!made) return nullptr;
    // The factory takes no clock here. Its finished parts are copied out and a second provider is
    // built from them with the test clock; the first is dropped on return.
    AzureFoundryParts parts = (*made)->parts();
    auto clock = [now = now_s] { return AzureFoundryProvider::Clock::time_point(std::chrono::seconds(now->load())); };
    return std::make_shared<AzureFoundryProvider>(std::move(parts), clock);
  }
  // Returns a snapshot in recorded order. A test that sends more requests has to call it again to
  // see them.
  std::vector<zelvo_testing::RecordedRequest> requests(std::string_view method) const {
    std::vector<zelvo_testing::RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
};

// The served model name deliberately differs from the names in the tests, so a usage item saying
// model=gpt-4o proves that the name came from the deployment or the pin and not from the reply.
zelvo_testing::ScriptedReply text_stream(std::string text) {
  chat::StreamScript s;
  s.text = {std::move(text)};
  s.meta.model = "served-model";
  s.usage = zelvo_testing::TokenUsage{.input = 10, .output = 3};
  return s.reply();
}

std::vector<std::string> run_stream(const AzureFoundryProvider& p, std::string model) {
  std::vector<pt::Message> messages = {pt::with_text(pt::new_user_message(), "hello")};
  // The closure captures by reference and is itself a temporary. That works because run_async
  // hands back the finished result within this same statement, while the closure, the messages and
  // the arguments still exist.
  return run_async([&]() -> awaitable<std::vector<std::string>> {
    auto stream = co_await p.stream(pt::bare_model_config(model), "be brief", messages, {});
    // A stream that cannot be opened becomes a single "error:" item, so callers can match failures
    // and output in the same way.
    if (!stream) co_return std::vector<std::string>{"error:" + stream.error().to_string()};
    auto items = co_await drain(std::move(*stream));
    co_return items;
  }());
}

// A page without nextLink is the last one; the key is left out entirely rather than set to null.
ordered_json deployments_page(std::vector<ordered_json> values, std::optional<std::string> next = std::nullopt) {
  ordered_json page = {{"value", values}};
  if (next) page["nextLink"] = *next;
  return page;
}

}  // namespace

// The project path decides before the host does, as anything.example shows. The host suffix is
// compared exactly: a port or upper-case letters turn a resource host into MaaS, while a missing
// scheme does not matter.
TEST(AzureFoundryEndpoint, Classification) {
  struct Case {
    const char* endpoint;
    FoundryEndpointKind kind;
  } cases[] = {
      {"https://team.services.ai.azure.com/api/projects/alpha", FoundryEndpointKind::Project},
      {"https://anything.example/api/projects/x", FoundryEndpointKind::Project},
      {"https://team.services.ai.azure.com", FoundryEndpointKind::Resource},
      {"https://team.services.ai.azure.com/models", FoundryEndpointKind::Resource},
      {"https://team.services.ai.azure.com:443", FoundryEndpointKind::Maas},
      {"https://team.SERVICES.ai.azure.com", FoundryEndpointKind::Maas},
      {"team.services.ai.azure.com/x", FoundryEndpointKind::Resource},
      {"https://phi-4-serverless.eastus2.models.ai.azure.com", FoundryEndpointKind::Maas},
  };
  for (const auto& c : cases) EXPECT_EQ(azure_endpoint_base(c.endpoint), c.kind) << c.endpoint;
  // 22 is the length of ".services.ai.azure.com" including its leading dot.
  EXPECT_EQ(kAzureAiServicesDomain.size(), 22u);
}

TEST(AzureFoundryEndpoint, ApiFamiliesAndVersions) {
  // Publisher names match in differing letter case, and a publisher outside the two known families
  // gives Unknown.
  EXPECT_EQ(deployment_api_from_publisher("OpenAI"), DeploymentApi::OpenAi);
  EXPECT_EQ(deployment_api_from_publisher("anthropic"), DeploymentApi::Anthropic);
  EXPECT_EQ(deployment_api_from_publisher("Meta"), DeploymentApi::Unknown);
  // A name alone is weaker evidence than a publisher: gpt-4o gives Unknown here, although a
  // listing that names OpenAI as its publisher gives OpenAi.
  for (const auto& [model, api] : {std::pair{"claude-sonnet-4-6", DeploymentApi::Anthropic}, std::pair{"o3-mini", DeploymentApi::OpenAi},
                                   std::pair{"gpt-5.1", DeploymentApi::OpenAi}, std::pair{"gpt-4o", DeploymentApi::Unknown},
                                   std::pair{"Phi-4", DeploymentApi::Unknown}}) {
    EXPECT_EQ(deployment_api_from_model_name(model), api) << model;
  }
  // A version already in the URL wins over the argument, so a next-page link that carries one does
  // not receive a second. Otherwise the separator depends on whether a query already exists.
  EXPECT_EQ(append_api_version("https://h/next?page=2", "v1"), "https://h/next?page=2&api-version=v1");
  EXPECT_EQ(append_api_version("https://h/next", "v1"), "https://h/next?api-version=v1");
  EXPECT_EQ(append_api_version("https://h/next?api-version=2024", "v1"), "https://h/next?api-version=2024");
  EXPECT_EQ(append_api_version("https://h/next", std::nullopt), "https://h/next");
}

// No row supplies a key, so readiness here rests on the endpoint and model alone. Blank values
// count as unset, and a missing model matters for MaaS but not for resource or project endpoints.
TEST(AzureFoundryEndpoint, Readiness) {
  Settings s;
  struct Case {
    const char* yaml;
    bool ready;
  } cases[] = {
      {"", false},
      {"AZURE_FOUNDRY_ENDPOINT: '   '\n", false},
      {"AZURE_FOUNDRY_ENDPOINT: https://m.example\nAZURE_FOUNDRY_MODEL: '  '\n", false},
      {"AZURE_FOUNDRY_ENDPOINT: https://m.example\nAZURE_FOUNDRY_MODEL: Phi-4\n", true},
      {"AZURE_FOUNDRY_ENDPOINT: https://team.services.ai.azure.com\n", true},
      {"AZURE_FOUNDRY_ENDPOINT: https://h.example/api/projects/p\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(azure_foundry_is_configured(*s.config(c.yaml)), c.ready) << c.yaml;
}

TEST(AzureFoundryConstruction, ErrorsAndAuthentication) {
  Settings s;
  auto missing = azure_foundry_provider_new(*s.config(""), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("AZURE_FOUNDRY_ENDPOINT"));
  // The key is absent here as well, yet the error names the model.
  auto maas = azure_foundry_provider_new(*s.config("AZURE_FOUNDRY_ENDPOINT: https://m.example\n"), std::nullopt);
  ASSERT_FALSE(maas);
  EXPECT_EQ(maas.error(), "AZURE_FOUNDRY_MODEL is required for MaaS endpoints");

  // Trailing slashes must go because request paths are appended to the endpoint: it combines with
  // the prefix openai/v1/ into /api/projects/p/openai/v1/chat/completions. A model setting is
  // dropped for projects, where the session's name selects a deployment.
  auto project = azure_foundry_provider_new(
      *s.config("AZURE_FOUNDRY_ENDPOINT: https://h.example/api/projects/p///\nAZURE_FOUNDRY_MODEL: ignored\n",
                "AZURE_FOUNDRY_API_KEY: " + std::string(kKey) + "\n"),
      std::nullopt);
  ASSERT_THAT(project, HasValue());
  const auto& parts = (*project)->parts();
  EXPECT_EQ(parts.endpoint, "https://h.example/api/projects/p");
  EXPECT_EQ(parts.model, std::nullopt);
  EXPECT_EQ(parts.chat->path_prefix(), "openai/v1/");
  // get_if yields null when another kind of authentication is held, so the assertion has to come
  // before the header name is read.
  const auto* key = std::get_if<ApiAuth::ApiKey>(&parts.chat->api_client().auth().value);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->header_name, "api-key");

  auto pinned = azure_foundry_provider_new(
      *s.config("AZURE_FOUNDRY_ENDPOINT: https://m.example\nAZURE_FOUNDRY_MODEL: Phi-4\n",
                "AZURE_FOUNDRY_API_KEY: " + std::string(kKey) + "\n"),
      std::nullopt);
  ASSERT_THAT(pinned, HasValue());
  // MaaS differs from a project in both respects: a shorter path prefix, and the key sent as a
  // bearer token instead of in an api-key header.
  EXPECT_EQ((*pinned)->parts().chat->path_prefix(), "v1/");
  EXPECT_TRUE(std::holds_alternative<ApiAuth::BearerToken>((*pinned)->parts().chat->api_client().auth().value));
}

TEST(AzureFoundryStream, APinnedModelAlwaysGoesToChatCompletions) {
  RequestLogRoot logs;
  Fixture f;
  f.service.enqueue(text_stream("hi"));
  auto p = f.provider("", "Phi-4");
  // The session's model name is ignored. The pinned Phi-4 appears in the usage item, in the
  // request body and as the sole supported model.
  EXPECT_THAT(run_stream(*p, "whatever-the-session-says"), ElementsAre("text:hi", HasSubstr("model=Phi-4")));
  auto posts = f.requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/chat/completions");
  EXPECT_EQ(posts[0].json()["model"], "Phi-4");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(run_async(p->fetch_supported_models()).value(), std::vector<std::string>{"Phi-4"});
  // The key did travel in the Authorization header above, so this checks that it was kept out of
  // the logged text.
  EXPECT_EQ(logs.all_text().find(kKey), std::string::npos);
}

TEST(AzureFoundryStream, ProjectDeploymentsPickTheRouteAndTheUsageModel) {
  RequestLogRoot logs;
  Fixture f;
  // Binding the listing to its path keeps it out of the reply queue, which then holds just the
  // answers to the POST requests in the order they are sent.
  f.service.route("GET", "/api/projects/p/deployments",
                  zelvo_testing::json_reply(200, deployments_page({
                                                     {{"name", "chat"}, {"modelName", "gpt-4o"}, {"modelPublisher", "OpenAI"}},
                                                     {{"name", "team-claude"}, {"modelName", "claude-sonnet-4-6"}, {"modelPublisher", "Anthropic"}},
                                                     {{"name", "thinker"}, {"modelName", "gpt-5"}, {"modelPublisher", "OpenAI"}},
                                                     {{"name", "meta-gpt"}, {"modelName", "gpt-5"}, {"modelPublisher", "Meta"}},
                                                 })));
  f.service.enqueue(text_stream("one"));
  f.service.enqueue(text_stream("two"));
  auto p = f.provider("/api/projects/p");
  EXPECT_THAT(run_stream(*p, "chat"), ElementsAre("text:one", HasSubstr("model=gpt-4o")));
  // This deployment runs gpt-5 like "thinker" does, but its publisher is Meta, so it is answered
  // by a chat stream. The model name by itself does not select the Responses API.
  EXPECT_THAT(run_stream(*p, "meta-gpt"), ElementsAre("text:two", HasSubstr("model=gpt-5")));
  auto posts = f.requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/api/projects/p/openai/v1/chat/completions");
  // The request carries the deployment name, while the usage item reports the underlying model:
  // "chat" goes out and gpt-4o is recorded.
  EXPECT_EQ(posts[0].json()["model"], "chat");
  EXPECT_EQ(posts[0].header("api-key"), kKey);
  // Just the route is asked for, because streaming over it yields an error in this build. No POST
  // results, which is why the count below rises from two to three.
  EXPECT_EQ(run_async(p->route_for("team-claude")).first, FoundryRoute::AnthropicMessages);
  // A reasoning model of an OpenAI deployment goes to the Responses API.
  zelvo_testing::responses::StreamScript answer;
  answer.text = {"reasoned"};
  answer.usage = zelvo_testing::TokenUsage{.input = 5, .output = 2};
  f.service.enqueue(answer.reply());
  EXPECT_THAT(run_stream(*p, "thinker"), ElementsAre("text:reasoned", HasSubstr("model=gpt-5")));
  posts = f.requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].path, "/api/projects/p/openai/v1/responses");
  EXPECT_EQ(posts[2].json()["model"], "thinker");
  EXPECT_TRUE(posts[2].json()["stream"].get<bool>());
  EXPECT_EQ(posts[2].header("api-key"), kKey);
  // One listing served all of it.
  EXPECT_EQ(f.requests("GET").size(), 1u);
  EXPECT_EQ(f.requests("GET")[0].target, "/api/projects/p/deployments?api-version=v1");
}

TEST(AzureFoundryStream, ResourceEndpointsRouteByName) {
  Fixture f;
  // The double's address is not a resource host: take a provider's parts and give them one.
  auto p = f.provider("", "Phi-4");
  ASSERT_NE(p, nullptr);
  // Only the endpoint text is replaced; the chat client still points at the double, so a request
  // sent through it would be recorded there.
  AzureFoundryParts parts = p->parts();
  parts.endpoint = "https://team.services.ai.azure.com";
  // With the pin left in place, requests would go to chat completions whatever their name, and
  // routing by name could not be observed.
  parts.model.reset();
  AzureFoundryProvider resource(std::move(parts));
  EXPECT_EQ(resource.endpoint_kind(), FoundryEndpointKind::Resource);
  EXPECT_EQ(run_async(resource.route_for("o3")).first, FoundryRoute::Responses);
  EXPECT_EQ(run_async(resource.route_for("Phi-4")).first, FoundryRoute::ChatCompletions);
  EXPECT_EQ(run_async(resource.route_for("claude-opus-4-6")).first, FoundryRoute::AnthropicMessages);
  auto names = run_async(resource.fetch_supported_models());
  ASSERT_THAT(names, HasValue());
  // A resource endpoint answers with a fixed set of names and without a request, as the empty
  // request list below confirms. There is no deployment to look through, so each name resolves to
  // itself.
  EXPECT_EQ(names->size(), 14u);
  auto infos = run_async(resource.fetch_model_infos());
  ASSERT_THAT(infos, HasValue());
  ASSERT_EQ(infos->size(), 14u);
  for (const auto& i : *infos) EXPECT_EQ(i.resolved_model, i.name);
  EXPECT_TRUE(f.service.requests().empty());
  // The routes that this build lacks say so instead of sending anything.
  auto out = run_stream(resource, "claude-opus-4-6");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("not available in this build"));
}

TEST(AzureFoundryDeployments, PagesDuplicatesAndClassification) {
  Fixture f;
  // The link has no api-version, so the provider has to add it when it follows the link.
  const std::string next = f.service.url("/api/projects/p/deployments/page2");
  // The first page mixes in the awkward entries: a numeric publisher is treated as none, an entry
  // whose name is not a string is skipped, and the second "b" replaces the first, turning gpt-4o
  // into claude-sonnet-4-6.
  f.service.enqueue(zelvo_testing::json_reply(
      200, deployments_page({{{"name", "b"}, {"modelName", "gpt-4o"}},
                             {{"name", "a"}, {"modelName", "x"}, {"modelPublisher", 7}},
                             {{"name", 5}},
                             {{"name", "b"}, {"modelName", "claude-sonnet-4-6"}}},
                            next)));
  f.service.enqueue(zelvo_testing::json_reply(200, deployments_page({{{"name", "c"}, {"modelPublisher", "openai"}}})));
  auto p = f.provider("/api/projects/p");
  auto listing = run_async(p->list_deployments());
  ASSERT_THAT(listing, HasValue());
  // Names come back sorted and without duplicates across both pages, not in the order they were
  // served.
  EXPECT_EQ(listing->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listing->deployments.at("b"), (DeploymentInfo{"claude-sonnet-4-6", DeploymentApi::Anthropic}));
  EXPECT_EQ(listing->deployments.at("a"), (DeploymentInfo{"x", DeploymentApi::Unknown}));
  // Without a modelName the deployment's own name stands in for it, and the publisher still sets
  // the family. For "b" it is the reverse: no publisher, so the model name decides.
  EXPECT_EQ(listing->deployments.at("c"), (DeploymentInfo{"c", DeploymentApi::OpenAi}));
  auto gets = f.requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].target, "/api/projects/p/deployments/page2?api-version=v1");
}

// The flag says whether the caller wants another attempt after a failed refresh. With false, the
// remembered failure is returned without a request, so the count stays at one; with true, the
// listing is fetched again.
TEST(AzureFoundryDeployments, AFailedRefreshIsRepeatedOnlyForCallersThatAsk) {
  Fixture f;
  f.service.enqueue(zelvo_testing::error_reply(500, "down"));
  auto p = f.provider("/api/projects/p");
  EXPECT_EQ(run_async(p->resolve_deployment("chat", true)), std::nullopt);
  EXPECT_EQ(run_async(p->resolve_deployment("chat", false)), std::nullopt);
  EXPECT_EQ(f.requests("GET").size(), 1u);
  f.service.enqueue(zelvo_testing::json_reply(200, deployments_page({{{"name", "chat"}, {"modelName", "gpt-4o"}}})));
  EXPECT_EQ(run_async(p->resolve_deployment("chat", true)), (DeploymentInfo{"gpt-4o", DeploymentApi::Unknown}));
  EXPECT_EQ(f.requests("GET").size(), 2u);
  // Fresh for a minute, then listed again.
  EXPECT_TRUE(run_async(p->resolve_deployment("chat", true)));
  EXPECT_EQ(f.requests("GET").size(), 2u);
  // Moves the clock from 1000 to 1060. An age of exactly 60 seconds is already stale, and a stale
  // listing is refreshed even for a caller passing false.
  f.now_s->fetch_add(60);
  // The new listing replaces the old one entirely, so "chat" is no longer known.
  f.service.enqueue(zelvo_testing::json_reply(200, deployments_page({})));
  EXPECT_EQ(run_async(p->resolve_deployment("chat", false)), std::nullopt);
  EXPECT_EQ(f.requests("GET").size(), 3u);
}

TEST(AzureFoundryDeployments, ASlowListingCountsAsFailedOnlyForTheResolution) {
  Fixture f;
  auto slow = zelvo_testing::json_reply(200, deployments_page({{{"name", "chat"}, {"modelName", "gpt-4o"}}}));
  // Longer than resolution is willing to wait, but within what a direct listing allows. The delay
  // is real time, which the fixture's clock cannot shorten.
  slow.slow_first_byte(std::chrono::milliseconds(5500));
  f.service.enqueue(slow);
  // The abandoned resolution uses up the first reply, so the direct listing needs its own copy.
  f.service.enqueue(slow);
  auto p = f.provider("/api/projects/p");
  EXPECT_EQ(run_async(p->resolve_deployment("chat", true)), std::nullopt);
  // The earlier failure does not carry over: this call sends its own request and waits for the
  // slow answer.
  auto names = run_async(p->fetch_supported_models());
  ASSERT_THAT(names, HasValue());
  EXPECT_EQ(*names, std::vector<std::string>{"chat"});
}

TEST(AzureFoundryModels, ModelRecordsAndLimits) {
  // The full name first, then (a reasoning name with an effort suffix) the base name; each as
  // written, then in lower case.
  for (const char* name : {"gpt-5-high", "o3-medium", "GPT-5"}) {
    auto info = deployment_model_info("dep", name);
    EXPECT_EQ(info.name, "dep");
    EXPECT_EQ(info.resolved_model, name);
    // The expected limit is looked up in the registry instead of being written as a number, so a
    // registry update does not break the test. For gpt-5-high the last step tries the base gpt-5,
    // while resolved_model keeps the name as given.
    auto record = pt::canonical_model_lookup("azure_foundry", name);
    if (!record) record = pt::canonical_model_lookup("azure_foundry", zelvo_common::ascii_lower(name));
    if (!record) {
      auto split = pt::split_model_effort_suffix(name);
      record = pt::canonical_model_lookup("azure_foundry", split.base);
    }
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(info.context_limit, record->limit.context) << name;
  }
  Fixture f;
  auto p = f.provider("", "Phi-4");
  // An explicit limit is returned unchanged, whatever the model.
  EXPECT_EQ(run_async(p->context_limit("anything", 32000)), 32000u);
  auto unknown = f.provider("", "zz-unknown-underlying");
  // Neither the requested nor the pinned name is a known model and no limit is given, so the
  // default of 128000 applies.
  EXPECT_EQ(run_async(unknown->context_limit("zz-unknown-request", std::nullopt)), 128000u);
}

}  // namespace zelvo_providers
