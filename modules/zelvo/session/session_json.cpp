#include "zelvo/session/session_json.hpp"

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::session {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;

namespace {

ReadResult<std::filesystem::path> read_path(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(zelvo_common::invalid_type(node, "path string"));
  return std::filesystem::path(node.as_string());
}

void write_path(JsonWriter& w, const std::filesystem::path& path) { w.string(path.native()); }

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
ReadResult<T> read_name(const JsonNode& node, ReadResult<T> (*reader)(const JsonNode&)) {
  const bool named = node.is_string() || (node.is_object() && node.as_object().size() == 1);
  if (!named && node.end_offset() != 0) return std::unexpected(ReadError{"expected value", node.end_offset()});
  return reader(node);
}

ReadResult<SessionType> read_kind(const JsonNode& node) { return read_name(node, read_session_type); }
ReadResult<config::ZelvoMode> read_mode(const JsonNode& node) { return read_name(node, config::read_zelvo_mode); }
void write_mode(JsonWriter& w, config::ZelvoMode mode) { w.string(config::serialize_zelvo_mode(mode)); }

// An object of (name, value) entries, in the order the container holds them.
template <class Entries>
void write_entries(JsonWriter& w, const Entries& entries) {
  w.begin_object();
  for (const auto& [name, value] : entries) w.member(name, value);
  w.end_object();
}

}  // namespace

constexpr auto describe(Described<Container>) {
  using namespace zelvo_common::table;
  return record<Container>("struct Container", required("id", &Container::id)).array_form();
}

// Every key is written every time, absent values as null. The array form may stop early only
// where every field after its end has a default; the optional fields without one (cost,
// schedule, recipe, values, conversation, provider, model settings) must be given, null allowed.
constexpr auto describe(Described<Session>) {
  using namespace zelvo_common::table;
  using zelvo_common::read_rfc3339_relaxed;
  using S = Session;
  return record<S>(
             "struct Session", required("id", &S::id),
             required("working_dir", &S::working_dir).read_with(read_path).write_with(write_path),
             // Older records call the name a description.
             required("name", &S::name).alias("description"), defaulted("user_set_name", &S::user_set_name),
             defaulted("session_type", &S::session_type).read_with(read_kind),
             required("created_at", &S::created_at).read_with(read_rfc3339_relaxed),
             required("updated_at", &S::updated_at).read_with(read_rfc3339_relaxed),
             required("extension_data", &S::extension_data)
                 .read_with(read_extension_data)
                 .write_with(write_entries<ExtensionData>),
             defaulted("usage", &S::usage).read_with(zelvo_provider_types::read_usage),
             defaulted("accumulated_usage", &S::accumulated_usage).read_with(zelvo_provider_types::read_usage),
             // A cost that is not finite is written as null by the writer itself.
             optional("accumulated_cost", &S::accumulated_cost).null_when_absent(),
             optional("schedule_id", &S::schedule_id).null_when_absent(),
             optional("recipe", &S::recipe).read_with(read_session_recipe).null_when_absent(),
             optional("user_recipe_values", &S::user_recipe_values).null_when_absent(),
             optional("conversation", &S::conversation).read_with(read_conversation).null_when_absent(),
             required("message_count", &S::message_count),
             optional("last_message_at", &S::last_message_at)
                 .read_with(read_rfc3339_relaxed)
                 .null_when_absent()
                 .default_in_array(),
             optional("provider_name", &S::provider_name).null_when_absent(),
             optional("model_config", &S::model_config)
                 .read_with(zelvo_provider_types::read_model_config)
                 .null_when_absent(),
             defaulted("zelvo_mode", &S::zelvo_mode).read_with(read_mode).write_with(write_mode),
             optional("archived_at", &S::archived_at)
                 .read_with(read_rfc3339_relaxed)
                 .null_when_absent()
                 .default_in_array(),
             optional("project_id", &S::project_id).null_when_absent().default_in_array(),
             optional("parent_session_id", &S::parent_session_id).null_when_absent().default_in_array(),
             optional("last_message_snippet", &S::last_message_snippet).null_when_absent().default_in_array(),
             optional("system_prompt_override", &S::system_prompt_override).null_when_absent().default_in_array(),
             defaulted("system_prompt_extras", &S::system_prompt_extras)
                 .read_with(zelvo_common::read_ordered_string_map)
                 .write_with(write_entries<std::vector<std::pair<std::string, std::string>>>),
             optional("container", &S::container).null_when_absent().default_in_array())
      .array_form();
}

ReadResult<Container> read_container(const JsonNode& node) { return zelvo_common::read_described<Container>(node); }

ReadResult<Session> read_session(const JsonNode& node) { return zelvo_common::read_described<Session>(node); }

std::expected<Session, std::string> parse_session_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_session);
}

std::expected<Session, std::string> session_from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_session);
}

// --- writing -----------------------------------------------------------------------------------

void write_json(JsonWriter& w, const Container& container) { zelvo_common::write_described(w, container); }

void write_json(JsonWriter& w, const Session& s) { zelvo_common::write_described(w, s); }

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
