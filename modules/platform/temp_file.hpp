#pragma once

// Temporary files with unique names in the system's temporary directory, removed when their
// handle goes unless the owner asks to keep them.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

// The system's temporary directory: TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temp_directory();

class TempFile {
 public:
  // A file that did not exist before in temp_directory(), named `prefix` + six random letters or
  // digits + `suffix`, readable and writable by the owner only, holding `bytes`. On failure
  // nothing is left behind.
  static std::expected<TempFile, std::error_code> create(std::string_view prefix, std::string_view suffix,
                                                         std::string_view bytes = {});
  // The same in `dir`, which must exist.
  static std::expected<TempFile, std::error_code> create_in(const std::filesystem::path& dir, std::string_view prefix,
                                                            std::string_view suffix, std::string_view bytes = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file unless it was kept; a failed removal is ignored.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  // The file stays when the handle goes. Its path.
  const std::filesystem::path& keep() {
    owned_ = false;
    return path_;
  }

  // Removes the file now (also a kept one); afterwards the handle owns nothing.
  std::expected<void, std::error_code> remove();

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)), owned_(true) {}
  void drop() noexcept;

  std::filesystem::path path_;
  bool owned_ = false;
};

}  // namespace platform
