/*
 * Settles the list of extensions a session runs with and stores it. Control enters at
 * collect_cli_extensions, which picks a starting list, appends the parsed command-line items
 * through merge_cli_extensions and hands the outcome to store_enabled_extensions. Two extensions
 * count as the same when their key() is equal, whatever their displayed names. The merge has to
 * succeed before the store is touched, so a refused list leaves the stored one as it was.
 */
#include "zelvo-cli/session/builder/extension_collection.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo_cli {

namespace {

using zelvo::config::ExtensionConfig;

// Counted in bytes and before numbering: a suffix such as "_2" comes on top, so a final name can
// be longer.
constexpr std::size_t kMaxBaseNameLength = 32;

bool is_builtin_or_platform(const ExtensionConfig& config) {
  return config.is<ExtensionConfig::Builtin>() || config.is<ExtensionConfig::Platform>();
}

// The file name of the program a command starts; the whole command when it ends in a separator
// or its file name is not valid UTF-8.
std::string_view program_name(std::string_view cmd) {
  // Both separators count on every platform: "/usr/bin/npx" gives "npx", and a command without a
  // separator is used whole.
  const auto separator = cmd.find_last_of("/\\");
  const auto name = separator == std::string_view::npos ? cmd : cmd.substr(separator + 1);
  if (name.empty() || !zelvo_common::is_valid_utf8(name)) return cmd;
  return name;
}

// Only letters and digits survive as themselves here: a hyphen becomes "_" too, so that
// "mcp-kit" and "mcp_kit" give one word.
std::string name_words(std::string_view text) {
  std::string key = zelvo::config::name_to_key(text);
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-') c = '_';
    // Drops an underscore at the start or after another one. The key "_a-_b_" leaves the loop as
    // "a_b_", and the last underscore goes below.
    if (c == '_' && (out.empty() || out.back() == '_')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

std::vector<ExtensionConfig> resolve_new_session_extensions(
    const std::optional<std::vector<ExtensionConfig>>& recipe_extensions,
    const std::optional<std::vector<ExtensionConfig>>& override_extensions, const zelvo::config::Config& config) {
  // A list that is present but empty still wins: the session then starts with none, and the
  // configuration is not asked.
  if (recipe_extensions) return *recipe_extensions;
  if (override_extensions) return *override_extensions;
  return zelvo::agents::get_enabled_extensions(config);
}

// With cmd "/usr/bin/npx" and args "-y" and "mcp-kit", the joined text "npx_-y_mcp-kit" becomes
// "npx_y_mcp_kit". The result is empty when nothing survives name_words, which the caller has to
// handle.
std::string auto_named_base_name(std::string_view cmd, std::span<const std::string> args) {
  std::string joined(program_name(cmd));
  for (const auto& arg : args) {
    joined += '_';
    joined += arg;
  }
  std::string base = name_words(joined);
  if (base.size() > kMaxBaseNameLength) {
    // Cuts from the front, so the last arguments survive and the program name is the first to go:
    // of 40 bytes, the first 8 are dropped.
    base.erase(0, base.size() - kMaxBaseNameLength);
    // Start at a word rather than in the middle of one.
    const auto underscore = base.find('_');
    if (underscore != std::string::npos && underscore + 1 < base.size()) base.erase(0, underscore + 1);
  }
  return base;
}

// Old keys stay in `used` even after their owners are renamed. Two auto-named extensions with key
// "npx" and no arguments have the base "npx", which is taken, so they become "npx_2" and "npx_3".
void rename_clashing_auto_named(std::vector<ExtensionConfig>& extensions, std::span<const std::size_t> auto_named) {
  std::map<std::string, std::size_t> counts;
  std::set<std::string> used;
  for (const auto& extension : extensions) {
    auto key = extension.key();
    ++counts[key];
    used.insert(std::move(key));
  }
  for (const std::size_t position : auto_named) {
    if (position >= extensions.size()) continue;
    auto* stdio = std::get_if<ExtensionConfig::Stdio>(&extensions[position].variant());
    // The counts are a snapshot from before any renaming, so the second of a clashing pair still
    // sees 2 and is renamed as well, although the first has already moved away.
    if (stdio == nullptr || counts[extensions[position].key()] < 2) continue;
    const std::string base = auto_named_base_name(stdio->cmd, stdio->args);
    for (std::size_t number = 1;; ++number) {
      // An empty base cannot be a name by itself, so numbering starts at "_2".
      if (number == 1 && base.empty()) continue;
      std::string candidate = number == 1 ? base : base + "_" + std::to_string(number);
      // The insertion both tests the key and reserves it, so a later extension in this loop cannot
      // pick the same name.
      if (used.insert(zelvo::config::name_to_key(candidate)).second) {
        stdio->name = std::move(candidate);
        break;
      }
    }
  }
}

std::expected<std::vector<ExtensionConfig>, std::string> merge_cli_extensions(std::vector<ExtensionConfig> base,
                                                                             std::vector<CliExtensionItem> items) {
  // Holds keys of builtin and platform extensions only. A builtin item that shares its key with a
  // stdio extension is therefore not dropped here but reaches the clash check below.
  std::set<std::string> builtin_keys;
  for (const auto& extension : base) {
    if (is_builtin_or_platform(extension)) builtin_keys.insert(extension.key());
  }
  std::vector<ExtensionConfig> list = std::move(base);
  // Runs parallel to `list`, index by index. Extensions from the base count as having given names,
  // so two of them with one key are refused too.
  std::vector<bool> is_auto_named(list.size(), false);
  std::vector<std::size_t> auto_named;
  for (auto& item : items) {
    // The insertion also records the item's own key, so a builtin given twice on the command line
    // is added once. Skipping before the pushes keeps `is_auto_named` and `list` the same length.
    if (is_builtin_or_platform(item.config) && !builtin_keys.insert(item.config.key()).second) continue;
    // Taken before the push, so it is the index the item is about to get.
    if (item.auto_named) auto_named.push_back(list.size());
    is_auto_named.push_back(item.auto_named);
    list.push_back(std::move(item.config));
  }

  // Counts given names only. One given and one auto-named extension with the same key pass this
  // check, and the renaming afterwards moves the auto-named one out of the way.
  std::map<std::string, std::size_t> named_counts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!is_auto_named[i]) ++named_counts[list[i].key()];
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!is_auto_named[i] && named_counts[list[i].key()] >= 2)
      return std::unexpected("extension name '" + list[i].name() + "' is already in use");
  }

  rename_clashing_auto_named(list, auto_named);
  return list;
}

// `change` refers to `extensions`; both live in the coroutine's frame, so they stay valid while
// the store works. The store itself must outlive the coroutine.
boost::asio::awaitable<std::expected<void, std::string>> store_enabled_extensions(
    zelvo::session::SessionStore& store, std::string session_id, std::vector<ExtensionConfig> extensions) {
  // A refused list fails the change, so the transaction is rolled back and nothing is written.
  const zelvo::session::ExtensionDataChange change =
      [&extensions](zelvo::session::ExtensionData& data) -> zelvo::session::StoreResult<void> {
    auto replaced = zelvo::session::replace_enabled_extensions(data, extensions);
    if (!replaced) return std::unexpected(zelvo::session::StoreError::invalid(std::move(replaced.error())));
    return {};
  };
  auto stored = co_await zelvo::session::store_update_extension_data(store, std::move(session_id), change);
  if (!stored) co_return std::unexpected(stored.error().display());
  co_return std::expected<void, std::string>{};
}

// `input` is owned by the coroutine, but the store, the configuration and the console are
// references that the caller must keep alive until it completes.
boost::asio::awaitable<std::expected<void, CliError>> collect_cli_extensions(CollectionInput input,
                                                                             zelvo::session::SessionStore& store,
                                                                             zelvo::config::Config& config,
                                                                             const output::Console& console) {
  const std::optional<std::vector<ExtensionConfig>> recipe_extensions =
      input.recipe ? input.recipe->extensions : std::nullopt;

  // Stays empty for a new session with no_profile, which then gets the command-line items alone.
  // On resume no_profile has no effect.
  std::vector<ExtensionConfig> list;
  if (input.resume) {
    // A session that cannot be read counts as one without a stored list.
    auto session = co_await zelvo::session::get_session(store, input.session_id, false);
    list = zelvo::agents::enabled_extensions_or_default(session ? &session->extension_data : nullptr, config);
  } else if (!input.no_profile) {
    list = resolve_new_session_extensions(recipe_extensions, std::nullopt, config);
    // Plugins join only the configured extensions; a recipe's list, even an empty one, keeps them
    // out.
    if (!recipe_extensions && input.plugins) {
      // Reading the plugins scans their directories: off the caller's thread. Without a readable
      // working directory they are looked up without one.
      auto plugin_servers = [&config, plugins = input.plugins]() {
        std::error_code ec;
        auto directory = std::filesystem::current_path(ec);
        if (ec) directory.clear();
        return zelvo::agents::plugin_extension_configs(directory, *plugins, config);
      };
      // The callable shares ownership of the plugins but only refers to the configuration, which
      // is read on another thread while this coroutine is suspended.
      std::vector<ExtensionConfig> from_plugins = co_await zelvo_common::run_blocking(std::move(plugin_servers));
      for (auto& extension : from_plugins) list.push_back(std::move(extension));
    }
  }

  auto items = cli_extensions(input.extensions, input.streamable_http_extensions, input.builtins, console);
  auto merged = merge_cli_extensions(std::move(list), std::move(items));
  if (!merged) co_return std::unexpected(CliError("Failed to collect extensions: " + merged.error()));

  // Last use of the session id, so it can be moved; the lookup for a resumed session above still
  // needed it.
  auto stored = co_await store_enabled_extensions(store, std::move(input.session_id), std::move(*merged));
  if (!stored) co_return std::unexpected(CliError("Failed to save session extensions: " + stored.error()));
  co_return std::expected<void, CliError>{};
}

}  // namespace zelvo_cli
