#pragma once

// The short summary of a stored session that answers about a session carry in their `_meta`:
// counts, times, kind and the provider and model it last used. The session's id and name are not
// part of it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

struct SessionMeta {
  std::uint64_t message_count = 0;
  zelvo_common::UtcDateTime created_at;
  std::optional<zelvo_common::UtcDateTime> last_message_at;
  std::optional<zelvo_common::UtcDateTime> archived_at;
  bool user_set_name = false;
  session::SessionType session_type = session::SessionType::User;
  bool has_recipe = false;
  std::optional<std::string> project_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> last_message_snippet;
  bool operator==(const SessionMeta&) const = default;
};

SessionMeta session_meta_of(const session::Session& session);

// {"messageCount", "createdAt", "lastMessageAt"?, "archivedAt"?, "userSetName", "sessionType",
// "hasRecipe", "projectId"?, "providerId"?, "modelId"?, "lastMessageSnippet"?}: the optional keys
// only when they have a value, times as RFC 3339 in UTC.
void write_json(zelvo_common::JsonWriter& w, const SessionMeta& meta);

// The session's summary as a JSON object; an empty object should it not be written as one.
nlohmann::ordered_json build_session_meta(const session::Session& session);

}  // namespace zelvo::acp
