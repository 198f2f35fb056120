#pragma once

// A model provider defined by data: which engine speaks to it, where it lives, how it
// authenticates, which models it offers and how requests to them are adjusted. The built-in
// definitions and the user's custom provider files share this record and its JSON form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-providers/declarative/provider_setup_metadata.hpp"

namespace zelvo_providers {

// The API family a provider speaks.
enum class ProviderEngine { OpenAi, Ollama, Anthropic };

using zelvo_provider_types::EnvVarConfig;

// The credential is the standard output of a command.
struct AuthConfig {
  std::string command;
  std::vector<std::string> args;
  std::uint64_t refresh_interval = 3600;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> cwd;

  bool operator==(const AuthConfig&) const = default;
};

// Adjustments for the models whose name matches `pattern` (see model_override_matches).
struct ModelOverride {
  std::string pattern;
  std::optional<std::size_t> context_limit;
  bool reasoning = false;
  std::optional<zelvo_provider_types::ThinkingPreservationFormat> thinking_preservation_format;
  std::optional<nlohmann::ordered_json> request_params;

  bool operator==(const ModelOverride&) const = default;
};

struct DeclarativeProviderConfig {
  std::string name;
  ProviderEngine engine = ProviderEngine::OpenAi;
  std::string display_name;
  std::optional<std::string> description;
  std::string api_key_env;
  std::string base_url;
  std::vector<zelvo_provider_types::ModelInfo> models;
  std::vector<ModelOverride> model_overrides;
  std::optional<std::size_t> default_context_limit;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> session_id_header_override;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<bool> supports_streaming;
  bool requires_auth = true;
  std::optional<std::string> catalog_provider_id;
  std::optional<std::string> base_path;
  std::optional<std::vector<EnvVarConfig>> env_vars;
  std::optional<AuthConfig> auth;
  std::optional<bool> dynamic_models;
  bool skip_canonical_filtering = false;
  std::optional<std::string> model_doc_link;
  std::vector<std::string> setup_steps;
  bool toolshim = false;
  bool preserves_thinking = true;
  bool emit_clear_thinking = false;
  std::optional<ProviderSetupMetadata> setup;

  bool operator==(const DeclarativeProviderConfig&) const = default;
};

// "openai", "ollama", "anthropic".
std::string_view provider_engine_name(ProviderEngine engine);

// An engine named as free text: trimmed, lower-cased, one of the three names or the same with
// "_compatible". Fails with "Invalid provider type: " and the text as given.
std::expected<ProviderEngine, std::string> parse_provider_engine(std::string_view text);

// Fails when the definition sets both an API key variable and a sign-in command.
std::expected<void, std::string> validate_credential_sources(const DeclarativeProviderConfig& config);

// Whether the whole model name fits `pattern`: '*' any run of characters, '?' one character,
// ASCII letters compared without regard to case.
bool model_override_matches(std::string_view pattern, std::string_view model);
// The first override (in list order) whose pattern fits the model, or nullptr.
const ModelOverride* find_model_override(const DeclarativeProviderConfig& config, std::string_view model);

// Reads a definition from a JSON value. A missing "preserves_thinking" is true exactly when the
// engine is openai.
zelvo_common::ReadResult<DeclarativeProviderConfig> read_declarative_provider(const zelvo_common::JsonNode& node);
// Reads a definition from JSON text. The text is taken as a generic value first: a name given
// twice counts once, with its later value. Errors are the reader's messages.
std::expected<DeclarativeProviderConfig, std::string> parse_declarative_provider(std::string_view text);

zelvo_common::ReadResult<EnvVarConfig> read_env_var_config(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<AuthConfig> read_auth_config(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ModelOverride> read_model_override(const zelvo_common::JsonNode& node);

// Every one of the 26 keys in declared order, absent optional values as null.
void write_json(zelvo_common::JsonWriter& w, const DeclarativeProviderConfig& v);
void write_json(zelvo_common::JsonWriter& w, const EnvVarConfig& v);
void write_json(zelvo_common::JsonWriter& w, const AuthConfig& v);
void write_json(zelvo_common::JsonWriter& w, const ModelOverride& v);
// The definition as a custom provider file holds it: indented by two spaces.
std::string declarative_provider_text(const DeclarativeProviderConfig& config);

}  // namespace zelvo_providers
