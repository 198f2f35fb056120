#pragma once

// What tests that start processes look at: whether a process is still there (or left as a
// zombie), and waiting for a condition with a deadline instead of a fixed sleep.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Whether no process of group `pgid` is left (zombies count as left: they still hold the id).
inline bool process_group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The processes whose parent (field 4 of /proc/<pid>/stat) or group (field 5) is `id`, zombies
// included.
inline std::vector<pid_t> processes_by_stat_field(int field, pid_t id) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = 0;
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses, so count the
    // fields after the last ')'.
    std::string stat(buffer, static_cast<std::size_t>(n));
    auto at = stat.rfind(')');
    if (at == std::string::npos) continue;
    for (int f = 2; f < field && at != std::string::npos; ++f) at = stat.find(' ', at + 1);
    if (at == std::string::npos || at + 1 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + at + 1) == id) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

inline std::vector<pid_t> children_of(pid_t parent) { return processes_by_stat_field(4, parent); }
inline std::vector<pid_t> members_of_group(pid_t pgid) { return processes_by_stat_field(5, pgid); }

// How many descriptors this process has open.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  // The directory's own descriptor, open while it was listed.
  return count > 0 ? count - 1 : 0;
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
