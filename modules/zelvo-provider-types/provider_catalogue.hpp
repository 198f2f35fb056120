#pragma once

// The catalogue of hosted model services shipped with the program (id, display name, the client
// library that speaks its API, endpoint, documentation page, credential variables), the ready-made
// provider templates built from it, and the setup fields made from a provider definition's
// declared variables.
//
// Lookups come in two forms: one over the bundled catalogue and the process-wide model registry,
// and one over a given catalogue and registry (a null registry knows no model).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/env_var_config.hpp"

namespace zelvo_provider_types {

struct ProviderMetadataEntry {
  std::string id;  // the model registry's provider id
  std::string display_name;
  std::optional<std::string> npm;  // the client library; decides the engine
  std::optional<std::string> api;  // base URL
  std::optional<std::string> doc;
  std::vector<std::string> env;  // credential variables, the API key's first
  std::uint64_t model_count = 0;

  bool operator==(const ProviderMetadataEntry&) const = default;
};

zelvo_common::ReadResult<ProviderMetadataEntry> read_provider_metadata_entry(const zelvo_common::JsonNode& node);
// The catalogue's form: a JSON array of entries.
std::expected<std::vector<ProviderMetadataEntry>, std::string> provider_metadata_from_json(std::string_view text);

using ProviderCatalog = std::unordered_map<std::string, ProviderMetadataEntry>;

// Entries by id, a later entry replacing an earlier one of the same id. Text that does not read
// gives an empty catalogue, after "Failed to parse provider metadata: <error>" on standard error.
ProviderCatalog build_provider_catalog(std::string_view text);
// The bundled catalogue, built on first use and kept for the life of the process.
const ProviderCatalog& load_provider_catalog();

// Engines, in the order in which an entry's client library name is searched for them.
inline constexpr std::string_view kCatalogEngines[] = {"openai", "anthropic", "ollama"};

// The first engine whose name occurs in the entry's `npm`; none without one.
std::optional<std::string_view> catalog_engine(const ProviderMetadataEntry& entry);
// The first `env` name, else the id upper-cased with "-" as "_" and "_API_KEY" appended.
std::string catalog_api_key_env(const ProviderMetadataEntry& entry);

struct ProviderTemplateModel {
  std::string name;  // the model's name at the provider (its id after "<provider>/")
  std::string display_name;
  std::uint64_t context_limit = 0;
  bool tool_call = false;
  bool reasoning = false;
  bool attachment = false;
  bool temperature = false;
  bool deprecated = false;  // catalogue models are never deprecated

  bool operator==(const ProviderTemplateModel&) const = default;
};

struct ProviderTemplate {
  std::string id;
  std::string display_name;
  std::string engine;
  std::string api_url;
  std::string api_key_env;
  std::optional<std::string> doc_url;
  // The registry's models, sorted by name, for a single template; empty in listings.
  std::vector<ProviderTemplateModel> models;
  // The catalogue's model count, in listings only.
  std::optional<std::uint64_t> model_count;

  bool operator==(const ProviderTemplate&) const = default;
};

// The template of one service: none when the id is unknown, or the entry has no engine or no
// base URL.
std::optional<ProviderTemplate> canonical_provider_template(std::string_view id);
std::optional<ProviderTemplate> canonical_provider_template(const ProviderCatalog& catalog,
                                                            const CanonicalModelRegistry* registry,
                                                            std::string_view id);

// The templates of an engine's services other than `leave_out` (providers the program already
// offers), with model counts instead of model lists, sorted by display name.
std::vector<ProviderTemplate> catalog_provider_templates(std::string_view engine,
                                                         const std::set<std::string, std::less<>>& leave_out);
std::vector<ProviderTemplate> catalog_provider_templates(const ProviderCatalog& catalog, std::string_view engine,
                                                         const std::set<std::string, std::less<>>& leave_out);

// A field of a provider's setup screen.
struct ProviderConfigField {
  std::string name;
  std::string label;
  std::optional<std::string> placeholder;
  std::optional<std::string> default_value;
  bool required = false;
  bool secret = false;

  bool operator==(const ProviderConfigField&) const = default;
};

// The field for one declared variable, none unless it is marked primary (shown in the setup).
// A hint of the same name gives label, placeholder and default; `api_key_wording` (the definition
// asks for one API key) gives secret variables "API Key" / "Paste your API key"; otherwise the
// label is made from the variable's name.
std::optional<ProviderConfigField> config_key_from_env_declaration(
    const EnvVarConfig& declaration, std::span<const ProviderSetupFieldOverride> hints, bool api_key_wording);

// "ZELVO_CUSTOM_HOST" -> "Custom Host", "AZURE_OPENAI_ENDPOINT" -> "Azure Openai Endpoint".
std::string config_label_from_env_name(std::string_view name);

}  // namespace zelvo_provider_types
