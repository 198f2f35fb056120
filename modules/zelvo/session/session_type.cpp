/*
 * Converts between a session kind and its text by using the enumerator's number as an index into
 * kSessionTypeNames, so the enum and the array must keep the same order.
 */
#include "zelvo/session/session_type.hpp"

namespace zelvo::session {

std::string_view serialize_session_type(SessionType type) {
  // at() throws std::out_of_range for a number outside 0 to 6.
  return kSessionTypeNames.at(static_cast<std::size_t>(type));
}

SessionType session_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kSessionTypeNames.size(); ++i) {
    // "gateway" matches at index 5 and becomes the enumerator numbered 5.
    if (kSessionTypeNames[i] == text) return static_cast<SessionType>(i);
  }
  return SessionType::User;
}

zelvo_common::ReadResult<SessionType> read_session_type(const zelvo_common::JsonNode& node) {
  auto index = zelvo_common::read_unit_variant(node, kSessionTypeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<SessionType>(*index);
}

void write_json(zelvo_common::JsonWriter& w, SessionType type) { w.string(serialize_session_type(type)); }

}  // namespace zelvo::session
