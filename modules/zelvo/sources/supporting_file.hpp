#pragma once

// Reading one small text file out of a trusted directory. The names come from the model and from
// folders other people filled, so the file is reached one component at a time beneath the
// directory, never through a symbolic link and never by a ".." step, and only a regular file of
// bounded size holding UTF-8 text is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvo-common/text_file.hpp"

namespace zelvo::sources {

// Errors carry errc::invalid_argument for a refused path, errc::illegal_byte_sequence for a file
// that is too large or not UTF-8, or the operating system's own error.
using SupportingFileError = zelvo_common::FileReadError;

inline constexpr std::uint64_t kSupportingFileMaxBytes = 1048576;

// The names of a relative path: "." steps dropped; a root, a "..", or no name at all refused.
std::expected<std::vector<std::filesystem::path>, SupportingFileError> relative_components(
    const std::filesystem::path& path);

// The text of `relative` beneath `directory`, which must be an absolute path without "." or ".."
// steps and without links on the way; at most kSupportingFileMaxBytes.
std::expected<std::string, SupportingFileError> read_supporting_file(const std::filesystem::path& directory,
                                                                     const std::filesystem::path& relative);

}  // namespace zelvo::sources
