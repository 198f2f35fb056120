/*
 * Reads protocol records from parsed JSON and writes them back, mostly by handing each type to the
 * generic described reader and writer. Only shapes that a plain field table does not cover are
 * coded by hand: an object of objects, a value that is a number or a string, and the elicitation
 * request tagged by its mode. Readers return the first error they meet instead of throwing it. Two
 * small tests also tell whether a result asks for more input.
 */
#include "zelvo-mcp/protocol_records.hpp"

#include "zelvo-common/try.hpp"
#include "zelvo-mcp/protocol_tables.hpp"

namespace zelvo_mcp {

using zelvo_common::read_described;
using zelvo_common::ReadError;
using zelvo_common::write_described;

// Checks one level only: an empty object passes, {"a": {}} passes, and {"a": 1} fails with an
// error that points at the 1. What the inner objects hold is not looked at.
ReadResult<Json> read_object_of_objects(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  for (const auto& m : node.as_object()) {
    if (!m.value.is_object()) return std::unexpected(zelvo_common::invalid_type(m.value, "a map"));
  }
  return node.to_json();
}

// The JSON type decides, not the text: 7 is kept as an integer and "7" as a string. A number such
// as 1.5 matches neither and is refused.
ReadResult<NumberOrString> read_number_or_string(const JsonNode& node) {
  if (node.is_string()) return NumberOrString{std::string(node.as_string())};
  if (node.is_integer()) {
    ZELVO_TRY(auto i, zelvo_common::read_i64(node));
    return NumberOrString{i};
  }
  return std::unexpected(ReadError{"data did not match any variant of untagged enum NumberOrString", node.end_offset()});
}

// Writes back the kind that was read, so 7 and "7" stay distinct on a round trip.
void write_json(JsonWriter& w, const NumberOrString& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    w.integer(*i);
  } else {
    w.string(std::get<std::string>(v.value));
  }
}

// A form may leave "mode" out; any other mode must be named.
ReadResult<ElicitRequestParams> read_elicit_request_params(const JsonNode& node) {
  constexpr std::string_view kExpecting = "internally tagged enum ElicitRequestParams";
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, kExpecting));
  // Zero is the form's place in kElicitModes, so a request without "mode" takes the form path
  // below.
  std::size_t mode = 0;
  if (node.find("mode") != nullptr) {
    ZELVO_TRY(mode, zelvo_common::read_tag(node, "mode", kElicitModes, kExpecting));
  }
  // Every index other than zero is read as a URL request, so a further mode in the table needs its
  // own branch here.
  if (mode == 0) {
    ZELVO_TRY(auto form, read_described<ElicitRequestFormParams>(node));
    return ElicitRequestParams(std::move(form));
  }
  ZELVO_TRY(auto url, read_described<ElicitRequestUrlParams>(node));
  return ElicitRequestParams(std::move(url));
}

void write_json(JsonWriter& w, const ElicitRequestParams& v) {
  w.begin_object();
  // The variant's index picks the tag, so its alternatives and kElicitModes must stay in the same
  // order. The tag is written for forms too, even when the request that was read had left it out.
  w.member("mode", kElicitModes[v.index()]);
  // Writes only the members, into the object already opened, so that the tag and the fields share
  // one level.
  std::visit([&](const auto& p) { zelvo_common::write_described_members(w, p); }, v);
  w.end_object();
}

// A missing "resultType", or one that is not a string, counts as an ordinary result and not as an
// error.
bool is_input_required(const JsonNode& result) {
  const JsonNode* type = result.find("resultType");
  return type != nullptr && type->is_string() && type->as_string() == kInputRequiredResultTypes[0];
}

// The same test for a result held as Json; the two must agree, or one answer would be treated
// differently depending on its form.
bool is_input_required(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("resultType");
  return it != result.end() && it->is_string() && it->get_ref<const std::string&>() == kInputRequiredResultTypes[0];
}

std::string_view logging_level_name(LoggingLevel level) { return zelvo_common::described_name(level); }
std::string_view elicit_action_name(ElicitAction action) { return zelvo_common::described_name(action); }

// Readers and writers derived from the tables.
#define ZELVO_MCP_RECORD(Type, reader)                                                         \
  ReadResult<Type> reader(const JsonNode& node) { return read_described<Type>(node); }         \
  void write_json(JsonWriter& w, const Type& v) { write_described(w, v); }

// Each line defines a reader and a write_json overload. The reader's name is given by hand because
// it cannot be formed from the type's name in the macro.
ZELVO_MCP_RECORD(Implementation, read_implementation)
ZELVO_MCP_RECORD(ClientCapabilities, read_client_capabilities)
ZELVO_MCP_RECORD(ServerCapabilities, read_server_capabilities)
ZELVO_MCP_RECORD(InitializeRequestParams, read_initialize_request_params)
ZELVO_MCP_RECORD(InitializeResult, read_initialize_result)
ZELVO_MCP_RECORD(PaginatedRequestParams, read_paginated_request_params)
ZELVO_MCP_RECORD(ListToolsResult, read_list_tools_result)
ZELVO_MCP_RECORD(ResourceTemplate, read_resource_template)
ZELVO_MCP_RECORD(ListResourcesResult, read_list_resources_result)
ZELVO_MCP_RECORD(ReadResourceRequestParams, read_read_resource_request_params)
ZELVO_MCP_RECORD(ReadResourceResult, read_read_resource_result)
ZELVO_MCP_RECORD(PromptArgument, read_prompt_argument)
ZELVO_MCP_RECORD(Prompt, read_prompt)
ZELVO_MCP_RECORD(ListPromptsResult, read_list_prompts_result)
ZELVO_MCP_RECORD(GetPromptRequestParams, read_get_prompt_request_params)
ZELVO_MCP_RECORD(PromptMessage, read_prompt_message)
ZELVO_MCP_RECORD(GetPromptResult, read_get_prompt_result)
ZELVO_MCP_RECORD(Root, read_root)
ZELVO_MCP_RECORD(ListRootsResult, read_list_roots_result)
ZELVO_MCP_RECORD(ElicitationSchema, read_elicitation_schema)
ZELVO_MCP_RECORD(ElicitResult, read_elicit_result)
ZELVO_MCP_RECORD(ProgressNotificationParams, read_progress_notification_params)
ZELVO_MCP_RECORD(LoggingMessageNotificationParams, read_logging_message_notification_params)
ZELVO_MCP_RECORD(CancelledNotificationParams, read_cancelled_notification_params)
ZELVO_MCP_RECORD(InputRequest, read_input_request)
ZELVO_MCP_RECORD(InputRequiredResult, read_input_required_result)

#undef ZELVO_MCP_RECORD

ReadResult<Resource> read_resource(const JsonNode& node) { return read_described<Resource>(node); }
// Named on its own and not a write_json overload like the others, so callers have to ask for it by
// this name.
void write_resource(JsonWriter& w, const Resource& v) { write_described(w, v); }

}  // namespace zelvo_mcp
