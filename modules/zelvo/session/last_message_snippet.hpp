#pragma once

// The one-line preview of a session's conversation shown in session lists: the start of the
// text the user can see in the newest message that has any. Only the newest few messages of a
// session are looked at.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// Newest messages of each session that are examined for a snippet.
inline constexpr std::int64_t kSnippetScanMessages = 8;
// Characters (code points) a snippet keeps before its ellipsis.
inline constexpr std::size_t kSnippetMaxChars = 128;

// Sessions per snippet statement (the most parts SQLite joins in one compound select).
inline constexpr std::size_t kSnippetSessionsPerStatement = 500;

// One message row as the snippet statement reads it; the time as stored.
struct SnippetMessageRow {
  std::int64_t row_id = 0;
  std::string session_id;
  std::string role;
  std::string content_json;
  std::int64_t created_timestamp = 0;
  std::optional<std::string> metadata_json;
  std::optional<std::string> message_id;
};

// None for a role other than "user" or "assistant" and for content that does not parse;
// metadata that is missing or does not parse counts as the default (visible).
std::optional<zelvo_provider_types::Message> snippet_row_to_message(SnippetMessageRow row);

// The user-visible text of the message on one line (white space runs become one space), cut to
// `max_chars` code points with "…" when longer; none when the message is hidden from the user or
// has no such text.
std::optional<std::string> message_snippet(const zelvo_provider_types::Message& message, std::size_t max_chars);

using SnippetMap = std::unordered_map<std::string, std::string>;

namespace blocking {

// One statement for up to 500 ids, outside any transaction. Sessions without a usable message among
// their newest ones have no entry.
StoreResult<SnippetMap> fetch_last_message_snippets(sql::ConnectionPool& pool, std::span<const std::string> session_ids);

}  // namespace blocking

// Borrows `session_ids` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<SnippetMap>> fetch_last_message_snippets(SessionPool pool,
                                                                            std::span<const std::string> session_ids);

}  // namespace zelvo::session
