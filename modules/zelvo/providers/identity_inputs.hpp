#pragma once

// What identifies one configuration of a provider for the model inventory, read from the
// current configuration: the key-based inputs of built-in kinds, the inputs of data-declared
// definitions, and the rules that turn a configured value into text. Secret inputs are only
// ever hashed by the inventory; nothing here logs or shows them.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-providers/declarative/declarative_provider_config.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::providers {

// A configured value as text: a non-empty text as it is; an empty text, null, a missing key or a
// failed read as none; any other value (boolean, number, list, map) as its compact JSON text.
std::optional<std::string> config_param_text(const config::Config& config, std::string_view key);
std::optional<std::string> config_secret_text(const config::Config& config, std::string_view key);

// Each key's value under its own name: secret keys into the secret inputs, the others into the
// public ones; keys without a value are left out.
InventoryIdentityInputs identity_inputs_from_keys(std::string_view id, std::string_view family,
                                                  const std::vector<ProviderConfigKey>& keys,
                                                  const config::Config& config);
InventoryIdentityInputs identity_inputs_from_keys(std::string_view id, std::string_view family,
                                                  const std::vector<ProviderConfigKey>& keys);

// A resolver over a copy of the keys whose family is the id, reading the process-wide store (or
// `config`, which must outlive the resolver).
InventoryIdentityResolver key_based_identity_resolver(std::string id, std::vector<ProviderConfigKey> keys);
InventoryIdentityResolver key_based_identity_resolver(std::string id, std::vector<ProviderConfigKey> keys,
                                                      const config::Config& config);

// The built-in Hugging Face kind's resolver: the key-based inputs of a fresh huggingface_metadata.
InventoryIdentityResolver huggingface_identity_resolver();

// The inputs of a data-declared definition whose placeholders are already resolved. Fails when
// one of its JSON texts cannot be written.
std::expected<InventoryIdentityInputs, std::string> declarative_identity_inputs(
    const zelvo_providers::DeclarativeProviderConfig& definition, const config::Config& config);
std::expected<InventoryIdentityInputs, std::string> declarative_identity_inputs(
    const zelvo_providers::DeclarativeProviderConfig& definition);

// A header map as a compact JSON object, members sorted by name (byte order).
std::expected<std::string, std::string> headers_json_text(const std::map<std::string, std::string>& headers);

// The built-in Ollama kind's configured check: OLLAMA_HOST can be read as text.
bool ollama_host_configured(const config::Config& config);
bool ollama_host_configured();

}  // namespace zelvo::providers
