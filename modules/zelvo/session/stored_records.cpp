/*
 * Reduces a session to its summary and writes that summary, and the metadata of an app's resource,
 * as JSON objects. The writers nest: a resource's writer reaches the UI writer, which reaches
 * those for the content policy and the permissions, and each emits one complete object. The order
 * of the calls is the order of the members in the output.
 */
#include "zelvo/session/stored_records.hpp"

#include "zelvo/session/session_type.hpp"

namespace zelvo::session {

SessionMeta session_meta(const Session& s) {
  SessionMeta meta;
  meta.message_count = s.message_count;
  meta.created_at = s.created_at;
  meta.last_message_at = s.last_message_at;
  meta.archived_at = s.archived_at;
  meta.user_set_name = s.user_set_name;
  meta.session_type = s.session_type;
  // Only the presence of a recipe is passed on, not its content.
  meta.has_recipe = s.recipe.has_value();
  meta.project_id = s.project_id;
  meta.provider_id = s.provider_name;
  // Without model settings model_id stays empty, so modelId is left out of the output.
  if (s.model_config) meta.model_id = s.model_config->model_name;
  meta.last_message_snippet = s.last_message_snippet;
  return meta;
}

namespace {

template <class T>
void write_if(zelvo_common::JsonWriter& w, std::string_view name, const std::optional<T>& value) {
  // Checked before the key goes out, since a key without a value would break the document.
  if (!value) return;
  w.key(name);
  write_json(w, *value);
}

void write_list_if(zelvo_common::JsonWriter& w, std::string_view name, const std::optional<std::vector<std::string>>& list) {
  // An absent list writes nothing, while a present but empty one writes its key with [], so the
  // two stay distinct.
  if (!list) return;
  w.key(name);
  w.begin_array();
  for (const auto& item : *list) w.string(item);
  w.end_array();
}

void write_flag(zelvo_common::JsonWriter& w, std::string_view name, bool set) {
  if (set) w.member(name, true);
}

}  // namespace

void write_json(zelvo_common::JsonWriter& w, const SessionMeta& m) {
  w.begin_object();
  w.member("messageCount", m.message_count);
  w.key("createdAt");
  write_json(w, m.created_at);
  write_if(w, "lastMessageAt", m.last_message_at);
  write_if(w, "archivedAt", m.archived_at);
  w.member("userSetName", m.user_set_name);
  w.member("sessionType", serialize_session_type(m.session_type));
  w.member("hasRecipe", m.has_recipe);
  w.member_if("projectId", m.project_id);
  w.member_if("providerId", m.provider_id);
  w.member_if("modelId", m.model_id);
  w.member_if("lastMessageSnippet", m.last_message_snippet);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const CspMetadata& csp) {
  w.begin_object();
  write_list_if(w, "connectDomains", csp.connect_domains);
  write_list_if(w, "resourceDomains", csp.resource_domains);
  write_list_if(w, "frameDomains", csp.frame_domains);
  write_list_if(w, "baseUriDomains", csp.base_uri_domains);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const PermissionsMetadata& p) {
  w.begin_object();
  write_flag(w, "camera", p.camera);
  write_flag(w, "microphone", p.microphone);
  write_flag(w, "geolocation", p.geolocation);
  write_flag(w, "clipboardWrite", p.clipboard_write);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const UiMetadata& ui) {
  w.begin_object();
  write_if(w, "csp", ui.csp);
  // The default value has every flag false, so this avoids writing an empty permissions object.
  // The csp member has no such check: one that is present without lists is written as {}.
  if (ui.permissions != PermissionsMetadata{}) {
    w.key("permissions");
    write_json(w, ui.permissions);
  }
  w.member_if("domain", ui.domain);
  w.member_if("prefersBorder", ui.prefers_border);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const ResourceMetadata& meta) {
  w.begin_object();
  write_if(w, "ui", meta.ui);
  w.end_object();
}

}  // namespace zelvo::session
