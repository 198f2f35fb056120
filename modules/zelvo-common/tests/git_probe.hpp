#pragma once

// Runs the git program of the machine for tests that compare ignore decisions with it: a clean
// environment (no system, global or user configuration), output read back whole.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelvo_testing {

inline bool git_available() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Runs `git <args>` in `dir` with HOME and XDG_CONFIG_HOME pointed at `home`; returns its standard
// output, or nothing when it cannot be started. The exit status is not looked at (check-ignore
// answers 1 when nothing is ignored).
inline std::optional<std::string> run_git(const std::filesystem::path& dir, const std::filesystem::path& home,
                                          const std::string& args) {
  const std::string command = fmt::format(
      "cd '{}' && env -u GIT_DIR -u GIT_WORK_TREE HOME='{}' XDG_CONFIG_HOME='{}/.config' GIT_CONFIG_NOSYSTEM=1 git {} "
      "2>/dev/null",
      dir.string(), home.string(), home.string(), args);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The NUL-separated paths of a "-z" output.
inline std::vector<std::string> split_nul(const std::string& out) {
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < out.size();) {
    const auto end = out.find('\0', start);
    paths.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

}  // namespace zelvo_testing
