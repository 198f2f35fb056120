#pragma once

// The OpenRouter routing service over its OpenAI-style chat-completions API: the request extras
// it takes (end-user and session fields, usage accounting, its reasoning object), the prompt-cache
// marks of Anthropic models, the Gemini rewrites, one repeat with a low effort when the service
// insists on reasoning, and the service's own model list, cached, for the recommended models and
// for context limits the canonical registry does not know.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

struct OpenRouterModel {
  std::optional<std::uint64_t> context_length;
  std::string id;
  bool supports_tools = false;
  bool operator==(const OpenRouterModel&) const = default;
};

// Immutable once read; copies share it.
using OpenRouterModelList = std::shared_ptr<const std::vector<OpenRouterModel>>;

// The list in a model-list reply ("data"), or the error the reply carries.
std::expected<OpenRouterModelList, zelvo_provider_types::ProviderError> read_openrouter_models(
    const nlohmann::ordered_json& reply);

// The id without a trailing ":" and lower-case ASCII letters (":free"); none without one.
std::optional<std::string> strip_model_variant(std::string_view model_id);

inline constexpr std::chrono::seconds kOpenRouterListTimeout{5};
inline constexpr std::chrono::seconds kOpenRouterListLifetime{3600};
inline constexpr std::chrono::seconds kOpenRouterFailureLifetime{60};
inline constexpr std::size_t kOpenRouterFallbackContextLimit = 128000;

class OpenRouterProvider : public zelvo_provider_types::Provider {
 public:
  using SessionIdSource = std::function<std::optional<std::string>()>;
  using Clock = std::chrono::steady_clock;

  OpenRouterProvider(ApiClient client, std::optional<nlohmann::ordered_json> parameters,
                     SessionIdSource session_id_source, std::function<Clock::time_point()> clock = Clock::now);

  std::string name() const override { return "openrouter"; }
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const zelvo_provider_types::Message> messages,
      std::span<const zelvo_provider_types::mcp::Tool> tools) const override;
  boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> configured) const override;
  bool skips_canonical_filtering() const override { return true; }
  zelvo_provider_types::ProviderResult<std::vector<std::string>> fetch_recommended_models(
      bool include_without_tools) const override;

  // One request for the service's model list, no cache.
  zelvo_provider_types::ProviderResult<OpenRouterModelList> fetch_openrouter_models() const;
  // Through the cache: one fetch at a time; a list lives an hour, a failure a minute (an earlier
  // list is served again for that minute instead).
  zelvo_provider_types::ProviderResult<OpenRouterModelList> fetch_openrouter_models_cached() const;

  const ApiClient& api_client() const { return api_client_; }
  const std::optional<nlohmann::ordered_json>& parameters() const { return parameters_; }

 private:
  struct CacheEntry {
    std::expected<OpenRouterModelList, zelvo_provider_types::ProviderError> result;
    Clock::time_point expires;
  };

  ApiClient api_client_;
  std::optional<nlohmann::ordered_json> parameters_;  // an object
  SessionIdSource session_id_source_;
  std::function<Clock::time_point()> clock_;
  mutable zelvo_common::AsyncMutex cache_mutex_;
  mutable std::optional<CacheEntry> cache_;  // guarded by cache_mutex_
};

// The provider from OPENROUTER_HOST, OPENROUTER_API_KEY (required) and OPENROUTER_PARAMETERS.
std::expected<std::shared_ptr<OpenRouterProvider>, std::string> openrouter_provider_from_config(
    const zelvo::config::Config& config, std::optional<ProviderTlsConfig> tls);

}  // namespace zelvo_providers
