/*
 * Opens files through a chain of descriptors instead of a full path. A walk starts with
 * open_root_directory and passes each handle to open_beneath for the next name. Each handle owns
 * its descriptor, and info() and read_up_to() work on that descriptor, so renaming the path
 * afterwards does not change what they see. Directory handles are opened with O_PATH: they serve
 * for the next step and for info(), but cannot be read.
 */
#include "platform/beneath.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Call it directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

BeneathHandle& BeneathHandle::operator=(BeneathHandle&& other) noexcept {
  // Without this test, self-assignment would close the descriptor the handle is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

BeneathHandle::~BeneathHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<BeneathHandle::Info, std::error_code> BeneathHandle::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return Info{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, std::error_code> BeneathHandle::read_up_to(std::size_t limit) {
  std::string out;
  char chunk[65536];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 70000, a full first read of 65536 leaves
    // 4464 for the next. A result of exactly `limit` bytes does not tell whether the file goes on.
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    const auto n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<BeneathHandle, std::error_code> open_root_directory(const std::filesystem::path& root) {
  if (!root.has_root_directory()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Only the root part of the path is opened, so "/a/b" gives "/"; the caller walks the rest.
  const int fd = ::open(root.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return BeneathHandle(fd);
}

std::expected<BeneathHandle, std::error_code> open_beneath(const BeneathHandle& dir, const std::filesystem::path& name,
                                                           BeneathOpen how) {
  const auto& text = name.native();
  // With a slash in the name the kernel would walk several components, and O_NOFOLLOW covers only
  // the last of them.
  if (text.empty() || text.find('/') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (how == BeneathOpen::Directory) {
    // O_PATH with O_NOFOLLOW opens a link itself, so that it can be told apart from a file.
    const int fd = ::openat(dir.fd_, text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    // Takes ownership before the checks, so that each early return below closes the descriptor.
    BeneathHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    // Tested before the directory check, which a link would also fail, so that links report the
    // same error as in the ReadFile case.
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return handle;
  }
  // Opening a link fails with ELOOP; O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::openat(dir.fd_, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // A directory can be opened read-only too, so success says nothing about the type.
  return BeneathHandle(fd);
}

}  // namespace platform
