/*
 * Turns sessions into display text, runs the delete picker, opens a report file and pairs built-in
 * prompts with the user's copies. The text functions build on each other: the time, name and path
 * helpers give the pieces, and the labels made from them also serve as lookup keys when a prompt
 * returns its choice. Nothing is shared between calls, and operations that can fail hand back a
 * CliError.
 */
#include "zelvo-cli/commands/session_routines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <system_error>
#include <utility>

#include "platform/terminal_prompt.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/prompt_template.hpp"

namespace zelvo_cli {

namespace fs = std::filesystem;
using zelvo::session::SessionSummary;

namespace {

// Applies to picker labels only; session_list_line writes the whole name.
constexpr std::size_t kPickerNameChars = 60;

// Takes the code as an argument so that a caller can save errno before another system call changes
// it.
std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Appends a non-negative value in decimal, zero-padded to `width` digits (listings write
// thousands of times, so no formatted printing).
void append_digits(std::string& out, std::uint64_t value, int width) {
  // A 64-bit value has at most 20 decimal digits, so the buffer cannot overflow.
  char buffer[24];
  int used = 0;
  // Digits come out lowest first and are written backwards after the padding: 7 with width 2 gives
  // "07". The loop runs at least once so that zero still gives a digit, and a value wider than
  // `width` is written whole.
  do {
    buffer[used++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = used; i < width; ++i) out += '0';
  while (used > 0) out += buffer[--used];
}

}  // namespace

std::string session_time_text(const zelvo_common::UtcDateTime& time) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970, as
  // append_digits needs. One second before the epoch becomes 1969-12-31 and 23:59:59.
  const auto day = floor<days>(time.seconds);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time.seconds - day};

  std::string out;
  out.reserve(36);
  const int year = static_cast<int>(date.year());
  // The sign is written separately because append_digits takes only non-negative values: year -5
  // becomes "-0005".
  if (year < 0) out += '-';
  append_digits(out, static_cast<std::uint64_t>(year < 0 ? -std::int64_t{year} : year), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  append_digits(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  if (time.nanos != 0) {
    out += '.';
    // The coarsest exact unit is tried first: 250'000'000 ns gives ".250", 250'500'000 gives
    // ".250500" and 1 gives ".000000001". The padding carries meaning here, since 5'000'000 ns
    // must read ".005" and not ".5".
    if (time.nanos % 1'000'000 == 0) {
      append_digits(out, time.nanos / 1'000'000, 3);
    } else if (time.nanos % 1'000 == 0) {
      append_digits(out, time.nanos / 1'000, 6);
    } else {
      append_digits(out, time.nanos, 9);
    }
  }
  out += " UTC";
  return out;
}

// Replaced bytes are lost, so the result suits display and matching, not opening the file.
std::string path_display(const fs::path& path) { return zelvo_common::to_valid_utf8(path.native()); }

std::string picker_name(std::string_view name) {
  if (name.empty()) return "(no name)";
  return zelvo_common::safe_truncate(name, kPickerNameChars);
}

std::string session_list_line(const SessionSummary& session) {
  return session.id + " - " + session.name + " - " + session_time_text(last_activity(session)) + " - " +
         path_display(session.working_dir);
}

std::string delete_picker_label(const SessionSummary& session) {
  return session_time_text(last_activity(session)) + " - " + picker_name(session.name) + " (" + session.id + ") - " +
         path_display(session.working_dir);
}

std::string session_picker_label(const SessionSummary& session) {
  // Shows updated_at, not last_activity, so one session can carry different times in this picker
  // and in the delete picker.
  return session_time_text(session.updated_at) + " - " + picker_name(session.name) + " (" + session.id + ")";
}

CliError store_failure(zelvo::session::StoreError error) {
  // Stays empty when the store gave no underlying failure.
  std::vector<std::string> causes;
  if (error.cause) causes.push_back(std::move(*error.cause));
  return CliError(std::move(error.message), std::move(causes));
}

std::string working_dir_filter_text(const fs::path& working_dir) {
  // The filter and each session's directory both pass through here, which makes the match ignore
  // case: "Src" becomes "src" and is found in "/Work/SRC", compared as "/work/src".
  return zelvo_common::to_lower(path_display(working_dir));
}

std::expected<std::vector<SessionSummary>, CliError> select_sessions_to_delete(std::vector<SessionSummary> sessions,
                                                                               platform::TerminalPrompts& prompts,
                                                                               std::ostream& out) {
  if (sessions.empty()) {
    out << "No sessions to delete.\n";
    out.flush();
    return std::vector<SessionSummary>{};
  }
  // Labels hold the id, so no two sessions share one.
  std::map<std::string, SessionSummary> by_label;
  // Sessions are moved into the map, which from here on is their only holder.
  for (auto& session : sessions) {
    std::string label = delete_picker_label(session);
    by_label.emplace(std::move(label), std::move(session));
  }
  std::vector<platform::PromptItem> items;
  items.reserve(by_label.size());
  for (const auto& [label, session] : by_label) items.push_back({label, label, ""});

  auto chosen = prompts.multiselect(std::string(kDeletePickerTitle), std::move(items));
  if (!chosen) return std::unexpected(CliError(std::move(chosen.error())));
  std::vector<SessionSummary> picked;
  for (const auto& value : *chosen) {
    auto found = by_label.find(value);
    // A value that matches no label is skipped, not treated as an error. Erasing each match means
    // a repeated value finds nothing the second time, so a session already moved from is never
    // picked again.
    if (found == by_label.end()) continue;
    picked.push_back(std::move(found->second));
    by_label.erase(found);
  }
  return picked;
}

std::expected<platform::UniqueFd, CliError> open_diagnostics_output(const fs::path& path) {
  // Not following a link at the path, and not waiting for a reader of a FIFO there; whatever was
  // opened is looked at before anything is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved first because lstat below may overwrite errno.
    const int code = errno;
    struct stat st {};
    // Explains a failed open. A symbolic link is refused by O_NOFOLLOW and a FIFO without a reader
    // by O_NONBLOCK; lstat looks at the link itself, so both get the regular-file message. A
    // directory is left out and keeps the system's own error text.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return std::unexpected(CliError(std::string(kNotARegularOutputFile)));
    }
    return std::unexpected(CliError(os_error_text(code)));
  }
  platform::UniqueFd file(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the file that will be
  // written even if the path has changed since. A FIFO that does have a reader opens successfully
  // and is turned down here.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(CliError(os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(CliError(std::string(kNotARegularOutputFile)));
  // Non-blocking mode was needed only for the open. The current flags are read first so that
  // clearing this one leaves the others as they were.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(CliError(os_error_text(errno)));
  }
  // Emptying comes last, and O_TRUNC is absent from the open flags, so a file turned down above
  // keeps its contents.
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(CliError(os_error_text(errno)));
  return file;
}

std::vector<zelvo::PromptTemplateEntry> list_prompt_templates(const fs::path& config_dir) {
  struct Listed {
    std::string_view name;
    std::string_view description;
  };
  // Each name is both the key of the built-in text and the file name looked for under `prompts`.
  // The order here is the order of the result.
  static constexpr std::array<Listed, 9> kListed{{
      {"system.md", "Main system prompt that defines zelvo's personality and behavior"},
      {"compaction.md", "Prompt for summarizing conversation history when context limits are reached"},
      {"compaction_summary.md", "Renders the structured compaction output into the post-compaction context"},
      {"subagent_system.md", "System prompt for subagents spawned to handle specific tasks"},
      {"apps_create.md", "Prompt for generating new Pelloran apps based on the user instructions"},
      {"apps_iterate.md", "Prompt for updating existing Pelloran apps based on feedback"},
      {"permission_judge.md", "Prompt for analyzing tool operations for read-only detection"},
      {"tiny_model_system.md", "System prompt for tiny local models using shell command emulation"},
      {"session_name.md", "System prompt for generating short session names from conversation history"},
  }};
  const fs::path prompts_dir = config_dir / "prompts";
  std::vector<zelvo::PromptTemplateEntry> entries;
  for (const auto& listed : kListed) {
    const auto text = zelvo::get_prompt_template(listed.name);
    // Skips the name even if the user has a file for it.
    if (!text) continue;
    zelvo::PromptTemplateEntry entry;
    entry.name = listed.name;
    entry.description = listed.description;
    entry.default_content = std::string(*text);
    const fs::path user_file = prompts_dir / entry.name;
    std::error_code ec;
    // The error_code overload reports a failed lookup without throwing; such a file counts as no
    // user copy.
    const auto status = fs::status(user_file, ec);
    if (!ec && fs::exists(status)) {
      if (auto user_text = zelvo_common::read_utf8_file(user_file)) entry.user_content = std::move(*user_text);
    }
    // Depends on whether a copy was read, not on what it says: a user file identical to the
    // built-in text still counts as customized, and one that could not be read does not.
    entry.is_customized = entry.user_content.has_value();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zelvo_cli
