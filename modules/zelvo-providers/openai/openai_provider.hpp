#pragma once

// The OpenAI provider: conversations sent to the chat-completions or the Responses API of the
// public OpenAI service or of any server that speaks them. One record per configured provider
// (the built-in "openai" or a custom definition whose engine is openai), shared read-only by every
// session; its only mutable part is the context-limit cache.
//
// This file holds the record, its construction from the configuration or from a definition, the
// model list, the context limits, the credential refresh and the sending of one request under the
// retry policy. The streaming turn (`stream`) is in openai_turn.cpp.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/context_limit_discovery.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/declarative/declarative_provider_config.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

using zelvo_provider_types::ModelConfig;
using zelvo_provider_types::ModelInfo;
using zelvo_provider_types::ProviderResult;

// The public OpenAI API endpoint, and the host name that marks it (and its subdomains).
inline constexpr std::string_view kOpenAiDefaultHost = "https://api.openai.com";
inline constexpr std::string_view kOpenAiOfficialHostName = "api.openai.com";
inline constexpr std::string_view kOpenAiDefaultBasePath = "v1/chat/completions";

// Where the built-in provider sends its requests.
struct OpenAiHostSetting {
  // Scheme and authority, optionally followed by a path prefix.
  std::string host;
  // The configured base URL's query, form-decoded, in order: the client's default query pairs.
  QueryPairs query_params;
  // The default base path is "v1/chat/completions" rather than "chat/completions".
  bool versioned_default = true;
  bool from_base_url = false;
  bool operator==(const OpenAiHostSetting&) const = default;
};

// OPENAI_HOST from the process environment (verbatim) wins; else a non-blank OPENAI_BASE_URL
// (parse_base_url); else OPENAI_HOST through the configuration, else the public endpoint.
std::expected<OpenAiHostSetting, std::string> resolve_openai_host(const zelvo::config::Config& config);
// A base URL (scheme completed by normalize_base_url): the origin plus any path prefix, "/v1"
// at the path's end taken as the versioned default. Fails with
// "Invalid OPENAI_BASE_URL '<normalised>': <parser error>".
std::expected<OpenAiHostSetting, std::string> parse_base_url(std::string_view text);
// Trimmed; without "://" the scheme "http" is put in front for localhost, 127.0.0.1, ::1 and
// 0.0.0.0 (as written), "https" for any other host.
std::string normalize_base_url(std::string_view text);
// The chat-completions path of a definition that gives none, from its base URL's path.
std::string derive_chat_completions_path(std::string_view url_path);

// Yields the id of the session on whose behalf the current request runs.
using SessionIdSource = std::shared_ptr<const std::function<std::optional<std::string>()>>;
// The source that reads the running task's session scope (current_session_id).
SessionIdSource current_session_id_source();

// The provider's fields before it is finalised.
struct OpenAiProviderSettings {
  explicit OpenAiProviderSettings(ApiClient client) : api_client(std::move(client)) {}

  ApiClient api_client;
  std::optional<std::size_t> default_context_limit;  // 0 counts as absent
  std::string base_path{kOpenAiDefaultBasePath};
  std::string name = "openai";
  std::vector<ModelOverride> model_overrides;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::vector<ModelInfo>> models;
  std::optional<HeaderMap> custom_headers;
  SessionIdSource session_id_source;  // null: none
  bool supports_streaming = true;
  bool skip_canonical_filtering = false;
  bool preserves_thinking = false;
  bool official_endpoint = false;
  std::optional<bool> dynamic_models;
};

// A construction failure: the message, and the provider error it came from when there is one
// (a missing key).
struct OpenAiSetupError {
  std::string message;
  std::optional<zelvo_provider_types::ProviderError> cause;
};

// A custom definition with the openai engine as provider settings (the session-id header, a
// command-based credential and the session-id source are the definition layer's to add).
std::expected<OpenAiProviderSettings, OpenAiSetupError> openai_provider_from_definition(
    DeclarativeProviderConfig definition, const std::optional<ProviderTlsConfig>& tls,
    const zelvo::config::Config& config);

class OpenAiProvider;

// The provider of a custom definition whose engine is openai: the settings above with the
// session-id header (the definition's name for it, else "agent-session-id"; an invalid name
// fails) and the session-id source, finalised. A definition with a sign-in command (`auth`) is
// refused: command-based authentication is not part of this build.
std::expected<std::shared_ptr<OpenAiProvider>, OpenAiSetupError> openai_provider_from_custom_definition(
    DeclarativeProviderConfig definition, const std::optional<ProviderTlsConfig>& tls,
    const zelvo::config::Config& config);

// What a request of the streaming turn goes to.
enum class OpenAiRequestKind { ChatCompletions, Responses };

class OpenAiProvider : public zelvo_provider_types::Provider {
 public:
  explicit OpenAiProvider(OpenAiProviderSettings settings);

  const OpenAiProviderSettings& settings() const { return settings_; }
  const ApiClient& api_client() const { return settings_.api_client; }

  std::string name() const override { return settings_.name; }
  ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const ModelConfig& model, std::string_view system_prompt,
      std::span<const zelvo_provider_types::Message> messages,
      std::span<const zelvo_provider_types::mcp::Tool> tools) const override;
  // Table, then the cached or discovered limit of the server's model list, then the registry.
  boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> configured) const override;
  ProviderResult<std::vector<std::string>> fetch_supported_models() const override;
  ProviderResult<std::vector<ModelInfo>> fetch_model_infos() const override;
  bool skips_canonical_filtering() const override { return settings_.skip_canonical_filtering; }
  ProviderResult<void> refresh_credentials() const override;

  // The limit the server's model list gives for the model; none when it names none.
  ProviderResult<std::optional<std::size_t>> discover_context_limit(std::string model_name) const;
  // The ids of the server's model list, sorted.
  ProviderResult<std::vector<std::string>> fetch_openai_models() const;
  // One request of the streaming turn: POST of `payload` under the retry policy; the response
  // (success status) or the last error.
  ProviderResult<ProviderResponse> send_with_retry(OpenAiRequestKind kind, const nlohmann::ordered_json& payload,
                                                   const ModelConfig& model) const;
  // The Responses turn once its body is built: the prompt-cache key, the request-log entry, the
  // POST under the retry policy (sent once more without the replayed reasoning when the service
  // refuses it) and the reply stream, or the complete reply as one item.
  ProviderResult<zelvo_provider_types::MessageStreamPtr> send_responses_body(const ModelConfig& model,
                                                                             nlohmann::ordered_json body) const;
  // The path of the model list, derived from the base path.
  std::string models_path() const;

 private:
  OpenAiProviderSettings settings_;
  std::shared_ptr<zelvo_provider_types::ContextLimitCache> context_limit_cache_;
};

// Finalising: the provider with an empty context-limit cache.
std::shared_ptr<OpenAiProvider> finalize_openai_provider(OpenAiProviderSettings settings);

// The built-in provider "openai" from the OPENAI_* settings.
std::expected<std::shared_ptr<OpenAiProvider>, OpenAiSetupError> openai_provider_create(
    const zelvo::config::Config& config, const std::optional<ProviderTlsConfig>& tls);

// The "n_ctx" of the model's "meta" in a model list: the entry with exactly that id, else the
// only entry; none otherwise or when it is not a non-negative integer.
std::optional<std::size_t> context_limit_from_model_listing(const nlohmann::ordered_json& listing,
                                                            std::string_view model_name);

}  // namespace zelvo_providers
