#pragma once

// The OpenAI-compatible engine: a provider that speaks chat completions to any endpoint that
// takes them. It knows nothing of a particular service: whoever builds it hands it a client that
// already carries the endpoint, the authentication, the extra headers and the time-out, plus the
// provider's name, a path prefix ("" or ending in "/") and whether the endpoint streams.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"

namespace zelvo_providers {

class OpenAiCompatibleProvider final : public zelvo_provider_types::Provider {
 public:
  OpenAiCompatibleProvider(ApiClient api_client, std::string name, std::string path_prefix, bool supports_streaming)
      : api_client_(std::move(api_client)),
        name_(std::move(name)),
        path_prefix_(std::move(path_prefix)),
        supports_streaming_(supports_streaming) {}

  const ApiClient& api_client() const { return api_client_; }
  const std::string& path_prefix() const { return path_prefix_; }
  bool supports_streaming() const { return supports_streaming_; }
  // The path every turn posts to: the prefix and "chat/completions".
  std::string chat_path() const { return path_prefix_ + "chat/completions"; }

  std::string name() const override { return name_; }
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const zelvo_provider_types::Message> messages,
      std::span<const zelvo_provider_types::mcp::Tool> tools) const override;
  // The turn after its body is built: the request-log entry, the POST under the retry policy, a
  // failure written to the log, and the reply stream (or the complete reply as one item).
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> send_body(
      const zelvo_provider_types::ModelConfig& model, const nlohmann::ordered_json& body) const;
  // The endpoint's "models" listing, sorted.
  zelvo_provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models() const override;
  // Only a token source can be renewed; every other authentication fails with Authentication
  // "credential refresh not supported".
  zelvo_provider_types::ProviderResult<void> refresh_credentials() const override;

 private:
  ApiClient api_client_;
  std::string name_;
  std::string path_prefix_;
  bool supports_streaming_;
};

}  // namespace zelvo_providers
