/*
 * Sends model calls to an Azure Foundry endpoint, choosing the API for each call from the kind of
 * endpoint and the model behind the deployment. The factory at the end reads the settings,
 * classifies the endpoint and builds clients that share one credential choice. On a project
 * endpoint, route_for and model_info go through resolve_deployment, which answers from a
 * mutex-guarded cache and lists the deployments again when it is stale. stream asks route_for
 * first, then builds a body for the chosen API and sends it. Deployment name and underlying model
 * travel separately: the first is what the caller asks for, the second decides limits, route and
 * usage reporting.
 */
#include "zelvo-providers/azure_foundry/azure_foundry_provider.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/formats/openai_responses.hpp"
#include "zelvo-providers/openai/openai_provider.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo-providers/metadata/azure_foundry_metadata.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;
using pt::MessageStreamPtr;
using pt::ModelInfo;
using pt::ProviderError;
using pt::ProviderResult;

namespace {

constexpr std::string_view kProvider = "azure_foundry";
constexpr std::string_view kProjectsMarker = "/api/projects/";
constexpr std::size_t kFallbackContextLimit = 128000;

const std::vector<std::string>& known_models() { return azure_foundry_known_model_names(); }

// The name is tried as written first, then in lower case, so "ABC" can match a record stored as
// "abc". A name already in lower case is not looked up twice.
std::optional<pt::CanonicalModel> lookup_either_case(std::string_view model) {
  if (auto found = pt::canonical_model_lookup(kProvider, model)) return found;
  const std::string lower = zelvo_common::ascii_lower(model);
  if (lower != model) return pt::canonical_model_lookup(kProvider, lower);
  return std::nullopt;
}

// Any lookup error reads as "not set", so callers cannot tell a missing setting from one that
// failed to read.
std::optional<std::string> text_param(const zelvo::config::Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Trimming only serves the test: a value of spaces counts as absent, but "  x" comes back with its
// spaces.
std::optional<std::string> non_blank(std::optional<std::string> value) {
  if (!value || zelvo_common::trim_whitespace(*value).empty()) return std::nullopt;
  return value;
}

// An empty secret counts as not set, so an empty directory token does not take precedence over a
// real API key.
std::optional<std::string> non_empty_secret(const zelvo::config::Config& config, std::string_view key) {
  auto value = config.get_secret<std::string>(key);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

// The one credential every client of the provider shares: a directory token, else (no key set)
// the command-line sign-in, which this build cannot run.
class AzureTokenSource final : public AuthProvider {
 public:
  explicit AzureTokenSource(std::optional<std::string> token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header()
      const override {
    // Building the source without a token succeeds; the error appears only when a request asks for
    // the header. A provider can therefore be created before any credential is set.
    if (!token_) {
      co_return std::unexpected(std::string(
          "Azure command-line sign-in is not available in this build; set AZURE_FOUNDRY_API_KEY or "
          "AZURE_FOUNDRY_AD_TOKEN"));
    }
    co_return std::pair<std::string, std::string>{"Authorization", "Bearer " + *token_};
  }
  // Succeeds without a token too; the sign-in error then comes from the next get_auth_header.
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credentials() const override {
    // A configured token cannot be renewed here; asking again gives the same one.
    co_return std::expected<void, std::string>{};
  }

 private:
  std::optional<std::string> token_;
};

}  // namespace

FoundryEndpointKind azure_endpoint_base(std::string_view endpoint) {
  if (endpoint.find(kProjectsMarker) != std::string_view::npos) return FoundryEndpointKind::Project;
  std::string_view host = endpoint;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  return host.ends_with(kAzureAiServicesDomain) ? FoundryEndpointKind::Resource : FoundryEndpointKind::Maas;
}

// The whole publisher must match, apart from case: "OpenAI" gives OpenAi, while "OpenAI Inc" gives
// Unknown, which route_for sends to chat completions.
DeploymentApi deployment_api_from_publisher(std::string_view publisher) {
  const std::string lower = zelvo_common::ascii_lower(publisher);
  if (lower == "openai") return DeploymentApi::OpenAi;
  if (lower == "anthropic") return DeploymentApi::Anthropic;
  return DeploymentApi::Unknown;
}

// Used where no publisher is known. "Claude-x" gives Anthropic, but "my-claude" does not, since
// only the start of the name is compared.
DeploymentApi deployment_api_from_model_name(std::string_view model) {
  const std::string lower = zelvo_common::ascii_lower(model);
  if (lower.starts_with("claude")) return DeploymentApi::Anthropic;
  if (pt::is_reasoning_model_name(lower)) return DeploymentApi::OpenAi;
  return DeploymentApi::Unknown;
}

// With version "v1", "a" becomes "a?api-version=v1" and "a?x=1" becomes "a?x=1&api-version=v1".
std::string append_api_version(std::string url, const std::optional<std::string>& version) {
  if (!version || url.find("api-version=") != std::string::npos) return url;
  url += url.find('?') != std::string::npos ? "&" : "?";
  url += "api-version=" + *version;
  return url;
}

ModelInfo deployment_model_info(std::string_view deployment, std::string_view model) {
  auto found = lookup_either_case(model);
  if (!found) {
    // A name that carries an effort suffix may have no record of its own, so the lookup is
    // repeated with the base name. resolved_model still keeps the full name.
    auto split = pt::split_model_effort_suffix(model);
    if (split.effort) found = lookup_either_case(split.base);
  }
  ModelInfo info;
  info.name = std::string(deployment);
  info.resolved_model = std::string(model);
  // The limit stays unset when there is no record or the record holds zero, which lets
  // context_limit go on to its own fallbacks.
  if (found && found->limit.context > 0) info.context_limit = static_cast<std::size_t>(found->limit.context);
  // A record may exist without saying whether the model reasons; the rule based on the name then
  // decides, as it does when there is no record.
  if (found && found->reasoning) {
    info.reasoning = *found->reasoning;
  } else {
    info.reasoning = pt::model_supports_thinking(pt::bare_model_config(std::string(model)));
  }
  return info;
}

bool azure_foundry_is_configured(const zelvo::config::Config& config) {
  auto endpoint = text_param(config, "AZURE_FOUNDRY_ENDPOINT");
  if (!non_blank(endpoint)) return false;
  // Only a MaaS endpoint needs a model setting; for the other kinds the factory discards it and
  // the caller's model name is the deployment.
  if (azure_endpoint_base(*endpoint) != FoundryEndpointKind::Maas) return true;
  return non_blank(text_param(config, "AZURE_FOUNDRY_MODEL")).has_value();
}

bool azure_foundry_is_configured() { return azure_foundry_is_configured(zelvo::config::Config::global()); }

// kind_ is read from the member parts_, not from the moved-from parameter. This relies on parts_
// being declared before kind_ in the class, as members are initialized in declaration order.
AzureFoundryProvider::AzureFoundryProvider(AzureFoundryParts parts, std::function<Clock::time_point()> clock)
    : parts_(std::move(parts)), kind_(azure_endpoint_base(parts_.endpoint)), clock_(std::move(clock)) {}

// Follows nextLink from page to page until one has none. A failed request or an error response on
// any page drops what was gathered so far and returns the error.
ProviderResult<DeploymentListing> AzureFoundryProvider::list_deployments() const {
  const std::string version = parts_.api_version.value_or("v1");
  DeploymentListing listing;
  std::string next = "deployments?api-version=" + version;
  for (;;) {
    auto sent = co_await api_get(parts_.listing_client, next);
    if (!sent) co_return std::unexpected(ProviderError::network_error(sent.error().display()));
    auto page = co_await handle_json_response(std::move(*sent));
    if (!page) co_return std::unexpected(std::move(page.error()));
    // A page without a "value" array adds nothing but is not an error, and its nextLink is still
    // followed.
    if (auto value = page->find("value"); page->is_object() && value != page->end() && value->is_array()) {
      for (const auto& element : *value) {
        if (!element.is_object()) continue;
        auto name = element.find("name");
        // An entry without a string name is skipped, so one odd entry does not fail the listing.
        if (name == element.end() || !name->is_string()) continue;
        DeploymentInfo info;
        auto model = element.find("modelName");
        // Without a model name, the deployment's own name stands in for the model.
        info.model = model != element.end() && model->is_string() ? model->get<std::string>() : name->get<std::string>();
        auto publisher = element.find("modelPublisher");
        // A publisher that is present decides alone: an unrecognized one gives Unknown even if the
        // model name starts with "claude". The name is consulted only when the publisher is
        // missing or not a string.
        info.api = publisher != element.end() && publisher->is_string()
                       ? deployment_api_from_publisher(publisher->get<std::string>())
                       : deployment_api_from_model_name(info.model);
        listing.names.push_back(name->get<std::string>());
        // When a name occurs twice the later entry wins here, while names briefly holds both until
        // the duplicates are removed below.
        listing.deployments.insert_or_assign(name->get<std::string>(), std::move(info));
      }
    }
    // For a page that is not an object, link is just a placeholder; the next line tests for an
    // object again before using it.
    auto link = page->is_object() ? page->find("nextLink") : page->end();
    if (!page->is_object() || link == page->end() || !link->is_string()) break;
    // The link gets the same version as the first request unless it already carries one.
    next = append_api_version(link->get<std::string>(), version);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(listing.names.begin(), listing.names.end());
  listing.names.erase(std::unique(listing.names.begin(), listing.names.end()), listing.names.end());
  co_return listing;
}

// Replaces the whole cache and stamps it with the current time. A failure is stamped too, so it
// also counts as fresh for the cache lifetime.
void AzureFoundryProvider::store_listing(std::map<std::string, DeploymentInfo> deployments, bool failed) const {
  std::lock_guard lock(cache_mutex_);
  cache_ = DeploymentCache{clock_(), std::move(deployments), failed};
}

boost::asio::awaitable<std::optional<DeploymentInfo>> AzureFoundryProvider::resolve_deployment(
    std::string deployment, bool refresh_after_failure) const {
  {
    // The lock lives in its own block so that it is released before the co_await below. Keeping a
    // std::mutex locked across a suspension could block other callers or unlock it on another
    // thread.
    std::lock_guard lock(cache_mutex_);
    // An empty refreshed_at means nothing was ever stored. The comparison is strict: an age of 59
    // seconds is fresh, 60 seconds is not.
    const bool fresh = cache_.refreshed_at && clock_() - *cache_.refreshed_at < kDeploymentCacheLifetime;
    // After a failed refresh, a caller passing true lists again at once, while one passing false
    // accepts the empty cache until it expires.
    if (fresh && !(refresh_after_failure && cache_.last_refresh_failed)) {
      auto found = cache_.deployments.find(deployment);
      // A fresh cache is trusted for unknown names as well, so a deployment created after the last
      // listing may stay unknown until the cache expires.
      if (found == cache_.deployments.end()) co_return std::nullopt;
      co_return found->second;
    }
  }
  auto listed = co_await zelvo_common::run_with_timeout(kDeploymentListingTimeout, list_deployments());
  // The outer result tells whether the listing finished in time, the inner one whether it
  // succeeded; both must hold.
  if (listed && *listed) {
    std::optional<DeploymentInfo> result;
    // The entry is copied out before store_listing takes the map by move.
    if (auto found = (*listed)->deployments.find(deployment); found != (*listed)->deployments.end()) {
      result = found->second;
    }
    store_listing(std::move((*listed)->deployments), false);
    co_return result;
  }
  // A failure also clears deployments known from earlier, so callers fall back to judging by the
  // deployment name.
  store_listing({}, true);
  co_return std::nullopt;
}

boost::asio::awaitable<std::pair<FoundryRoute, std::string>> AzureFoundryProvider::route_for(
    std::string deployment) const {
  std::optional<DeploymentInfo> info;
  // Only projects have a listing to consult. Passing true retries after an earlier failure,
  // because a wrong guess here would send the call to the wrong API.
  if (kind_ == FoundryEndpointKind::Project) info = co_await resolve_deployment(deployment, true);
  const DeploymentApi api = info ? info->api : deployment_api_from_model_name(deployment);
  std::string model = info ? info->model : deployment;
  FoundryRoute route = FoundryRoute::ChatCompletions;
  // Maas is tested before the API, so even a "claude" model goes to chat completions there. On the
  // other kinds an OpenAI model takes Responses only if its name counts as a reasoning model;
  // otherwise the initial ChatCompletions stands.
  if (kind_ == FoundryEndpointKind::Maas || api == DeploymentApi::Unknown) {
    route = FoundryRoute::ChatCompletions;
  } else if (api == DeploymentApi::Anthropic) {
    route = FoundryRoute::AnthropicMessages;
  } else if (pt::is_reasoning_model_name(model)) {
    route = FoundryRoute::Responses;
  }
  co_return std::pair{route, std::move(model)};
}

ProviderResult<MessageStreamPtr> AzureFoundryProvider::stream(const pt::ModelConfig& model_config,
                                                              std::string_view system_prompt,
                                                              std::span<const pt::Message> messages,
                                                              std::span<const pt::mcp::Tool> tools) const {
  pt::ModelConfig effective = model_config;
  // A pinned model replaces whatever model the caller asked for.
  if (parts_.model) effective.model_name = *parts_.model;
  const std::string deployment = effective.model_name;
  auto [route, underlying] = co_await route_for(deployment);
  pt::ModelConfig request = effective;
  // Limits are looked up under the underlying model, since a deployment name is free text that
  // need not match any record. The body builders receive both names.
  request.model_name = underlying;
  request = pt::apply_canonical_limits(std::move(request), kProvider);

  // std::expected needs a starting value; each case of the switch overwrites this one.
  std::expected<MessageStreamPtr, ProviderError> reply = std::unexpected(ProviderError::not_configured());
  switch (route) {
    case FoundryRoute::ChatCompletions: {
      const pt::chat::MessageFormatOptions options{.preserves_thinking = true,
                                                   .supports_vision = request.supports_vision.value_or(false),
                                                   .thinking_preservation_format = std::nullopt};
      auto body = pt::chat::assemble_chat_completions_body(request, deployment, underlying, system_prompt, messages,
                                                           tools, pt::ImageFormat::OpenAi, true, options);
      if (!body) co_return std::unexpected(ProviderError::request_failed("Failed to create request: " + body.error()));
      reply = co_await parts_.chat->send_body(request, *body);
      break;
    }
    case FoundryRoute::Responses: {
      // parts_.responses is null on a MaaS endpoint, but route_for never picks this route there.
      auto body = pt::create_responses_request(request, deployment, underlying, system_prompt, messages, tools);
      if (!body) co_return std::unexpected(ProviderError::execution_error(std::move(body.error())));
      (*body)["stream"] = parts_.responses->settings().supports_streaming;
      reply = co_await parts_.responses->send_responses_body(request, std::move(*body));
      break;
    }
    case FoundryRoute::AnthropicMessages:
      reply = std::unexpected(ProviderError::not_implemented(
          "Anthropic models on Azure AI Foundry are not available in this build"));
      break;
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Usage is attributed to the underlying model rather than to the deployment name.
  co_return pt::with_usage_model(std::move(*reply), underlying);
}

ProviderResult<ModelInfo> AzureFoundryProvider::model_info(std::string_view model_name) const {
  if (parts_.model) co_return deployment_model_info(model_name, *parts_.model);
  if (kind_ == FoundryEndpointKind::Project) {
    // Passing false means a recent listing failure is not retried; the description is then derived
    // from the requested name itself.
    auto info = co_await resolve_deployment(std::string(model_name), false);
    if (info) co_return deployment_model_info(model_name, info->model);
  }
  co_return deployment_model_info(model_name, model_name);
}

boost::asio::awaitable<std::size_t> AzureFoundryProvider::context_limit(std::string_view model_name,
                                                                        std::optional<std::size_t> configured) const {
  // A configured value is returned unchecked, before any lookup or network call.
  if (configured) co_return *configured;
  auto info = co_await model_info(model_name);
  if (info && info->context_limit && *info->context_limit > 0) co_return *info->context_limit;
  // Can still help when a deployment's underlying model has no known limit but the requested name
  // itself has a record.
  auto record = pt::canonical_model_lookup(kProvider, model_name);
  if (record && record->limit.context > 0) co_return static_cast<std::size_t>(record->limit.context);
  co_return kFallbackContextLimit;
}

ProviderResult<std::vector<std::string>> AzureFoundryProvider::fetch_supported_models() const {
  if (parts_.model) co_return std::vector<std::string>{*parts_.model};
  if (kind_ != FoundryEndpointKind::Project) co_return known_models();
  auto listing = co_await list_deployments();
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // An explicit listing also refreshes the cache that routing uses. When it fails, the function
  // has already returned and the cache keeps its earlier contents.
  store_listing(std::move(listing->deployments), false);
  co_return std::move(listing->names);
}

ProviderResult<std::vector<ModelInfo>> AzureFoundryProvider::fetch_model_infos() const {
  std::vector<ModelInfo> infos;
  if (parts_.model) {
    infos.push_back(deployment_model_info(*parts_.model, *parts_.model));
    co_return infos;
  }
  if (kind_ != FoundryEndpointKind::Project) {
    for (const auto& m : known_models()) infos.push_back(deployment_model_info(m, m));
    co_return infos;
  }
  auto listing = co_await list_deployments();
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Must run before the map is moved into the cache. at() finds every name because
  // list_deployments fills names and deployments together.
  for (const auto& name : listing->names) infos.push_back(deployment_model_info(name, listing->deployments.at(name).model));
  store_listing(std::move(listing->deployments), false);
  co_return infos;
}

ProviderResult<void> AzureFoundryProvider::refresh_credentials() const {
  // Only a token source can be refreshed; a plain API key gives this error. The listing client can
  // speak for the others because they share the same source.
  if (!std::holds_alternative<ApiAuth::Provider>(parts_.listing_client.auth().value)) {
    co_return std::unexpected(ProviderError::authentication("credential refresh not supported"));
  }
  auto refreshed = co_await zelvo_providers::refresh_credentials(parts_.listing_client);
  if (!refreshed) co_return std::unexpected(ProviderError::authentication(refreshed.error().display()));
  co_return std::expected<void, ProviderError>{};
}

std::expected<std::shared_ptr<AzureFoundryProvider>, std::string> azure_foundry_provider_new(
    const zelvo::config::Config& config, std::optional<ProviderTlsConfig> tls) {
  auto configured_endpoint = config.get_param<std::string>("AZURE_FOUNDRY_ENDPOINT");
  if (!configured_endpoint) return std::unexpected(configured_endpoint.error().message());
  std::string endpoint = *configured_endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const auto kind = azure_endpoint_base(endpoint);
  auto api_version = non_blank(text_param(config, "AZURE_FOUNDRY_API_VERSION"));
  auto model = non_blank(text_param(config, "AZURE_FOUNDRY_MODEL"));
  if (kind == FoundryEndpointKind::Maas && !model) {
    return std::unexpected(std::string("AZURE_FOUNDRY_MODEL is required for MaaS endpoints"));
  }
  // From here on a model is set only for MaaS, so the methods testing parts_.model need not check
  // the endpoint kind.
  if (kind != FoundryEndpointKind::Maas) model.reset();
  auto api_key = non_empty_secret(config, "AZURE_FOUNDRY_API_KEY");
  auto ad_token = non_empty_secret(config, "AZURE_FOUNDRY_AD_TOKEN");

  // A directory token wins over a key; without either the command-line sign-in would be asked.
  std::shared_ptr<const AuthProvider> token_source;
  if (ad_token || !api_key) token_source = std::make_shared<AzureTokenSource>(ad_token);
  // Without a token source api_key must be set, by the condition above, so dereferencing it is
  // valid.
  auto auth_for = [&](bool bearer_key) {
    if (token_source) return ApiAuth::provider(token_source);
    return bearer_key ? ApiAuth::bearer_token(*api_key) : ApiAuth::api_key("api-key", *api_key);
  };
  // Captures endpoint by reference, so every client must be built before endpoint is moved into
  // the parts below.
  auto client_for = [&](ApiAuth auth) -> std::expected<ApiClient, std::string> {
    auto client = api_client_with_default_timeout(endpoint, std::move(auth), tls);
    if (!client) return std::unexpected(client.error().display());
    auto same_origin = std::move(*client).with_same_origin_redirects();
    if (!same_origin) return std::unexpected(same_origin.error().display());
    return std::move(*same_origin).with_request_decorator(std::move(*session_id_header_decorator()));
  };

  // A MaaS endpoint takes the key as a bearer token, the others in an "api-key" header. The flag
  // has no effect when a token source is in use.
  auto chat_client = client_for(auth_for(kind == FoundryEndpointKind::Maas));
  if (!chat_client) return std::unexpected(std::move(chat_client.error()));
  auto listing_client = client_for(auth_for(false));
  if (!listing_client) return std::unexpected(std::move(listing_client.error()));
  std::shared_ptr<const OpenAiProvider> responses;
  if (kind != FoundryEndpointKind::Maas) {
    auto responses_client = client_for(auth_for(false));
    if (!responses_client) return std::unexpected(std::move(responses_client.error()));
    OpenAiProviderSettings settings(std::move(*responses_client));
    settings.name = std::string(kProvider);
    settings.base_path = "openai/v1/responses";
    settings.skip_canonical_filtering = true;
    responses = finalize_openai_provider(std::move(settings));
  }

  AzureFoundryParts parts{
      .chat = std::make_shared<OpenAiCompatibleProvider>(std::move(*chat_client), std::string(kProvider),
                                                         kind == FoundryEndpointKind::Maas ? "v1/" : "openai/v1/", true),
      .responses = std::move(responses),
      .has_anthropic = kind != FoundryEndpointKind::Maas,
      .listing_client = std::move(*listing_client),
      .endpoint = std::move(endpoint),
      .api_version = std::move(api_version),
      .model = std::move(model),
  };
  return std::make_shared<AzureFoundryProvider>(std::move(parts));
}

}  // namespace zelvo_providers
