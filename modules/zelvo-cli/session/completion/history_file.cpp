/*
 * Loads and saves the editor's command history, moving it from its old place to the current one on
 * the way. load_history and save_history work out the two paths and hand over to the variants that
 * take them. Loading reads at most one file, the current one if it exists; saving writes the
 * current path and then drops the old copy. Failures to read, write or remove are printed as
 * warnings, not returned.
 */
#include "zelvo-cli/session/completion/history_file.hpp"

#include <system_error>

#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo/config/app_dirs.hpp"

namespace zelvo_cli {

namespace {

void warn(std::string_view what, std::string_view error) {
  output::write_stderr("Warning: " + std::string(what) + ": " + std::string(error) + "\n");
}

}  // namespace

std::expected<HistoryPaths, std::string> history_paths() {
  auto state = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::State);
  if (!state) return std::unexpected(state.error());
  auto config = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Config);
  if (!config) return std::unexpected(config.error());
  return HistoryPaths{*state / "history.txt", *config / "history.txt"};
}

void load_history_from(History& history, const HistoryPaths& paths) {
  std::error_code error;
  const auto dir = paths.current.parent_path();
  // A failure here only warns, since the old file may still be readable. A bare file name has no
  // parent directory to create.
  if (!dir.empty() && !std::filesystem::is_directory(dir, error)) {
    std::filesystem::create_directories(dir, error);
    if (error) warn("Failed to create history directory", error.message());
  }
  std::filesystem::path source;
  if (std::filesystem::exists(paths.current, error)) {
    source = paths.current;
  } else if (std::filesystem::exists(paths.old, error)) {
    source = paths.old;
  } else {
    return;
  }
  if (auto loaded = history.load(source); !loaded) warn("Failed to load command history", loaded.error());
}

void save_history_to(const History& history, const HistoryPaths& paths) {
  // Returning here keeps the old copy, which may be the only saved history.
  if (auto saved = history.save(paths.current); !saved) {
    warn("Failed to save command history", saved.error());
    return;
  }
  std::error_code error;
  // With equal paths the removal would delete the file just saved.
  if (paths.old != paths.current && std::filesystem::exists(paths.old, error)) {
    std::filesystem::remove(paths.old, error);
    if (error) warn("Failed to remove old history file", error.message());
  }
}

void load_history(LineEditor& editor) {
  auto paths = history_paths();
  if (!paths) {
    warn("Failed to load command history", paths.error());
    return;
  }
  load_history_from(editor.history(), *paths);
}

void save_history(LineEditor& editor) {
  auto paths = history_paths();
  if (!paths) {
    warn("Failed to save command history", paths.error());
    return;
  }
  save_history_to(editor.history(), *paths);
}

}  // namespace zelvo_cli
