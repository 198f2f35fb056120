/*
 * Reads, stores and migrates the per-provider entries and the active provider in the
 * configuration. Stored data goes from the YAML tree to a typed list and back, so a save rebuilds
 * the whole section from the entries that could be read. Writers hold the configuration's write
 * guard from load to save, while readers work on the merged values. The migration works only on
 * the tree it is given and reports whether it changed, leaving the saving to its caller. The
 * sign-up functions store a secret first and then go through the same path as any other change of
 * provider.
 */
#include "zelvo/config/providers_section.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/section_log.hpp"

namespace zelvo::config {

using zelvo_common::YamlNode;

namespace {

constexpr std::string_view kProviders = "providers";
constexpr std::string_view kActiveProvider = "active_provider";
constexpr std::string_view kLegacyProvider = "ZELVO_PROVIDER";
constexpr std::string_view kLegacyModel = "ZELVO_MODEL";
constexpr std::string_view kConfiguredSuffix = "_configured";

spdlog::logger& log() {
  static const auto logger = zelvo_common::log_target("zelvo::config::providers");
  return *logger;
}

// Keeps each id once: a repeated id takes the later entry but stays at its first position, so
// saving an existing provider does not reorder the section.
void put_entry(ProviderEntries& entries, std::string id, ProviderEntry entry) {
  for (auto& [k, e] : entries) {
    if (k == id) {
      e = std::move(entry);
      return;
    }
  }
  entries.emplace_back(std::move(id), std::move(entry));
}

std::string debug_form(const ProviderEntry& e) {
  return fmt::format("ProviderEntry {{ model: {}, enabled: {}, configured: {} }}", zelvo_common::debug_quoted(e.model),
                     e.enabled, e.configured);
}

// A top-level text value, tags looked through.
const std::string* text_at(const YamlNode& values, std::string_view key) {
  // Null means either absent or not text. The pointer aims into `values`, so it must not be used
  // after the mapping is changed.
  const YamlNode* v = values.find(key);
  if (v == nullptr || !v->untagged().is_string()) return nullptr;
  return &v->untagged().as_string();
}

const std::string* key_text(const zelvo_common::YamlEntry& e) {
  return e.key.untagged().is_string() ? &e.key.untagged().as_string() : nullptr;
}

bool is_legacy_key(std::string_view key) {
  // Decided by the key's name alone: a top-level key that ends in the suffix counts whatever its
  // value is.
  return key == kLegacyModel || key == kLegacyProvider || key.ends_with(kConfiguredSuffix);
}

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
  s.shrink_to_fit();
}

// The secret goes first, so when storing it fails the active provider is left as it was. The key
// is wiped before the result is checked, which puts the failure path through the wipe too.
std::expected<void, std::string> finish_signup(Config& config, std::string api_key, std::string_view secret_key,
                                               std::string_view provider, std::string_view model) {
  auto stored = config.set_secret(secret_key, api_key);
  wipe(api_key);
  if (!stored) return std::unexpected(stored.error().message());
  if (auto active = set_active_provider(config, provider, model); !active) {
    return std::unexpected(active.error().message());
  }
  return {};
}

}  // namespace

// One table serves both from_yaml and write_json, so a member has to be listed here to be read and
// written. Each is defaulted, which lets an entry that lacks some members still read.
constexpr auto describe(zelvo_common::Described<ProviderEntry>) {
  using namespace zelvo_common::table;
  return record<ProviderEntry>("struct ProviderEntry", defaulted("enabled", &ProviderEntry::enabled),
                               defaulted("model", &ProviderEntry::model),
                               defaulted("configured", &ProviderEntry::configured));
}

zelvo_common::ReadResult<ProviderEntry> ProviderEntry::read(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ProviderEntry>(node, zelvo_common::Source::YamlValue);
}

std::expected<ProviderEntry, std::string> ProviderEntry::from_yaml(const YamlNode& value) {
  return zelvo_common::read_record_from_yaml(value, &ProviderEntry::read);
}

void write_json(zelvo_common::JsonWriter& w, const ProviderEntry& entry) { zelvo_common::write_described(w, entry); }

// The result points into `entries` and is valid only as long as that list is alive and unchanged.
const ProviderEntry* find_provider_entry(const ProviderEntries& entries, std::string_view id) {
  for (const auto& [k, e] : entries) {
    if (k == id) return &e;
  }
  return nullptr;
}

ProviderEntries read_provider_entries(const YamlNode& section) {
  ProviderEntries out;
  if (!section.untagged().is_mapping()) return out;
  for (const auto& [key, value] : section.untagged().as_mapping()) {
    auto entry = ProviderEntry::from_yaml(value);
    // The section and the values are looked at through their tags, but the key is not: a tagged
    // key sends its entry to the warning below even when the value reads well, which is why the
    // message has an Ok form.
    if (key.is_string() && entry) {
      put_entry(out, key.as_string(), std::move(*entry));
      continue;
    }
    log().warn("Skipping malformed provider config entry key={} value={}", detail::debug_form(key),
               entry ? fmt::format("Ok({})", debug_form(*entry)) : fmt::format("Err({})", zelvo_common::debug_quoted(entry.error())));
  }
  return out;
}

std::expected<void, ConfigError> save_provider_entry(Config& config, std::string_view id, const ProviderEntry& entry) {
  // Held from load to save, so that another writer using the guard cannot change the file in
  // between and have its change overwritten.
  std::lock_guard lock(config.write_guard());
  auto values = config.load_config_values();
  if (!values) return std::unexpected(std::move(values.error()));
  const YamlNode* stored = values->find(kProviders);
  ProviderEntries entries = stored != nullptr ? read_provider_entries(*stored) : ProviderEntries{};
  put_entry(entries, std::string(id), entry);
  YamlNode section = YamlNode::mapping();
  for (const auto& [k, e] : entries) section.insert(YamlNode::string(k), zelvo_common::to_yaml_value(e));
  values->insert(kProviders, std::move(section));
  return config.save_config_values(*values);
}

// The active id is saved before the entry. If the second step fails, the error is returned but
// active_provider already names the new id, possibly without an entry for it.
std::expected<void, ConfigError> set_active_provider(Config& config, std::string_view id, std::string_view model) {
  {
    // The inner scope ends this hold before save_provider_entry takes the same guard for itself.
    std::lock_guard lock(config.write_guard());
    auto values = config.load_config_values();
    if (!values) return std::unexpected(std::move(values.error()));
    values->insert(kActiveProvider, YamlNode::string(std::string(id)));
    if (auto saved = config.save_config_values(*values); !saved) return saved;
  }
  return save_provider_entry(config, id, ProviderEntry{.model = std::string(model), .enabled = true, .configured = true});
}

std::optional<ProviderEntry> read_providers_config(const Config& config, std::string_view id) {
  const auto values = config.load_merged_config_values();
  const YamlNode* section = values.find(kProviders);
  if (section == nullptr) return std::nullopt;
  const auto entries = read_provider_entries(*section);
  const ProviderEntry* entry = find_provider_entry(entries, id);
  if (entry == nullptr) return std::nullopt;
  // Returned as a copy, because `entry` points into a list that ends with this function.
  return *entry;
}

// An environment value that is not valid UTF-8 is passed over, as is a parameter that cannot be
// read as text; the next source is then tried.
std::optional<std::string> get_active_provider(const Config& config) {
  // Raw text on purpose: an empty ZELVO_PROVIDER is a deliberate choice and wins.
  if (auto env = platform::get_env(kLegacyProvider); env && zelvo_common::is_valid_utf8(*env)) return env;
  if (auto active = config.get_param<std::string>(kActiveProvider)) return std::move(*active);
  if (auto legacy = config.get_param<std::string>(kLegacyProvider)) return std::move(*legacy);
  return std::nullopt;
}

std::vector<std::string> collect_legacy_provider_keys(const YamlNode& values) {
  std::vector<std::string> out;
  if (!values.is_mapping()) return out;
  for (const auto& e : values.as_mapping()) {
    if (const std::string* key = key_text(e); key != nullptr && is_legacy_key(*key)) out.push_back(*key);
  }
  return out;
}

bool remove_legacy_provider_keys(YamlNode& values) {
  if (!values.is_mapping()) return false;
  auto removed = std::erase_if(values.as_mapping(), [](const zelvo_common::YamlEntry& e) {
    const std::string* key = key_text(e);
    return key != nullptr && is_legacy_key(*key);
  });
  return removed > 0;
}

// Handles two cases: a mapping that already has `providers` only loses its older keys, while one
// without it gets the section built from them. A second run on the result finds nothing left to do
// and returns false.
bool migrate_provider_layout(YamlNode& values) {
  if (!values.is_mapping()) return false;
  if (values.find(kProviders) != nullptr) {
    // An existing active_provider wins over the older key. When it is filled in here,
    // ZELVO_PROVIDER is present and is removed below, so the result is true in that case as well.
    if (values.find(kActiveProvider) == nullptr) {
      if (const std::string* provider = text_at(values, kLegacyProvider)) {
        values.insert(kActiveProvider, YamlNode::string(*provider));
      }
    }
    return remove_legacy_provider_keys(values);
  }

  // Provider and model are copied out, because the inserts further down may move the text that
  // text_at points to.
  std::optional<std::string> provider;
  if (const std::string* p = text_at(values, kLegacyProvider)) provider = *p;
  std::string model;
  if (const std::string* m = text_at(values, kLegacyModel)) model = *m;

  std::vector<std::string> names;
  std::vector<std::string> marker_keys;
  for (const auto& e : values.as_mapping()) {
    const std::string* key = key_text(e);
    if (key == nullptr || !key->ends_with(kConfiguredSuffix)) continue;
    // The provider's id is what remains after the suffix: "a_configured" gives "a", and
    // "a_configured_configured" gives "a" too. The full key is kept beside it for the removal at
    // the end.
    std::string_view name = *key;
    while (name.ends_with(kConfiguredSuffix)) name.remove_suffix(kConfiguredSuffix.size());
    names.emplace_back(name);
    marker_keys.push_back(*key);
  }
  // A provider that was selected but has no marker key still gets an entry.
  if (provider && std::find(names.begin(), names.end(), *provider) == names.end()) names.push_back(*provider);
  // Without a provider or a marker there is no id to build an entry for, so a mapping that holds
  // only ZELVO_MODEL stays as it is.
  if (names.empty()) return false;

  YamlNode section = YamlNode::mapping();
  for (const auto& name : names) {
    // The older layout had one model for the selected provider. With ZELVO_PROVIDER "a",
    // ZELVO_MODEL "m" and the keys "a_configured" and "b_configured", entry "a" gets model "m" and
    // "b" an empty one; both are enabled and configured.
    ProviderEntry entry{.model = provider && name == *provider ? model : std::string(), .enabled = true, .configured = true};
    section.insert(YamlNode::string(name), zelvo_common::to_yaml_value(entry));
  }
  values.insert(kProviders, std::move(section));
  // Markers without a ZELVO_PROVIDER yield entries but no active provider, since nothing says
  // which one was in use.
  if (provider) values.insert(kActiveProvider, YamlNode::string(*provider));
  // The markers are removed by the keys actually found, so that "x_configured_configured" goes
  // too rather than lingering until the next load.
  std::erase_if(values.as_mapping(), [&](const zelvo_common::YamlEntry& e) {
    const std::string* key = key_text(e);
    if (key == nullptr) return false;
    return *key == kLegacyProvider || *key == kLegacyModel ||
           std::find(marker_keys.begin(), marker_keys.end(), *key) != marker_keys.end();
  });
  return true;
}

std::expected<void, std::string> finish_tetrate_signup(Config& config, std::string api_key) {
  return finish_signup(config, std::move(api_key), "TETRATE_API_KEY", "tetrate", "claude-haiku-5-5");
}

std::expected<void, std::string> finish_openrouter_signup(Config& config, std::string api_key) {
  return finish_signup(config, std::move(api_key), "OPENROUTER_API_KEY", "openrouter", "anthropic/claude-sonnet-5.5");
}

}  // namespace zelvo::config
