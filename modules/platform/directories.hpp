#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The user's home directory: $HOME when set and not empty, otherwise the home directory of the
// account that runs the process.
std::optional<std::filesystem::path> home_dir();

// Per-user base directories of the desktop (XDG base directories on Linux). Each falls back to
// its conventional place under the home directory when its variable is unset or not absolute.
std::optional<std::filesystem::path> user_config_base();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> user_data_base();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> user_state_base();   // $XDG_STATE_HOME or ~/.local/state

// Where machine-wide configuration of programs lives (/etc on Linux).
std::filesystem::path machine_config_base();

}  // namespace platform
