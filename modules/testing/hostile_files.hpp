#pragma once

// Hostile files for readers that take a path from configuration: a name that should hold text but
// is a FIFO (a blocking read waits for a writer that never comes), a socket, a device or a
// directory. Header-only, for test binaries.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zelvo_testing::hostile {

enum class FileKind { Fifo, Socket, Device, Directory };
inline constexpr std::array<FileKind, 4> kNonRegularFileKinds = {FileKind::Fifo, FileKind::Socket, FileKind::Device,
                                                                 FileKind::Directory};

inline std::string_view file_kind_name(FileKind kind) {
  constexpr std::array<std::string_view, 4> names = {"fifo", "socket", "device", "directory"};
  return names[static_cast<std::size_t>(kind)];
}

// Creates `at` (which must not exist yet) as a file of the kind. The socket's file stays after its
// listening end is closed, so opening it fails; the device is /dev/null reached through a symbolic
// link, which reads as nothing and must not pass for an empty file.
inline void make_non_regular_file(FileKind kind, const std::filesystem::path& at) {
  auto fail = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + at.string());
  };
  switch (kind) {
    case FileKind::Fifo:
      if (::mkfifo(at.c_str(), 0600) != 0) fail("mkfifo");
      return;
    case FileKind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const auto& name = at.native();
      if (name.size() >= sizeof address.sun_path) throw std::length_error("socket path too long: " + name);
      std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) fail("socket");
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
      if (bound != 0) fail("bind");
      return;
    }
    case FileKind::Device:
      std::filesystem::create_symlink("/dev/null", at);
      return;
    case FileKind::Directory:
      std::filesystem::create_directory(at);
      return;
  }
}

// Runs `read` on a thread of its own and waits up to `limit` for it. A reader stuck on a FIFO is
// then released by opening the FIFO's writing end and closing it again (the reader sees the end of
// the file), so that a reader that blocks fails its test instead of hanging the test binary. True
// when `read` returned in time; `read` runs to its end either way.
template <class Read>
bool returns_in_time(const std::filesystem::path& at, Read&& read,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::packaged_task<void()> task(std::forward<Read>(read));
  auto done = task.get_future();
  std::thread reader(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  done.get();
  return in_time;
}

}  // namespace zelvo_testing::hostile
