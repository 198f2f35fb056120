#pragma once

// The opaque cursor of the desktop protocol's session list: the keyset position of the next page
// together with a digest of the filters it was made for, as URL-safe base64 (no padding) of a
// compact JSON object {"sort_at", "session_id", "filter_hash"}. A cursor is refused with other
// filters; the page size is not part of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/session/session_listing.hpp"

namespace zelvo::session {

struct SessionListCursorError {
  enum class Kind : std::uint8_t { InvalidParams, Internal };
  Kind kind = Kind::InvalidParams;
  // The error's data text.
  std::string data;

  // The JSON-RPC error code: -32602 for invalid parameters, -32603 for an internal error.
  int code() const { return kind == Kind::InvalidParams ? -32602 : -32603; }
  bool operator==(const SessionListCursorError&) const = default;
};

template <class T>
using CursorResult = std::expected<T, SessionListCursorError>;

// The filters a cursor is tied to.
struct SessionListFilters {
  std::optional<std::filesystem::path> working_dir;
  std::vector<SessionType> session_types;
  std::optional<std::string> keyword;
  std::vector<SessionTag> tags;
};

// SHA-256 of the compact JSON of the filters (session types sorted), URL-safe base64 unpadded.
CursorResult<std::string> session_list_filter_hash(const SessionListFilters& filters);

CursorResult<std::string> encode_session_list_cursor(const SessionListPosition& position,
                                                     const SessionListFilters& filters);

// No cursor text: no position. A cursor that cannot be read is "malformed session list cursor";
// one made for other filters "session list cursor does not match filters".
CursorResult<std::optional<SessionListPosition>> decode_session_list_cursor(std::optional<std::string_view> cursor,
                                                                            const SessionListFilters& filters);

}  // namespace zelvo::session
