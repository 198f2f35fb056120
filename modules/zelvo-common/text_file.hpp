#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelvo_common {

struct FileReadError {
  std::error_code code;
  std::string message;  // the system's text, "stream did not contain valid UTF-8" or kNotARegularFile
};

inline constexpr std::string_view kNotARegularFile = "not a regular file";

// The whole file as text; a directory, an unreadable file and bytes that are not UTF-8 fail, and
// so does anything but a regular file (a FIFO, a socket, a device), without waiting on it.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

}  // namespace zelvo_common
