/*
 * Each protocol type gets a constexpr describe overload, chosen by an empty Described<T> tag, that
 * returns a table of JSON names, presence rules and member readers. Reading starts at the table of
 * the outermost record and goes down through the tables of its members, so a request is checked
 * piece by piece as it is built. Three shapes cover the types: record for objects with named
 * members, enumeration and tagged for values picked by a string, and codec for a type read by a
 * function of its own. The helpers in tables decide how null and missing are treated, which is the
 * main difference between members that otherwise look alike. The overloads return auto, so a table
 * has to be defined before the point where it is used. The strings are the wire format, while the
 * C++ names can change freely.
 */
#pragma once

// The member tables of the protocol records (record_table.hpp): the one description of each
// record, from which zelvo_common::read_described<T> reads it and its write_json writes it.
// Unions whose shape is their own (an alternative without a tag, alternatives told apart by their
// members, a tagged part inside a record's own object) have their readers in
// protocol_records.cpp.

#include <array>
#include <string_view>
#include <type_traits>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_acp {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

// --- member readers ------------------------------------------------------------------------------

// An integer of 0 to 65535.
ReadResult<ProtocolVersion> read_protocol_version(const JsonNode& node);

namespace tables {

// False for whatever the specialization below does not match, so read_as can test a type before it
// names T::value_type, which a plain record does not have.
template <class T>
struct is_list : std::false_type {};
// Matches std::vector with its default allocator and nothing else. A const vector or another
// container stays false and would be sent to read_described.
template <class T>
struct is_list<std::vector<T>> : std::true_type {};

// Picks the reader for a member from its C++ type alone, at compile time. The null-aware helpers
// below handle null first and pass the rest on here, so null has no branch of its own in this
// function.
template <class T>
ReadResult<T> read_as(const JsonNode& node) {
  // The branches not taken are discarded for each T, so read_described<std::string> is never
  // instantiated and a string needs no table.
  if constexpr (std::is_same_v<T, std::string>) {
    return zelvo_common::read_string(node);
  } else if constexpr (std::is_same_v<T, bool>) {
    // The test is for exactly bool. An integer type does not match and would go on to the last
    // branch, which is why the protocol version names its own reader in its tables.
    return zelvo_common::read_bool(node);
  } else if constexpr (is_list<T>::value) {
    // Passes the read_as of the element type as the element reader, so nesting works by recursion:
    // a vector of vectors of strings comes through here twice and then ends in read_string, and a
    // vector of ContentBlock ends in the described branch.
    return zelvo_common::read_list<typename T::value_type>(node, read_as<typename T::value_type>);
  } else {
    // Whatever is left has to have a describe overload, be it a record, an enumeration, a tagged
    // union or a codec.
    return zelvo_common::read_described<T>(node);
  }
}

// A required list for which null stands for the empty list.
template <class T>
ReadResult<std::vector<T>> read_list_or_null(const JsonNode& node) {
  // Null is a success with no elements. This covers null only: the function needs a node to look
  // at, so a member that is absent altogether is left to the rule of the table row, and the rows
  // using this reader are required.
  if (node.is_null()) return std::vector<T>();
  return read_as<std::vector<T>>(node);
}

// A member of an update in which null clears the value: null is kept apart from absent.
template <class T>
ReadResult<MaybeUndefined<T>> read_maybe_undefined(const JsonNode& node) {
  // Null gives a value that is set but holds an empty optional. With the absent case left to the
  // table row there are three states: {} leaves the member undefined, {"title": null} clears it,
  // and {"title": "x"} sets it to x.
  if (node.is_null()) return MaybeUndefined<T>(std::optional<T>());
  auto v = read_as<T>(node);
  // The error has to be rewrapped because ReadResult<T> and ReadResult<MaybeUndefined<T>> are
  // different types. It is moved on unchanged.
  if (!v) return std::unexpected(std::move(v.error()));
  // The value is put into an optional first, so it goes through the same constructor as the null
  // case and can't be mistaken for the undefined state.
  return MaybeUndefined<T>(std::optional<T>(std::move(*v)));
}

// A member with a default: missing or null, it takes the value the record's default constructor
// gives it. Always written.
template <class T>
ReadResult<T> read_or_default(const JsonNode& node) {
  // Null yields T(), which is false for a bool and an empty list for a vector. A missing member
  // takes the record's own initial value instead, so the two agree as long as the record
  // initializes the member to T(). Keep that in mind when giving such a member another initial
  // value.
  if (node.is_null()) return T();
  return read_as<T>(node);
}
// Both R and T are deduced from the member pointer, so a table row names just the key and the
// member, and the reader can't be instantiated for a type other than the member's.
template <class R, class T>
constexpr auto with_default(std::string_view name, T R::*member) {
  // There is no omit_when_default here, unlike the rows of the update records further down. That
  // is what keeps the member in the output even when it holds its default.
  return zelvo_common::table::defaulted(name, member).read_with(read_or_default<T>);
}

// The `_meta` of a record: an object, kept whole.
template <class R>
constexpr auto meta(std::optional<Json> R::*member) {
  // The parameter type makes std::optional<Json> a condition: a record whose meta member has
  // another type does not compile with this helper. The json_object reader replaces the reader
  // that would follow from the member's type.
  return zelvo_common::table::optional("_meta", member).read_with(zelvo_common::table::json_object);
}

// A record of nothing but its `_meta`.
template <class R>
constexpr auto meta_only(std::string_view expecting) {
  // R must have a member named meta. The row is optional, so an empty object is a complete value
  // of such a record.
  return zelvo_common::table::record<R>(expecting, meta(&R::meta));
}

}  // namespace tables

// --- enumerations --------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 2> kRoles = {"assistant", "user"};
// This array is handed to enumeration<StopReason> without any enumerators beside it, so position
// is what ties a name to its value: "refusal" at index 3 belongs to the fourth enumerator. The
// other name lists of enumerations work the same way, so reordering one side without the other
// changes meanings with no compile error.
inline constexpr std::array<std::string_view, 5> kStopReasons = {"end_turn", "max_tokens", "max_turn_requests",
                                                                 "refusal", "cancelled"};
// The size is written out by hand. Too many names fail to compile, but too few do not: raising 10
// to 11 without adding a name would leave an empty string_view at the end of the list.
inline constexpr std::array<std::string_view, 10> kToolKinds = {"read",    "edit",  "delete", "move",        "search",
                                                                "execute", "think", "fetch",  "switch_mode", "other"};
// Four states, where a plan entry has three: "failed" at index 3 has no counterpart in
// kPlanEntryStatuses.
inline constexpr std::array<std::string_view, 4> kToolCallStatuses = {"pending", "in_progress", "completed", "failed"};
inline constexpr std::array<std::string_view, 3> kPlanEntryPriorities = {"high", "medium", "low"};
// Spelled like the first three tool call statuses, but kept as a separate list because it belongs
// to a separate enum. A state added to one does not become valid in the other.
inline constexpr std::array<std::string_view, 3> kPlanEntryStatuses = {"pending", "in_progress", "completed"};
// Two answers times two lifetimes, in the order allow then reject and once then always. The order
// has to stay that of PermissionOptionKind.
inline constexpr std::array<std::string_view, 4> kPermissionOptionKinds = {"allow_once", "allow_always", "reject_once",
                                                                           "reject_always"};

// The parameter is unnamed because only its type matters: it selects the overload. Since
// Described<Role> has a type from zelvo_acp as its template argument, an unqualified call made
// inside zelvo_common finds this function by argument-dependent lookup. The name array is an
// inline constexpr variable at namespace scope, so it outlives any table built from it.
constexpr auto describe(Described<Role>) { return zelvo_common::table::enumeration<Role>(kRoles); }
constexpr auto describe(Described<StopReason>) { return zelvo_common::table::enumeration<StopReason>(kStopReasons); }
constexpr auto describe(Described<ToolKind>) { return zelvo_common::table::enumeration<ToolKind>(kToolKinds); }
constexpr auto describe(Described<ToolCallStatus>) {
  return zelvo_common::table::enumeration<ToolCallStatus>(kToolCallStatuses);
}
constexpr auto describe(Described<PlanEntryPriority>) {
  return zelvo_common::table::enumeration<PlanEntryPriority>(kPlanEntryPriorities);
}
constexpr auto describe(Described<PlanEntryStatus>) {
  return zelvo_common::table::enumeration<PlanEntryStatus>(kPlanEntryStatuses);
}
constexpr auto describe(Described<PermissionOptionKind>) {
  return zelvo_common::table::enumeration<PermissionOptionKind>(kPermissionOptionKinds);
}
// "date-time" contains a hyphen and so can't be an identifier in C++. The spelling comes from this
// list and not from the enumerator, which makes the order here the sole link between them.
inline constexpr std::array<std::string_view, 4> kStringFormats = {"email", "uri", "date", "date-time"};
// A single value still gets an enumeration, so the schema's type member is read through a name
// list like the others and not as a free string.
inline constexpr std::array<std::string_view, 1> kElicitationSchemaTypes = {"object"};
constexpr auto describe(Described<StringFormat>) {
  return zelvo_common::table::enumeration<StringFormat>(kStringFormats);
}
constexpr auto describe(Described<ElicitationSchemaType>) {
  return zelvo_common::table::enumeration<ElicitationSchemaType>(kElicitationSchemaTypes);
}

// --- tags ------------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> kContentBlockTypes = {"text", "image", "audio", "resource_link",
                                                                       "resource"};
// AuthMethod is described by a codec and not by tagged, so no table takes its order from this
// list. When a name is added, look at read_auth_method as well.
inline constexpr std::array<std::string_view, 2> kAuthMethodTypes = {"agent", "terminal"};
// McpServer also has a codec, so a further transport needs its record table and read_mcp_server to
// be considered along with the name.
inline constexpr std::array<std::string_view, 3> kMcpServerTypes = {"stdio", "http", "sse"};
// These are the kinds whose own members are described by SessionConfigSelect and
// SessionConfigBoolean. The choice between them belongs to read_session_config_option.
inline constexpr std::array<std::string_view, 2> kSessionConfigKindTypes = {"select", "boolean"};
// For a tagged union the position picks the alternative: "diff" at index 1 means the second
// alternative of ToolCallContent.
inline constexpr std::array<std::string_view, 3> kToolCallContentTypes = {"content", "diff", "terminal"};
// The order has to match the alternatives of SessionUpdate. Inserting a name in the middle shifts
// those after it: a new one before "plan" moves "plan" from index 5 to 6, and its objects would
// then be read as the seventh alternative unless the union changes in step.
inline constexpr std::array<std::string_view, 14> kSessionUpdateTypes = {"user_message_chunk",
                                                                         "agent_message_chunk",
                                                                         "agent_thought_chunk",
                                                                         "tool_call",
                                                                         "tool_call_update",
                                                                         "plan",
                                                                         "available_commands_update",
                                                                         "current_mode_update",
                                                                         "config_option_update",
                                                                         "session_info_update",
                                                                         "usage_update",
                                                                         "notice",
                                                                         "compaction_update",
                                                                         "compaction_summary_chunk"};
// The cancelled case comes first, at index 0, so it has to be the first alternative of
// RequestPermissionOutcome too.
inline constexpr std::array<std::string_view, 2> kPermissionOutcomes = {"cancelled", "selected"};
// "number" and "integer" are separate entries with separate records, although the two tables list
// the same keys.
inline constexpr std::array<std::string_view, 5> kElicitationPropertyTypes = {"string", "number", "integer",
                                                                              "boolean", "array"};
// These belong to CreateElicitationRequest, which has a codec. The two mode tables near the end
// list the members of each mode without the mode's name.
inline constexpr std::array<std::string_view, 2> kElicitationModes = {"form", "url"};

// --- content ---------------------------------------------------------------------------------------

constexpr auto describe(Described<Annotations>) {
  using namespace zelvo_common::table;
  using A = Annotations;
  // No row is required, so {} is a valid value. The using directive sits inside the function body,
  // so optional and required mean the table helpers here and don't leak into files that include
  // this header.
  return record<A>("struct Annotations", optional("audience", &A::audience),
                   optional("lastModified", &A::last_modified), optional("priority", &A::priority),
                   tables::meta(&A::meta));
}

constexpr auto describe(Described<TextContent>) {
  using namespace zelvo_common::table;
  using C = TextContent;
  // The "type" key that picks this alternative of ContentBlock lies in the same object, yet it is
  // not listed here: the tag belongs to the union's table, and this one describes the text content
  // alone.
  return record<C>("struct TextContent", optional("annotations", &C::annotations), required("text", &C::text),
                   tables::meta(&C::meta));
}

constexpr auto describe(Described<ImageContent>) {
  using namespace zelvo_common::table;
  using C = ImageContent;
  // The data and its MIME type are both required even when a uri is given, so a uri alone does not
  // make a valid image.
  return record<C>("struct ImageContent", optional("annotations", &C::annotations), required("data", &C::data),
                   required("mimeType", &C::mime_type), optional("uri", &C::uri), tables::meta(&C::meta));
}

constexpr auto describe(Described<AudioContent>) {
  using namespace zelvo_common::table;
  using C = AudioContent;
  // Differs from the image table in having no uri row.
  return record<C>("struct AudioContent", optional("annotations", &C::annotations), required("data", &C::data),
                   required("mimeType", &C::mime_type), tables::meta(&C::meta));
}

constexpr auto describe(Described<ResourceLink>) {
  using namespace zelvo_common::table;
  using L = ResourceLink;
  // Refers to a resource without carrying its content, so the name and uri are what a reader can
  // count on. The MIME type and size are hints that may be absent.
  return record<L>("struct ResourceLink", optional("annotations", &L::annotations),
                   optional("description", &L::description), optional("mimeType", &L::mime_type),
                   required("name", &L::name), optional("size", &L::size), optional("title", &L::title),
                   required("uri", &L::uri), tables::meta(&L::meta));
}

constexpr auto describe(Described<TextResourceContents>) {
  using namespace zelvo_common::table;
  using R = TextResourceContents;
  // Shares mimeType and uri with the blob table below. The required "text" is what sets the two
  // apart.
  return record<R>("struct TextResourceContents", optional("mimeType", &R::mime_type), required("text", &R::text),
                   required("uri", &R::uri), tables::meta(&R::meta));
}

constexpr auto describe(Described<BlobResourceContents>) {
  using namespace zelvo_common::table;
  using R = BlobResourceContents;
  // The counterpart of the text table, with "blob" as its distinguishing required member. Making
  // either member optional would take away the difference by which the two alternatives can be
  // told apart.
  return record<R>("struct BlobResourceContents", required("blob", &R::blob), optional("mimeType", &R::mime_type),
                   required("uri", &R::uri), tables::meta(&R::meta));
}

// Declared ahead of the overload below because that overload is not a template: the function's
// name is looked up where it is written. The other codec readers in this header are declared first
// for the same reason.
ReadResult<EmbeddedResourceResource> read_embedded_resource_resource(const JsonNode& node);
// The union has no tag, so a tagged table can't express it. A codec hands the whole node to the
// reader and states nothing about the members itself.
constexpr auto describe(Described<EmbeddedResourceResource>) {
  return zelvo_common::table::codec<EmbeddedResourceResource>(read_embedded_resource_resource);
}

constexpr auto describe(Described<EmbeddedResource>) {
  using namespace zelvo_common::table;
  using R = EmbeddedResource;
  // The resource member has no reader named in its row. Its type has the codec just above, and
  // that is where the choice between text and blob is made.
  return record<R>("struct EmbeddedResource", optional("annotations", &R::annotations),
                   required("resource", &R::resource), tables::meta(&R::meta));
}

constexpr auto describe(Described<ContentBlock>) {
  // The value of "type" is looked up in the name list and its position selects the alternative.
  // For {"type": "image", "data": "...", "mimeType": "image/png"} the name is at index 1, so the
  // object is read as the second alternative, where the table demands data and mimeType.
  return zelvo_common::table::tagged<ContentBlock>("type", kContentBlockTypes, "internally tagged enum ContentBlock");
}

// --- initialize --------------------------------------------------------------------------------------

constexpr auto describe(Described<Implementation>) {
  using namespace zelvo_common::table;
  using I = Implementation;
  return record<I>("struct Implementation", required("name", &I::name), optional("title", &I::title),
                   required("version", &I::version), tables::meta(&I::meta));
}

constexpr auto describe(Described<FileSystemCapabilities>) {
  using namespace zelvo_common::table;
  using C = FileSystemCapabilities;
  // A peer can send {} here: each missing capability takes its default and no error arises.
  return record<C>("struct FileSystemCapabilities", tables::with_default("readTextFile", &C::read_text_file),
                   tables::with_default("writeTextFile", &C::write_text_file), tables::meta(&C::meta));
}

constexpr auto describe(Described<AuthCapabilities>) {
  using namespace zelvo_common::table;
  using C = AuthCapabilities;
  // {"terminal": null} and {} both end in the default, the first through read_or_default and the
  // second through the defaulted row.
  return record<C>("struct AuthCapabilities", tables::with_default("terminal", &C::terminal), tables::meta(&C::meta));
}

// A record with nothing but its optional _meta carries its message by being there. In {"url": {}}
// the capability is present, in {} it is not, so the enclosing tables keep these members optional.
// Giving them a default with with_default would lose that difference.
constexpr auto describe(Described<ElicitationFormCapabilities>) {
  return tables::meta_only<ElicitationFormCapabilities>("struct ElicitationFormCapabilities");
}
constexpr auto describe(Described<ElicitationUrlCapabilities>) {
  return tables::meta_only<ElicitationUrlCapabilities>("struct ElicitationUrlCapabilities");
}
constexpr auto describe(Described<BooleanConfigOptionCapabilities>) {
  return tables::meta_only<BooleanConfigOptionCapabilities>("struct BooleanConfigOptionCapabilities");
}
constexpr auto describe(Described<SessionListCapabilities>) {
  return tables::meta_only<SessionListCapabilities>("struct SessionListCapabilities");
}
constexpr auto describe(Described<SessionDeleteCapabilities>) {
  return tables::meta_only<SessionDeleteCapabilities>("struct SessionDeleteCapabilities");
}
constexpr auto describe(Described<SessionAdditionalDirectoriesCapabilities>) {
  return tables::meta_only<SessionAdditionalDirectoriesCapabilities>("struct SessionAdditionalDirectoriesCapabilities");
}
constexpr auto describe(Described<SessionForkCapabilities>) {
  return tables::meta_only<SessionForkCapabilities>("struct SessionForkCapabilities");
}
constexpr auto describe(Described<SessionResumeCapabilities>) {
  return tables::meta_only<SessionResumeCapabilities>("struct SessionResumeCapabilities");
}
constexpr auto describe(Described<SessionCloseCapabilities>) {
  return tables::meta_only<SessionCloseCapabilities>("struct SessionCloseCapabilities");
}
constexpr auto describe(Described<LogoutCapabilities>) {
  return tables::meta_only<LogoutCapabilities>("struct LogoutCapabilities");
}

constexpr auto describe(Described<ElicitationCapabilities>) {
  using namespace zelvo_common::table;
  using C = ElicitationCapabilities;
  // Each elicitation mode is announced on its own, so one can be present without the other.
  return record<C>("struct ElicitationCapabilities", optional("form", &C::form), optional("url", &C::url),
                   tables::meta(&C::meta));
}

constexpr auto describe(Described<SessionConfigOptionsCapabilities>) {
  using namespace zelvo_common::table;
  using C = SessionConfigOptionsCapabilities;
  return record<C>("struct SessionConfigOptionsCapabilities", optional("boolean", &C::boolean), tables::meta(&C::meta));
}

constexpr auto describe(Described<ClientSessionCapabilities>) {
  using namespace zelvo_common::table;
  using C = ClientSessionCapabilities;
  // compaction and notices are kept as raw JSON objects by json_object, so their contents are not
  // checked against a record. configOptions is read through its own table. When one of the raw
  // members gets a record, its read_with has to go, or it keeps overriding the reader of the type.
  return record<C>("struct ClientSessionCapabilities", optional("compaction", &C::compaction).read_with(json_object),
                   optional("configOptions", &C::config_options),
                   optional("notices", &C::notices).read_with(json_object), tables::meta(&C::meta));
}

constexpr auto describe(Described<ClientCapabilities>) {
  using namespace zelvo_common::table;
  using C = ClientCapabilities;
  // fs, terminal and auth hold a value after reading, even if the peer left them out. session and
  // elicitation stay optional, so code using them has to check for presence first.
  return record<C>("struct ClientCapabilities", tables::with_default("fs", &C::fs),
                   tables::with_default("terminal", &C::terminal), optional("session", &C::session),
                   tables::with_default("auth", &C::auth), optional("elicitation", &C::elicitation),
                   tables::meta(&C::meta));
}

constexpr auto describe(Described<InitializeRequest>) {
  using namespace zelvo_common::table;
  using R = InitializeRequest;
  // The version has no default, so {} is not a valid request, and read_protocol_version keeps the
  // number within range: 65535 passes and 65536 does not. Capabilities left out turn into a
  // default record, so later code needs no separate case for them.
  return record<R>("struct InitializeRequest",
                   required("protocolVersion", &R::protocol_version).read_with(read_protocol_version),
                   tables::with_default("clientCapabilities", &R::client_capabilities),
                   optional("clientInfo", &R::client_info), tables::meta(&R::meta));
}

constexpr auto describe(Described<PromptCapabilities>) {
  using namespace zelvo_common::table;
  using C = PromptCapabilities;
  // Same rule as for the client's flags: what the agent does not mention takes its default.
  return record<C>("struct PromptCapabilities", tables::with_default("image", &C::image),
                   tables::with_default("audio", &C::audio),
                   tables::with_default("embeddedContext", &C::embedded_context), tables::meta(&C::meta));
}

constexpr auto describe(Described<McpCapabilities>) {
  using namespace zelvo_common::table;
  using C = McpCapabilities;
  return record<C>("struct McpCapabilities", tables::with_default("http", &C::http),
                   tables::with_default("sse", &C::sse), tables::meta(&C::meta));
}

constexpr auto describe(Described<SessionCapabilities>) {
  using namespace zelvo_common::table;
  using C = SessionCapabilities;
  // The C++ member is delete_ because delete is a keyword. The JSON key is given separately and
  // stays "delete". Each row is optional because an empty object counts as an announced
  // capability.
  return record<C>("struct SessionCapabilities", optional("list", &C::list), optional("delete", &C::delete_),
                   optional("additionalDirectories", &C::additional_directories), optional("fork", &C::fork),
                   optional("resume", &C::resume), optional("close", &C::close), tables::meta(&C::meta));
}

constexpr auto describe(Described<AgentAuthCapabilities>) {
  using namespace zelvo_common::table;
  using C = AgentAuthCapabilities;
  // An absent logout and an empty logout object differ here, while the auth member holding this
  // record in AgentCapabilities has a default.
  return record<C>("struct AgentAuthCapabilities", optional("logout", &C::logout), tables::meta(&C::meta));
}

constexpr auto describe(Described<AgentCapabilities>) {
  using namespace zelvo_common::table;
  using C = AgentCapabilities;
  // Defaults nest: {} gives default prompt, MCP, session and auth records. Within the session
  // capabilities the rows are optional, so such a default record comes from its constructor and
  // not from reading any of those rows.
  return record<C>("struct AgentCapabilities", tables::with_default("loadSession", &C::load_session),
                   tables::with_default("promptCapabilities", &C::prompt_capabilities),
                   tables::with_default("mcpCapabilities", &C::mcp_capabilities),
                   tables::with_default("sessionCapabilities", &C::session_capabilities),
                   tables::with_default("auth", &C::auth), tables::meta(&C::meta));
}

constexpr auto describe(Described<AuthMethodAgent>) {
  using namespace zelvo_common::table;
  using M = AuthMethodAgent;
  // An object with just an id and a name satisfies this table and the terminal one below, so the
  // members alone can't tell which method is meant.
  return record<M>("struct AuthMethodAgent", required("id", &M::id), required("name", &M::name),
                   optional("description", &M::description), tables::meta(&M::meta));
}

constexpr auto describe(Described<AuthMethodTerminal>) {
  using namespace zelvo_common::table;
  using M = AuthMethodTerminal;
  // Adds args and env to the agent's members, both optional.
  return record<M>("struct AuthMethodTerminal", required("id", &M::id), required("name", &M::name),
                   optional("description", &M::description), optional("args", &M::args), optional("env", &M::env),
                   tables::meta(&M::meta));
}

// Makes the choice that the two overlapping tables above leave open.
ReadResult<AuthMethod> read_auth_method(const JsonNode& node);
constexpr auto describe(Described<AuthMethod>) { return zelvo_common::table::codec<AuthMethod>(read_auth_method); }

constexpr auto describe(Described<InitializeResponse>) {
  using namespace zelvo_common::table;
  using R = InitializeResponse;
  // The agent answers with a version under the same range rule as the request. authMethods may be
  // missing or null and then takes its default, so both mean that no list was given.
  return record<R>("struct InitializeResponse",
                   required("protocolVersion", &R::protocol_version).read_with(read_protocol_version),
                   tables::with_default("agentCapabilities", &R::agent_capabilities),
                   tables::with_default("authMethods", &R::auth_methods), optional("agentInfo", &R::agent_info),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<AuthenticateRequest>) {
  using namespace zelvo_common::table;
  using R = AuthenticateRequest;
  // The method is named by its id alone. Nothing in the table ties it to the authMethods sent in
  // the initialize response, so a match has to be looked up by the code that uses the request.
  return record<R>("struct AuthenticateRequest", required("methodId", &R::method_id), tables::meta(&R::meta));
}

constexpr auto describe(Described<AuthenticateResponse>) {
  return tables::meta_only<AuthenticateResponse>("struct AuthenticateResponse");
}

// --- sessions ---------------------------------------------------------------------------------------

constexpr auto describe(Described<EnvVariable>) {
  using namespace zelvo_common::table;
  using V = EnvVariable;
  // Both parts are required: a variable without a "value" key is an error and is not taken as an
  // empty one.
  return record<V>("struct EnvVariable", required("name", &V::name), required("value", &V::value),
                   tables::meta(&V::meta));
}

constexpr auto describe(Described<HttpHeader>) {
  using namespace zelvo_common::table;
  using H = HttpHeader;
  return record<H>("struct HttpHeader", required("name", &H::name), required("value", &H::value),
                   tables::meta(&H::meta));
}

constexpr auto describe(Described<McpServerStdio>) {
  using namespace zelvo_common::table;
  using S = McpServerStdio;
  // args and env must be present but may be null: {"args": null} reads as an empty list, while
  // leaving out "args" is an error. The element type is written out because read_with is handed
  // the reader itself, with nothing to deduce it from.
  return record<S>("struct McpServerStdio", required("name", &S::name), required("command", &S::command),
                   required("args", &S::args).read_with(tables::read_list_or_null<std::string>),
                   required("env", &S::env).read_with(tables::read_list_or_null<EnvVariable>), tables::meta(&S::meta));
}

// HTTP and SSE servers have the same members.
template <class S>
constexpr auto describe_remote_server(std::string_view expecting) {
  using namespace zelvo_common::table;
  // Any S used here must have members called name, url, headers and meta. As with the stdio
  // server, headers has to be there but can be null. The caller supplies the record's description,
  // since it differs for each type.
  return record<S>(expecting, required("name", &S::name), required("url", &S::url),
                   required("headers", &S::headers).read_with(tables::read_list_or_null<HttpHeader>),
                   tables::meta(&S::meta));
}
constexpr auto describe(Described<McpServerHttp>) {
  return describe_remote_server<McpServerHttp>("struct McpServerHttp");
}
constexpr auto describe(Described<McpServerSse>) { return describe_remote_server<McpServerSse>("struct McpServerSse"); }

// The HTTP and SSE records have the same keys and the same rules, so an object's members can't
// separate them. The reader works on the whole node.
ReadResult<McpServer> read_mcp_server(const JsonNode& node);
constexpr auto describe(Described<McpServer>) { return zelvo_common::table::codec<McpServer>(read_mcp_server); }

constexpr auto describe(Described<SessionMode>) {
  using namespace zelvo_common::table;
  using M = SessionMode;
  return record<M>("struct SessionMode", required("id", &M::id), required("name", &M::name),
                   optional("description", &M::description), tables::meta(&M::meta));
}

constexpr auto describe(Described<SessionModeState>) {
  using namespace zelvo_common::table;
  using S = SessionModeState;
  // The members are read independently of one another, so a currentModeId that does not occur in
  // availableModes still reads without an error. Code looking up the current mode has to allow for
  // that.
  return record<S>("struct SessionModeState", required("currentModeId", &S::current_mode_id),
                   required("availableModes", &S::available_modes), tables::meta(&S::meta));
}

constexpr auto describe(Described<SessionConfigSelectOption>) {
  using namespace zelvo_common::table;
  using O = SessionConfigSelectOption;
  // The required "value" is found here and not in the group record below, while "name" is common
  // to both.
  return record<O>("struct SessionConfigSelectOption", required("value", &O::value), required("name", &O::name),
                   optional("description", &O::description), tables::meta(&O::meta));
}

constexpr auto describe(Described<SessionConfigSelectGroup>) {
  using namespace zelvo_common::table;
  using G = SessionConfigSelectGroup;
  // A group carries its own "options" list, so the key appears at two levels: in the select and
  // again inside each group.
  return record<G>("struct SessionConfigSelectGroup", required("group", &G::group), required("name", &G::name),
                   required("options", &G::options), tables::meta(&G::meta));
}

// Takes the whole list node. Options and groups differ in their required keys, "value" against
// "group" and "options", and carry no tag.
ReadResult<SessionConfigSelectOptions> read_session_config_select_options(const JsonNode& node);
constexpr auto describe(Described<SessionConfigSelectOptions>) {
  return zelvo_common::table::codec<SessionConfigSelectOptions>(read_session_config_select_options);
}

// The kinds of option, read from the option's own object.
constexpr auto describe(Described<SessionConfigSelect>) {
  using namespace zelvo_common::table;
  using S = SessionConfigSelect;
  // There is no _meta row, because the object belongs to the option that contains the kind and not
  // to the kind itself.
  return record<S>("struct SessionConfigSelect", required("currentValue", &S::current_value),
                   required("options", &S::options));
}

constexpr auto describe(Described<SessionConfigBoolean>) {
  using namespace zelvo_common::table;
  using B = SessionConfigBoolean;
  // Uses the same key "currentValue" as the select kind, so the kind has to be known before this
  // member can be read.
  return record<B>("struct SessionConfigBoolean", required("currentValue", &B::current_value));
}

// Handles a tagged part lying inside the option's own object, a shape that neither record nor
// tagged can express alone.
ReadResult<SessionConfigOption> read_session_config_option(const JsonNode& node);
constexpr auto describe(Described<SessionConfigOption>) {
  return zelvo_common::table::codec<SessionConfigOption>(read_session_config_option);
}

constexpr auto describe(Described<NewSessionRequest>) {
  using namespace zelvo_common::table;
  using R = NewSessionRequest;
  // mcpServers has to be sent, if only as null for no servers, whereas additionalDirectories may
  // be left out. Changing the row to optional would accept requests that now fail.
  return record<R>("struct NewSessionRequest", required("cwd", &R::cwd),
                   optional("additionalDirectories", &R::additional_directories),
                   required("mcpServers", &R::mcp_servers).read_with(tables::read_list_or_null<McpServer>),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<NewSessionResponse>) {
  using namespace zelvo_common::table;
  using R = NewSessionResponse;
  // The session id is the one thing a client must get back. Modes and config options stay absent
  // if the agent has none to report.
  return record<R>("struct NewSessionResponse", required("sessionId", &R::session_id), optional("modes", &R::modes),
                   optional("configOptions", &R::config_options), tables::meta(&R::meta));
}

constexpr auto describe(Described<LoadSessionRequest>) {
  using namespace zelvo_common::table;
  using R = LoadSessionRequest;
  // Takes the same inputs as a new session plus the id of the one to load, with the same rule that
  // mcpServers may be null but not missing.
  return record<R>("struct LoadSessionRequest",
                   required("mcpServers", &R::mcp_servers).read_with(tables::read_list_or_null<McpServer>),
                   required("cwd", &R::cwd), optional("additionalDirectories", &R::additional_directories),
                   required("sessionId", &R::session_id), tables::meta(&R::meta));
}

constexpr auto describe(Described<LoadSessionResponse>) {
  using namespace zelvo_common::table;
  using R = LoadSessionResponse;
  // Has no session id, since the request already named it. {} is therefore a complete answer.
  return record<R>("struct LoadSessionResponse", optional("modes", &R::modes),
                   optional("configOptions", &R::config_options), tables::meta(&R::meta));
}

constexpr auto describe(Described<ForkSessionRequest>) {
  using namespace zelvo_common::table;
  using R = ForkSessionRequest;
  // Here mcpServers is optional, unlike in the new and load requests, so a fork can leave it out
  // altogether.
  return record<R>("struct ForkSessionRequest", required("sessionId", &R::session_id), required("cwd", &R::cwd),
                   optional("additionalDirectories", &R::additional_directories),
                   optional("mcpServers", &R::mcp_servers), tables::meta(&R::meta));
}

constexpr auto describe(Described<ForkSessionResponse>) {
  using namespace zelvo_common::table;
  using R = ForkSessionResponse;
  // A session id is required, as for a new session: the request names the session forked from, and
  // this one is the answer's own.
  return record<R>("struct ForkSessionResponse", required("sessionId", &R::session_id), optional("modes", &R::modes),
                   optional("configOptions", &R::config_options), tables::meta(&R::meta));
}

constexpr auto describe(Described<PromptRequest>) {
  using namespace zelvo_common::table;
  using R = PromptRequest;
  return record<R>("struct PromptRequest", required("sessionId", &R::session_id), required("prompt", &R::prompt),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<Usage>) {
  using namespace zelvo_common::table;
  using U = Usage;
  // Three counts are required and three may be absent. The total is read as sent and not computed
  // from the parts, so the table does not guarantee that they add up.
  return record<U>("struct Usage", required("totalTokens", &U::total_tokens), required("inputTokens", &U::input_tokens),
                   required("outputTokens", &U::output_tokens), optional("thoughtTokens", &U::thought_tokens),
                   optional("cachedReadTokens", &U::cached_read_tokens),
                   optional("cachedWriteTokens", &U::cached_write_tokens), tables::meta(&U::meta));
}

constexpr auto describe(Described<PromptResponse>) {
  using namespace zelvo_common::table;
  using R = PromptResponse;
  // The stop reason goes through kStopReasons, so a cancelled turn is reported as an ordinary
  // response with "cancelled" as its reason.
  return record<R>("struct PromptResponse", required("stopReason", &R::stop_reason), optional("usage", &R::usage),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<CancelNotification>) {
  using namespace zelvo_common::table;
  using N = CancelNotification;
  return record<N>("struct CancelNotification", required("sessionId", &N::session_id), tables::meta(&N::meta));
}

// Given the whole request node and not just its value member, because the codec stands for the
// entire record.
ReadResult<SetSessionConfigOptionRequest> read_set_session_config_option_request(const JsonNode& node);
constexpr auto describe(Described<SetSessionConfigOptionRequest>) {
  return zelvo_common::table::codec<SetSessionConfigOptionRequest>(read_set_session_config_option_request);
}

constexpr auto describe(Described<SetSessionConfigOptionResponse>) {
  using namespace zelvo_common::table;
  using R = SetSessionConfigOptionResponse;
  // Requires the config options even though a single one was set, while the new and load responses
  // may omit them.
  return record<R>("struct SetSessionConfigOptionResponse", required("configOptions", &R::config_options),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<SetSessionModeRequest>) {
  using namespace zelvo_common::table;
  using R = SetSessionModeRequest;
  return record<R>("struct SetSessionModeRequest", required("sessionId", &R::session_id),
                   required("modeId", &R::mode_id), tables::meta(&R::meta));
}

constexpr auto describe(Described<SetSessionModeResponse>) {
  return tables::meta_only<SetSessionModeResponse>("struct SetSessionModeResponse");
}

constexpr auto describe(Described<ListSessionsRequest>) {
  using namespace zelvo_common::table;
  using R = ListSessionsRequest;
  // Both members can be left out, so {} is a valid request.
  return record<R>("struct ListSessionsRequest", optional("cwd", &R::cwd), optional("cursor", &R::cursor),
                   tables::meta(&R::meta));
}

constexpr auto describe(Described<SessionInfo>) {
  using namespace zelvo_common::table;
  using S = SessionInfo;
  // The title and time are plain optional members here. The matching update record treats null in
  // them as a value of its own.
  return record<S>("struct SessionInfo", required("sessionId", &S::session_id), required("cwd", &S::cwd),
                   optional("additionalDirectories", &S::additional_directories), optional("title", &S::title),
                   optional("updatedAt", &S::updated_at), tables::meta(&S::meta));
}

constexpr auto describe(Described<ListSessionsResponse>) {
  using namespace zelvo_common::table;
  using R = ListSessionsResponse;
  // An empty list of sessions is valid, but a missing one is not. nextCursor is the partner of the
  // request's cursor, and its absence is not an error.
  return record<R>("struct ListSessionsResponse", required("sessions", &R::sessions),
                   optional("nextCursor", &R::next_cursor), tables::meta(&R::meta));
}

constexpr auto describe(Described<DeleteSessionRequest>) {
  using namespace zelvo_common::table;
  using R = DeleteSessionRequest;
  return record<R>("struct DeleteSessionRequest", required("sessionId", &R::session_id), tables::meta(&R::meta));
}

constexpr auto describe(Described<DeleteSessionResponse>) {
  return tables::meta_only<DeleteSessionResponse>("struct DeleteSessionResponse");
}

constexpr auto describe(Described<CloseSessionRequest>) {
  using namespace zelvo_common::table;
  using R = CloseSessionRequest;
  return record<R>("struct CloseSessionRequest", required("sessionId", &R::session_id), tables::meta(&R::meta));
}

constexpr auto describe(Described<CloseSessionResponse>) {
  return tables::meta_only<CloseSessionResponse>("struct CloseSessionResponse");
}

// --- session updates -----------------------------------------------------------------------------

constexpr auto describe(Described<ContentChunk>) {
  using namespace zelvo_common::table;
  using C = ContentChunk;
  // Holds one content block, not a list. A messageId may be missing, so code joining chunks can't
  // rely on it.
  return record<C>("struct ContentChunk", required("content", &C::content), optional("messageId", &C::message_id),
                   tables::meta(&C::meta));
}

constexpr auto describe(Described<Content>) {
  using namespace zelvo_common::table;
  return record<Content>("struct Content", required("content", &Content::content), tables::meta(&Content::meta));
}

constexpr auto describe(Described<Diff>) {
  using namespace zelvo_common::table;
  // newText is required and oldText is not, so a change without any earlier text can be told from
  // one whose earlier text was empty.
  return record<Diff>("struct Diff", required("path", &Diff::path), optional("oldText", &Diff::old_text),
                      required("newText", &Diff::new_text), tables::meta(&Diff::meta));
}

constexpr auto describe(Described<Terminal>) {
  using namespace zelvo_common::table;
  return record<Terminal>("struct Terminal", required("terminalId", &Terminal::terminal_id),
                          tables::meta(&Terminal::meta));
}

constexpr auto describe(Described<ToolCallContent>) {
  // The tag lies beside the record's members: {"type": "diff", "path": "a", "newText": "b"} finds
  // "diff" at index 1 and is then read with the Diff table, which is satisfied without oldText.
  return zelvo_common::table::tagged<ToolCallContent>("type", kToolCallContentTypes,
                                                      "internally tagged enum ToolCallContent");
}

constexpr auto describe(Described<ToolCallLocation>) {
  using namespace zelvo_common::table;
  using L = ToolCallLocation;
  return record<L>("struct ToolCallLocation", required("path", &L::path), optional("line", &L::line),
                   tables::meta(&L::meta));
}

constexpr auto describe(Described<ToolCall>) {
  using namespace zelvo_common::table;
  using T = ToolCall;
  // kind and status are optional without a default, so a call that omits its status stays without
  // one and is not turned into "pending" here.
  return record<T>("struct ToolCall", required("toolCallId", &T::tool_call_id), required("title", &T::title),
                   optional("name", &T::name), optional("kind", &T::kind), optional("status", &T::status),
                   optional("content", &T::content), optional("locations", &T::locations),
                   optional("rawInput", &T::raw_input), optional("rawOutput", &T::raw_output), tables::meta(&T::meta));
}

constexpr auto describe(Described<ToolCallUpdate>) {
  using namespace zelvo_common::table;
  using T = ToolCallUpdate;
  // Needs nothing but the id: {"toolCallId": "a", "status": "completed"} is a valid update, yet
  // fails as a ToolCall because its title is missing. The rows are plain optional ones, not
  // read_maybe_undefined, so they have no separate state for clearing a value.
  return record<T>("struct ToolCallUpdate", required("toolCallId", &T::tool_call_id), optional("kind", &T::kind),
                   optional("status", &T::status), optional("title", &T::title), optional("name", &T::name),
                   optional("content", &T::content), optional("locations", &T::locations),
                   optional("rawInput", &T::raw_input), optional("rawOutput", &T::raw_output), tables::meta(&T::meta));
}

constexpr auto describe(Described<PlanEntry>) {
  using namespace zelvo_common::table;
  using E = PlanEntry;
  // An entry has no id, and its priority and status are required along with its text.
  return record<E>("struct PlanEntry", required("content", &E::content), required("priority", &E::priority),
                   required("status", &E::status), tables::meta(&E::meta));
}

constexpr auto describe(Described<Plan>) {
  using namespace zelvo_common::table;
  // The entries are required, so a plan without steps has to be sent as an empty list.
  return record<Plan>("struct Plan", required("entries", &Plan::entries), tables::meta(&Plan::meta));
}

constexpr auto describe(Described<UnstructuredCommandInput>) {
  using namespace zelvo_common::table;
  using I = UnstructuredCommandInput;
  return record<I>("struct UnstructuredCommandInput", required("hint", &I::hint), tables::meta(&I::meta));
}

// The input has no tag name in this header, so the choice of alternative rests on the reader and
// not on a name list.
ReadResult<AvailableCommandInput> read_available_command_input(const JsonNode& node);
constexpr auto describe(Described<AvailableCommandInput>) {
  return zelvo_common::table::codec<AvailableCommandInput>(read_available_command_input);
}

constexpr auto describe(Described<AvailableCommand>) {
  using namespace zelvo_common::table;
  using C = AvailableCommand;
  // The description is required, the input is not: a command that takes none leaves the key out.
  return record<C>("struct AvailableCommand", required("name", &C::name), required("description", &C::description),
                   optional("input", &C::input), tables::meta(&C::meta));
}

constexpr auto describe(Described<AvailableCommandsUpdate>) {
  using namespace zelvo_common::table;
  using U = AvailableCommandsUpdate;
  return record<U>("struct AvailableCommandsUpdate", required("availableCommands", &U::available_commands),
                   tables::meta(&U::meta));
}

constexpr auto describe(Described<CurrentModeUpdate>) {
  using namespace zelvo_common::table;
  using U = CurrentModeUpdate;
  return record<U>("struct CurrentModeUpdate", required("currentModeId", &U::current_mode_id), tables::meta(&U::meta));
}

constexpr auto describe(Described<ConfigOptionUpdate>) {
  using namespace zelvo_common::table;
  using U = ConfigOptionUpdate;
  return record<U>("struct ConfigOptionUpdate", required("configOptions", &U::config_options), tables::meta(&U::meta));
}

constexpr auto describe(Described<SessionInfoUpdate>) {
  using namespace zelvo_common::table;
  using U = SessionInfoUpdate;
  // A title that was never mentioned is undefined, which is the member's default, and
  // omit_when_default keeps it out of the output. Without that call it would be written although
  // it was absent, and a receiver could no longer tell "unchanged" from "cleared". A null that was
  // read is a set value and not the default.
  return record<U>(
      "struct SessionInfoUpdate",
      defaulted("title", &U::title).omit_when_default().read_with(tables::read_maybe_undefined<std::string>),
      defaulted("updatedAt", &U::updated_at).omit_when_default().read_with(tables::read_maybe_undefined<std::string>),
      tables::meta(&U::meta));
}

constexpr auto describe(Described<Cost>) {
  using namespace zelvo_common::table;
  return record<Cost>("struct Cost", required("amount", &Cost::amount), required("currency", &Cost::currency),
                      tables::meta(&Cost::meta));
}

constexpr auto describe(Described<UsageUpdate>) {
  using namespace zelvo_common::table;
  using U = UsageUpdate;
  // used and size must come together, as a fill level means little without its limit. The cost may
  // be missing.
  return record<U>("struct UsageUpdate", required("used", &U::used), required("size", &U::size),
                   optional("cost", &U::cost), tables::meta(&U::meta));
}

constexpr auto describe(Described<Notice>) {
  using namespace zelvo_common::table;
  using N = Notice;
  return record<N>("struct Notice", required("severity", &N::severity), required("title", &N::title),
                   optional("description", &N::description), tables::meta(&N::meta));
}

constexpr auto describe(Described<CompactionUpdate>) {
  using namespace zelvo_common::table;
  using U = CompactionUpdate;
  // The same three states apply to a list: no "summary" leaves it undefined, null clears it, and
  // [] sets it to a list without blocks. The last case passes the null test in
  // read_maybe_undefined and goes through the list branch of read_as. The id and status are needed
  // in every update, even if nothing else is sent.
  return record<U>(
      "struct CompactionUpdate", required("compactionId", &U::compaction_id), required("status", &U::status),
      defaulted("summary", &U::summary)
          .omit_when_default()
          .read_with(tables::read_maybe_undefined<std::vector<ContentBlock>>),
      defaulted("error", &U::error).omit_when_default().read_with(tables::read_maybe_undefined<std::string>),
      tables::meta(&U::meta));
}

constexpr auto describe(Described<CompactionSummaryChunk>) {
  using namespace zelvo_common::table;
  using C = CompactionSummaryChunk;
  // Carries one block of a summary, tied by compactionId to the compaction it belongs to, where
  // CompactionUpdate carries the whole list.
  return record<C>("struct CompactionSummaryChunk", required("compactionId", &C::compaction_id),
                   required("content", &C::content), tables::meta(&C::meta));
}

constexpr auto describe(Described<SessionUpdate>) {
  // The tag key is "sessionUpdate" and not "type". It shares the object with the members of the
  // chosen record, so it must not collide with any key of theirs. {"sessionUpdate": "plan",
  // "entries": []} finds "plan" at index 5 and is read as the sixth alternative.
  return zelvo_common::table::tagged<SessionUpdate>("sessionUpdate", kSessionUpdateTypes,
                                                    "internally tagged enum SessionUpdate");
}

constexpr auto describe(Described<SessionNotification>) {
  using namespace zelvo_common::table;
  using N = SessionNotification;
  // The update is a nested object, so its tag and its _meta stay apart from the session id and the
  // _meta of the notification.
  return record<N>("struct SessionNotification", required("sessionId", &N::session_id), required("update", &N::update),
                   tables::meta(&N::meta));
}

// --- permission ------------------------------------------------------------------------------------

constexpr auto describe(Described<PermissionOption>) {
  using namespace zelvo_common::table;
  using O = PermissionOption;
  // The kind is read by name through kPermissionOptionKinds, while the optionId is what a selected
  // outcome sends back.
  return record<O>("struct PermissionOption", required("optionId", &O::option_id), required("name", &O::name),
                   required("kind", &O::kind), tables::meta(&O::meta));
}

constexpr auto describe(Described<RequestPermissionRequest>) {
  using namespace zelvo_common::table;
  using R = RequestPermissionRequest;
  // The options are required as a key, but nothing in the row asks for at least one entry.
  return record<R>("struct RequestPermissionRequest", required("sessionId", &R::session_id),
                   required("toolCall", &R::tool_call), required("options", &R::options), tables::meta(&R::meta));
}

constexpr auto describe(Described<CancelledPermissionOutcome>) {
  // A table with no rows at all, not even _meta. It calls record directly because meta_only would
  // need a meta member in the type.
  return zelvo_common::table::record<CancelledPermissionOutcome>("struct CancelledPermissionOutcome");
}

constexpr auto describe(Described<SelectedPermissionOutcome>) {
  using namespace zelvo_common::table;
  using O = SelectedPermissionOutcome;
  // Refers to the chosen option by id. Whether that id was among those offered is for the code
  // holding the request to check.
  return record<O>("struct SelectedPermissionOutcome", required("optionId", &O::option_id), tables::meta(&O::meta));
}

constexpr auto describe(Described<RequestPermissionOutcome>) {
  // Here the tag key is "outcome", and its value picks the cancelled or the selected record by
  // position.
  return zelvo_common::table::tagged<RequestPermissionOutcome>("outcome", kPermissionOutcomes,
                                                               "internally tagged enum RequestPermissionOutcome");
}

constexpr auto describe(Described<RequestPermissionResponse>) {
  using namespace zelvo_common::table;
  using R = RequestPermissionResponse;
  // The word appears twice on the wire: in {"outcome": {"outcome": "selected", "optionId": "x"}}
  // the outer key is this member and the inner one is the tag of the union.
  return record<R>("struct RequestPermissionResponse", required("outcome", &R::outcome), tables::meta(&R::meta));
}

// --- elicitation ---------------------------------------------------------------------------------

constexpr auto describe(Described<EnumOption>) {
  using namespace zelvo_common::table;
  using O = EnumOption;
  // The key is "const", a C++ keyword, so the member is called value. This record has no _meta
  // row, like the property schemas below.
  return record<O>("struct EnumOption", required("const", &O::value), required("title", &O::title));
}

constexpr auto describe(Described<StringPropertySchema>) {
  using namespace zelvo_common::table;
  using S = StringPropertySchema;
  // Nothing is required, so {"type": "string"} is a complete property. The keys "default" and
  // "enum" are keywords in C++ and map to default_value and enum_values. Choices can come as
  // "enum" or "oneOf", and the table accepts both at once, as it does a minLength above the
  // maxLength.
  return record<S>("struct StringPropertySchema", optional("title", &S::title),
                   optional("description", &S::description), optional("minLength", &S::min_length),
                   optional("maxLength", &S::max_length), optional("pattern", &S::pattern),
                   optional("format", &S::format), optional("default", &S::default_value),
                   optional("enum", &S::enum_values), optional("enumNames", &S::enum_names),
                   optional("oneOf", &S::one_of));
}

constexpr auto describe(Described<NumberPropertySchema>) {
  using namespace zelvo_common::table;
  using S = NumberPropertySchema;
  return record<S>("struct NumberPropertySchema", optional("title", &S::title),
                   optional("description", &S::description), optional("minimum", &S::minimum),
                   optional("maximum", &S::maximum), optional("default", &S::default_value));
}

constexpr auto describe(Described<IntegerPropertySchema>) {
  using namespace zelvo_common::table;
  using S = IntegerPropertySchema;
  // Has the same keys as the number schema. The tag "integer" is what brings an object here.
  return record<S>("struct IntegerPropertySchema", optional("title", &S::title),
                   optional("description", &S::description), optional("minimum", &S::minimum),
                   optional("maximum", &S::maximum), optional("default", &S::default_value));
}

constexpr auto describe(Described<BooleanPropertySchema>) {
  using namespace zelvo_common::table;
  using S = BooleanPropertySchema;
  return record<S>("struct BooleanPropertySchema", optional("title", &S::title),
                   optional("description", &S::description), optional("default", &S::default_value));
}

constexpr auto describe(Described<MultiSelectPropertySchema>) {
  using namespace zelvo_common::table;
  using S = MultiSelectPropertySchema;
  // items is the one required member, read with json_object, so it must be an object but its
  // contents are kept as raw JSON. Code that needs the choices has to look into it and cope with
  // an unexpected shape.
  return record<S>("struct MultiSelectPropertySchema", optional("title", &S::title),
                   optional("description", &S::description), optional("minItems", &S::min_items),
                   optional("maxItems", &S::max_items), required("items", &S::items).read_with(json_object),
                   optional("default", &S::default_value));
}

constexpr auto describe(Described<ElicitationPropertySchema>) {
  // "array" stands last, at index 4, and selects the fifth alternative. A property without a known
  // type can't be matched to a table, since most of the members overlap.
  return zelvo_common::table::tagged<ElicitationPropertySchema>("type", kElicitationPropertyTypes,
                                                                "internally tagged enum ElicitationPropertySchema");
}

// Receives the node of the whole "properties" member, so how the single schemas are gathered is
// decided there and not by a table.
ReadResult<ElicitationProperties> read_elicitation_properties(const JsonNode& node);
constexpr auto describe(Described<ElicitationProperties>) {
  return zelvo_common::table::codec<ElicitationProperties>(read_elicitation_properties);
}

constexpr auto describe(Described<ElicitationSchema>) {
  using namespace zelvo_common::table;
  using S = ElicitationSchema;
  // type goes through with_default, so missing and null both give the enum's zero value.
  // properties uses plain defaulted: a missing key takes the default, but null is not caught by
  // read_or_default as it is for type. In the last row "required" is a JSON key, not the table
  // helper of that name.
  return record<S>("struct ElicitationSchema", tables::with_default("type", &S::type), optional("title", &S::title),
                   optional("description", &S::description), defaulted("properties", &S::properties),
                   optional("required", &S::required));
}

constexpr auto describe(Described<ElicitationFormMode>) {
  using namespace zelvo_common::table;
  using M = ElicitationFormMode;
  // Lists what form mode adds to a request. The mode's name and any shared members are not part of
  // this table.
  return record<M>("struct ElicitationFormMode", required("requestedSchema", &M::requested_schema));
}

constexpr auto describe(Described<ElicitationUrlMode>) {
  using namespace zelvo_common::table;
  using M = ElicitationUrlMode;
  // Url mode needs an id beside the address, which form mode does not have.
  return record<M>("struct ElicitationUrlMode", required("elicitationId", &M::elicitation_id),
                   required("url", &M::url));
}

// Reads the request as a whole, as the mode's members lie among others and a plain record table
// covers just one fixed set of keys.
ReadResult<CreateElicitationRequest> read_create_elicitation_request(const JsonNode& node);
constexpr auto describe(Described<CreateElicitationRequest>) {
  return zelvo_common::table::codec<CreateElicitationRequest>(read_create_elicitation_request);
}

constexpr auto describe(Described<CreateElicitationResponse>) {
  using namespace zelvo_common::table;
  using R = CreateElicitationResponse;
  // The content is optional for every action, so the table accepts an answer without any. Code
  // that expects values has to test for them after looking at the action.
  return record<R>("struct CreateElicitationResponse", required("action", &R::action),
                   optional("content", &R::content), tables::meta(&R::meta));
}

}  // namespace zelvo_acp
