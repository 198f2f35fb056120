#pragma once

// Where the chat's command history lives between sessions: "history.txt" in the agent's state
// directory. An older copy in the configuration directory is read when the current one does not
// exist yet and removed after the first successful save. Problems are warnings on standard
// error; the session goes on without them.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "zelvo-cli/session/input/line_editor.hpp"

namespace zelvo_cli {

struct HistoryPaths {
  std::filesystem::path current;
  std::filesystem::path old;
};

// The text of the failure when the agent's directories cannot be placed (no home directory).
std::expected<HistoryPaths, std::string> history_paths();

void load_history(LineEditor& editor);
void save_history(LineEditor& editor);

// The same over given paths.
void load_history_from(History& history, const HistoryPaths& paths);
void save_history_to(const History& history, const HistoryPaths& paths);

}  // namespace zelvo_cli
