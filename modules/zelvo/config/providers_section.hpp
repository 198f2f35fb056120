#pragma once

// The `providers` section of config.yaml (what was chosen for each model provider) and
// `active_provider` (the provider in use), with the migration from the older layout that kept
// the provider and model in ZELVO_PROVIDER / ZELVO_MODEL and one "<id>_configured" key per
// provider set up.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/config_error.hpp"

namespace zelvo::config {

class Config;

struct ProviderEntry {
  std::string model;
  bool enabled = false;
  bool configured = false;
  bool operator==(const ProviderEntry&) const = default;

  // A tree made from a parsed YAML value (yaml_to_record_tree): a mapping whose members all
  // default (false, empty text), null reading as all defaults; unknown members skipped.
  static zelvo_common::ReadResult<ProviderEntry> read(const zelvo_common::JsonNode& node);
  // The same from the YAML value, tags looked through at every level.
  static std::expected<ProviderEntry, std::string> from_yaml(const zelvo_common::YamlNode& value);
};

// Always all three members: enabled, model, configured.
void write_json(zelvo_common::JsonWriter& w, const ProviderEntry& entry);

// Entries in file order, each id once.
using ProviderEntries = std::vector<std::pair<std::string, ProviderEntry>>;

const ProviderEntry* find_provider_entry(const ProviderEntries& entries, std::string_view id);

// The typed entries of a `providers` mapping (anything else reads as empty). A null entry reads
// as all defaults; an entry whose key is not plain text or whose value does not read is logged
// and left out.
ProviderEntries read_provider_entries(const zelvo_common::YamlNode& section);

// Stores the entry under `id` in the primary file (in place, or appended) under write_guard().
// The whole section is written back from its typed form, so entries that do not read are
// dropped from the file.
std::expected<void, ConfigError> save_provider_entry(Config& config, std::string_view id, const ProviderEntry& entry);

// Makes `id` the active provider, then stores its entry as enabled and configured with `model`.
// Two separate holds of the lock: another writer may come between them.
std::expected<void, ConfigError> set_active_provider(Config& config, std::string_view id, std::string_view model);

// The entry of `id` in the `providers` section of the merged files; none when the section has no
// readable entry of that id.
std::optional<ProviderEntry> read_providers_config(const Config& config, std::string_view id);

// The provider in use: ZELVO_PROVIDER from the environment as raw text (even empty), else
// `active_provider`, else an older-layout ZELVO_PROVIDER in the files. Never fails.
std::optional<std::string> get_active_provider(const Config& config);

// The older layout's keys among the top-level keys, in order: ZELVO_PROVIDER, ZELVO_MODEL and
// every key ending in "_configured".
std::vector<std::string> collect_legacy_provider_keys(const zelvo_common::YamlNode& values);
// Removes those keys, the others keeping their order; true when one was removed.
bool remove_legacy_provider_keys(zelvo_common::YamlNode& values);

// Brings the provider keys of the primary file's mapping to the current layout; true when the
// mapping changed. Run by migrate_config_sections.
bool migrate_provider_layout(zelvo_common::YamlNode& values);

// Sign-up completions of the router providers: store the API key as a secret, then make the
// provider active with its starter model. The first failure is returned as its text; the key's
// bytes are cleared either way.
std::expected<void, std::string> finish_tetrate_signup(Config& config, std::string api_key);
std::expected<void, std::string> finish_openrouter_signup(Config& config, std::string api_key);

}  // namespace zelvo::config
