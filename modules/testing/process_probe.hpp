#pragma once

// What tests that start processes look at: whether a process is still there (or left as a
// zombie), and waiting for a condition with a deadline instead of a fixed sleep.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace zelvo_testing {

// The state letter of /proc/<pid>/stat ('S', 'Z' ...), or 0 when there is no such process.
inline char process_state(pid_t pid) {
  // Plain reads: the process may be reaped between the open and the read (ESRCH).
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  std::string stat(buffer, static_cast<std::size_t>(n));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// Gone, or a zombie whose reaping is up to another parent (an orphaned grandchild).
inline bool process_dead(pid_t pid) {
  char s = process_state(pid);
  return s == 0 || s == 'Z';
}

// Polls until `done` holds or `limit` has passed; whether it came to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelvo_testing
