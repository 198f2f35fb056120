/*
 * Turns the ways of naming a session into one session id. The two public coroutines share
 * find_by_name and id_from_path, so a name or a path means the same session in both. When several
 * fields of an identifier are set, the id is used before the name and the name before the path.
 * Only create_cli_session asks the store to add or change anything. Failures of the store pass
 * through store_failure; the others are built here as CliError values.
 */
#include "zelvo-cli/cli/session_identifier.hpp"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "zelvo-cli/commands/session_routines.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {

namespace fs = std::filesystem;
namespace session = zelvo::session;

namespace {

// The path as diagnostics show it: quoted, with backslashes, quotes and control characters
// escaped, and each byte that is not UTF-8 written as \xNN.
std::string quoted_path(const fs::path& path) {
  const std::string& text = path.native();
  if (zelvo_common::is_valid_utf8(text)) return zelvo_common::debug_quoted(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // The text is taken one character at a time, so that a bad byte is escaped alone and the valid
    // characters around it stay readable. Both branches advance by decoded.size.
    const auto decoded = zelvo_common::decode_char_at(text, i);
    if (decoded.code_point < 0) {
      char escaped[8];
      // The cast to unsigned char matters: a negative char would be widened and printed with
      // leading f digits. The escape takes four characters and a terminator, which fits the
      // buffer.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escaped;
    } else {
      const std::string piece = zelvo_common::debug_quoted(std::string_view(text).substr(i, decoded.size));
      // debug_quoted puts quotes around each piece; they are cut off here, so that only the pair
      // around the whole path remains. The bytes 'a', 0xff, 'b' come out as "a\xffb".
      out += piece.substr(1, piece.size() - 2);
    }
    i += decoded.size;
  }
  out += '"';
  return out;
}

std::expected<std::string, CliError> id_from_path(const fs::path& path) {
  if (auto id = session_id_from_path(path)) return std::move(*id);
  return std::unexpected(CliError("Could not extract session ID from path: " + quoted_path(path)));
}

// The newest user or scheduled session whose name or id is exactly `name`.
boost::asio::awaitable<std::expected<std::string, CliError>> find_by_name(session::SessionStore& store,
                                                                          std::string name) {
  std::vector<session::SessionType> types{session::SessionType::User, session::SessionType::Scheduled};
  auto sessions = co_await session::list_session_summaries(store, std::move(types));
  if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
  for (const auto& s : *sessions) {
    // The first match in listing order wins, and a name counts as much as an id. If one session's
    // name equals another's id, the one listed earlier is returned.
    if (s.name == name || s.id == name) co_return s.id;
  }
  co_return std::unexpected(CliError("No session found with name '" + name + "'"));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CliError>> resume_session(
    session::SessionStore& store, std::optional<Identifier> identifier) {
  using Result = std::expected<std::optional<std::string>, CliError>;
  if (!identifier) {
    // Only user sessions qualify here, whereas find_by_name also considers scheduled ones.
    std::vector<session::SessionType> types{session::SessionType::User};
    auto newest = co_await session::newest_session_id(store, std::move(types));
    // The result has two layers: the outer one holds a store failure, the inner one is empty when
    // there is no user session. Each needs its own test before the id can be read.
    if (!newest) co_return std::unexpected(store_failure(std::move(newest.error())));
    if (!*newest) co_return std::unexpected(CliError("No session found to resume"));
    co_return Result(std::move(*newest));
  }
  if (identifier->session_id) co_return Result(std::move(*identifier->session_id));
  if (identifier->name) {
    auto found = co_await find_by_name(store, std::move(*identifier->name));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return Result(std::move(*found));
  }
  if (identifier->path) {
    auto id = id_from_path(*identifier->path);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return Result(std::move(*id));
  }
  // Reached when an identifier was passed but its id, name and path are all unset.
  co_return std::unexpected(CliError("Invalid identifier"));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CliError>> create_cli_session(
    session::SessionStore& store, std::optional<std::string> name, zelvo::config::ZelvoMode mode) {
  using Result = std::expected<std::optional<std::string>, CliError>;
  std::error_code ec;
  fs::path working_dir = fs::current_path(ec);
  // The current directory can't be determined when, for example, it has been deleted. This is
  // checked first, so no session is created in that case.
  if (ec) co_return std::unexpected(CliError(ec.message()));

  // The name is copied, not moved, because it is read again after the session has been created.
  std::string given = name ? *name : std::string(kCliSessionName);
  auto created = co_await session::create_session(store, std::move(working_dir), std::move(given),
                                                  session::SessionType::User, mode);
  if (!created) co_return std::unexpected(store_failure(std::move(created.error())));
  // Runs only for a name that was passed in, so the default "CLI Session" is never recorded as the
  // user's choice. It needs the new session's id and so has to follow the creation.
  if (name) {
    // Stores the trimmed name as the user's own; a blank one leaves the update empty.
    auto update = session::session_update_user_name(session::new_session_update(nullptr, created->id), *name);
    auto applied = co_await session::store_apply_session_update(store, std::move(update));
    if (!applied) co_return std::unexpected(store_failure(std::move(applied.error())));
  }
  co_return Result(std::move(created->id));
}

}  // namespace

// Works on the text of the path alone: the file need not exist and nothing is read from the disk.
std::optional<std::string> session_id_from_path(const fs::path& path) {
  // The path's components as a component walk sees them: empty pieces (a trailing separator)
  // and "." after the first are not components.
  std::vector<fs::path> components;
  for (const auto& element : path) {
    if (element.empty()) continue;
    // A leading "." is kept so that the path "." still has a last component, which is then refused
    // below. In "dir/x.jsonl/." the final "." is dropped and the result is "x".
    if (element == "." && !components.empty()) continue;
    components.push_back(element);
  }
  if (components.empty()) return std::nullopt;
  const fs::path& last = components.back();
  if (last == "." || last == ".." || last.has_root_directory() || last.has_root_name()) return std::nullopt;

  std::string name = last.native();
  const auto dot = name.rfind('.');
  // "a.b.jsonl" becomes "a.b", while ".hidden" keeps its whole name because its only dot is at
  // position 0.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  if (!zelvo_common::is_valid_utf8(name)) return std::nullopt;
  return name;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CliError>> resolve_session_identifier(
    session::SessionStore& store, std::optional<Identifier> identifier, bool resume, bool no_session,
    zelvo::config::ZelvoMode mode) {
  using Result = std::expected<std::optional<std::string>, CliError>;
  // This comes before the other rules, so it also overrides a request to resume. The empty
  // optional is a success, and callers have to tell it apart from an error before they use the id.
  if (no_session) co_return Result(std::nullopt);
  if (resume) {
    auto resumed = co_await resume_session(store, std::move(identifier));
    co_return resumed;
  }
  if (identifier && identifier->session_id) {
    co_return std::unexpected(CliError("Cannot use --session-id without --resume"));
  }
  std::optional<std::string> name;
  // A new session takes over only the name. A path in the identifier plays no part unless
  // resuming.
  if (identifier) name = std::move(identifier->name);
  auto created = co_await create_cli_session(store, std::move(name), mode);
  co_return created;
}

// An id that was given or taken from a path is returned without asking the store, so the caller
// must allow for a session that doesn't exist. Only the search by name confirms one.
boost::asio::awaitable<std::expected<std::string, CliError>> lookup_session_id(session::SessionStore& store,
                                                                               Identifier identifier) {
  if (identifier.session_id) co_return std::move(*identifier.session_id);
  if (identifier.name) {
    auto found = co_await find_by_name(store, std::move(*identifier.name));
    co_return found;
  }
  if (identifier.path) co_return id_from_path(*identifier.path);
  co_return std::unexpected(CliError("No identifier provided"));
}

}  // namespace zelvo_cli
