/*
 * Fills the provider registry from one fixed table. Each row gives a metadata function, a type, a
 * factory for the kind's inventory support and two flags, and the loop in
 * `register_builtin_providers` turns it into an entry. On the way `resolve_inventory_support`
 * swaps a marker or missing resolver, and a missing check, for ones based on the metadata's keys.
 * The callables made here do their reading when they are called, not at registration, and many
 * hold `config` by reference, so it must outlive the registered entries.
 */
#include "zelvo/providers/builtin_registration.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-providers/metadata/anthropic_metadata.hpp"
#include "zelvo-providers/metadata/google_metadata.hpp"
#include "zelvo-providers/metadata/ollama_metadata.hpp"
#include "zelvo-providers/metadata/openai_metadata.hpp"
#include "zelvo/config/command_search.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/builtin_constructors.hpp"
#include "zelvo/providers/builtin_signin_state.hpp"
#include "zelvo/providers/defs/acp_agents_def.hpp"
#include "zelvo/providers/defs/anthropic_def.hpp"
#include "zelvo/providers/defs/avian_def.hpp"
#include "zelvo/providers/defs/aws_bedrock_def.hpp"
#include "zelvo/providers/defs/azure_foundry_def.hpp"
#include "zelvo/providers/defs/azure_openai_def.hpp"
#include "zelvo/providers/defs/chatgpt_codex_def.hpp"
#include "zelvo/providers/defs/claude_code_def.hpp"
#include "zelvo/providers/defs/codex_def.hpp"
#include "zelvo/providers/defs/cursor_agent_def.hpp"
#include "zelvo/providers/defs/databricks_def.hpp"
#include "zelvo/providers/defs/gcp_vertex_ai_def.hpp"
#include "zelvo/providers/defs/gemini_cli_def.hpp"
#include "zelvo/providers/defs/gemini_oauth_def.hpp"
#include "zelvo/providers/defs/github_copilot_def.hpp"
#include "zelvo/providers/defs/gondola_def.hpp"
#include "zelvo/providers/defs/google_def.hpp"
#include "zelvo/providers/defs/huggingface_def.hpp"
#include "zelvo/providers/defs/kimi_code_def.hpp"
#include "zelvo/providers/defs/litellm_def.hpp"
#include "zelvo/providers/defs/muse_code_def.hpp"
#include "zelvo/providers/defs/nanogpt_def.hpp"
#include "zelvo/providers/defs/ollama_def.hpp"
#include "zelvo/providers/defs/openai_def.hpp"
#include "zelvo/providers/defs/openrouter_def.hpp"
#include "zelvo/providers/defs/sagemaker_tgi_def.hpp"
#include "zelvo/providers/defs/snowflake_def.hpp"
#include "zelvo/providers/defs/tetrate_def.hpp"
#include "zelvo/providers/defs/xai_def.hpp"
#include "zelvo/providers/defs/xai_oauth_def.hpp"
#include "zelvo/providers/identity_inputs.hpp"

namespace zelvo::providers {

namespace {

using Inputs = std::expected<InventoryIdentityInputs, std::string>;

// The callable sits behind a shared pointer, so copies of a resolver compare equal while two
// separately made ones do not. Recognising the default marker relies on this.
template <class F>
InventoryIdentityResolver make_resolver(F f) {
  return std::make_shared<const IdentityResolverFn>(std::move(f));
}

template <class F>
ProviderConfiguredCheck make_check(F f) {
  return std::make_shared<const std::function<bool()>>(std::move(f));
}

// A kind whose resolver is the key-based one but whose check is its own.
InventorySupport default_with_check(ProviderConfiguredCheck check, bool supports_refresh) {
  // Copying the marker keeps its pointer, so `resolve_inventory_support` still finds it equal and
  // puts the key-based resolver in its place.
  return InventorySupport{default_identity_marker(), std::move(check), supports_refresh};
}

// The value is asked for as generic JSON and then dropped: what counts is that the read succeeds,
// not what it returns.
bool secret_readable(const config::Config& config, std::string_view key) {
  return config.get_secret<nlohmann::ordered_json>(key).has_value();
}

bool param_readable(const config::Config& config, std::string_view key) {
  return config.get_param<nlohmann::ordered_json>(key).has_value();
}

// Stricter than `param_readable`: an unreadable setting and an empty one both give false.
bool nonempty_text(const config::Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  return value && !value->empty();
}

// An absent value adds no entry, so an unset setting stays distinct from one that reads as an
// empty text.
void put(std::map<std::string, std::string>& map, std::string key, std::optional<std::string> value) {
  if (value) map.insert_or_assign(std::move(key), std::move(*value));
}

// The id fills the first two fields alike and both input maps start empty; the caller adds
// whatever tells one setup of the kind from another.
InventoryIdentityInputs named_inputs(std::string id) { return InventoryIdentityInputs{id, id, {}, {}}; }

// ANTHROPIC_CUSTOM_HEADERS as a map of header names to texts, when it reads as one.
std::optional<std::string> anthropic_headers_text(const config::Config& config) {
  auto value = config.get_param<nlohmann::ordered_json>("ANTHROPIC_CUSTOM_HEADERS");
  if (!value || !value->is_object()) return std::nullopt;
  // A sorted map, so two settings that list the same headers in a different order give equal maps.
  std::map<std::string, std::string> headers;
  for (const auto& [name, v] : value->items()) {
    // One value that is not a string discards the whole setting: {"a":"x","b":1} yields nothing,
    // not just the header "a".
    if (!v.is_string()) return std::nullopt;
    headers.insert_or_assign(name, v.get<std::string>());
  }
  auto text = headers_json_text(headers);
  return text ? std::optional(std::move(*text)) : std::nullopt;
}

}  // namespace

const InventoryIdentityResolver& default_identity_marker() {
  // Built on the first call and kept for the life of the program, because its pointer is what
  // matters. Calling the function inside gives an error, so a marker that slipped into an entry
  // would show up as a failure rather than as wrong inputs.
  static const InventoryIdentityResolver marker = make_resolver(
      []() -> Inputs { return std::unexpected(std::string("the default identity marker is never resolved")); });
  return marker;
}

// Stops at the first unreadable key; with no keys, or none that must be set, the answer is true.
bool provider_keys_configured(const std::vector<ProviderConfigKey>& keys, const config::Config& config) {
  for (const auto& key : keys) {
    // A default stands in for a missing value, so such a key cannot make the kind unconfigured. Of
    // a required key without a default, a required key with one and an optional key, the first
    // alone is read.
    if (!key.required || key.default_value) continue;
    if (!(key.secret ? secret_readable(config, key.name) : param_readable(config, key.name))) return false;
  }
  return true;
}

ResolvedInventorySupport resolve_inventory_support(const ProviderMetadata& metadata,
                                                   std::optional<InventorySupport> support,
                                                   const config::Config& config) {
  auto key_based = key_based_identity_resolver(metadata.name, metadata.config_keys, config);
  // The keys are copied into the check because it lives on in the registry entry, while `metadata`
  // is just borrowed for this call; `config` is held by reference.
  auto key_check = make_check([keys = metadata.config_keys, &config] { return provider_keys_configured(keys, config); });
  // Key-based resolver and check, as for `default_inventory_support`, but with refresh off.
  if (!support) return {std::move(key_based), std::move(key_check), false};
  ResolvedInventorySupport out;
  // Compares pointers, not behaviour. A null resolver is treated like the marker, so a record that
  // leaves the field empty still ends up with a usable resolver.
  out.identity_resolver =
      support->identity_resolver == default_identity_marker() || !support->identity_resolver
          ? std::move(key_based)
          : std::move(support->identity_resolver);
  out.configured_check = support->configured_check ? std::move(support->configured_check) : std::move(key_check);
  out.supports_refresh = support->supports_refresh;
  return out;
}

// --- single kinds -------------------------------------------------------------------------------

InventoryIdentityInputs openai_identity_inputs(const config::Config& config) {
  auto inputs = named_inputs("openai");
  auto& pub = inputs.public_inputs;
  // The default is written out when the setting is absent, so an unset host and one that reads as
  // the default text give the same inputs. The base path works alike.
  pub["host"] = config_param_text(config, "OPENAI_HOST").value_or(std::string(zelvo_providers::kOpenAiDefaultHost));
  pub["base_path"] =
      config_param_text(config, "OPENAI_BASE_PATH").value_or(std::string(zelvo_providers::kOpenAiDefaultBasePath));
  // Organization and project have no default: when unset they are left out of the map instead of
  // being stored as empty texts.
  put(pub, "organization", config_param_text(config, "OPENAI_ORGANIZATION"));
  put(pub, "project", config_param_text(config, "OPENAI_PROJECT"));
  // Credentials and custom headers go into the secret map, apart from the public inputs; a new
  // input must be put on the right side.
  put(inputs.secret_inputs, "api_key", config_secret_text(config, "OPENAI_API_KEY"));
  put(inputs.secret_inputs, "custom_headers", config_secret_text(config, "OPENAI_CUSTOM_HEADERS"));
  return inputs;
}

bool openai_configured(const config::Config& config) {
  // A host of its own (a compatible server) needs no key.
  if (auto host = config.get_param<std::string>("OPENAI_HOST"); host && *host != zelvo_providers::kOpenAiDefaultHost) {
    return true;
  }
  // Reached when the host is unset or equals the default. The key is then required, and its
  // presence is tested, not its validity.
  return config.get_secret<std::string>("OPENAI_API_KEY").has_value();
}

// With neither a key nor headers set, the inputs still hold the host, so this gives a result even
// for a kind that is not configured; judging that is the check's task.
InventoryIdentityInputs anthropic_identity_inputs(const config::Config& config) {
  auto inputs = named_inputs("anthropic");
  inputs.public_inputs["host"] =
      config_param_text(config, "ANTHROPIC_HOST").value_or(std::string(zelvo_providers::kAnthropicDefaultHost));
  put(inputs.secret_inputs, "api_key", config_secret_text(config, "ANTHROPIC_API_KEY"));
  // The headers come from a plain setting yet are filed among the secret inputs. Text that does
  // not read as a header map leaves the entry out.
  put(inputs.secret_inputs, "headers", anthropic_headers_text(config));
  return inputs;
}

InventoryIdentityInputs google_identity_inputs(const config::Config& config) {
  auto inputs = named_inputs("google");
  inputs.public_inputs["host"] =
      config_param_text(config, "GOOGLE_HOST").value_or(std::string(zelvo_providers::kGoogleDefaultHost));
  put(inputs.secret_inputs, "api_key", config_secret_text(config, "GOOGLE_API_KEY"));
  return inputs;
}

// The host is the one input beside the id; no secret is read for this kind.
InventoryIdentityInputs ollama_identity_inputs(const config::Config& config) {
  auto inputs = named_inputs("ollama");
  inputs.public_inputs["host"] =
      config_param_text(config, "OLLAMA_HOST").value_or(std::string(zelvo_providers::kOllamaDefaultUrl));
  return inputs;
}

// Nothing here has a default: each of the five values appears when it is set and is left out
// otherwise. Both credentials are recorded if both are present.
InventoryIdentityInputs azure_foundry_identity_inputs(const config::Config& config) {
  auto inputs = named_inputs("azure_foundry");
  put(inputs.public_inputs, "endpoint", config_param_text(config, "AZURE_FOUNDRY_ENDPOINT"));
  put(inputs.public_inputs, "api_version", config_param_text(config, "AZURE_FOUNDRY_API_VERSION"));
  put(inputs.public_inputs, "model", config_param_text(config, "AZURE_FOUNDRY_MODEL"));
  put(inputs.secret_inputs, "api_key", config_secret_text(config, "AZURE_FOUNDRY_API_KEY"));
  put(inputs.secret_inputs, "ad_token", config_secret_text(config, "AZURE_FOUNDRY_AD_TOKEN"));
  return inputs;
}

// Works on the text alone, without validating the address. "host/?v=1" gives the path "/" and
// "host?v=1" an empty one, so both are plain; "host/api/x" gives "/api/x" and is not.
bool azure_foundry_plain_resource_endpoint(std::string_view endpoint) {
  auto scheme = endpoint.find("://");
  // The scheme is cut off first, otherwise its own slashes would be taken for the start of the
  // path. An endpoint without a scheme is used whole.
  std::string_view rest = scheme == std::string_view::npos ? endpoint : endpoint.substr(scheme + 3);
  // A query or fragment may follow the host directly, so "?" and "#" end the host just as "/"
  // does.
  auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos) return true;
  std::string_view path = rest.substr(path_start);
  // Drops the query and fragment, so that their content cannot make a plain endpoint look like one
  // with a path.
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  return path.empty() || path == "/";
}

bool azure_foundry_configured(const config::Config& config) {
  auto endpoint = config.get_param<std::string>("AZURE_FOUNDRY_ENDPOINT");
  // Needed before the form is tested: an empty endpoint has no path and would pass as a plain one.
  if (!endpoint || endpoint->empty()) return false;
  // A plain endpoint also needs a model name; one with a path is enough by itself. "host/" without
  // a model is false, "host/api" without one is true.
  return !azure_foundry_plain_resource_endpoint(*endpoint) || nonempty_text(config, "AZURE_FOUNDRY_MODEL");
}

// Either value alone is enough: a readable host needs no key, and a readable key needs no host.
bool litellm_configured(const config::Config& config) {
  return config.get_param<std::string>("LITELLM_HOST").has_value() ||
         config.get_secret<std::string>("LITELLM_API_KEY").has_value();
}

bool openrouter_configured(const config::Config& config) {
  return config.get_secret<std::string>("OPENROUTER_API_KEY").has_value();
}

std::expected<std::filesystem::path, std::string> find_agent_command(std::string_view command,
                                                                     const config::Config& config) {
  auto found = config::resolve_command_path(command, config);
  // The search hands back an unchanged name when it finds nothing; a found program is a path.
  if (command.empty() || command.find('/') != std::string_view::npos || found == command) {
    return std::unexpected("Command '" + std::string(command) + "' was not found in the search paths or PATH");
  }
  return std::filesystem::path(found);
}

// --- support records ----------------------------------------------------------------------------

InventorySupport default_inventory_support() { return InventorySupport{default_identity_marker(), nullptr, true}; }

// Resolver and check each repeat the search on every call, so a program installed or removed after
// registration is noticed without registering again.
InventorySupport acp_agent_inventory_support(std::string provider_id, std::string command, bool supports_refresh,
                                             const config::Config& config) {
  // The two names are captured by value, since the parameters are gone by the time the resolver
  // runs.
  auto resolver = make_resolver([provider_id, command, &config]() -> Inputs {
    auto program = find_agent_command(command, config);
    if (!program) return std::unexpected(std::move(program.error()));
    auto inputs = named_inputs(provider_id);
    // The located path is recorded, not the bare name, so the same agent found in another folder
    // gives different inputs.
    inputs.public_inputs["command"] = program->string();
    return inputs;
  });
  // Uses the same lookup as the resolver, so the check holds in just the cases where the resolver
  // finds its program.
  auto check = make_check([command, &config] { return find_agent_command(command, config).has_value(); });
  return InventorySupport{std::move(resolver), std::move(check), supports_refresh};
}

// The null check asks `resolve_inventory_support` for the key-based one, so the required keys in
// the metadata decide whether the kind is configured, while the identity is the kind's own.
InventorySupport anthropic_inventory_support(const config::Config& config) {
  return {make_resolver([&config]() -> Inputs { return anthropic_identity_inputs(config); }), nullptr, true};
}

InventorySupport google_inventory_support(const config::Config& config) {
  return {make_resolver([&config]() -> Inputs { return google_identity_inputs(config); }), nullptr, true};
}

// Has its own check beside its own resolver, so neither key-based callable ends up in the entry.
InventorySupport ollama_inventory_support(const config::Config& config) {
  return {make_resolver([&config]() -> Inputs { return ollama_identity_inputs(config); }),
          make_check([&config] { return ollama_host_configured(config); }), true};
}

InventorySupport openai_inventory_support(const config::Config& config) {
  return {make_resolver([&config]() -> Inputs { return openai_identity_inputs(config); }),
          make_check([&config] { return openai_configured(config); }), true};
}

InventorySupport azure_foundry_inventory_support(const config::Config& config) {
  return {make_resolver([&config]() -> Inputs { return azure_foundry_identity_inputs(config); }),
          make_check([&config] { return azure_foundry_configured(config); }), true};
}

// Both callables are the kind's own, but refresh is off. The check accepts a stored sign-in or a
// token from the secrets.
InventorySupport huggingface_inventory_support(const config::Config& config) {
  return {huggingface_identity_resolver(), make_check([&config] { return huggingface_token_check(config); }), false};
}

// Configured means here that a token file is stored, not that a key is set; the identity still
// comes from the key-based resolver. The other sign-in kinds below follow this pattern and differ
// in their token file and in refresh.
InventorySupport chatgpt_codex_inventory_support() {
  return default_with_check(make_check(chatgpt_codex_token_check), false);
}
InventorySupport gemini_oauth_inventory_support() {
  return default_with_check(make_check(gemini_oauth_token_check), false);
}
InventorySupport kimi_code_inventory_support() { return default_with_check(make_check(kimi_code_token_check), true); }
InventorySupport muse_code_inventory_support() { return default_with_check(make_check(muse_code_token_check), true); }
InventorySupport xai_oauth_inventory_support() { return default_with_check(make_check(xai_oauth_token_check), true); }

// --- registration -------------------------------------------------------------------------------

namespace {

// One row of the table below. The flags default to false so that a row can stop after its support
// factory.
struct Registration {
  ProviderMetadata (*metadata)();
  ProviderType type;
  // A factory that returns no value means the kind has no support record of its own.
  std::function<std::optional<InventorySupport>()> support;
  bool uses_working_dir = false;
  bool manages_own_context = false;
};

}  // namespace

void register_builtin_providers(ProviderRegistry& registry, const config::Config& config) {
  using T = ProviderType;
  // `none` and `by_default` both end in the key-based resolver and check; the difference is
  // refresh, which is off for the first and on for the second.
  const auto none = []() -> std::optional<InventorySupport> { return std::nullopt; };
  const auto by_default = []() -> std::optional<InventorySupport> { return default_inventory_support(); };
  const auto agent = [&config](std::string id, std::string command, bool refresh) {
    // The id, command and flag are copied, as the returned factory outlives this call's
    // parameters; `config` alone is held by reference.
    return [=, &config]() -> std::optional<InventorySupport> {
      return acp_agent_inventory_support(id, command, refresh, config);
    };
  };
  // Adapts a plain support function to the factory type of the table, binding `config`; `own` does
  // the same for functions that take no configuration.
  const auto with_config = [&config](InventorySupport (*make)(const config::Config&)) {
    return [make, &config]() -> std::optional<InventorySupport> { return make(config); };
  };
  const auto own = [](InventorySupport (*make)()) {
    return [make]() -> std::optional<InventorySupport> { return make(); };
  };
  // For kinds that differ from `by_default` in nothing but their check: the key-based resolver and
  // refresh stay.
  const auto default_checked = [&config](bool (*check)(const config::Config&)) {
    return [check, &config]() -> std::optional<InventorySupport> {
      return default_with_check(make_check([check, &config] { return check(config); }), true);
    };
  };

  // Row order is insertion order. The trailing flags are `uses_working_dir` and
  // `manages_own_context`, in that order. An agent's id and its program can differ: "claude-acp"
  // runs "claude-agent-acp" and "copilot-acp" runs "copilot".
  const Registration table[] = {
      {amp_acp_metadata, T::Builtin, agent("amp-acp", "amp-acp", false), true, true},
      {anthropic_metadata, T::Preferred, with_config(anthropic_inventory_support)},
      {avian_metadata, T::Builtin, none},
      {azure_openai_metadata, T::Builtin, none},
      {azure_foundry_metadata, T::Preferred, with_config(azure_foundry_inventory_support)},
      {aws_provider_metadata, T::Builtin, none},
      {zelvo_providers::local_inference_metadata, T::Builtin, none},
      {chatgpt_codex_metadata, T::Preferred, own(chatgpt_codex_inventory_support)},
      {claude_acp_metadata, T::Builtin, agent("claude-acp", "claude-agent-acp", true), true, true},
      {claude_code_metadata, T::Preferred, none, true, true},
      {codex_acp_metadata, T::Builtin, agent("codex-acp", "codex-acp", true), true, true},
      {copilot_acp_metadata, T::Builtin, agent("copilot-acp", "copilot", true), true, true},
      {codex_metadata, T::Preferred, none, true, false},
      {cursor_agent_metadata, T::Builtin, by_default},
      {databricks_metadata, T::Preferred, by_default},
      {databricks_v2_metadata, T::Builtin, by_default},
      {gcp_vertex_ai_metadata, T::Builtin, by_default},
      {gemini_cli_metadata, T::Builtin, none, true, true},
      {gemini_oauth_metadata, T::Builtin, own(gemini_oauth_inventory_support)},
      {github_copilot_metadata, T::Builtin, by_default},
      {gondola_metadata, T::Builtin, none},
      {google_metadata, T::Preferred, with_config(google_inventory_support)},
      {huggingface_metadata, T::Preferred, with_config(huggingface_inventory_support)},
      {kimi_code_metadata, T::Preferred, own(kimi_code_inventory_support)},
      {litellm_metadata, T::Builtin, default_checked(litellm_configured)},
      {nanogpt_metadata, T::Preferred, by_default},
      {muse_code_metadata, T::Preferred, own(muse_code_inventory_support)},
      {ollama_metadata, T::Preferred, with_config(ollama_inventory_support)},
      {openai_metadata, T::Preferred, with_config(openai_inventory_support)},
      {openrouter_metadata, T::Preferred, default_checked(openrouter_configured)},
      {pi_acp_metadata, T::Builtin, agent("pi-acp", "pi-acp", true), true, true},
      {sagemaker_tgi_metadata, T::Builtin, none},
      {snowflake_metadata, T::Builtin, none},
      {tetrate_metadata, T::Preferred, by_default},
      {xai_metadata, T::Builtin, by_default},
      {xai_oauth_metadata, T::Preferred, own(xai_oauth_inventory_support)},
  };

  for (const auto& r : table) {
    ProviderRegistryEntry entry;
    // Must come first: the support and the constructor below are both derived from this metadata.
    entry.metadata = r.metadata();
    auto support = resolve_inventory_support(entry.metadata, r.support(), config);
    entry.tls = registry.tls();
    entry.constructor = builtin_constructor_for(entry.metadata);
    entry.identity_resolver = std::move(support.identity_resolver);
    entry.configured_check = std::move(support.configured_check);
    entry.supports_refresh = support.supports_refresh;
    entry.toolshim = false;
    entry.uses_working_dir = r.uses_working_dir;
    entry.manages_own_context = r.manages_own_context;
    entry.provider_type = r.type;
    // Moves the entry away, so every field has to be set before this point.
    registry.insert_entry(std::move(entry));
  }
}

// Binds the entries to the global configuration, which their callables go on reading later.
void register_builtin_providers(ProviderRegistry& registry) {
  register_builtin_providers(registry, config::Config::global());
}

}  // namespace zelvo::providers
