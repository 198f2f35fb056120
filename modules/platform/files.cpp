#include "platform/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

mode_t to_mode(std::filesystem::perms p) { return static_cast<mode_t>(p) & 07777; }

// flock and write may be interrupted by a signal; both are simply retried.
int flock_retry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  auto temp = options.temp_path.value_or(std::filesystem::path(target.string() + ".tmp"));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, to_mode(options.mode));
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    return std::unexpected(ec);
  };
  // The lock comes before the file is emptied, so that a second writer never truncates bytes
  // the first is still writing.
  if (flock_retry(fd, LOCK_EX) != 0) return fail(last_error());
  if (::ftruncate(fd, 0) != 0) return fail(last_error());
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  ::close(fd);
  return {};
}

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, Mode mode,
                                                           std::filesystem::perms create_mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, to_mode(create_mode));
  if (fd < 0) return std::unexpected(last_error());
  if (flock_retry(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace platform
