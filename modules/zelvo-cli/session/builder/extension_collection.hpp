#pragma once

// The extensions of a terminal session, settled before its agent is set up: the resumed
// session's stored list, or for a new session the recipe's or the configured ones and the
// plugins' tool servers, then the extensions given on the command line. Built-ins already there
// are not added again, extensions whose names were derived from their commands are renamed where
// they clash, and two given names with one key are refused. The result becomes the session's
// stored enabled-extension list, replacing the old one, in one transaction. Starting the
// extensions is not done here.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/extension_strings.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"
#include "zelvo/agents/services/extension_sets.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo_cli {

// What the collection reads of a session build's request.
struct CollectionInput {
  bool resume = false;
  bool no_profile = false;
  std::optional<zelvo::recipe::Recipe> recipe;
  std::vector<std::string> extensions;  // --with-extension values
  std::vector<StreamableHttpExtension> streamable_http_extensions;
  std::vector<std::string> builtins;
  std::string session_id;
  // The installed plugins; without them a new session gets no plugin extensions.
  std::shared_ptr<const zelvo::agents::PluginServers> plugins;
};

// The extensions a new session starts with: the recipe's list when there is one, else the
// override list when there is one, else the configured enabled extensions.
std::vector<zelvo::config::ExtensionConfig> resolve_new_session_extensions(
    const std::optional<std::vector<zelvo::config::ExtensionConfig>>& recipe_extensions,
    const std::optional<std::vector<zelvo::config::ExtensionConfig>>& override_extensions,
    const zelvo::config::Config& config);

// The name an auto-named stdio extension gets when its name clashes, before numbering: its
// program's file name and arguments joined with "_" as a key, runs of "_" collapsed and trimmed,
// and of a result longer than 32 characters only the last 32, from their first word on.
std::string auto_named_base_name(std::string_view cmd, std::span<const std::string> args);

// Gives every auto-named stdio extension (at the ascending positions `auto_named`) whose key
// occurs more than once in the list a new name: the first of base, base_2, base_3 ... whose key
// no extension has yet. The others keep their names.
void rename_clashing_auto_named(std::vector<zelvo::config::ExtensionConfig>& extensions,
                                std::span<const std::size_t> auto_named);

// The command-line items appended to `base`: a builtin or platform item whose key a builtin or
// platform extension before it has is dropped, then clashing auto-named items are renamed. Fails
// with "extension name '<name>' is already in use" for the first item not auto-named whose key
// another such item has.
std::expected<std::vector<zelvo::config::ExtensionConfig>, std::string> merge_cli_extensions(
    std::vector<zelvo::config::ExtensionConfig> base, std::vector<CliExtensionItem> items);

// The session's enabled-extension list becomes exactly `extensions`, in one immediate
// transaction; on any failure nothing is written. Errors: the store's ("Session not found:
// <id>", the database's, the stored JSON's), "extension '<name>' appears twice in the selection",
// or the serialisation failure.
boost::asio::awaitable<std::expected<void, std::string>> store_enabled_extensions(
    zelvo::session::SessionStore& store, std::string session_id, std::vector<zelvo::config::ExtensionConfig> extensions);

// Collects the session's extensions and stores them on session `input.session_id`. Unusable
// --with-extension values are warned about on the console and skipped. Errors carry the whole
// line the caller prints: "Failed to collect extensions: extension name '<name>' is already in
// use", or "Failed to save session extensions: <error>".
boost::asio::awaitable<std::expected<void, CliError>> collect_cli_extensions(CollectionInput input,
                                                                             zelvo::session::SessionStore& store,
                                                                             zelvo::config::Config& config,
                                                                             const output::Console& console);

}  // namespace zelvo_cli
