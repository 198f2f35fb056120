#pragma once

// Files that hold secrets or sign-in data: written whole, owner-only, through a link the user
// may have made to keep the file elsewhere.

#include <expected>
#include <filesystem>
#include <string_view>

#include "zelvo/config/config_error.hpp"

namespace zelvo::config {

// The path a private file is written to: the path itself when it does not exist or is not a
// symbolic link, else the link's target (a relative target taken from the link's directory).
// A link to a link (or a cycle) fails with the FileError "Too many symlink levels (or a cycle)
// while resolving private file path: <path>"; other metadata failures are FileErrors.
std::expected<std::filesystem::path, ConfigError> resolve_private_file_path(const std::filesystem::path& path);

// Writes `bytes` to the resolved path: the parent directory is created, the bytes go to a new
// owner-only (0600) temporary file ".tmpXXXXXX" beside it, are flushed, and the file is renamed
// over the target. On failure the target is unchanged, no temporary file is left and a FileError
// is returned; its text never holds any of the bytes.
std::expected<void, ConfigError> write_private_file(const std::filesystem::path& path, std::string_view bytes);

namespace detail {

// Follows at most one symbolic link from `path`; a second link fails with a FileError of the
// invalid-argument kind whose text is `too_many_prefix` followed by `path` as given.
std::expected<std::filesystem::path, ConfigError> resolve_one_link(const std::filesystem::path& path,
                                                                   std::string_view too_many_prefix);

}  // namespace detail
}  // namespace zelvo::config
