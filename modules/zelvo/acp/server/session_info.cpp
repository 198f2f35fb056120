/*
 * A stored session is copied into the protocol's session entry, and the facts that have no field
 * there are gathered in an ordered JSON object that becomes its `_meta`. An optional fact gets a
 * key only when the session has it, so a client meets a missing key and not a null. Only the
 * entry's own update time goes through the offset rewrite; the times in the meta keep the
 * formatter's text.
 */
#include "zelvo/acp/server/session_info.hpp"

#include "zelvo-common/date_time.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// The entry's update time carries its offset as "+00:00".
std::string with_numeric_offset(std::string text) {
  // Only a final "Z" is swapped: "10:20:30Z" becomes "10:20:30+00:00", and empty text or another
  // ending passes through unchanged.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

zelvo_acp::SessionInfo session_info_from_session(const session::Session& session) {
  zelvo_acp::SessionInfo info;
  info.session_id = session.id;
  info.cwd = session.working_dir.string();
  // A session without a name leaves the title unset instead of sending an empty string.
  if (!session.name.empty()) info.title = session.name;
  info.updated_at = with_numeric_offset(zelvo_common::format_rfc3339(session.updated_at));

  Json meta = Json::object();
  meta["messageCount"] = session.message_count;
  meta["createdAt"] = zelvo_common::format_rfc3339(session.created_at);
  if (session.last_message_at) meta["lastMessageAt"] = zelvo_common::format_rfc3339(*session.last_message_at);
  if (session.archived_at) meta["archivedAt"] = zelvo_common::format_rfc3339(*session.archived_at);
  meta["userSetName"] = session.user_set_name;
  meta["sessionType"] = std::string(session::serialize_session_type(session.session_type));
  meta["hasRecipe"] = session.recipe.has_value();
  if (session.project_id) meta["projectId"] = *session.project_id;
  if (session.provider_name) meta["providerId"] = *session.provider_name;
  if (session.model_config) meta["modelId"] = session.model_config->model_name;
  if (session.last_message_snippet) meta["lastMessageSnippet"] = *session.last_message_snippet;
  info.meta = std::move(meta);
  return info;
}

}  // namespace zelvo::acp
