#include "platform/directories.hpp"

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
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_base() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_base() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_state_base() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

}  // namespace platform
