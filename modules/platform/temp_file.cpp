/*
 * Creates files through write_new_file and ties each to a movable handle that deletes it. The flag
 * `owned_` decides whether the handle still has to do so.
 */
#include "platform/temp_file.hpp"

#include <utility>

#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace platform {

std::filesystem::path temp_directory() {
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::expected<TempFile, std::error_code> TempFile::create(std::string_view prefix, std::string_view suffix,
                                                          std::string_view bytes) {
  return create_in(temp_directory(), prefix, suffix, bytes);
}

std::expected<TempFile, std::error_code> TempFile::create_in(const std::filesystem::path& dir, std::string_view prefix,
                                                             std::string_view suffix, std::string_view bytes) {
  auto path = write_new_file(dir, prefix, suffix, bytes);
  if (!path) return std::unexpected(path.error());
  return TempFile(std::move(*path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed before its path is overwritten.
    drop();
    path_ = std::move(other.path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempFile::~TempFile() { drop(); }

std::expected<void, std::error_code> TempFile::remove() {
  // Cleared first, so the destructor does not try again after a failure. A file already gone is no
  // error.
  owned_ = false;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

void TempFile::drop() noexcept {
  if (!owned_) return;
  owned_ = false;
  // The error_code form does not throw on a failed removal, as a noexcept function needs.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace platform
