#include "zelvo/session/session_json.hpp"

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::session {

using zelvo_common::assign;
using zelvo_common::assign_optional;
using zelvo_common::FieldName;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;

namespace {

// Positions in declaration order: the order of the keys written and of the array form.
enum Slot : std::size_t {
  kId,
  kWorkingDir,
  kName,
  kUserSetName,
  kSessionType,
  kCreatedAt,
  kUpdatedAt,
  kExtensionData,
  kUsage,
  kAccumulatedUsage,
  kAccumulatedCost,
  kScheduleId,
  kRecipe,
  kUserRecipeValues,
  kConversation,
  kMessageCount,
  kLastMessageAt,
  kProviderName,
  kModelConfig,
  kZelvoMode,
  kArchivedAt,
  kProjectId,
  kParentSessionId,
  kLastMessageSnippet,
  kSystemPromptOverride,
  kSystemPromptExtras,
  kContainer,
  kSlotCount,
};

constexpr FieldName kNames[] = {
    {"id", kId},
    {"working_dir", kWorkingDir},
    {"name", kName},
    // Older records call the name a description.
    {"description", kName},
    {"user_set_name", kUserSetName},
    {"session_type", kSessionType},
    {"created_at", kCreatedAt},
    {"updated_at", kUpdatedAt},
    {"extension_data", kExtensionData},
    {"usage", kUsage},
    {"accumulated_usage", kAccumulatedUsage},
    {"accumulated_cost", kAccumulatedCost},
    {"schedule_id", kScheduleId},
    {"recipe", kRecipe},
    {"user_recipe_values", kUserRecipeValues},
    {"conversation", kConversation},
    {"message_count", kMessageCount},
    {"last_message_at", kLastMessageAt},
    {"provider_name", kProviderName},
    {"model_config", kModelConfig},
    {"zelvo_mode", kZelvoMode},
    {"archived_at", kArchivedAt},
    {"project_id", kProjectId},
    {"parent_session_id", kParentSessionId},
    {"last_message_snippet", kLastMessageSnippet},
    {"system_prompt_override", kSystemPromptOverride},
    {"system_prompt_extras", kSystemPromptExtras},
    {"container", kContainer},
};
static_assert(std::size(kNames) == kSlotCount + 1);

// An array may stop early only where every field after its end has a default; the optional
// fields without one (cost, schedule, recipe, values, conversation, provider, model settings)
// must be given, null allowed.
constexpr zelvo_common::DefaultedSlots kDefaulted{
    zelvo_common::DefaultedSlots::of({kUserSetName, kSessionType, kUsage, kAccumulatedUsage, kLastMessageAt}).mask |
    zelvo_common::DefaultedSlots::from(kZelvoMode).mask};

ReadResult<std::filesystem::path> read_path(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(zelvo_common::invalid_type(node, "path string"));
  return std::filesystem::path(node.as_string());
}

ReadResult<Conversation> read_conversation(const JsonNode& node) {
  // Messages are kept exactly as read: the conversation's repair pass belongs to whoever loads it.
  return zelvo_common::read_list<zelvo_provider_types::Message>(node, zelvo_provider_types::read_message);
}

ReadResult<recipe::Recipe> read_session_recipe(const JsonNode& node) {
  return recipe::read_recipe(node, recipe::Source::Json);
}

// The kind and the approval mode take a name or a one-member object. Read from text, anything
// else is refused as the JSON reader refuses a value that cannot start a name ("expected
// value"); a parsed value gets the reading layer's type error. Only values parsed from text know
// where they end.
template <class T>
auto name_reader(ReadResult<T> (*reader)(const JsonNode&)) {
  return [reader](const JsonNode& node) -> ReadResult<T> {
    const bool named = node.is_string() || (node.is_object() && node.as_object().size() == 1);
    if (!named && node.end_offset() != 0) return std::unexpected(ReadError{"expected value", node.end_offset()});
    return reader(node);
  };
}

ReadResult<void> read_field(std::size_t slot, const JsonNode& v, Session& s) {
  using zelvo_common::read_rfc3339_relaxed;
  using zelvo_common::read_string;
  switch (static_cast<Slot>(slot)) {
    case kId:
      return assign(s.id, v, read_string);
    case kWorkingDir:
      return assign(s.working_dir, v, read_path);
    case kName:
      return assign(s.name, v, read_string);
    case kUserSetName:
      return assign(s.user_set_name, v, zelvo_common::read_bool);
    case kSessionType:
      return assign(s.session_type, v, name_reader(read_session_type));
    case kCreatedAt:
      return assign(s.created_at, v, read_rfc3339_relaxed);
    case kUpdatedAt:
      return assign(s.updated_at, v, read_rfc3339_relaxed);
    case kExtensionData:
      return assign(s.extension_data, v, read_extension_data);
    case kUsage:
      return assign(s.usage, v, zelvo_provider_types::read_usage);
    case kAccumulatedUsage:
      return assign(s.accumulated_usage, v, zelvo_provider_types::read_usage);
    case kAccumulatedCost:
      return assign_optional(s.accumulated_cost, v, zelvo_common::read_f64);
    case kScheduleId:
      return assign_optional(s.schedule_id, v, read_string);
    case kRecipe:
      return assign_optional(s.recipe, v, read_session_recipe);
    case kUserRecipeValues:
      return assign_optional(s.user_recipe_values, v, zelvo_common::read_string_map);
    case kConversation:
      return assign_optional(s.conversation, v, read_conversation);
    case kMessageCount:
      return assign(s.message_count, v, zelvo_common::read_u64);
    case kLastMessageAt:
      return assign_optional(s.last_message_at, v, read_rfc3339_relaxed);
    case kProviderName:
      return assign_optional(s.provider_name, v, read_string);
    case kModelConfig:
      return assign_optional(s.model_config, v, zelvo_provider_types::read_model_config);
    case kZelvoMode:
      return assign(s.zelvo_mode, v, name_reader(config::read_zelvo_mode));
    case kArchivedAt:
      return assign_optional(s.archived_at, v, read_rfc3339_relaxed);
    case kProjectId:
      return assign_optional(s.project_id, v, read_string);
    case kParentSessionId:
      return assign_optional(s.parent_session_id, v, read_string);
    case kLastMessageSnippet:
      return assign_optional(s.last_message_snippet, v, read_string);
    case kSystemPromptOverride:
      return assign_optional(s.system_prompt_override, v, read_string);
    case kSystemPromptExtras:
      return assign(s.system_prompt_extras, v, zelvo_common::read_ordered_string_map);
    case kContainer:
      return assign_optional(s.container, v, read_container);
    case kSlotCount:
      break;
  }
  return {};
}

}  // namespace

ReadResult<Container> read_container(const JsonNode& node) {
  ZELVO_TRY(auto fields, Fields::scan_map_or_seq(node, {"id"}, "struct Container"));
  Container out;
  ZELVO_TRY(out.id, fields.required(0, zelvo_common::read_string));
  return out;
}

ReadResult<ExtensionData> read_extension_data(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "struct ExtensionData"));
  ExtensionData out;
  for (const auto& m : node.as_object()) out.insert_or_assign(m.key, m.value.to_json());
  return out;
}

ReadResult<Session> read_session(const JsonNode& node) {
  ZELVO_TRY(auto fields, Fields::scan_map_or_seq(node, kNames, "struct Session", kDefaulted));
  Session s;
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) { return read_field(slot, v, s); }));
  ZELVO_CHECK(fields.check_required({kId, kWorkingDir, kName, kCreatedAt, kUpdatedAt, kExtensionData, kMessageCount}));
  return s;
}

std::expected<Session, std::string> parse_session_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_session);
}

std::expected<Session, std::string> session_from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_session);
}

// --- writing -----------------------------------------------------------------------------------

namespace {

// An object of (name, value) entries, in the order the container holds them.
template <class Entries>
void write_entries(JsonWriter& w, const Entries& entries) {
  w.begin_object();
  for (const auto& [name, value] : entries) w.member(name, value);
  w.end_object();
}

}  // namespace

std::string extension_data_json(const ExtensionData& data) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  write_entries(w, data);
  return out;
}

void write_json(JsonWriter& w, const Container& container) {
  w.begin_object();
  w.member("id", container.id);
  w.end_object();
}

void write_json(JsonWriter& w, const Session& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("working_dir", s.working_dir.native());
  w.member("name", s.name);
  w.member("user_set_name", s.user_set_name);
  w.key("session_type");
  write_json(w, s.session_type);
  w.key("created_at");
  write_json(w, s.created_at);
  w.key("updated_at");
  write_json(w, s.updated_at);
  w.key("extension_data");
  write_entries(w, s.extension_data);
  w.key("usage");
  write_json(w, s.usage);
  w.key("accumulated_usage");
  write_json(w, s.accumulated_usage);
  // A cost that is not finite is written as null by the writer itself.
  w.member_or_null("accumulated_cost", s.accumulated_cost);
  w.member_or_null("schedule_id", s.schedule_id);
  w.write_or_null("recipe", s.recipe);
  w.key("user_recipe_values");
  if (s.user_recipe_values) {
    write_entries(w, *s.user_recipe_values);
  } else {
    w.null();
  }
  w.key("conversation");
  if (s.conversation) {
    w.begin_array();
    for (const auto& message : *s.conversation) write_json(w, message);
    w.end_array();
  } else {
    w.null();
  }
  w.member("message_count", s.message_count);
  w.write_or_null("last_message_at", s.last_message_at);
  w.member_or_null("provider_name", s.provider_name);
  w.write_or_null("model_config", s.model_config);
  w.member("zelvo_mode", config::serialize_zelvo_mode(s.zelvo_mode));
  w.write_or_null("archived_at", s.archived_at);
  w.member_or_null("project_id", s.project_id);
  w.member_or_null("parent_session_id", s.parent_session_id);
  w.member_or_null("last_message_snippet", s.last_message_snippet);
  w.member_or_null("system_prompt_override", s.system_prompt_override);
  w.key("system_prompt_extras");
  write_entries(w, s.system_prompt_extras);
  w.write_or_null("container", s.container);
  w.end_object();
}

namespace {

// The JSON writers would quietly replace the bad bytes; a path must come back as it was or not at
// all.
std::expected<void, std::string> check_writable(const Session& session) {
  if (!zelvo_common::is_valid_utf8(session.working_dir.native())) {
    return std::unexpected("path contains invalid UTF-8 characters");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> serialize_session(const Session& session, SessionStyle style) {
  if (auto ok = check_writable(session); !ok) return std::unexpected(std::move(ok.error()));
  switch (style) {
    case SessionStyle::IndentedJson:
      return zelvo_common::to_pretty_json(session);
    case SessionStyle::CompactJson:
      return zelvo_common::to_compact_json(session);
    case SessionStyle::Yaml:
      return zelvo_common::write_yaml(zelvo_common::to_yaml_value(session));
  }
  return std::unexpected("unknown output style");
}

std::expected<std::string, std::string> serialize_session_list(std::span<const Session> sessions) {
  std::string out = "[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (auto ok = check_writable(sessions[i]); !ok) return std::unexpected(std::move(ok.error()));
    if (i) out += ',';
    out += zelvo_common::to_compact_json(sessions[i]);
  }
  out += ']';
  return out;
}

}  // namespace zelvo::session
