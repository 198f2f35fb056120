#pragma once

// The directories under which the agent keeps every file of its own. Nothing else builds these
// roots.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::config {

enum class AppDirKind : std::uint8_t {
  Config,      // configuration files, secrets fallback, sign-in tokens, prompt overrides
  Data,        // databases and user data
  State,       // logs and run-time state
  Plugins,     // installed plugins
  Agents,      // global agent definitions
  AgentsRoot,  // root of the shared .agents tree
};

inline constexpr std::string_view kNoHomeDirMessage = "zelvo requires a home dir";

// The directory of a kind. An absolute ZELVO_PATH_ROOT holds all of them (R/config, R/data,
// R/state, R/.agents/plugins, R/.agents/agents, R/.agents); otherwise they are the per-user
// directories of the desktop ($XDG_CONFIG_HOME/zelvo, $XDG_DATA_HOME/zelvo,
// $XDG_STATE_HOME/zelvo, ~/.agents/...). Reads the environment on every call and creates
// nothing. Fails with kNoHomeDirMessage when a per-user directory is needed and there is no home.
std::expected<std::filesystem::path, std::string> resolve_app_dir(AppDirKind kind);

// The Data directory.
std::expected<std::filesystem::path, std::string> data_dir();

// Paths under those directories. None of them creates anything unless it says so.

// `logs` under State: the request logs and the program's own log files.
std::expected<std::filesystem::path, std::string> logs_dir();

// `prompts` under Config: the user's own copies of the prompt templates, one file per template.
std::expected<std::filesystem::path, std::string> prompts_dir();

// `scheduled_recipes` under Data, created with its parents; a creation failure is the operating
// system's error text.
std::expected<std::filesystem::path, std::string> scheduled_recipes_dir();

// `schedule.json` under Data. Creates the Data directory (not the file).
std::expected<std::filesystem::path, std::string> schedule_file_path();

// The plugin enablement file of a root: ROOT/.config/zelvo/settings.json, or settings.local.json
// for the local one.
std::filesystem::path plugin_settings_file(const std::filesystem::path& root, bool local);

// `gateway`/`first`/`second` under Config, where a chat gateway keeps its session.
std::expected<std::filesystem::path, std::string> gateway_dir(std::string_view first, std::string_view second);

}  // namespace zelvo::config
