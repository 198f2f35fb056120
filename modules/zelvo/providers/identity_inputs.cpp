/*
 * Turns provider configuration into the named texts that identify it for the inventory, kept apart
 * as public and secret inputs. Built-in kinds go through a list of config keys, read at once or
 * later through a resolver; data-declared definitions are translated field by field. Both paths
 * share the same rule for turning a stored value into text, so an unset value is left out rather
 * than recorded as empty. Overloads without a config argument read the process-wide configuration.
 */
#include "zelvo/providers/identity_inputs.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo/config/config.hpp"
#include "zelvo/providers/defs/huggingface_def.hpp"

namespace zelvo::providers {

namespace {

// The error of a failed read is dropped here, so callers cannot tell it from an unset key. A
// stored true becomes the text true, and a list of 1 and 2 becomes [1,2].
std::optional<std::string> value_text(const std::expected<nlohmann::ordered_json, config::ConfigError>& value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  // dump throws when a nested string is not valid UTF-8; such a value then counts as unset.
  try {
    return value->dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Compact JSON text of a value, or the writer's error.
std::expected<std::string, std::string> json_text(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ZELVO_TOOLSHIM counts only when it is present and reads as the boolean true.
bool toolshim_setting(const config::Config& config) {
  // Two layers: the read itself can fail, and a successful read can hold no value. Both end as
  // false.
  auto value = config.get_param<std::optional<bool>>("ZELVO_TOOLSHIM");
  return value && value->value_or(false);
}

}  // namespace

std::optional<std::string> config_param_text(const config::Config& config, std::string_view key) {
  return value_text(config.get_param<nlohmann::ordered_json>(key));
}

std::optional<std::string> config_secret_text(const config::Config& config, std::string_view key) {
  return value_text(config.get_secret<nlohmann::ordered_json>(key));
}

InventoryIdentityInputs identity_inputs_from_keys(std::string_view id, std::string_view family,
                                                  const std::vector<ProviderConfigKey>& keys,
                                                  const config::Config& config) {
  // The two empty braces are the public and secret maps, filled below according to each key's
  // secret flag.
  InventoryIdentityInputs inputs{std::string(id), std::string(family), {}, {}};
  for (const auto& key : keys) {
    if (key.secret) {
      // insert_or_assign lets the later entry win if a key name occurs twice in the list.
      if (auto v = config_secret_text(config, key.name)) inputs.secret_inputs.insert_or_assign(key.name, std::move(*v));
    } else if (auto v = config_param_text(config, key.name)) {
      inputs.public_inputs.insert_or_assign(key.name, std::move(*v));
    }
  }
  return inputs;
}

InventoryIdentityInputs identity_inputs_from_keys(std::string_view id, std::string_view family,
                                                  const std::vector<ProviderConfigKey>& keys) {
  return identity_inputs_from_keys(id, family, keys, config::Config::global());
}

InventoryIdentityResolver key_based_identity_resolver(std::string id, std::vector<ProviderConfigKey> keys,
                                                      const config::Config& config) {
  // The id and keys are owned by the resolver, but config is captured by reference. Values are
  // read at each call, so a resolver kept for long sees later configuration changes.
  return std::make_shared<const IdentityResolverFn>(
      [id = std::move(id), keys = std::move(keys), &config]() -> std::expected<InventoryIdentityInputs, std::string> {
        return identity_inputs_from_keys(id, id, keys, config);
      });
}

InventoryIdentityResolver key_based_identity_resolver(std::string id, std::vector<ProviderConfigKey> keys) {
  return std::make_shared<const IdentityResolverFn>(
      [id = std::move(id), keys = std::move(keys)]() -> std::expected<InventoryIdentityInputs, std::string> {
        // The global configuration is looked up when the resolver runs, not when it is made.
        return identity_inputs_from_keys(id, id, keys, config::Config::global());
      });
}

InventoryIdentityResolver huggingface_identity_resolver() {
  return std::make_shared<const IdentityResolverFn>([]() -> std::expected<InventoryIdentityInputs, std::string> {
    // Built on every call; its name serves as both id and family.
    auto metadata = huggingface_metadata();
    return identity_inputs_from_keys(metadata.name, metadata.name, metadata.config_keys);
  });
}

std::expected<std::string, std::string> headers_json_text(const std::map<std::string, std::string>& headers) {
  // std::map iterates in byte order of the names.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the map's sorted walk decides the text and equal header
  // maps give equal text.
  for (const auto& [name, value] : headers) object[name] = value;
  return json_text(object);
}

std::expected<InventoryIdentityInputs, std::string> declarative_identity_inputs(
    const zelvo_providers::DeclarativeProviderConfig& definition, const config::Config& config) {
  InventoryIdentityInputs inputs;
  inputs.provider_id = definition.name;
  // A definition with a catalog id takes that as its family; otherwise the family is the name of
  // its engine.
  inputs.provider_family = definition.catalog_provider_id
                               ? *definition.catalog_provider_id
                               : std::string(zelvo_providers::provider_engine_name(definition.engine));

  auto& pub = inputs.public_inputs;
  pub["base_url"] = definition.base_url;
  pub["model_filter"] = "v1";
  // Optional fields add an entry only when set. For dynamic_models this keeps three cases apart:
  // absent, "true" and "false".
  if (definition.base_path) pub["base_path"] = *definition.base_path;
  if (definition.catalog_provider_id) pub["catalog_provider_id"] = *definition.catalog_provider_id;
  if (definition.dynamic_models) pub["dynamic_models"] = *definition.dynamic_models ? "true" : "false";
  pub["skip_canonical_filtering"] = definition.skip_canonical_filtering ? "true" : "false";
  // The || binds tighter than the ?:, so either source being true gives "true". The configuration
  // is read only when the definition leaves toolshim off.
  pub["toolshim"] = definition.toolshim || toolshim_setting(config) ? "true" : "false";
  if (!definition.models.empty()) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    // Names keep the definition's order, so listing the same models in another order gives a
    // different text.
    for (const auto& m : definition.models) names.push_back(m.name);
    auto text = json_text(names);
    if (!text) return std::unexpected(std::move(text.error()));
    pub["models"] = std::move(*text);
  }
  if (definition.headers) {
    auto text = headers_json_text(*definition.headers);
    if (!text) return std::unexpected(std::move(text.error()));
    pub["headers"] = std::move(*text);
  }
  if (definition.session_id_header_override) pub["session_id_header_override"] = *definition.session_id_header_override;

  auto& secret = inputs.secret_inputs;
  if (!definition.api_key_env.empty()) {
    // Stored under the variable's own name. An unset key adds nothing, so setting it later changes
    // the inputs.
    if (auto key = config_secret_text(config, definition.api_key_env)) secret[definition.api_key_env] = std::move(*key);
  }
  // The command, its arguments and its working directory go among the secret inputs, not the
  // public ones.
  if (definition.auth) {
    secret["auth_command"] = definition.auth->command;
    auto args = json_text(nlohmann::ordered_json(definition.auth->args));
    if (!args) return std::unexpected(std::move(args.error()));
    secret["auth_args"] = std::move(*args);
    if (definition.auth->cwd) secret["auth_cwd"] = *definition.auth->cwd;
  }
  return inputs;
}

std::expected<InventoryIdentityInputs, std::string> declarative_identity_inputs(
    const zelvo_providers::DeclarativeProviderConfig& definition) {
  return declarative_identity_inputs(definition, config::Config::global());
}

bool ollama_host_configured(const config::Config& config) {
  // Unlike config_param_text, this does not test for emptiness: only the success of the read
  // counts.
  return config.get_param<std::string>("OLLAMA_HOST").has_value();
}

bool ollama_host_configured() { return ollama_host_configured(config::Config::global()); }

}  // namespace zelvo::providers
