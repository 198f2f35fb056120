/*
 * Finds a preview line for each of many sessions. One compound statement per chunk of ids collects
 * the newest rows of each session; the rows are then sorted newest first, and each is decoded and
 * reduced to a line until its session has one. Rows that cannot be decoded or show the user no
 * text are passed over, so an older message can supply the line. The coroutine form runs the same
 * work on the database threads.
 */
#include "zelvo/session/last_message_snippet.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::Message;
using zelvo_provider_types::Role;

// One part of the compound statement, with two parameters: the session id and the row limit. The
// inner SELECT is needed because SQLite takes ORDER BY and LIMIT only at the end of a whole
// compound, not on its parts. The column order is the one `read_row` counts on.
constexpr std::string_view kNewestOfSession =
    "SELECT row_id, session_id, role, content_json, created_timestamp, metadata_json, message_id\n"
    "FROM (\n"
    "    SELECT id AS row_id, session_id, role, content_json, created_timestamp, metadata_json, message_id\n"
    "    FROM messages\n"
    "    WHERE session_id = ?\n"
    "    ORDER BY created_timestamp DESC, id DESC\n"
    "    LIMIT ?\n"
    ")";

// Without annotations or an audience the text is for everyone; an audience that is present but
// empty shows it to nobody.
bool shown_to_user(const zelvo_provider_types::TextContent& text) {
  if (!text.annotations || !text.annotations->audience) return true;
  const auto& audience = *text.annotations->audience;
  return std::find(audience.begin(), audience.end(), Role::User) != audience.end();
}

// Reads by position, so the indexes 0 to 6 must follow the select list of `kNewestOfSession`.
sql::Result<SnippetMessageRow> read_row(const sql::Row& row) {
  SnippetMessageRow out;
  auto row_id = row.int64(0);
  if (!row_id) return std::unexpected(std::move(row_id.error()));
  out.row_id = *row_id;
  auto session_id = row.text(1);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  out.session_id = std::move(*session_id);
  auto role = row.text(2);
  if (!role) return std::unexpected(std::move(role.error()));
  out.role = std::move(*role);
  auto content = row.text(3);
  if (!content) return std::unexpected(std::move(content.error()));
  out.content_json = std::move(*content);
  auto created = row.int64(4);
  if (!created) return std::unexpected(std::move(created.error()));
  out.created_timestamp = *created;
  auto metadata = row.optional_text(5);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  out.metadata_json = std::move(*metadata);
  auto message_id = row.optional_text(6);
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  out.message_id = std::move(*message_id);
  return out;
}

}  // namespace

std::optional<Message> snippet_row_to_message(SnippetMessageRow row) {
  Message message;
  if (row.role == "user") {
    message.role = Role::User;
  } else if (row.role == "assistant") {
    message.role = Role::Assistant;
  } else {
    return std::nullopt;
  }
  auto content = zelvo_provider_types::content_list_from_json(row.content_json);
  if (!content) return std::nullopt;
  message.content = std::move(*content);
  // Unlike unreadable content, unreadable metadata does not discard the message: the default
  // metadata stays in place.
  if (row.metadata_json) {
    auto metadata = zelvo_common::read_from_text(*row.metadata_json, zelvo_provider_types::read_message_metadata);
    if (metadata) message.metadata = std::move(*metadata);
  }
  message.id = std::move(row.message_id);
  message.created = row.created_timestamp;
  return message;
}

std::optional<std::string> message_snippet(const Message& message, std::size_t max_chars) {
  if (!message.metadata.user_visible) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& item : message.content) {
    const auto* text = std::get_if<zelvo_provider_types::TextContent>(&item);
    if (text == nullptr || !shown_to_user(*text)) continue;
    // Keeps the last word of one item apart from the first of the next; the newline becomes a
    // space below.
    if (!first) joined += '\n';
    joined += text->text;
    first = false;
  }
  std::string line;
  // Splitting also drops white space at both ends, so text made of nothing else leaves `line`
  // empty and gives no snippet.
  for (auto piece : zelvo_common::split_whitespace(joined)) {
    if (!line.empty()) line += ' ';
    line += piece;
  }
  if (line.empty()) return std::nullopt;
  // A size in bytes, which can therefore be compared with `line.size()`: equal means that the
  // whole line fits.
  const std::size_t kept = zelvo_common::char_prefix_size(line, max_chars);
  if (kept == line.size()) return line;
  // The cut may fall just after a space. With `max_chars` 6, "hello world" is cut to "hello " and
  // becomes "hello…". The ellipsis comes on top of `max_chars`.
  std::string out(zelvo_common::trim_whitespace(std::string_view(line).substr(0, kept)));
  out += "\u2026";
  return out;
}

namespace blocking {

StoreResult<SnippetMap> fetch_last_message_snippets(sql::ConnectionPool& pool, std::span<const std::string> session_ids) {
  SnippetMap snippets;
  snippets.reserve(session_ids.size());
  if (session_ids.empty()) return snippets;

  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  std::vector<SnippetMessageRow> rows;
  // One statement for a page; SQLite refuses a compound select of more than 500 parts, so a
  // longer list takes one statement per 500 sessions.
  for (std::size_t first = 0; first < session_ids.size(); first += kSnippetSessionsPerStatement) {
    // The last chunk may be shorter: 1200 ids give chunks of 500, 500 and 200.
    const auto chunk = session_ids.subspan(first, std::min(kSnippetSessionsPerStatement, session_ids.size() - first));
    std::string text;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (i > 0) text += " UNION ALL ";
      text += kNewestOfSession;
    }
    auto stmt = (*connection)->prepare(text);
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    // Parameters are numbered from 1 through all parts of the statement, so the third session of a
    // chunk has its id at 5 and its limit at 6.
    int index = 1;
    for (const auto& id : chunk) {
      stmt->bind(index++, id);
      stmt->bind(index++, kSnippetScanMessages);
    }
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(StoreError::from(std::move(more.error())));
      if (!*more) break;
      auto row = read_row(stmt->row());
      if (!row) return std::unexpected(StoreError::from(std::move(row.error())));
      rows.push_back(std::move(*row));
    }
  }
  // UNION ALL promises no order across its parts. The swapped operands sort sessions ascending but
  // time and row id descending: rows 4, 5 and 7 with times 10, 12 and 12 come out as 7, 5, 4.
  std::sort(rows.begin(), rows.end(), [](const SnippetMessageRow& a, const SnippetMessageRow& b) {
    return std::tie(a.session_id, b.created_timestamp, b.row_id) < std::tie(b.session_id, a.created_timestamp, a.row_id);
  });
  for (auto& row : rows) {
    // The newest usable row has already won, so older ones are not parsed. This also absorbs the
    // repeated rows of an id listed twice.
    if (snippets.contains(row.session_id)) continue;
    // Copied first, since the row is moved away in the next step.
    std::string session_id = row.session_id;
    auto message = snippet_row_to_message(std::move(row));
    if (!message) continue;
    auto snippet = message_snippet(*message, kSnippetMaxChars);
    if (!snippet) continue;
    snippets.emplace(std::move(session_id), std::move(*snippet));
  }
  return snippets;
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<SnippetMap>> fetch_last_message_snippets(SessionPool pool,
                                                                            std::span<const std::string> session_ids) {
  co_return co_await on_database_threads([&] { return blocking::fetch_last_message_snippets(*pool, session_ids); });
}

}  // namespace zelvo::session
