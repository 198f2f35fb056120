#pragma once

// The kind of a session (what created it): its one text form, read strictly from JSON and
// leniently from stored rows.

#include <array>
#include <string_view>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::session {

// In declaration order, which is also the order error messages list them in.
inline constexpr std::array<std::string_view, 7> kSessionTypeNames = {"user",     "scheduled", "sub_agent", "hidden",
                                                                       "terminal", "gateway",   "acp"};

// "user", "scheduled", "sub_agent", "hidden", "terminal", "gateway" or "acp".
std::string_view serialize_session_type(SessionType type);

// The kind whose text equals `text` byte for byte; any other text, the empty one included, is
// User. Never fails: this is how stored rows are read.
SessionType session_type_from_text(std::string_view text);

// A JSON string naming a kind exactly, or a one-member object {"<kind>": null}.
zelvo_common::ReadResult<SessionType> read_session_type(const zelvo_common::JsonNode& node);

void write_json(zelvo_common::JsonWriter& w, SessionType type);

}  // namespace zelvo::session
