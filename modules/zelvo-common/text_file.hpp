#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelvo_common {

struct FileReadError {
  std::error_code code;
  std::string message;  // the system's text, or "stream did not contain valid UTF-8"
};

// The whole file as text; a directory, an unreadable file and bytes that are not UTF-8 fail.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

}  // namespace zelvo_common
