/*
 * Turns the stored extension mapping into typed entries and writes single entries back through one
 * load-change-save routine. Reads start from the merged configuration and drop what they can't
 * use, while writes start from `load_config_values` and edit the untyped tree, so entries that
 * don't read still survive a save. Both sides, and the registry sync, read an entry through the
 * same helper, which fills in a lacking name from the key. The sync works on a tree its caller
 * passes in and neither locks nor saves.
 */
#include "zelvo/config/extensions_section.hpp"

#include <functional>
#include <optional>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/section_log.hpp"

namespace zelvo::config {

using zelvo_common::YamlNode;

namespace {

constexpr std::string_view kSection = "extensions";

spdlog::logger& log() {
  static const auto logger = zelvo_common::log_target("zelvo::config::extensions");
  return *logger;
}

// A repeated key keeps its first position but takes the later entry. Keys are compared with their
// YAML tags removed, so `!x a` followed by `a` gives one entry, holding the second value.
void put_entry(ExtensionEntries& entries, std::string key, ExtensionEntry entry) {
  for (auto& [k, e] : entries) {
    if (k == key) {
      e = std::move(entry);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(entry));
}

// The section as the write operations start from it: a mapping, or empty when the stored value
// is anything else (which the save then replaces).
YamlNode section_of(const YamlNode& values) {
  const YamlNode* stored = values.find(kSection);
  if (stored != nullptr && stored->untagged().is_mapping()) return stored->untagged();
  return YamlNode::mapping();
}

// Returns a pointer into `section`, to be used before anything is inserted or erased there. Keys
// that are not text never match.
YamlNode* find_by_key(YamlNode& section, std::string_view key) {
  for (auto& e : section.as_mapping()) {
    if (e.key.untagged().is_string() && e.key.untagged().as_string() == key) return &e.value;
  }
  return nullptr;
}

// Replaces the value under `key` where it stands, or appends it.
void put_value(YamlNode& section, std::string_view key, YamlNode value) {
  if (YamlNode* slot = find_by_key(section, key); slot != nullptr) {
    *slot = std::move(value);
  } else {
    section.insert(key, std::move(value));
  }
}

// Load, change the section, save; all under the store's write lock. `change` leaves the section
// as it was when it cannot produce its entry.
void write_section(Config& config, const std::function<void(YamlNode&)>& change) {
  // Carries the error out of the locked block, so that the warning is logged after the lock is
  // released.
  std::optional<ConfigError> failure;
  {
    std::lock_guard lock(config.write_guard());
    auto values = config.load_config_values();
    if (!values) {
      failure = std::move(values.error());
    } else {
      YamlNode section = section_of(*values);
      // The save follows even when `change` did nothing, and a section that was absent is then
      // stored as an empty mapping.
      change(section);
      values->insert(kSection, std::move(section));
      if (auto saved = config.save_config_values(*values); !saved) failure = std::move(saved.error());
    }
  }
  if (failure) log().warn("Failed to save extensions config: {}", failure->message());
}

// A stored entry as the section holds it under `key`: an entry without `name` is named after its
// key. The one way entries of the section are read.
std::expected<ExtensionEntry, std::string> read_stored_entry(std::string_view key, const YamlNode& value) {
  // A `name` that is present but null counts as present, so the key does not stand in for it. A
  // null entry is passed on as it is and fails for want of `enabled`.
  if (!value.is_mapping() || value.find("name") != nullptr) return read_extension_entry(value);
  // The name goes into a copy, which leaves the stored tree as the user wrote it.
  YamlNode named = value;
  named.insert("name", YamlNode::string(std::string(key)));
  return read_extension_entry(named);
}

}  // namespace

// The result points into `entries` and lasts only until that vector changes.
const ExtensionEntry* find_extension_entry(const ExtensionEntries& entries, std::string_view key) {
  for (const auto& [k, e] : entries) {
    if (k == key) return &e;
  }
  return nullptr;
}

ExtensionEntries read_extension_entries(const YamlNode& section, const PlatformExtensionRegistry& registry) {
  ExtensionEntries out;
  if (!section.untagged().is_mapping()) return out;
  for (const auto& [raw_key, value] : section.untagged().as_mapping()) {
    const YamlNode& key = raw_key.untagged();
    if (!key.is_string()) {
      log().warn("Skipping malformed extension config entry key={}", detail::debug_form(raw_key));
      continue;
    }
    auto entry = read_stored_entry(key.as_string(), value);
    if (!entry) {
      // Info, not warning: a half-edited entry would otherwise warn on every read.
      log().info("Skipping malformed extension config entry key={} error={}", zelvo_common::debug_quoted(key.as_string()),
                 zelvo_common::debug_quoted(entry.error()));
      continue;
    }
    // Left out without a log line, since the entry itself read correctly.
    if (!is_supported_extension(entry->config, registry)) continue;
    put_entry(out, key.as_string(), std::move(*entry));
  }
  return out;
}

ExtensionEntries get_extension_entries(const Config& config) {
  const YamlNode values = config.load_merged_config_values();
  const YamlNode* section = values.find(kSection);
  // A missing section and an empty `extensions:` line are both ordinary, so neither is logged.
  if (section == nullptr || section->untagged().is_null()) return {};
  if (!section->untagged().is_mapping()) {
    log().warn("Failed to load extensions: the value is not a mapping. Falling back to empty object.");
    return {};
  }
  return read_extension_entries(*section);
}

std::vector<ExtensionEntry> get_all_extensions(const Config& config) {
  std::vector<ExtensionEntry> out;
  for (auto& [key, entry] : get_extension_entries(config)) out.push_back(std::move(entry));
  return out;
}

void save_extension_entry(Config& config, const ExtensionEntry& entry) {
  // The key comes from the name, not from where the entry was read: "My Tool" is stored under
  // `mytool`, and an entry under a hand-written key `My Tool` is not the one replaced.
  const std::string key = entry.config.key();
  YamlNode stored = serialize_extension_entry(entry);
  // `write_section` calls the change at most once, which is what allows `stored` to be moved out
  // of the capture.
  write_section(config, [&](YamlNode& section) { put_value(section, key, std::move(stored)); });
}

void remove_extension_entry(Config& config, std::string_view key) {
  write_section(config, [&](YamlNode& section) {
    auto& entries = section.as_mapping();
    // Erases every match, including the same key written under a YAML tag, where a lookup would
    // stop at the first.
    std::erase_if(entries, [&](const zelvo_common::YamlEntry& e) {
      return e.key.untagged().is_string() && e.key.untagged().as_string() == key;
    });
  });
}

void set_extension_enabled(Config& config, std::string_view key, bool enabled,
                           const PlatformExtensionRegistry& registry) {
  write_section(config, [&](YamlNode& section) {
    // Read again inside the lock, so the flag is applied to the entry as it is stored now and not
    // to a copy the caller loaded earlier.
    auto entries = read_extension_entries(section, registry);
    const ExtensionEntry* found = find_extension_entry(entries, key);
    if (found == nullptr) return;
    ExtensionEntry changed = *found;
    changed.enabled = enabled;
    // The typed form includes the name, so an entry that took its name from its key has it written
    // out from here on.
    put_value(section, key, serialize_extension_entry(changed));
  });
}

void save_extension_entry(const ExtensionEntry& entry) { save_extension_entry(Config::global(), entry); }
void remove_extension_entry(std::string_view key) { remove_extension_entry(Config::global(), key); }
void set_extension_enabled(std::string_view key, bool enabled) {
  set_extension_enabled(Config::global(), key, enabled);
}

bool sync_platform_extensions(YamlNode& values, const PlatformExtensionRegistry& registry) {
  const YamlNode* current_section = values.find(kSection);
  // Edits go to a copy, so `values` stays untouched until the end and `current_section` stays
  // valid.
  YamlNode section = current_section != nullptr && current_section->untagged().is_mapping()
                         ? current_section->untagged()
                         : YamlNode::mapping();
  bool changed = false;
  for (const auto& def : registry.entries()) {
    // Looked up afresh for each definition, because `put_value` may have grown the section in the
    // previous round.
    const YamlNode* stored = find_by_key(section, def.key);
    // A current entry is left as the user has it; only its texts are compared. One that does not
    // read is replaced by the registry's.
    std::optional<ExtensionEntry> read;
    if (stored != nullptr) {
      if (auto entry = read_stored_entry(def.key, *stored)) read = std::move(*entry);
    }
    const ExtensionConfig::Builtin* as_builtin =
        read ? std::get_if<ExtensionConfig::Builtin>(&read->config.variant()) : nullptr;
    const ExtensionConfig::Platform* as_platform =
        read ? std::get_if<ExtensionConfig::Platform>(&read->config.variant()) : nullptr;
    // Both pointers are null when the entry is missing, does not read, or is of another kind. Such
    // an entry can't count as current and always falls through to the rewrite.
    if (as_builtin != nullptr || as_platform != nullptr) {
      const auto& display = as_builtin != nullptr ? as_builtin->display_name : as_platform->display_name;
      if (read->config.description() == def.description && display == def.display_name) continue;
    }

    // The flag outlives a change of kind, but the tool list does not: a readable `stdio` entry
    // under a registry key with `enabled: false` becomes a `platform` entry that is still off,
    // with no tools listed.
    const bool enabled = read ? read->enabled : def.enabled_by_default;
    std::vector<std::string> tools;
    if (as_builtin != nullptr || as_platform != nullptr) tools = read->config.available_tools();
    std::optional<ExtensionConfig> config;
    // An entry stored as `builtin` stays one when its texts are refreshed; everything else is
    // written as `platform`.
    if (as_builtin != nullptr) {
      config.emplace(ExtensionConfig::Builtin{.name = def.name,
                                              .description = def.description,
                                              .display_name = def.display_name,
                                              .timeout = std::nullopt,
                                              .bundled = true,
                                              .available_tools = std::move(tools)});
    } else {
      config.emplace(ExtensionConfig::Platform{.name = def.name,
                                               .description = def.description,
                                               .display_name = def.display_name,
                                               .bundled = true,
                                               .available_tools = std::move(tools)});
    }
    put_value(section, def.key, serialize_extension_entry(ExtensionEntry{std::move(*config), enabled}));
    changed = true;
  }
  if (changed) values.insert(kSection, std::move(section));
  return changed;
}

}  // namespace zelvo::config
