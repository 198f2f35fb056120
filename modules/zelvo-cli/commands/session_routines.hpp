#pragma once

// What the `session` sub-commands share: how a session and its times are written in listings
// and pickers, the working-directory filter of the listing, the picker of sessions to delete,
// the safe opening of the diagnostics report file and the list of built-in prompt templates.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-common/date_time.hpp"
#include "zelvo/prompt_template_entry.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/store_error.hpp"

namespace platform {
class TerminalPrompts;
}

namespace zelvo_cli {

// ---- Texts of sessions ------------------------------------------------------------------------

// "2025-09-21 14:30:22 UTC"; the fraction of a second (3, 6 or 9 digits, as few as say it
// exactly) follows the seconds only when it is not zero: "2025-09-21 14:30:22.250 UTC".
std::string session_time_text(const zelvo_common::UtcDateTime& time);

// The time of the session's newest message, or its updated_at when it has none (of a record or
// a summary).
template <class Listed>
const zelvo_common::UtcDateTime& last_activity(const Listed& session) {
  return session.last_message_at ? *session.last_message_at : session.updated_at;
}

// A path as it is shown: its text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The name in a picker: "(no name)" when empty; longer than 60 characters, its first 57 and "...".
std::string picker_name(std::string_view name);

// One line of `session list`: "{id} - {name} - {last activity} - {working dir}".
std::string session_list_line(const zelvo::session::SessionSummary& session);

// An item of the delete picker: "{last activity} - {picker name} ({id}) - {working dir}".
std::string delete_picker_label(const zelvo::session::SessionSummary& session);

// An item of the session picker: "{updated_at} - {picker name} ({id})".
std::string session_picker_label(const zelvo::session::SessionSummary& session);

// The store's error as a command's: its message, with the underlying failure as the cause.
CliError store_failure(zelvo::session::StoreError error);

// ---- Routines ---------------------------------------------------------------------------------

// The filter text of `session list -w`: the path's text lower-cased (Unicode lower case), bytes
// that are not UTF-8 replaced first.
std::string working_dir_filter_text(const std::filesystem::path& working_dir);

// Keeps, in order, the sessions whose working directory's filter text contains `filter` (itself a
// filter text) anywhere; an empty filter keeps every session. No path is normalised.
template <class Listed>
void filter_sessions_by_working_dir(std::vector<Listed>& sessions, std::string_view filter) {
  if (filter.empty()) return;
  std::erase_if(sessions, [filter](const Listed& session) {
    return working_dir_filter_text(session.working_dir).find(filter) == std::string::npos;
  });
}

inline constexpr std::string_view kDeletePickerTitle =
    "Select sessions to delete (use spacebar, Enter to confirm, Ctrl+C to cancel):";

// Asks which of the sessions to delete (blocking: run it on a blocking thread). The items are
// the sessions' delete-picker labels in the order of those labels. The chosen sessions, in the
// order the prompt gives them; the prompt's error when it fails or is interrupted. With no
// sessions, writes "No sessions to delete." and a line break to `out` and gives none.
std::expected<std::vector<zelvo::session::SessionSummary>, CliError> select_sessions_to_delete(
    std::vector<zelvo::session::SessionSummary> sessions, platform::TerminalPrompts& prompts, std::ostream& out);

inline constexpr std::string_view kNotARegularOutputFile = "diagnostics output must be a regular file";

// Opens the report file for writing, creating it when missing, emptied. A symbolic link at the
// path is never followed (its target stays untouched), and neither a link nor anything else
// that is not a regular file (a FIFO, a device) is written: those fail with
// kNotARegularOutputFile before anything is truncated. Other failures are the operating
// system's error text.
std::expected<platform::UniqueFd, CliError> open_diagnostics_output(const std::filesystem::path& path);

// The built-in prompt templates that the diagnostics report lists, in their fixed order, each
// with the user's copy from `prompts` under `config_dir` when that file can be read as text.
// Names the program has no built-in text for are left out. Never fails.
std::vector<zelvo::PromptTemplateEntry> list_prompt_templates(const std::filesystem::path& config_dir);

}  // namespace zelvo_cli
