#pragma once

// The provider kinds built into the agent: their registry entries (metadata, constructor, flags)
// and their inventory support (identity resolver, configured check, refresh support).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::providers {

// A kind's own inventory support. The identity resolver may be the default marker, which asks
// for the key-based resolver; without a configured check the key-based check is used.
struct InventorySupport {
  InventoryIdentityResolver identity_resolver;
  ProviderConfiguredCheck configured_check;
  bool supports_refresh = false;
};

// The one shared resolver that stands for "use the key-based resolver"; recognised by identity.
// It is never installed in an entry.
const InventoryIdentityResolver& default_identity_marker();

struct ResolvedInventorySupport {
  InventoryIdentityResolver identity_resolver;
  ProviderConfiguredCheck configured_check;
  bool supports_refresh = false;
};

// The entry's inventory callables: the kind's own where it has them, the key-based ones over the
// metadata's name and keys otherwise; without support no refresh.
ResolvedInventorySupport resolve_inventory_support(const ProviderMetadata& metadata,
                                                   std::optional<InventorySupport> support,
                                                   const config::Config& config);

// True when every key that is required and has no default can be read (secret keys from the
// secret store, the others as settings).
bool provider_keys_configured(const std::vector<ProviderConfigKey>& keys, const config::Config& config);

// --- the kinds' own support (each callable reads `config`, which outlives it) ------------------

InventorySupport default_inventory_support();
InventorySupport acp_agent_inventory_support(std::string provider_id, std::string command, bool supports_refresh,
                                             const config::Config& config);
InventorySupport anthropic_inventory_support(const config::Config& config);
InventorySupport google_inventory_support(const config::Config& config);
InventorySupport ollama_inventory_support(const config::Config& config);
InventorySupport openai_inventory_support(const config::Config& config);
InventorySupport azure_foundry_inventory_support(const config::Config& config);
InventorySupport huggingface_inventory_support(const config::Config& config);
InventorySupport chatgpt_codex_inventory_support();
InventorySupport gemini_oauth_inventory_support();
InventorySupport kimi_code_inventory_support();
InventorySupport muse_code_inventory_support();
InventorySupport xai_oauth_inventory_support();

// --- resolvers and checks of single kinds -----------------------------------------------------

InventoryIdentityInputs openai_identity_inputs(const config::Config& config);
bool openai_configured(const config::Config& config);
InventoryIdentityInputs anthropic_identity_inputs(const config::Config& config);
InventoryIdentityInputs google_identity_inputs(const config::Config& config);
InventoryIdentityInputs ollama_identity_inputs(const config::Config& config);
InventoryIdentityInputs azure_foundry_identity_inputs(const config::Config& config);
bool azure_foundry_configured(const config::Config& config);
// An endpoint of the plain resource form: an address whose path is empty or "/" (a project or
// deployment endpoint has a path).
bool azure_foundry_plain_resource_endpoint(std::string_view endpoint);
bool litellm_configured(const config::Config& config);
bool openrouter_configured(const config::Config& config);

// The program of an outside agent: looked for in the extension search folders, the npm folder
// and PATH, in this order.
std::expected<std::filesystem::path, std::string> find_agent_command(std::string_view command,
                                                                     const config::Config& config);

// --- registration -----------------------------------------------------------------------------

// Inserts the 36 built-in kinds, in their fixed order, with the registry's TLS settings.
void register_builtin_providers(ProviderRegistry& registry);
void register_builtin_providers(ProviderRegistry& registry, const config::Config& config);

}  // namespace zelvo::providers
