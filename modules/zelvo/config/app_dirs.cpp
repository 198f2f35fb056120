/*
 * Turns a directory kind into a path, and builds the agent's more specific paths on top of that.
 * Lookups by kind go through resolve_app_dir, which tries ZELVO_PATH_ROOT first and the per-user
 * directories second. The helpers under and created pass an incoming error on unchanged, so they
 * can be chained and the first failure reaches the caller.
 */
#include "zelvo/config/app_dirs.hpp"

#include <optional>

#include "platform/directories.hpp"
#include "platform/environment.hpp"

namespace zelvo::config {
namespace {

constexpr std::string_view kApp = "zelvo";

// The Config, Data and State names apply only below ZELVO_PATH_ROOT. The .agents paths are also
// used below the home directory, so changing one moves it in both layouts.
std::filesystem::path relative_part(AppDirKind kind) {
  switch (kind) {
    case AppDirKind::Config:
      return "config";
    case AppDirKind::Data:
      return "data";
    case AppDirKind::State:
      return "state";
    case AppDirKind::Plugins:
      return std::filesystem::path(".agents") / "plugins";
    case AppDirKind::Agents:
      return std::filesystem::path(".agents") / "agents";
    case AppDirKind::AgentsRoot:
      return ".agents";
  }
  return {};
}

std::optional<std::filesystem::path> per_user(AppDirKind kind) {
  // Adds the application's name to a base: /home/u/.config becomes /home/u/.config/zelvo. A
  // missing base stays missing.
  auto under = [](std::optional<std::filesystem::path> base) -> std::optional<std::filesystem::path> {
    if (!base) return std::nullopt;
    return *base / kApp;
  };
  switch (kind) {
    case AppDirKind::Config:
      return under(platform::user_config_base());
    case AppDirKind::Data:
      return under(platform::user_data_base());
    case AppDirKind::State:
      return under(platform::user_state_base());
    // These sit directly below the home directory without the application's name, as in
    // ~/.agents/plugins.
    case AppDirKind::Plugins:
    case AppDirKind::Agents:
    case AppDirKind::AgentsRoot: {
      auto home = platform::home_dir();
      if (!home) return std::nullopt;
      return *home / relative_part(kind);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_dir(AppDirKind kind) {
  // A relative or empty root would depend on the current directory; it is ignored.
  if (auto root = platform::get_env("ZELVO_PATH_ROOT"); root && !root->empty()) {
    std::filesystem::path r(*root);
    // With /srv/z, State is /srv/z/state and Plugins is /srv/z/.agents/plugins, and no home
    // directory is needed. An unset, empty or relative value falls through to the per-user
    // directories.
    if (r.is_absolute()) return r / relative_part(kind);
  }
  if (auto dir = per_user(kind)) return *dir;
  return std::unexpected(std::string(kNoHomeDirMessage));
}

std::expected<std::filesystem::path, std::string> data_dir() { return resolve_app_dir(AppDirKind::Data); }

namespace {

// `relative` must not be absolute: the path operator / discards its left side when the right side
// is absolute.
std::expected<std::filesystem::path, std::string> under(AppDirKind kind, const std::filesystem::path& relative) {
  auto dir = resolve_app_dir(kind);
  if (!dir) return dir;
  return *dir / relative;
}

std::expected<std::filesystem::path, std::string> created(std::expected<std::filesystem::path, std::string> dir) {
  if (!dir) return dir;
  std::error_code ec;
  // A directory that already exists is no error, so repeated calls succeed. The error_code form
  // reports failures as a value instead of throwing.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::string> logs_dir() { return under(AppDirKind::State, "logs"); }

std::expected<std::filesystem::path, std::string> prompts_dir() { return under(AppDirKind::Config, "prompts"); }

std::expected<std::filesystem::path, std::string> scheduled_recipes_dir() {
  return created(under(AppDirKind::Data, "scheduled_recipes"));
}

std::expected<std::filesystem::path, std::string> schedule_file_path() {
  // Creating the directory here lets a caller write the file without preparing its parent.
  auto data = created(data_dir());
  if (!data) return data;
  return *data / "schedule.json";
}

// The root comes from the caller, so ZELVO_PATH_ROOT plays no part: /w with `local` set gives
// /w/.config/zelvo/settings.local.json.
std::filesystem::path plugin_settings_file(const std::filesystem::path& root, bool local) {
  return root / ".config" / kApp / (local ? "settings.local.json" : "settings.json");
}

std::expected<std::filesystem::path, std::string> gateway_dir(std::string_view first, std::string_view second) {
  return under(AppDirKind::Config, std::filesystem::path("gateway") / first / second);
}

}  // namespace zelvo::config
