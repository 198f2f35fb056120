#pragma once

// The `extensions` section of config.yaml: every configured extension under its key, with an
// on/off flag beside the extension's own fields. Reading is tolerant (a bad entry is skipped and
// logged, never fatal), writes change one entry under the store's write lock and keep every
// other stored entry as the user left it, and the platform extensions the program ships are kept
// present and current in the section.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/extension_entry.hpp"
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo::config {

class Config;

// Entries in file order, each key once.
using ExtensionEntries = std::vector<std::pair<std::string, ExtensionEntry>>;

// The entry stored under exactly `key`, or null.
const ExtensionEntry* find_extension_entry(const ExtensionEntries& entries, std::string_view key);

// The typed entries of an `extensions` mapping (anything else reads as empty). Keys are taken as
// written. An entry without `name` is named after its key. Entries that do not read, and
// `platform` entries the registry does not know, are left out; the first kind is logged.
ExtensionEntries read_extension_entries(const zelvo_common::YamlNode& section,
                                        const PlatformExtensionRegistry& registry = PlatformExtensionRegistry::global());

// Every entry of the merged configuration's `extensions` section with its key, in section order.
// A section that is present but not a mapping is logged and gives no entries.
ExtensionEntries get_extension_entries(const Config& config);
// The same entries without their keys.
std::vector<ExtensionEntry> get_all_extensions(const Config& config);

// Writes of one entry to the primary file, each one load-change-save under write_guard().
// Failures are logged, not returned: callers are interactive commands that go on either way.
//
// Stores the entry under its normalised key (ExtensionConfig::key), replacing an entry of that
// key in place or appending it.
void save_extension_entry(Config& config, const ExtensionEntry& entry);
// Removes the entry stored under exactly `key`; the file is saved even when it had none.
void remove_extension_entry(Config& config, std::string_view key);
// Switches the entry stored under exactly `key` on or off, rewriting it from its typed form. An
// entry that does not read (or a platform entry the registry does not know) is left alone.
void set_extension_enabled(Config& config, std::string_view key, bool enabled,
                           const PlatformExtensionRegistry& registry = PlatformExtensionRegistry::global());

// The same on the process-wide store.
void save_extension_entry(const ExtensionEntry& entry);
void remove_extension_entry(std::string_view key);
void set_extension_enabled(std::string_view key, bool enabled);

// Adds the registry's platform extensions that `values` (a whole configuration mapping) lacks,
// and rewrites those whose stored entry is out of date with the registry's texts, keeping the
// user's flag and tool list. Changes `values` only when something changed; returns whether it did.
bool sync_platform_extensions(zelvo_common::YamlNode& values,
                              const PlatformExtensionRegistry& registry = PlatformExtensionRegistry::global());

}  // namespace zelvo::config
