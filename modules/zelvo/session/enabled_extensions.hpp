#pragma once

// Which extensions a session has enabled, kept in its extension data under
// enabled_extensions.v0 so that a resumed session starts the same ones. An extension is
// identified by its key (`ExtensionConfig::key`), so names that differ only in case, white space
// or punctuation name the same extension.
//
// The change rules below are pure functions of the map they are given; they run inside the
// store's read-modify-write of extension_data (store_update_extension_data), whose immediate
// transaction keeps concurrent writers of one session from losing each other's changes. Each one
// starts from the stored list (none or an unreadable one counts as empty), checks its result with
// validate_extension_selection and stores it even when nothing changed, so that unreadable content
// and platform extensions this program no longer knows are dropped by every change.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/extension_selection.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::session {

struct EnabledExtensionsState {
  static constexpr std::string_view kStateName = "enabled_extensions";
  static constexpr std::string_view kStateVersion = "v0";

  // In the order the change rules leave them; every reader keeps it.
  std::vector<config::ExtensionConfig> extensions;
  bool operator==(const EnabledExtensionsState&) const = default;

  // The stored state without the platform extensions `registry` does not know, order kept; none
  // when the entry is absent or does not read as this record (an object with "extensions", or
  // the one-element array of the list). An unreadable entry looks exactly like an absent one: it
  // is neither logged nor reported.
  static std::optional<EnabledExtensionsState> from_extension_data(
      const ExtensionData& data,
      const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

  // Stores {"extensions":[...]} under enabled_extensions.v0, replacing what was there; on a
  // serialisation failure ("Failed to serialize enabled_extensions state: ...") `data` is
  // unchanged.
  std::expected<void, std::string> to_extension_data(ExtensionData& data) const;
};

// {"extensions":[...]} in list order.
void write_json(zelvo_common::JsonWriter& w, const EnabledExtensionsState& state);

// The session's enabled list in stored order; empty when there is none or it is unreadable.
std::vector<config::ExtensionConfig> enabled_extensions_of(
    const Session& session,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// --- change rules --------------------------------------------------------------------------------
// On failure (a key given twice: "extension '<later name>' appears twice in the selection", or a
// serialisation failure) `data` is unchanged.

// The stored set becomes exactly `extensions`, in order.
std::expected<void, std::string> replace_enabled_extensions(ExtensionData& data,
                                                            std::vector<config::ExtensionConfig> extensions);

// Puts `extension` in place of the first stored entry with its key, or appends it.
std::expected<void, std::string> upsert_enabled_extension(
    ExtensionData& data, config::ExtensionConfig extension,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// Drops every entry whose key is `key`, compared byte for byte (callers pass an already
// normalised key). True when the list got shorter.
std::expected<bool, std::string> remove_enabled_extension(
    ExtensionData& data, std::string_view key,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// Brings the MCP servers an ACP client supplied with a session into its set: first drops the
// streamable_http entries on a loopback address literal (127.x.x.x or ::1; host names such as
// localhost do not count) whose name is not among `client_names`, then moves every client
// configuration (matched by exact name) to the end, in request order. Returns how many entries
// the first step dropped.
std::expected<std::size_t, std::string> refresh_client_extensions(
    ExtensionData& data, const std::set<std::string, std::less<>>& client_names,
    std::span<const config::ExtensionConfig> client_configs,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// Whether `uri` parses with a host that is an IPv4 address starting with 127 or the IPv6
// address ::1.
bool has_loopback_address_host(std::string_view uri);

}  // namespace zelvo::session
