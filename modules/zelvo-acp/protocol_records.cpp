/*
 * Supplies the JSON reading and writing that the tables alone can't express, chiefly unions, and
 * the table-driven writers for the plain records. Tagged unions turn the tag into an index and
 * read that alternative from the same object; untagged ones try the alternatives in order. Three
 * records mix their own members with a union in one object, so a partial table handles the members
 * and the union is handled beside it. The name arrays are indexed by variant position, so both
 * must keep the same order.
 */
#include "zelvo-acp/protocol_records.hpp"

#include <algorithm>
#include <string>

#include "zelvo-acp/protocol_tables.hpp"
#include "zelvo-common/try.hpp"

namespace zelvo_acp {

using zelvo_common::read_described;
using zelvo_common::ReadError;
using zelvo_common::Source;
using zelvo_common::write_described;
// The table layer's own readers and writers, for the unions below whose shape no table states.
namespace detail = zelvo_common::table::detail;

namespace {

// The alternative at `index`, read from the whole object.
template <class V, std::size_t I = 0>
ReadResult<V> read_alternative(std::size_t index, const JsonNode& node) {
  // The last alternative is taken without comparing, so `index` must be below the size of the
  // variant. With three alternatives, index 1 passes I = 0 and stops at I = 1.
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (index != I) return read_alternative<V, I + 1>(index, node);
  }
  using A = std::variant_alternative_t<I, V>;
  // The alternative gets the whole object, tag included; members its table does not name are
  // skipped.
  ZELVO_TRY(auto value, read_described<A>(node));
  // Built by position, not by type, so a union that lists one type twice would still get the right
  // alternative.
  return V(std::in_place_index<I>, std::move(value));
}

// A union whose alternatives are told apart by `tag`, except for the one at `untagged`, which
// also stands without it. A null tag counts as none.
template <class V, std::size_t N>
ReadResult<V> read_tagged_or_untagged(const JsonNode& node, std::string_view tag,
                                      const std::array<std::string_view, N>& names, std::size_t untagged,
                                      std::string_view expecting) {
  // Refused before any member is looked up, so the message names the union that was expected.
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, expecting));
  std::size_t index = untagged;
  // For an MCP server, a missing type, a null type and "stdio" all lead to index 0, while "http"
  // leads to 1.
  if (const JsonNode* value = node.find(tag); value != nullptr && !value->is_null()) {
    // A tag that is present but unknown is an error; it does not fall back to the untagged
    // alternative.
    ZELVO_TRY(index, zelvo_common::read_tag(node, tag, names, expecting));
  }
  return read_alternative<V>(index, node);
}

// A union without a tag: the first alternative that reads.
template <class V, std::size_t I = 0>
ReadResult<V> read_untagged(const JsonNode& node, std::string_view name) {
  // The recursion ends here once no alternative is left. The errors of the single attempts are
  // dropped, and the message names the union alone.
  if constexpr (I == std::variant_size_v<V>) {
    return std::unexpected(
        ReadError{"data did not match any variant of untagged enum " + std::string(name), node.end_offset()});
  } else {
    // The order of the variant decides when more than one alternative would fit: a resource with
    // both "text" and "blob" becomes text. Put the stricter or preferred shape first.
    auto value = detail::read_by_type<std::variant_alternative_t<I, V>>(node, Source::Json);
    if (value) return V(std::in_place_index<I>, std::move(*value));
    return read_untagged<V, I + 1>(node, name);
  }
}

// Writes the alternative with nothing to mark it, so a reader can tell it again only by its shape.
template <class V>
void write_untagged(JsonWriter& w, const V& v) {
  std::visit([&](const auto& alternative) { detail::write_by_type(w, alternative); }, v);
}

// The tag and the members of the alternative held, inside an object the caller opened.
template <class V, std::size_t N>
void write_tagged_members(JsonWriter& w, std::string_view tag, const std::array<std::string_view, N>& names, const V& v,
                          std::size_t untagged = N) {
  // The default `untagged` of N equals no index, since those run from 0 to N - 1, so then each
  // alternative gets its tag. With 0, as for AuthMethod, the first is written bare and the second
  // still gets "type": "terminal".
  if (v.index() != untagged) w.member(tag, names[v.index()]);
  std::visit([&](const auto& alternative) { zelvo_common::write_described_members(w, alternative); }, v);
}

// For unions that fill an object of their own; where the union shares an object with other
// members, write_tagged_members() is called directly.
template <class V, std::size_t N>
void write_tagged(JsonWriter& w, std::string_view tag, const std::array<std::string_view, N>& names, const V& v,
                  std::size_t untagged = N) {
  w.begin_object();
  write_tagged_members(w, tag, names, v, untagged);
  w.end_object();
}

// Records with a union in their own object: the table holds the record's own members, and the
// union is read from the same object.
constexpr auto kSessionConfigOptionMembers = [] {
  using namespace zelvo_common::table;
  using O = SessionConfigOption;
  // `kind` is missing here on purpose: its members depend on "type", so the reader and the writer
  // below add them.
  return record<O>("struct SessionConfigOption", required("id", &O::id), required("name", &O::name),
                   optional("description", &O::description), optional("category", &O::category),
                   tables::meta(&O::meta));
}();

// "type" and "value" are left out because the first decides how the second is read.
constexpr auto kSetSessionConfigOptionMembers = [] {
  using namespace zelvo_common::table;
  using R = SetSessionConfigOptionRequest;
  return record<R>("struct SetSessionConfigOptionRequest", required("sessionId", &R::session_id),
                   required("configId", &R::config_id), tables::meta(&R::meta));
}();

// Shared by the reader and the writer of the option request, so both use one spelling.
constexpr std::string_view kBooleanValueType = "boolean";

// Leaves out `mode`, whose members stand beside these in the same object.
constexpr auto kCreateElicitationMembers = [] {
  using namespace zelvo_common::table;
  using R = CreateElicitationRequest;
  return record<R>("struct CreateElicitationRequest", required("sessionId", &R::session_id),
                   required("message", &R::message), tables::meta(&R::meta));
}();

}  // namespace

// Takes an integer that fits 16 bits. Another kind of value is an invalid type, an integer out of
// range an invalid value. The number need not be a version this side supports.
ReadResult<ProtocolVersion> read_protocol_version(const JsonNode& node) {
  constexpr std::string_view kExpected = "u16";
  if (!node.is_integer()) return std::unexpected(zelvo_common::invalid_type(node, kExpected));
  // The two integer kinds are read through their own accessors. 65535 passes, while 65536 and -1
  // do not.
  const bool fits =
      node.kind() == JsonNode::Kind::UInt ? node.as_uint() <= 0xFFFF : node.as_int() >= 0 && node.as_int() <= 0xFFFF;
  // The range must be checked before the casts below, which would turn 65536 into 0 without
  // notice.
  if (!fits) return std::unexpected(zelvo_common::invalid_value(node, kExpected));
  return node.kind() == JsonNode::Kind::UInt ? static_cast<ProtocolVersion>(node.as_uint())
                                             : static_cast<ProtocolVersion>(node.as_int());
}

// Text contents are tried before blob contents, as the variant lists them.
ReadResult<EmbeddedResourceResource> read_embedded_resource_resource(const JsonNode& node) {
  return read_untagged<EmbeddedResourceResource>(node, "EmbeddedResourceResource");
}
void write_json(JsonWriter& w, const EmbeddedResourceResource& v) { write_untagged(w, v); }

// No untagged index is passed, so plain text carries its "type" too.
void write_json(JsonWriter& w, const ContentBlock& v) { write_tagged(w, "type", kContentBlockTypes, v); }

// Index 0 is AuthMethodAgent, the alternative that stands without a type.
ReadResult<AuthMethod> read_auth_method(const JsonNode& node) {
  return read_tagged_or_untagged<AuthMethod>(node, "type", kAuthMethodTypes, 0, "internally tagged enum AuthMethod");
}
// Passes the same 0 as the reader, so a method without a type is written back without one.
void write_json(JsonWriter& w, const AuthMethod& v) { write_tagged(w, "type", kAuthMethodTypes, v, 0); }

// Index 0 is McpServerStdio, so an entry with just a command is taken as a process to start.
ReadResult<McpServer> read_mcp_server(const JsonNode& node) {
  return read_tagged_or_untagged<McpServer>(node, "type", kMcpServerTypes, 0, "internally tagged enum McpServer");
}
// A server that came in with "type": "stdio" goes out without it; both forms read to the same
// record.
void write_json(JsonWriter& w, const McpServer& v) { write_tagged(w, "type", kMcpServerTypes, v, 0); }

// The flat list is tried first, and the grouped one only when that fails.
ReadResult<SessionConfigSelectOptions> read_session_config_select_options(const JsonNode& node) {
  return read_untagged<SessionConfigSelectOptions>(node, "SessionConfigSelectOptions");
}
void write_json(JsonWriter& w, const SessionConfigSelectOptions& v) { write_untagged(w, v); }

// Reads one object in three steps: own members, then the tag, then the members of the kind. The
// first step that fails decides the error, so a missing "id" is reported before a bad "type".
ReadResult<SessionConfigOption> read_session_config_option(const JsonNode& node) {
  ZELVO_TRY(auto option, detail::read_table(kSessionConfigOptionMembers, node, Source::Json));
  ZELVO_TRY(auto kind,
            zelvo_common::read_tag(node, "type", kSessionConfigKindTypes, "internally tagged enum SessionConfigKind"));
  // Names the variant explicitly, since the index alone says nothing about which union it belongs
  // to.
  ZELVO_TRY(option.kind, read_alternative<SessionConfigKind>(kind, node));
  return option;
}

// The option's own members come first, then the tag and the members of its kind, all in one
// object.
void write_json(JsonWriter& w, const SessionConfigOption& v) {
  w.begin_object();
  detail::write_table_members(kSessionConfigOptionMembers, w, v);
  write_tagged_members(w, "type", kSessionConfigKindTypes, v.kind);
  w.end_object();
}

// "type" must be known before "value" can be read, so the two are looked up by hand after the
// table has read the ids.
ReadResult<SetSessionConfigOptionRequest> read_set_session_config_option_request(const JsonNode& node) {
  ZELVO_TRY(auto request, detail::read_table(kSetSessionConfigOptionMembers, node, Source::Json));
  bool boolean = false;
  // A missing or null type, or a string other than "boolean", leaves the value a value id. A type
  // that can't be read as a string fails the request.
  if (const JsonNode* type = node.find("type"); type != nullptr && !type->is_null()) {
    ZELVO_TRY(auto name, zelvo_common::read_string(*type));
    boolean = name == kBooleanValueType;
  }
  const JsonNode* value = node.find("value");
  // Looked up by hand, so its absence has to be reported by hand as well, with the same kind of
  // error a table gives.
  if (value == nullptr) return std::unexpected(zelvo_common::missing_field("value", node.end_offset()));
  if (boolean) {
    // The type alone decides, never the look of the value: true without "type": "boolean" goes to
    // read_string(), not here.
    ZELVO_TRY(request.value, zelvo_common::read_bool(*value));
  } else {
    // Assigning a string selects the value id alternative of the variant.
    ZELVO_TRY(request.value, zelvo_common::read_string(*value));
  }
  return request;
}

// Mirror of the reader: whatever this writes must be told apart by "type" when it is read again.
void write_json(JsonWriter& w, const SetSessionConfigOptionRequest& v) {
  w.begin_object();
  detail::write_table_members(kSetSessionConfigOptionMembers, w, v);
  // A boolean gives "type": "boolean", "value": true; a value id is written with no type at all,
  // which the reader takes as the default.
  if (const bool* b = std::get_if<bool>(&v.value)) {
    w.member("type", kBooleanValueType);
    w.member("value", *b);
  } else {
    w.member("value", std::get<SessionConfigValueId>(v.value));
  }
  w.end_object();
}

// The tag belongs to this object; a wrapped content block has a "type" of its own one level
// deeper.
void write_json(JsonWriter& w, const ToolCallContent& v) { write_tagged(w, "type", kToolCallContentTypes, v); }

// With one alternative in the variant, a failed read leads straight to the untagged error.
ReadResult<AvailableCommandInput> read_available_command_input(const JsonNode& node) {
  return read_untagged<AvailableCommandInput>(node, "AvailableCommandInput");
}
void write_json(JsonWriter& w, const AvailableCommandInput& v) { write_untagged(w, v); }

// The tag follows the index, not the type, so the three alternatives that share ContentChunk still
// get three different names.
void write_json(JsonWriter& w, const SessionUpdate& v) { write_tagged(w, "sessionUpdate", kSessionUpdateTypes, v); }

// The cancelled outcome has no members, so its object holds the tag alone.
void write_json(JsonWriter& w, const RequestPermissionOutcome& v) {
  write_tagged(w, "outcome", kPermissionOutcomes, v);
}

// The tag is the JSON Schema type of the field, so the object reads as a schema of its own.
void write_json(JsonWriter& w, const ElicitationPropertySchema& v) {
  write_tagged(w, "type", kElicitationPropertyTypes, v);
}

// Reads a map by hand because its keys are field names chosen by the sender. One field whose
// schema can't be read fails the whole map.
ReadResult<ElicitationProperties> read_elicitation_properties(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  ElicitationProperties out;
  for (const auto& m : node.as_object()) {
    ZELVO_TRY(auto schema, read_described<ElicitationPropertySchema>(m.value));
    // A linear search per field; it keeps names unique in `entries`, which as a vector would
    // accept repeats.
    const auto same = [&](const auto& entry) { return entry.first == m.key; };
    // A repeated name keeps its last value, in the place where it first stood.
    if (auto at = std::find_if(out.entries.begin(), out.entries.end(), same); at != out.entries.end()) {
      // For the names a, b, a the result is a with the third schema, then b.
      at->second = std::move(schema);
    } else {
      // The name becomes a string of its own, so the record does not lean on the parsed document.
      out.entries.emplace_back(std::string(m.key), std::move(schema));
    }
  }
  return out;
}

// Keeps the order of `entries`, which is the order of the form. It does not look for repeated
// names, so code that fills `entries` directly must keep them unique.
void write_json(JsonWriter& w, const ElicitationProperties& v) {
  w.begin_object();
  for (const auto& [name, schema] : v.entries) {
    // The name is data, so it is written as a key first and its schema follows as the value.
    w.key(name);
    write_json(w, schema);
  }
  w.end_object();
}

// The table reads the shared members, then "mode" picks the form or url members from the same
// object. A missing or unknown mode fails the request.
ReadResult<CreateElicitationRequest> read_create_elicitation_request(const JsonNode& node) {
  ZELVO_TRY(auto request, detail::read_table(kCreateElicitationMembers, node, Source::Json));
  ZELVO_TRY(auto mode, zelvo_common::read_tag(node, "mode", kElicitationModes, "internally tagged enum ElicitationMode"));
  ZELVO_TRY(request.mode, read_alternative<ElicitationMode>(mode, node));
  return request;
}

// The mode's tag and members are written beside the session id and the message, where the reader
// looks for them.
void write_json(JsonWriter& w, const CreateElicitationRequest& v) {
  w.begin_object();
  detail::write_table_members(kCreateElicitationMembers, w, v);
  write_tagged_members(w, "mode", kElicitationModes, v.mode);
  w.end_object();
}

// Writers derived from the tables.
#define ZELVO_ACP_WRITER(Type) \
  void write_json(JsonWriter& w, const Type& v) { write_described(w, v); }

// These records are described completely by their tables. The unions, the property map and the
// three records with a union inside have their own writers above and must not be listed here, or
// they would be defined twice. A new plain record needs a line here and a declaration in the
// header.
ZELVO_ACP_WRITER(Annotations)
ZELVO_ACP_WRITER(TextContent)
ZELVO_ACP_WRITER(ImageContent)
ZELVO_ACP_WRITER(AudioContent)
ZELVO_ACP_WRITER(ResourceLink)
ZELVO_ACP_WRITER(TextResourceContents)
ZELVO_ACP_WRITER(BlobResourceContents)
ZELVO_ACP_WRITER(EmbeddedResource)
ZELVO_ACP_WRITER(Implementation)
ZELVO_ACP_WRITER(FileSystemCapabilities)
ZELVO_ACP_WRITER(AuthCapabilities)
ZELVO_ACP_WRITER(ElicitationFormCapabilities)
ZELVO_ACP_WRITER(ElicitationUrlCapabilities)
ZELVO_ACP_WRITER(BooleanConfigOptionCapabilities)
ZELVO_ACP_WRITER(SessionListCapabilities)
ZELVO_ACP_WRITER(SessionDeleteCapabilities)
ZELVO_ACP_WRITER(SessionAdditionalDirectoriesCapabilities)
ZELVO_ACP_WRITER(SessionForkCapabilities)
ZELVO_ACP_WRITER(SessionResumeCapabilities)
ZELVO_ACP_WRITER(SessionCloseCapabilities)
ZELVO_ACP_WRITER(LogoutCapabilities)
ZELVO_ACP_WRITER(ElicitationCapabilities)
ZELVO_ACP_WRITER(SessionConfigOptionsCapabilities)
ZELVO_ACP_WRITER(ClientSessionCapabilities)
ZELVO_ACP_WRITER(ClientCapabilities)
ZELVO_ACP_WRITER(InitializeRequest)
ZELVO_ACP_WRITER(PromptCapabilities)
ZELVO_ACP_WRITER(McpCapabilities)
ZELVO_ACP_WRITER(SessionCapabilities)
ZELVO_ACP_WRITER(AgentAuthCapabilities)
ZELVO_ACP_WRITER(AgentCapabilities)
ZELVO_ACP_WRITER(AuthMethodAgent)
ZELVO_ACP_WRITER(AuthMethodTerminal)
ZELVO_ACP_WRITER(InitializeResponse)
ZELVO_ACP_WRITER(AuthenticateRequest)
ZELVO_ACP_WRITER(AuthenticateResponse)
ZELVO_ACP_WRITER(EnvVariable)
ZELVO_ACP_WRITER(HttpHeader)
ZELVO_ACP_WRITER(McpServerStdio)
ZELVO_ACP_WRITER(McpServerHttp)
ZELVO_ACP_WRITER(McpServerSse)
ZELVO_ACP_WRITER(SessionMode)
ZELVO_ACP_WRITER(SessionModeState)
ZELVO_ACP_WRITER(SessionConfigSelectOption)
ZELVO_ACP_WRITER(SessionConfigSelectGroup)
ZELVO_ACP_WRITER(NewSessionRequest)
ZELVO_ACP_WRITER(NewSessionResponse)
ZELVO_ACP_WRITER(LoadSessionRequest)
ZELVO_ACP_WRITER(LoadSessionResponse)
ZELVO_ACP_WRITER(ForkSessionRequest)
ZELVO_ACP_WRITER(ForkSessionResponse)
ZELVO_ACP_WRITER(PromptRequest)
ZELVO_ACP_WRITER(Usage)
ZELVO_ACP_WRITER(PromptResponse)
ZELVO_ACP_WRITER(CancelNotification)
ZELVO_ACP_WRITER(SetSessionConfigOptionResponse)
ZELVO_ACP_WRITER(SetSessionModeRequest)
ZELVO_ACP_WRITER(SetSessionModeResponse)
ZELVO_ACP_WRITER(ListSessionsRequest)
ZELVO_ACP_WRITER(SessionInfo)
ZELVO_ACP_WRITER(ListSessionsResponse)
ZELVO_ACP_WRITER(DeleteSessionRequest)
ZELVO_ACP_WRITER(DeleteSessionResponse)
ZELVO_ACP_WRITER(CloseSessionRequest)
ZELVO_ACP_WRITER(CloseSessionResponse)
ZELVO_ACP_WRITER(ContentChunk)
ZELVO_ACP_WRITER(Content)
ZELVO_ACP_WRITER(Diff)
ZELVO_ACP_WRITER(Terminal)
ZELVO_ACP_WRITER(ToolCallLocation)
ZELVO_ACP_WRITER(ToolCall)
ZELVO_ACP_WRITER(ToolCallUpdate)
ZELVO_ACP_WRITER(PlanEntry)
ZELVO_ACP_WRITER(Plan)
ZELVO_ACP_WRITER(UnstructuredCommandInput)
ZELVO_ACP_WRITER(AvailableCommand)
ZELVO_ACP_WRITER(AvailableCommandsUpdate)
ZELVO_ACP_WRITER(CurrentModeUpdate)
ZELVO_ACP_WRITER(ConfigOptionUpdate)
ZELVO_ACP_WRITER(SessionInfoUpdate)
ZELVO_ACP_WRITER(Cost)
ZELVO_ACP_WRITER(UsageUpdate)
ZELVO_ACP_WRITER(Notice)
ZELVO_ACP_WRITER(CompactionUpdate)
ZELVO_ACP_WRITER(CompactionSummaryChunk)
ZELVO_ACP_WRITER(SessionNotification)
ZELVO_ACP_WRITER(PermissionOption)
ZELVO_ACP_WRITER(RequestPermissionRequest)
ZELVO_ACP_WRITER(CancelledPermissionOutcome)
ZELVO_ACP_WRITER(SelectedPermissionOutcome)
ZELVO_ACP_WRITER(RequestPermissionResponse)
ZELVO_ACP_WRITER(EnumOption)
ZELVO_ACP_WRITER(StringPropertySchema)
ZELVO_ACP_WRITER(NumberPropertySchema)
ZELVO_ACP_WRITER(IntegerPropertySchema)
ZELVO_ACP_WRITER(BooleanPropertySchema)
ZELVO_ACP_WRITER(MultiSelectPropertySchema)
ZELVO_ACP_WRITER(ElicitationSchema)
ZELVO_ACP_WRITER(ElicitationFormMode)
ZELVO_ACP_WRITER(ElicitationUrlMode)
ZELVO_ACP_WRITER(CreateElicitationResponse)

#undef ZELVO_ACP_WRITER

}  // namespace zelvo_acp
