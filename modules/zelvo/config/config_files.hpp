#pragma once

// File helpers shared by the store's readers and writers. Internal to the module.

#include <expected>
#include <filesystem>
#include <string>

#include "zelvo/config/config_error.hpp"

namespace zelvo::config::detail {

// Whether the path names something whose metadata can be read (an empty path never does).
bool has_metadata(const std::filesystem::path& path);

// The whole file as UTF-8 text; FileError otherwise.
std::expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path);

}  // namespace zelvo::config::detail
