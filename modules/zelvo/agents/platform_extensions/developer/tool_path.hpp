#pragma once

// How the developer tools turn a path the model wrote into the path they open.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelvo::developer {

// An absolute path unchanged; a relative one joined to the call's working directory, else to the
// process's current directory, else to ".". Not normalised and not checked for existence.
std::filesystem::path resolve_tool_path(std::string_view path, const std::optional<std::filesystem::path>& working_dir);

}  // namespace zelvo::developer
