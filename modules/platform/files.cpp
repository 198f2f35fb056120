#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Creates a file that did not exist before: `prefix`, six random letters or digits, `suffix`.
std::expected<std::pair<int, std::filesystem::path>, std::error_code> create_unique(const std::filesystem::path& dir,
                                                                                   const std::string& prefix,
                                                                                   mode_t mode,
                                                                                   std::string_view suffix = {}) {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kNameChars[pick(random)];
    name += suffix;
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Makes a completed rename durable; a failure here cannot undo the rename, so it is not reported.
void sync_parent_directory(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  std::filesystem::path temp;
  int fd = -1;
  // Without a fixed temporary name each write gets its own file, so writers never meet.
  bool unique = !options.temp_path.has_value();
  if (unique) {
    std::string prefix;
    if (options.unique_temp_prefix) {
      prefix = *options.unique_temp_prefix;
    } else {
      prefix = '.';
      prefix += target.filename().string();
      prefix += '.';
    }
    auto created = create_unique(target.parent_path().empty() ? "." : target.parent_path(), prefix,
                                 to_mode(options.mode));
    if (!created) return std::unexpected(AtomicWriteError{Step::Open, created.error()});
    std::tie(fd, temp) = std::move(*created);
  } else {
    temp = *options.temp_path;
  }
  auto fail = [&](Step step, std::error_code ec) -> std::expected<void, AtomicWriteError> {
    ::close(fd);
    // A shared temporary name may be another writer's file by now; only our own is removed.
    if (unique) ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, ec});
  };
  if (unique) {
    if (flock_retry(fd, LOCK_EX) != 0) return fail(Step::Lock, last_error());
  } else {
    // A shared name: the lock comes before the file is emptied, so that a second writer never
    // truncates bytes the first is still writing. While we waited, the file we opened may have
    // been renamed over the target by that writer; then it is the target itself and must not
    // be touched, so open the name again.
    for (;;) {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, to_mode(options.mode));
      if (fd < 0) return std::unexpected(AtomicWriteError{Step::Open, last_error()});
      if (flock_retry(fd, LOCK_EX) != 0) return fail(Step::Lock, last_error());
      struct stat opened {};
      struct stat named {};
      if (::fstat(fd, &opened) != 0) return fail(Step::Open, last_error());
      if (::stat(temp.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) break;
      ::close(fd);
    }
  }
  // Before the mode: changing the owner may clear the set-user-ID and set-group-ID bits.
  if (options.owner && ::fchown(fd, options.owner->uid, options.owner->gid) != 0) {
    // When the group cannot be kept either, the file simply stays the writer's.
    [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), options.owner->gid);
  }
  if (options.exact_mode && ::fchmod(fd, to_mode(options.mode)) != 0) return fail(Step::Open, last_error());
  if (::ftruncate(fd, 0) != 0) return fail(Step::Truncate, last_error());
  if (auto w = write_all(fd, bytes); !w) return fail(Step::Write, w.error());
  if (::fsync(fd) != 0) return fail(Step::Sync, last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::Rename, last_error());
  ::close(fd);
  sync_parent_directory(target);
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  auto r = replace_file_atomically(target, bytes, options);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, Mode mode,
                                                           std::filesystem::perms create_mode) {
  auto file = open(path, create_mode);
  if (!file) return file;
  if (auto locked = file->lock(mode); !locked) return std::unexpected(locked.error());
  return file;
}

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading and gives its size on record; anything else is refused
// without blocking, as read_regular_file says.
std::expected<std::uint64_t, std::error_code> open_regular_file(const std::filesystem::path& path, int& fd) {
  // O_NONBLOCK lets a FIFO without a writer open at once, so that it can be refused below.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return static_cast<std::uint64_t>(st.st_size);
}

// Appends to `out` until the end of the file or until it holds `max_bytes`.
std::expected<void, std::error_code> read_into(int fd, std::string& out, std::size_t max_bytes) {
  char chunk[65536];
  while (out.size() < max_bytes) {
    const auto n = ::read(fd, chunk, std::min(sizeof chunk, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  int fd = -1;
  auto size = open_regular_file(path, fd);
  const FdCloser closer{fd};
  if (!size) return std::unexpected(size.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(*size));
  if (auto read = read_into(fd, out, std::numeric_limits<std::size_t>::max()); !read) {
    return std::unexpected(read.error());
  }
  return out;
}

std::expected<BoundedFileRead, std::error_code> read_regular_file_bounded(const std::filesystem::path& path,
                                                                          std::uint64_t refuse_above,
                                                                          std::size_t max_bytes) {
  int fd = -1;
  auto size = open_regular_file(path, fd);
  const FdCloser closer{fd};
  if (!size) return std::unexpected(size.error());
  BoundedFileRead result{*size, std::nullopt};
  if (*size > refuse_above) return result;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, max_bytes)));
  if (auto read = read_into(fd, out, max_bytes); !read) return std::unexpected(read.error());
  result.bytes = std::move(out);
  return result;
}

std::expected<FileLock, std::error_code> FileLock::open(const std::filesystem::path& path,
                                                        std::filesystem::perms create_mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, to_mode(create_mode));
  if (fd < 0) return std::unexpected(last_error());
  return FileLock(fd);
}

std::expected<void, std::error_code> FileLock::lock(Mode mode) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (flock_retry(fd_, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FileLock::try_lock(Mode mode) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (flock_retry(fd_, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    return std::unexpected(last_error());
  }
  return {};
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

std::expected<std::filesystem::path, std::error_code> write_new_file(const std::filesystem::path& dir,
                                                                    std::string_view prefix, std::string_view suffix,
                                                                    std::string_view bytes, std::filesystem::perms mode) {
  auto created = create_unique(dir, std::string(prefix), to_mode(mode), suffix);
  if (!created) return std::unexpected(created.error());
  auto [fd, path] = std::move(*created);
  auto fail = [&](std::error_code ec) -> std::expected<std::filesystem::path, std::error_code> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(ec);
  };
  // The umask may only narrow the bits; the file must never be wider than asked.
  if (::fchmod(fd, to_mode(mode)) != 0) return fail(last_error());
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return path;
}

}  // namespace platform
