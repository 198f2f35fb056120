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

}  // namespace zelvo::config
