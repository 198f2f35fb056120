#pragma once

// Walking down a directory tree one name at a time, each name opened relative to its already
// opened parent and never through a symbolic link, so that a folder swapped for a link after it
// was checked is never followed. Readers of files that other people filled use it to stay inside
// a trusted directory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

enum class BeneathOpen : std::uint8_t {
  Directory,  // to walk further down; fails with errc::not_a_directory for anything else
  ReadFile,   // to read; the caller checks with info() what it opened
};

// An open file or directory, closed on destruction.
class BeneathHandle {
 public:
  struct Info {
    bool directory = false;
    bool regular = false;
    std::uint64_t size = 0;
  };

  BeneathHandle(BeneathHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BeneathHandle& operator=(BeneathHandle&& other) noexcept;
  BeneathHandle(const BeneathHandle&) = delete;
  BeneathHandle& operator=(const BeneathHandle&) = delete;
  ~BeneathHandle();

  std::expected<Info, std::error_code> info() const;
  // Reads from the current position until the end of the file or until `limit` bytes were read.
  std::expected<std::string, std::error_code> read_up_to(std::size_t limit);

 private:
  friend std::expected<BeneathHandle, std::error_code> open_root_directory(const std::filesystem::path& root);
  friend std::expected<BeneathHandle, std::error_code> open_beneath(const BeneathHandle& dir,
                                                                    const std::filesystem::path& name,
                                                                    BeneathOpen how);
  explicit BeneathHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens the root of an absolute path (its root directory, "/"), the start of every walk.
std::expected<BeneathHandle, std::error_code> open_root_directory(const std::filesystem::path& root);

// Opens `name`, a single component, inside `dir`. A symbolic link is never followed: opening one
// fails with errc::too_many_symbolic_link_levels.
std::expected<BeneathHandle, std::error_code> open_beneath(const BeneathHandle& dir, const std::filesystem::path& name,
                                                           BeneathOpen how);

}  // namespace platform
