#include "zelvo-common/text_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "zelvo-common/unicode.hpp"

namespace zelvo_common {

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  auto fail = [](std::error_code code) { return std::unexpected(FileReadError{code, code.message()}); };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(std::make_error_code(std::errc::is_a_directory));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::make_error_code(std::errc::io_error));
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        FileReadError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  }
  return text;
}

}  // namespace zelvo_common
