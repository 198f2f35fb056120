#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// Per-user base directories of the desktop (XDG base directories on Linux). Each falls back to
// its conventional place under the home directory when its variable is unset or not absolute.
std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_config_base();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> user_data_base();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> user_state_base();   // $XDG_STATE_HOME or ~/.local/state

}  // namespace platform
