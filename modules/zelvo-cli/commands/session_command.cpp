/*
 * Carries out the session sub-commands that list, remove and rename stored sessions. The entry
 * point at the end picks the sub-command from the variant, holds the store for its duration and
 * awaits it. Listing collects its lines before writing any, so store errors come before output.
 * Removing first settles which sessions are meant, then shows them, asks, and deletes one by one.
 * Questions to the user run as blocking work, and missing prompts become an ordinary error. Store
 * failures are turned into CliError values on the way up.
 */
#include "zelvo-cli/commands/session_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/commands/session_picker.hpp"
#include "zelvo-cli/commands/session_routines.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_deletion.hpp"
#include "zelvo/session/session_json.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {

namespace session = zelvo::session;
using session::Session;
using session::SessionType;

namespace {

using awaitable_result = boost::asio::awaitable<CliResult>;

// A line written, or the reader gone (false). Any other write failure is an error.
std::expected<bool, CliError> write_line(std::ostream& out, std::string_view line) {
  // Cleared first because a stream reports failure without a code of its own; a value left by an
  // earlier call would otherwise be taken for the cause.
  errno = 0;
  out << line << '\n';
  if (out) return true;
  const int code = errno;
  // A closed pipe, as when the output goes to a pager that was quit, is a normal end and not an
  // error.
  if (code == EPIPE) return false;
  // The stream failed but no system call left a code, so a general text is all that can be given.
  if (code == 0) return std::unexpected(CliError("failed to write to standard output"));
  return std::unexpected(CliError(std::error_code(code, std::system_category()).message()));
}

// Written lines may still sit in the buffer, so a failure can first show up here. It is judged as
// in write_line, except that a reader who has gone away counts as success.
std::expected<void, CliError> flush_output(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return {};
  const int code = errno;
  if (code == EPIPE) return {};
  if (code == 0) return std::unexpected(CliError("failed to write to standard output"));
  return std::unexpected(CliError(std::error_code(code, std::system_category()).message()));
}

bool earlier(const zelvo_common::UtcDateTime& a, const zelvo_common::UtcDateTime& b) {
  // Seconds decide and nanoseconds break ties: (5, 900) is earlier than (6, 0).
  return std::tie(a.seconds, a.nanos) < std::tie(b.seconds, b.nanos);
}

// The types that the list, the pattern and the interactive pick work on. Removal by name searches
// wider, and removal by id goes straight to the store.
std::vector<SessionType> listed_types() { return {SessionType::User, SessionType::Scheduled}; }

// The prompts, or the error every prompt gives without them.
std::expected<std::shared_ptr<platform::TerminalPrompts>, CliError> prompts_of(const SessionCommandContext& context) {
  if (!context.prompts) return std::unexpected(CliError("no terminal to ask in"));
  return context.prompts;
}

// The listing of `session list`: whole records for the JSON form, summaries for the lines.
template <class Listed>
boost::asio::awaitable<session::StoreResult<std::vector<Listed>>> list_for(session::SessionStore& store,
                                                                            session::SessionListQuery query) {
  // Decided at compile time: the two store calls return different element types, so the branch not
  // taken must not be compiled for this Listed.
  if constexpr (std::is_same_v<Listed, Session>) {
    auto listed = co_await session::store_list_sessions(store, std::move(query));
    co_return std::move(listed);
  } else {
    auto listed = co_await session::store_list_session_summaries(store, std::move(query));
    co_return std::move(listed);
  }
}

// The sessions of `session list`, in the order they are shown.
template <class Listed>
boost::asio::awaitable<std::expected<std::vector<Listed>, CliError>> listed_sessions(
    session::SessionStore& store, const session_commands::List& list) {
  session::SessionListQuery query;
  query.session_types = listed_types();
  // Only the JSON form shows message counts.
  query.count_messages = list.format == "json";
  // Newest first with a limit needs no filtering nor sorting: the store gives exactly that page.
  if (!list.working_dir && !list.ascending && list.limit) {
    // The option is an unsigned 64-bit number and the query takes a signed one; a larger value is
    // capped at the signed maximum, where a plain cast could turn negative.
    query.limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*list.limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto page = co_await list_for<Listed>(store, std::move(query));
    if (!page) co_return std::unexpected(store_failure(std::move(page.error())));
    co_return std::move(*page);
  }
  // No limit is passed on this path. Cutting in the store would count sessions that the filter
  // drops later, or keep the newest ones when the oldest are wanted.
  auto sessions = co_await list_for<Listed>(store, std::move(query));
  if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
  if (list.working_dir) filter_sessions_by_working_dir(*sessions, working_dir_filter_text(*list.working_dir));
  // The store lists newest first by the second; a stable sort keeps its order among equal times.
  // Records can be large: the order is worked out on their positions, and each one is moved once
  // into it, unless the order is already the one shown.
  const auto& listed = *sessions;
  // True when a had its last activity after b. Equal times give false both ways, which lets
  // is_sorted accept ties.
  const auto newer = [](const Listed& a, const Listed& b) { return earlier(last_activity(b), last_activity(a)); };
  if (!list.ascending && std::ranges::is_sorted(listed, newer)) {
    // Cutting the tail is enough here, as the newest sessions are already in front.
    if (list.limit && *list.limit < sessions->size()) sessions->resize(static_cast<std::size_t>(*list.limit));
    co_return std::move(*sessions);
  }
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ascending with times 30, 20, 10 and a limit of 2: the positions 0, 1, 2 become 2, 1, 0, are
  // cut to 2, 1, and the sessions with times 10 and 20 are shown.
  if (list.ascending) {
    std::ranges::stable_sort(order, [&listed](std::size_t a, std::size_t b) {
      return earlier(last_activity(listed[a]), last_activity(listed[b]));
    });
  } else {
    std::ranges::stable_sort(order, [&listed](std::size_t a, std::size_t b) {
      return earlier(last_activity(listed[b]), last_activity(listed[a]));
    });
  }
  // The limit comes after sorting, so it keeps the first sessions of the order shown and spares
  // moving the others.
  if (list.limit && *list.limit < order.size()) order.resize(static_cast<std::size_t>(*list.limit));
  std::vector<Listed> shown;
  shown.reserve(order.size());
  // The comparisons above read the records in place, so moving them out has to wait until the
  // sorting is done. The positions are distinct, so no record is moved twice.
  for (const auto i : order) shown.push_back(std::move((*sessions)[i]));
  co_return shown;
}

// Writes the lines in order; stops quietly where the reader went away.
awaitable_result write_lines(const std::vector<std::string>& lines, std::ostream& out) {
  for (const auto& line : lines) {
    auto written = write_line(out, line);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // False means that the reader is gone, and the remaining lines would have nowhere to go.
    if (!*written) co_return CliResult{};
  }
  co_return flush_output(out);
}

awaitable_result list_command(session::SessionStore& store, session_commands::List list, std::ostream& out) {
  std::vector<std::string> lines;
  // Any format other than "json" gets the plain lines. The JSON form needs whole records, while
  // summaries are enough for the lines.
  if (list.format == "json") {
    auto sessions = co_await listed_sessions<Session>(store, list);
    if (!sessions) co_return std::unexpected(std::move(sessions.error()));
    auto json = session::serialize_session_list(*sessions);
    if (!json) co_return std::unexpected(CliError(std::move(json.error())));
    // The whole JSON text counts as one line. An empty list is serialised too, so a program
    // reading it does not get the sentence meant for people.
    lines.push_back(std::move(*json));
  } else {
    auto sessions = co_await listed_sessions<session::SessionSummary>(store, list);
    if (!sessions) co_return std::unexpected(std::move(sessions.error()));
    if (sessions->empty()) {
      lines.emplace_back("No sessions found");
    } else {
      // One more than the sessions, for the heading line.
      lines.reserve(sessions->size() + 1);
      lines.emplace_back("Available sessions:");
      for (const auto& s : *sessions) lines.push_back(session_list_line(s));
    }
  }
  auto written = co_await write_lines(lines, out);
  co_return written;
}

// The sessions `remove` means, by the first rule that applies: a session id, a name, a pattern
// over ids, else the user's pick. None when there is nothing to remove and nothing more to say.
boost::asio::awaitable<std::expected<std::vector<session::SessionSummary>, CliError>> sessions_to_remove(
    session::SessionStore& store, session_commands::Remove remove, const SessionCommandContext& context) {
  using session::SessionSummary;
  using Result = std::expected<std::vector<SessionSummary>, CliError>;
  if (remove.identifier && remove.identifier->session_id) {
    const std::string id = *remove.identifier->session_id;
    auto found = co_await session::get_session(store, id, false);
    if (!found) {
      CliError error("Session ID '" + id + "' not found.");
      // An id that does not exist needs no further cause. Any other store error is attached, so
      // that a broken store is not mistaken for a mistyped id.
      if (found.error().kind != session::StoreError::Kind::NotFound) error.causes.push_back(found.error().display());
      co_return std::unexpected(std::move(error));
    }
    std::vector<SessionSummary> one;
    one.push_back(session::summary_of(*found));
    co_return Result(std::move(one));
  }
  if (remove.identifier && remove.identifier->name) {
    const std::string name = *remove.identifier->name;
    // Every session type: a name names the session whatever made it.
    session::SessionListQuery every_type;
    every_type.count_messages = false;
    auto sessions = co_await session::store_list_session_summaries(store, std::move(every_type));
    if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
    // Names are compared whole and exactly. If several sessions share the name, the first one in
    // the store's listing is taken.
    const auto found = std::ranges::find(*sessions, name, &SessionSummary::name);
    if (found == sessions->end()) co_return std::unexpected(CliError("Session with name '" + name + "' not found."));
    std::vector<SessionSummary> one;
    one.push_back(std::move(*found));
    co_return Result(std::move(one));
  }
  if (remove.regex) {
    // Compiled before the store is read, so a faulty pattern is reported without any listing.
    auto pattern = zelvo_common::Regex::compile(*remove.regex);
    if (!pattern) {
      co_return std::unexpected(
          CliError("Invalid regex pattern '" + *remove.regex + "'", {std::move(pattern.error())}));
    }
    auto sessions = co_await session::list_session_summaries(store, listed_types());
    if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
    std::erase_if(*sessions, [&](const SessionSummary& s) { return !pattern->is_match(s.id); });
    if (sessions->empty()) {
      auto written = write_line(context.out, "Regex string '" + *remove.regex + "' does not match any sessions");
      // The reader being gone is not an error here either. The empty list returned below then ends
      // the removal without a question.
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    co_return Result(std::move(*sessions));
  }

  // Also reached with an identifier that holds neither a session id nor a name, when no pattern
  // was given.
  auto sessions = co_await session::list_session_summaries(store, listed_types());
  if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
  if (sessions->empty()) co_return std::unexpected(CliError("No sessions found."));
  auto prompts = prompts_of(context);
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));
  std::ostream* out = &context.out;
  // The prompts and the list move into the callable, so the blocking work owns them. The output is
  // held by pointer, which stays good because this coroutine waits for the pick to finish. It is
  // mutable because the list is moved out when it runs.
  auto pick = [asked = std::move(*prompts), out, listed = std::move(*sessions)]() mutable {
    return select_sessions_to_delete(std::move(listed), *asked, *out);
  };
  auto picked = co_await zelvo_common::run_blocking(std::move(pick));
  co_return picked;
}

awaitable_result remove_command(session::SessionStore& store, session_commands::Remove remove,
                                const SessionCommandContext& context) {
  auto chosen = co_await sessions_to_remove(store, std::move(remove), context);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // Nothing chosen is a success and ends before the list or the question is printed.
  if (chosen->empty()) co_return CliResult{};

  std::ostream& out = context.out;
  out << "The following sessions will be removed:\n";
  for (const auto& s : *chosen) out << "- " << s.id << ' ' << s.name << " (" << path_display(s.working_dir) << ")\n";
  // Flushed so that the list is visible before the question about it appears.
  out.flush();

  // Checked even when the sessions were named by id or pattern: without prompts nobody can
  // confirm, so the command fails here with nothing deleted.
  auto prompts = prompts_of(context);
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));
  auto ask = [asked = std::move(*prompts)] {
    return asked->confirm("Are you sure you want to delete these sessions?", false);
  };
  auto confirmed = co_await zelvo_common::run_blocking(std::move(ask));
  // A question that failed is an error, unlike the answer no, which ends as a success.
  if (!confirmed) co_return std::unexpected(CliError(std::move(confirmed.error())));
  if (!*confirmed) {
    out << "Skipping deletion of the sessions.\n";
    out.flush();
    co_return CliResult{};
  }
  // In order; the first failure stops here, and what was deleted before it stays deleted.
  for (const auto& s : *chosen) {
    auto deleted = co_await session::delete_session(store, s.id);
    if (!deleted) co_return std::unexpected(store_failure(std::move(deleted.error())));
    out << "Session `" << s.id << "` removed.\n";
    // Flushed after each deletion, so what the user sees matches what is gone even if the next one
    // fails.
    out.flush();
  }
  co_return CliResult{};
}

// Takes the shared pointer rather than a reference, because the session update is built from it.
awaitable_result rename_command(std::shared_ptr<session::SessionStore> store, session_commands::Rename rename,
                                const SessionCommandContext& context) {
  std::string id;
  if (rename.session_id) {
    id = std::move(*rename.session_id);
  } else {
    auto prompts = prompts_of(context);
    // Starts out as the error for missing prompts and is overwritten once there is a terminal to
    // ask in, so both cases meet in the one check below.
    std::expected<std::string, CliError> picked = std::unexpected(CliError("no terminal to ask in"));
    if (prompts) picked = co_await prompt_session_selection(*store, **prompts);
    if (!picked) {
      // No pick, nothing to rename: said on standard error, and not a failure.
      context.err << "Error: " << picked.error().message << '\n';
      context.err.flush();
      co_return CliResult{};
    }
    id = std::move(*picked);
  }

  // Trimmed before the test, so a name made of spaces alone is refused. When no id was given, this
  // happens after the user has picked a session.
  const std::string name(zelvo_common::trim_whitespace(rename.new_name));
  if (name.empty()) co_return std::unexpected(CliError("Session name cannot be empty"));
  auto update = session::session_update_user_name(session::new_session_update(store, id), name);
  auto applied = co_await session::apply_session_update(std::move(update));
  // A session id that no session has changes no row; the rename is still confirmed.
  if (!applied && applied.error().kind != session::StoreError::Kind::NotFound) {
    co_return std::unexpected(store_failure(std::move(applied.error())));
  }
  context.out << "Session `" << id << "` renamed to '" << name << "'\n";
  context.out.flush();
  co_return CliResult{};
}

// Builds the one message shared by the sub-commands that are refused, with the name as the user
// typed it.
CliError not_in_this_build(std::string_view name) {
  return CliError("the `session " + std::string(name) + "` command is not available in this build");
}

}  // namespace

// Command and context are taken by value, so they live in this coroutine's frame. The sub-commands
// borrow the context by reference, which holds because each of them is awaited here before the
// frame ends.
boost::asio::awaitable<CliResult> run_session_command(SessionCommand command, SessionCommandContext context) {
  // Not built yet: refused before anything is read or asked.
  if (std::holds_alternative<session_commands::Export>(command)) co_return std::unexpected(not_in_this_build("export"));
  if (std::holds_alternative<session_commands::Import>(command)) co_return std::unexpected(not_in_this_build("import"));
  if (std::holds_alternative<session_commands::Diagnostics>(command)) {
    co_return std::unexpected(not_in_this_build("diagnostics"));
  }
  if (!context.store) co_return std::unexpected(CliError("the session store is not available"));
  // Held until the sub-command ends, whatever the context's owner does meanwhile.
  const std::shared_ptr<session::SessionStore> store = context.store;

  // get_if gives a pointer into the variant, or null for another alternative, so at most one of
  // these branches runs.
  if (auto* list = std::get_if<session_commands::List>(&command)) {
    auto listed = co_await list_command(*store, std::move(*list), context.out);
    co_return listed;
  }
  if (auto* remove = std::get_if<session_commands::Remove>(&command)) {
    auto removed = co_await remove_command(*store, std::move(*remove), context);
    co_return removed;
  }
  // Rename is what remains after the cases above. An alternative added to the variant needs its
  // own branch before this line, or std::get throws.
  auto renamed = co_await rename_command(store, std::move(std::get<session_commands::Rename>(command)), context);
  co_return renamed;
}

}  // namespace zelvo_cli
