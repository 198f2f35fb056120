/*
 * Reads a regular file whole, then checks its encoding, turning either failure into a
 * FileReadError.
 */
#include "zelvo-common/text_file.hpp"

#include "platform/files.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_common {

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path);
  if (!text) {
    const auto code = text.error();
    // An invalid_argument code gets the fixed kNotARegularFile text; other codes keep the system's
    // message.
    return std::unexpected(
        FileReadError{code, code == std::errc::invalid_argument ? std::string(kNotARegularFile) : code.message()});
  }
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        FileReadError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  }
  return std::move(*text);
}

}  // namespace zelvo_common
