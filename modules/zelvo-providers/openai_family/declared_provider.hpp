#pragma once

// Providers built from a provider declaration (`DeclarativeProviderConfig`): the filling-in of a
// declaration's configured values, the Hugging Face construction, the OpenAI one for the other
// openai declarations, and the choice between the constructions by engine and name.
//
// The constructions read the configuration store (secrets included), so callers run them off the
// io_context threads. They build everything or nothing: on any failure the error comes back and
// whatever was made is released.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/env_var_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/declarative/declarative_provider_config.hpp"
#include "zelvo-providers/openai_family/openai_compatible.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

// A failed construction: the message the registry reports and, where there is one, the provider
// error behind it (a missing key).
struct DeclaredProviderError {
  std::string message;
  std::optional<ProviderError> cause;
  bool operator==(const DeclaredProviderError&) const = default;
};

using DeclaredProviderResult = std::expected<std::shared_ptr<zelvo_provider_types::Provider>, DeclaredProviderError>;

inline constexpr std::string_view kHuggingFaceTokenMissing =
    "Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.";

// Every "${NAME}" of `text` whose NAME is a declared variable, replaced by the variable's value
// (a secret for a secret variable, a setting otherwise) or its default. A required variable with
// neither fails with "Required environment variable NAME is not set"; any other placeholder stays.
std::expected<std::string, std::string> expand_env_placeholders(
    std::string_view text, std::span<const zelvo_provider_types::EnvVarConfig> variables,
    const zelvo::config::Config& config);

// With declared variables: the placeholders of `base_url` filled in, and `supports_streaming` set
// from every variable whose name ends in "_STREAMING" (its value, else its default, is "true").
// Then the model overrides and default context limit the declaration lacks, from the catalogue
// definition of the same service (inherit_catalogue_overrides).
std::expected<void, std::string> resolve_declared_config_values(DeclarativeProviderConfig& declaration,
                                                                const zelvo::config::Config& config);

// Fails with the static-model message when `dynamic_models` is false and no model is listed.
std::expected<void, std::string> check_static_models(const DeclarativeProviderConfig& declaration);

// `timeout_seconds`, 600 seconds when not given.
std::chrono::seconds declared_timeout(const DeclarativeProviderConfig& declaration);

// Where the requests of a declared endpoint go: the client's base URL (origin and path), the
// engine's path prefix before "chat/completions", and the query pairs of the declared URL.
struct DeclaredEndpoint {
  std::string base_url;
  std::string path_prefix;
  QueryPairs query;
  bool operator==(const DeclaredEndpoint&) const = default;
};
// `base_url` as written (no scheme is added) and the optional `base_path`; fails with
// "Invalid base URL '<base_url>': <parser message>".
std::expected<DeclaredEndpoint, std::string> declared_endpoint(std::string_view base_url,
                                                               const std::optional<std::string>& base_path);

// The Hugging Face provider: every turn goes through the OpenAI-compatible engine; the model list
// is the endpoint's unless `dynamic_models` is false, and the declared models give their limits.
class HuggingFaceProvider final : public zelvo_provider_types::Provider {
 public:
  HuggingFaceProvider(std::shared_ptr<const OpenAiCompatibleProvider> engine,
                      std::optional<std::vector<zelvo_provider_types::ModelInfo>> static_models,
                      std::optional<bool> dynamic_models)
      : engine_(std::move(engine)), static_models_(std::move(static_models)), dynamic_models_(dynamic_models) {}

  const OpenAiCompatibleProvider& engine() const { return *engine_; }
  const std::optional<std::vector<zelvo_provider_types::ModelInfo>>& static_models() const { return static_models_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }

  std::string name() const override { return engine_->name(); }
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const zelvo_provider_types::Message> messages,
      std::span<const zelvo_provider_types::mcp::Tool> tools) const override;
  // The endpoint's models (the declared ones when the listing fails and some are declared), or
  // only the declared ones when `dynamic_models` is false.
  zelvo_provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models() const override;
  // The configured limit, else the declared model's, else the default rules.
  boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> configured) const override;
  zelvo_provider_types::ProviderResult<void> refresh_credentials() const override;

 private:
  std::shared_ptr<const OpenAiCompatibleProvider> engine_;
  std::optional<std::vector<zelvo_provider_types::ModelInfo>> static_models_;
  std::optional<bool> dynamic_models_;
};

// The Hugging Face construction. `config` must outlive the provider: its token source reads the
// token from it for every request.
DeclaredProviderResult huggingface_from_definition(DeclarativeProviderConfig declaration,
                                                   std::optional<ProviderTlsConfig> tls,
                                                   const zelvo::config::Config& config);

// Whether a Hugging Face declaration can be built as configured: its configured values resolve,
// and when it requires authentication without a sign-in command, its key variable (when named)
// holds a secret, or else a Hugging Face token is stored.
bool huggingface_definition_configured(const DeclarativeProviderConfig& declaration,
                                       const zelvo::config::Config& config);

// Any other openai declaration: the OpenAI provider's construction from a custom definition
// (openai_provider_from_custom_definition), its failure as a declaration error.
DeclaredProviderResult openai_compatible_from_definition(DeclarativeProviderConfig declaration,
                                                         std::optional<ProviderTlsConfig> tls,
                                                         const zelvo::config::Config& config);

// The construction a declaration selects (by engine, then by `name` or `catalog_provider_id`),
// run on the declaration with its configured values filled in.
DeclaredProviderResult declared_provider_create(DeclarativeProviderConfig declaration,
                                                std::optional<ProviderTlsConfig> tls,
                                                const zelvo::config::Config& config);

}  // namespace zelvo_providers
