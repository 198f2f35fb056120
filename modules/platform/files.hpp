#pragma once

// File operations whose failure must never leave a half-written file, and advisory locks that
// serialise writers across processes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct AtomicWriteOptions {
  // A fixed name for the temporary file, shared by every writer of the target (they take turns
  // through its lock). Without it, each write creates its own file in the target's directory,
  // named `unique_temp_prefix` (by default "." + the target's name + ".") followed by six random
  // letters or digits, and removes it again when the write fails.
  std::optional<std::filesystem::path> temp_path;
  std::optional<std::string> unique_temp_prefix;
  // Access bits of a newly created file (0600 for files that hold secrets); the umask applies.
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  // Give the file exactly `mode`, whatever the umask and also when a fixed temporary file existed
  // before: a file that holds secrets must never be readable by others.
  bool exact_mode = false;
  // Give the file this owner and group, as far as the process may: a group alone when it may not
  // change the owner, neither when it may change none (the file then keeps the writer's).
  struct Owner {
    std::uint32_t uid;
    std::uint32_t gid;
  };
  std::optional<Owner> owner;
};

// Which step of an atomic replacement failed.
struct AtomicWriteError {
  enum class Step : std::uint8_t { Open, Lock, Truncate, Write, Sync, Rename };
  Step step;
  std::error_code code;
};

// Writes `bytes` to a temporary file in the target's directory (locked exclusively while it is
// written, so two writers in different processes take turns), flushes it to the device and
// renames it over `target`: a crash or a full disk leaves either the old file or the new one.
// The parent directory must exist.
std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options = {});

// The same, reporting only the operating system's error.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

// Creates a file that did not exist before in `dir`, named `prefix` + six random letters or
// digits + `suffix`, with exactly `mode` (owner-only by default), and writes `bytes` into it.
// On failure nothing is left behind. The new file's path.
std::expected<std::filesystem::path, std::error_code> write_new_file(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// The whole content of a regular file (a symbolic link to one is followed). Anything else fails
// without blocking and without reading: a directory with errc::is_a_directory, a FIFO, a socket
// or a device with errc::invalid_argument, since reading them may wait forever or never end.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// A read of a regular file with a ceiling, for callers that refuse large files: `recorded_size`
// is the size the file system records, and `bytes` holds at most `max_bytes` of the file, or
// nothing when the recorded size exceeds `refuse_above` (then nothing is read). Whatever the
// record says, a file that grows while it is read yields no more than `max_bytes`.
struct BoundedFileRead {
  std::uint64_t recorded_size = 0;
  std::optional<std::string> bytes;
};
std::expected<BoundedFileRead, std::error_code> read_regular_file_bounded(const std::filesystem::path& path,
                                                                          std::uint64_t refuse_above,
                                                                          std::size_t max_bytes);

// An advisory lock (flock) on a lock file, created when missing, held until destruction.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  static constexpr std::filesystem::perms kDefaultCreateMode =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

  // Opens (creating, never truncating) and locks; waits until the lock is granted.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path, Mode mode,
                                                          std::filesystem::perms create_mode = kDefaultCreateMode);
  // The two steps of acquire apart, for callers that report them differently: open gives an
  // unlocked handle, lock waits until the lock is granted.
  static std::expected<FileLock, std::error_code> open(const std::filesystem::path& path,
                                                       std::filesystem::perms create_mode = kDefaultCreateMode);
  std::expected<void, std::error_code> lock(Mode mode);
  // Takes the lock without waiting: fails at once (EWOULDBLOCK) while another holder has it.
  // Another open file of the same path counts as another holder, also in this process.
  std::expected<void, std::error_code> try_lock(Mode mode);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
