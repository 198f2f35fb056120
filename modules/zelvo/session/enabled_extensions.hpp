#pragma once

// Which extensions a session has enabled, kept in its extension data under
// enabled_extensions.v0 so that a resumed session starts the same ones. An extension is
// identified by its key (`ExtensionConfig::key`), so names that differ only in case, white space
// or punctuation name the same extension.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

struct EnabledExtensionsState {
  static constexpr std::string_view kStateName = "enabled_extensions";
  static constexpr std::string_view kStateVersion = "v0";

  std::vector<config::ExtensionConfig> extensions;
  bool operator==(const EnabledExtensionsState&) const = default;

  // The stored list without the platform extensions the registry does not know; none when the
  // entry is absent or does not read as this record.
  static std::optional<std::vector<config::ExtensionConfig>> from_extension_data(
      const ExtensionData& data,
      const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());
};

// {"extensions":[...]} in list order.
void write_json(zelvo_common::JsonWriter& w, const EnabledExtensionsState& state);

// The entry becomes exactly `extensions`, in order. A key given twice fails with "extension
// '<later name>' appears twice in the selection"; on any failure `data` is unchanged.
std::expected<void, std::string> replace_enabled_extensions(ExtensionData& data,
                                                            std::vector<config::ExtensionConfig> extensions);

// Puts `extension` in place of the stored entry with its key, or appends it. An absent or
// unreadable entry counts as an empty list (and is replaced); unknown platform extensions are
// dropped by the rewrite.
std::expected<void, std::string> upsert_enabled_extension(
    ExtensionData& data, config::ExtensionConfig extension,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// The upsert applied to the stored session inside one immediate transaction (see
// store_update_extension_data). Its own failure has kind Invalid.
boost::asio::awaitable<StoreResult<void>> store_upsert_enabled_extension(SessionStore& store, std::string session_id,
                                                                         config::ExtensionConfig extension);

}  // namespace zelvo::session
