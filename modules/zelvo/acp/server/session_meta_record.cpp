/*
 * The session summary is made in two steps: the stored session is copied into a plain record, and
 * the record is then written through a table that pairs JSON keys with members. The same table
 * names the parsers for times and the session type, so both directions share one set of keys.
 */
#include "zelvo/acp/server/session_meta_record.hpp"

#include "zelvo-common/record_table.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::acp {

// A field added to the record needs an entry here and a copy in session_meta_of; without the entry
// it is not part of the JSON, and without the copy it keeps its default value.
constexpr auto describe(zelvo_common::Described<SessionMeta>) {
  using namespace zelvo_common::table;
  using M = SessionMeta;
  return record<M>("struct SessionMeta", required("messageCount", &M::message_count),
                   required("createdAt", &M::created_at).read_with(zelvo_common::read_rfc3339),
                   optional("lastMessageAt", &M::last_message_at).read_with(zelvo_common::read_rfc3339),
                   optional("archivedAt", &M::archived_at).read_with(zelvo_common::read_rfc3339),
                   required("userSetName", &M::user_set_name),
                   required("sessionType", &M::session_type).read_with(session::read_session_type),
                   required("hasRecipe", &M::has_recipe), optional("projectId", &M::project_id),
                   optional("providerId", &M::provider_id), optional("modelId", &M::model_id),
                   optional("lastMessageSnippet", &M::last_message_snippet));
}

SessionMeta session_meta_of(const session::Session& session) {
  SessionMeta meta;
  meta.message_count = session.message_count;
  meta.created_at = session.created_at;
  meta.last_message_at = session.last_message_at;
  meta.archived_at = session.archived_at;
  meta.user_set_name = session.user_set_name;
  meta.session_type = session.session_type;
  meta.has_recipe = session.recipe.has_value();
  meta.project_id = session.project_id;
  meta.provider_id = session.provider_name;
  // The model's name lives inside the optional model settings, so without them `model_id` stays
  // empty and its key is left out.
  if (session.model_config) meta.model_id = session.model_config->model_name;
  meta.last_message_snippet = session.last_message_snippet;
  return meta;
}

void write_json(zelvo_common::JsonWriter& w, const SessionMeta& meta) { zelvo_common::write_described(w, meta); }

nlohmann::ordered_json build_session_meta(const session::Session& session) {
  auto written = zelvo_common::to_json_value(session_meta_of(session));
  // Callers get an object even when the record was written as something else, so they can add keys
  // without a type check.
  if (!written.is_object()) return nlohmann::ordered_json::object();
  return written;
}

}  // namespace zelvo::acp
