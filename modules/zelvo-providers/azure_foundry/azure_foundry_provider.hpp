#pragma once

// Azure AI Foundry: models a user deployed on a Foundry endpoint, reached through one of three
// APIs per deployment: OpenAI chat completions, the OpenAI Responses API or the Anthropic
// Messages API. The provider holds one sub-provider per API; the endpoint kind and the
// deployment's underlying model (from the project's deployments listing, cached for a minute)
// pick the route of each call.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/openai_family/openai_compatible.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

class OpenAiProvider;

enum class FoundryEndpointKind { Maas, Resource, Project };
enum class DeploymentApi { OpenAi, Anthropic, Unknown };
enum class FoundryRoute { ChatCompletions, Responses, AnthropicMessages };

struct DeploymentInfo {
  std::string model;  // the deployment's underlying model
  DeploymentApi api = DeploymentApi::Unknown;
  bool operator==(const DeploymentInfo&) const = default;
};

struct DeploymentListing {
  std::vector<std::string> names;  // sorted, each once
  std::map<std::string, DeploymentInfo> deployments;
};

// The host suffix of Foundry resource endpoints.
inline constexpr std::string_view kAzureAiServicesDomain = ".services.ai.azure.com";
inline constexpr std::chrono::seconds kDeploymentCacheLifetime{60};
inline constexpr std::chrono::seconds kDeploymentListingTimeout{5};

FoundryEndpointKind azure_endpoint_base(std::string_view endpoint);
DeploymentApi deployment_api_from_publisher(std::string_view publisher);
DeploymentApi deployment_api_from_model_name(std::string_view model);
// The URL with "api-version=<version>" added, unless there is no version or the URL has one.
std::string append_api_version(std::string url, const std::optional<std::string>& version);
// A deployment's model description from its name and its underlying model.
zelvo_provider_types::ModelInfo deployment_model_info(std::string_view deployment, std::string_view model);

// The kind is configured: an endpoint that is not blank, and for a plain (MaaS) endpoint a model.
bool azure_foundry_is_configured(const zelvo::config::Config& config);
bool azure_foundry_is_configured();

struct AzureFoundryParts {
  std::shared_ptr<OpenAiCompatibleProvider> chat;
  std::shared_ptr<const OpenAiProvider> responses;  // none on a MaaS endpoint
  bool has_anthropic = false;                       // the Anthropic route exists (not on MaaS)
  ApiClient listing_client;
  std::string endpoint;  // without trailing "/"
  std::optional<std::string> api_version;
  std::optional<std::string> model;  // the pinned model of a MaaS endpoint
};

class AzureFoundryProvider : public zelvo_provider_types::Provider {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AzureFoundryProvider(AzureFoundryParts parts, std::function<Clock::time_point()> clock = Clock::now);

  std::string name() const override { return "azure_foundry"; }
  bool skips_canonical_filtering() const override { return true; }
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const zelvo_provider_types::Message> messages,
      std::span<const zelvo_provider_types::mcp::Tool> tools) const override;
  boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> configured) const override;
  zelvo_provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models() const override;
  zelvo_provider_types::ProviderResult<std::vector<zelvo_provider_types::ModelInfo>> fetch_model_infos() const override;
  zelvo_provider_types::ProviderResult<zelvo_provider_types::ModelInfo> model_info(
      std::string_view model_name) const override;
  zelvo_provider_types::ProviderResult<void> refresh_credentials() const override;

  FoundryEndpointKind endpoint_kind() const { return kind_; }
  const AzureFoundryParts& parts() const { return parts_; }

  // Every page of the project's deployments.
  zelvo_provider_types::ProviderResult<DeploymentListing> list_deployments() const;
  // The deployment from the cache, listed again when the cache is a minute old (or, with
  // `refresh_after_failure`, when its last refresh failed); nothing when it is unknown or the
  // listing failed or took longer than five seconds.
  boost::asio::awaitable<std::optional<DeploymentInfo>> resolve_deployment(std::string deployment,
                                                                           bool refresh_after_failure) const;
  // The route a call for the deployment takes, and the underlying model.
  boost::asio::awaitable<std::pair<FoundryRoute, std::string>> route_for(std::string deployment) const;

 private:
  struct DeploymentCache {
    std::optional<Clock::time_point> refreshed_at;
    std::map<std::string, DeploymentInfo> deployments;
    bool last_refresh_failed = false;
  };
  void store_listing(std::map<std::string, DeploymentInfo> deployments, bool failed) const;

  AzureFoundryParts parts_;
  FoundryEndpointKind kind_;
  std::function<Clock::time_point()> clock_;
  mutable std::mutex cache_mutex_;
  mutable DeploymentCache cache_;  // guarded by cache_mutex_
};

// The provider from the AZURE_FOUNDRY_* settings and secrets.
std::expected<std::shared_ptr<AzureFoundryProvider>, std::string> azure_foundry_provider_new(
    const zelvo::config::Config& config, std::optional<ProviderTlsConfig> tls);

}  // namespace zelvo_providers
