#pragma once

// Records that the agent hands to its client interface as JSON values inside larger documents:
// the summary of a session on the ACP session entries, and the metadata of an app's resource.
// Keys are camelCase in the order below; optional members are left out when absent. Both the
// compact text and the generic value come from the one writer of each record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::session {

struct SessionMeta {
  std::uint64_t message_count = 0;
  zelvo_common::UtcDateTime created_at;
  std::optional<zelvo_common::UtcDateTime> last_message_at;
  std::optional<zelvo_common::UtcDateTime> archived_at;
  bool user_set_name = false;
  SessionType session_type = SessionType::User;
  bool has_recipe = false;
  std::optional<std::string> project_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> last_message_snippet;
  bool operator==(const SessionMeta&) const = default;
};

// The summary of a session: its provider name as the provider id, the model name of its model
// settings as the model id.
SessionMeta session_meta(const Session& session);

struct CspMetadata {
  std::optional<std::vector<std::string>> connect_domains;
  std::optional<std::vector<std::string>> resource_domains;
  std::optional<std::vector<std::string>> frame_domains;
  std::optional<std::vector<std::string>> base_uri_domains;
  bool operator==(const CspMetadata&) const = default;
};

// A flag is written (as true) only when set.
struct PermissionsMetadata {
  bool camera = false;
  bool microphone = false;
  bool geolocation = false;
  bool clipboard_write = false;
  bool operator==(const PermissionsMetadata&) const = default;
};

struct UiMetadata {
  std::optional<CspMetadata> csp;
  // Left out when no flag is set.
  PermissionsMetadata permissions;
  std::optional<std::string> domain;
  std::optional<bool> prefers_border;
  bool operator==(const UiMetadata&) const = default;
};

// The `_meta` of an app's resource.
struct ResourceMetadata {
  std::optional<UiMetadata> ui;
  bool operator==(const ResourceMetadata&) const = default;
};

void write_json(zelvo_common::JsonWriter& w, const SessionMeta& meta);
void write_json(zelvo_common::JsonWriter& w, const CspMetadata& csp);
void write_json(zelvo_common::JsonWriter& w, const PermissionsMetadata& permissions);
void write_json(zelvo_common::JsonWriter& w, const UiMetadata& ui);
void write_json(zelvo_common::JsonWriter& w, const ResourceMetadata& meta);

}  // namespace zelvo::session
