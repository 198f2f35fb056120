/*
 * Works out base directories from environment variables, with the account database as the last
 * resort for the home directory. The three XDG getters share one path: an absolute value of the
 * variable wins, otherwise the conventional subdirectory is appended to home_dir(). They are empty
 * only when no home directory is found either, and nothing here creates a directory or checks that
 * it exists.
 */
#include "platform/directories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.hpp"

namespace platform {
namespace {
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  if (auto v = get_env(var); v && !v->empty()) {
    std::filesystem::path p(*v);
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = get_env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit. The strings in `entry` point into this
  // buffer, so the path is copied out before returning.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_config_base() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_base() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_state_base() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path machine_config_base() { return "/etc"; }

}  // namespace platform
