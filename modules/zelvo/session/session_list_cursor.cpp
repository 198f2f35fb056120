/*
 * Turns a place in the session listing, together with the filters in force, into one text token
 * and back. Encoding hashes the filters, puts position and hash into a JSON object and
 * base64-encodes it. Decoding undoes those steps, hashes the filters of the present call with the
 * same function and compares the two hashes. Nothing is kept between calls, so both directions
 * depend on the hash being computed identically each time. Unusable cursor text is reported as
 * invalid parameters, a JSON encoding failure as an internal error.
 */
#include "zelvo/session/session_list_cursor.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "zelvo-common/base64.hpp"
#include "zelvo-common/date_time.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/sha256.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::session {

namespace {

constexpr std::string_view kMalformed = "malformed session list cursor";
constexpr std::string_view kMismatch = "session list cursor does not match filters";

SessionListCursorError invalid(std::string_view data) {
  return {SessionListCursorError::Kind::InvalidParams, std::string(data)};
}

SessionListCursorError internal(std::string_view what, std::string_view cause) {
  return {SessionListCursorError::Kind::Internal, std::string(what) + ": " + std::string(cause)};
}

struct Token {
  std::optional<zelvo_common::UtcDateTime> sort_at;
  std::optional<std::string> session_id;
  std::optional<std::string> filter_hash;
};

// Sets `slot` from a string value; false for another type or a second value.
template <class T, class Convert>
bool take(std::optional<T>& slot, const zelvo_common::JsonNode& value, Convert convert) {
  // A filled slot is refused rather than overwritten, so an object with both sort_at and
  // updated_at fails: they share one slot.
  if (slot || !value.is_string()) return false;
  auto converted = convert(value.as_string());
  if (!converted) return false;
  slot = std::move(*converted);
  return true;
}

std::optional<zelvo_common::UtcDateTime> read_time(std::string_view text) {
  auto t = zelvo_common::parse_rfc3339(text);
  return t ? std::optional(*t) : std::nullopt;
}

// Accepts the empty string too; decode_session_list_cursor refuses an empty id or hash afterwards.
std::optional<std::string> read_text(std::string_view text) { return std::string(text); }

std::optional<Token> read_token(std::string_view json) {
  auto tree = zelvo_common::parse_json_tree(json);
  if (!tree) return std::nullopt;
  Token token;
  // The array form has no names, so its order is fixed: sort time, session id, filter hash. The
  // size test has to come first because the items are then read by index.
  if (tree->is_array()) {
    const auto& items = tree->as_array();
    if (items.size() != 3 || !take(token.sort_at, items[0], read_time) || !take(token.session_id, items[1], read_text) ||
        !take(token.filter_hash, items[2], read_text)) {
      return std::nullopt;
    }
  } else if (tree->is_object()) {
    for (const auto& member : tree->as_object()) {
      bool ok = true;
      // Either name supplies the sort time. A member with an unknown key leaves ok true and is
      // skipped.
      if (member.key == "sort_at" || member.key == "updated_at") {
        ok = take(token.sort_at, member.value, read_time);
      } else if (member.key == "session_id") {
        ok = take(token.session_id, member.value, read_text);
      } else if (member.key == "filter_hash") {
        ok = take(token.filter_hash, member.value, read_text);
      }
      if (!ok) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Needed for the object form, where a member may be absent; callers can then dereference all
  // three fields.
  if (!token.sort_at || !token.session_id || !token.filter_hash) return std::nullopt;
  return token;
}

}  // namespace

CursorResult<std::string> session_list_filter_hash(const SessionListFilters& filters) {
  std::vector<std::string> types;
  for (auto type : filters.session_types) types.emplace_back(serialize_session_type(type));
  // Sorting makes the hash independent of the order in which types were given. Duplicates stay,
  // and tags further down keep their given order, so both of those do change the hash.
  std::sort(types.begin(), types.end());

  // The ordered variant writes members in insertion order. The hash covers that exact text, so
  // renaming, moving or adding a member makes cursors already handed out fail as a mismatch.
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  set["cwd"] = filters.working_dir ? nlohmann::ordered_json(zelvo_common::to_valid_utf8(filters.working_dir->native()))
                                   : nlohmann::ordered_json(nullptr);
  set["sessionTypes"] = types;
  set["keyword"] = filters.keyword ? nlohmann::ordered_json(*filters.keyword) : nlohmann::ordered_json(nullptr);
  // The member is left out when there are no tags, unlike cwd and keyword, which become null. A
  // tag (env, prod) is written as "tags":[["env","prod"]].
  if (!filters.tags.empty()) {
    auto tags = nlohmann::ordered_json::array();
    for (const auto& [key, value] : filters.tags) tags.push_back({key, value});
    set["tags"] = std::move(tags);
  }
  set["onlySessionsWithMessages"] = true;
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. The path was converted above, but keyword
    // and tags go in as given.
    text = set.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(internal("Failed to encode session list filters", e.what()));
  }
  return zelvo_common::base64url_encode_unpadded(zelvo_common::sha256_digest(text));
}

CursorResult<std::string> encode_session_list_cursor(const SessionListPosition& position,
                                                     const SessionListFilters& filters) {
  auto hash = session_list_filter_hash(filters);
  if (!hash) return std::unexpected(std::move(hash.error()));
  nlohmann::ordered_json token = nlohmann::ordered_json::object();
  token["sort_at"] = zelvo_common::format_rfc3339(position.sort_at);
  token["session_id"] = position.session_id;
  token["filter_hash"] = std::move(*hash);
  try {
    return zelvo_common::base64url_encode_unpadded(token.dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(internal("Failed to encode session list cursor", e.what()));
  }
}

CursorResult<std::optional<SessionListPosition>> decode_session_list_cursor(std::optional<std::string_view> cursor,
                                                                            const SessionListFilters& filters) {
  // A missing cursor is a success holding no position, which callers can tell apart from an error.
  if (!cursor) return std::optional<SessionListPosition>();
  auto bytes = zelvo_common::base64url_decode_unpadded(*cursor);
  if (!bytes) return std::unexpected(invalid(kMalformed));
  auto token = read_token(*bytes);
  if (!token || token->session_id->empty() || token->filter_hash->empty()) return std::unexpected(invalid(kMalformed));
  auto hash = session_list_filter_hash(filters);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // Continuing under other filters would resume in a different set of sessions, so the position is
  // returned only when the hashes are equal.
  if (*hash != *token->filter_hash) return std::unexpected(invalid(kMismatch));
  return std::optional(SessionListPosition{std::move(*token->session_id), *token->sort_at});
}

}  // namespace zelvo::session
