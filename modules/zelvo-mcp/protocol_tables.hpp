/*
 * Ties the C++ records of the protocol to their JSON form, so that readers and writers share one
 * list of member names per record. The describe overloads are picked at compile time by the tag
 * type Described<T>, and each returns a constexpr table: a member table, a list of enumeration
 * names, or a codec that hands the node to a reader function. A field whose type is itself a
 * record, or a list of records, is not spelled out again but relies on the table for that type. A
 * Json field takes a value of any kind unless read_with narrows it, and members that a table does
 * not name are dropped unless it ends in keep_unknown.
 */
#pragma once

// The tables of the protocol records (record_table.hpp), for this module's readers and writers
// and for records of the client that embed them. Include it in .cpp files only.

#include <array>
#include <string_view>

#include "zelvo-common/record_table.hpp"
#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo-provider-types/mcp_tables.hpp"

namespace zelvo_mcp {

// An object whose members are all objects (`experimental`, `extensions`, schema properties).
ReadResult<Json> read_object_of_objects(const JsonNode& node);

// Same order as the alternatives of ElicitRequestParams: index 0 is the form, index 1 the URL
// mode.
inline constexpr std::array<std::string_view, 2> kElicitModes = {"form", "url"};
// The enumeration table receives these names without their enumerators, so position is the link:
// ElicitAction::Cancel is 2 and stands for "cancel". Reordering either list alone would change
// what is read and written.
inline constexpr std::array<std::string_view, 3> kElicitActions = {"accept", "decline", "cancel"};
// Must follow the order of LoggingLevel, from Debug at 0 to Emergency at 7; Warning is 3 and finds
// "warning" there. The size is written out, so a name left out would still compile, leave an empty
// text at the end and shift the names after the gap.
inline constexpr std::array<std::string_view, 8> kLoggingLevels = {"debug", "info",     "notice", "warning",
                                                                   "error", "critical", "alert",  "emergency"};
// With a single name, a schema whose "type" is, say, "array" is refused by the reader.
inline constexpr std::array<std::string_view, 1> kElicitationSchemaTypes = {"object"};
// Other values of "resultType" are refused, so an ordinary result cannot be taken for a request
// for input.
inline constexpr std::array<std::string_view, 1> kInputRequiredResultTypes = {"input_required"};

// A bare number or text has no members to list, hence a codec instead of a record table. RequestId
// and ProgressToken are aliases of this type and share the overload. The kind is part of the
// value: 7 and "7" are held as different alternatives and do not compare equal, so an id must go
// back in the kind it came in.
constexpr auto describe(zelvo_common::Described<NumberOrString>) {
  return zelvo_common::table::codec<NumberOrString>(read_number_or_string);
}
constexpr auto describe(zelvo_common::Described<ElicitAction>) {
  return zelvo_common::table::enumeration<ElicitAction>(kElicitActions);
}
constexpr auto describe(zelvo_common::Described<LoggingLevel>) {
  return zelvo_common::table::enumeration<LoggingLevel>(kLoggingLevels);
}
constexpr auto describe(zelvo_common::Described<ElicitationSchemaType>) {
  return zelvo_common::table::enumeration<ElicitationSchemaType>(kElicitationSchemaTypes);
}
constexpr auto describe(zelvo_common::Described<InputRequiredResultType>) {
  return zelvo_common::table::enumeration<InputRequiredResultType>(kInputRequiredResultTypes);
}

// --- identity and capabilities --------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<Implementation>) {
  using namespace zelvo_common::table;
  using I = Implementation;
  // Name and version must be present; a peer that sends no version is refused with "missing field
  // `version`". There is no keep_unknown here, so further members of a peer's identity are not
  // written again.
  return record<I>("struct Implementation", required("name", &I::name), optional("title", &I::title),
                   required("version", &I::version), optional("description", &I::description),
                   optional("icons", &I::icons), optional("websiteUrl", &I::website_url));
}

// Capability objects are open: a newer peer may announce more than this revision names.
constexpr auto describe(zelvo_common::Described<RootsCapability>) {
  using namespace zelvo_common::table;
  using C = RootsCapability;
  // For {"listChanged":true,"x":1} the flag goes to list_changed and {"x":1} to extra, which is
  // written after the named member. The label is a text of its own, plural here unlike the type,
  // so renaming the type does not change it.
  return record<C>("struct RootsCapabilities", optional("listChanged", &C::list_changed)).keep_unknown(&C::extra);
}

constexpr auto describe(zelvo_common::Described<ElicitationCapability>) {
  using namespace zelvo_common::table;
  using C = ElicitationCapability;
  // json_object refuses a value such as "form":true, which a plain Json field would accept. With
  // {} both fields stay empty, and that announces both modes, so empty fields must not be read as
  // "no elicitation".
  return record<C>("struct ElicitationCapability", optional("form", &C::form).read_with(json_object),
                   optional("url", &C::url).read_with(json_object))
      .keep_unknown(&C::extra);
}

constexpr auto describe(zelvo_common::Described<ClientCapabilities>) {
  using namespace zelvo_common::table;
  using C = ClientCapabilities;
  // The two maps go through read_object_of_objects: {"a":{}} is accepted, {"a":true} is not. Roots
  // and elicitation have tables of their own, so an unknown member inside "roots" ends up in the
  // extra of RootsCapability, not in the one of this record.
  return record<C>("struct ClientCapabilities",
                   optional("experimental", &C::experimental).read_with(read_object_of_objects),
                   optional("roots", &C::roots), optional("sampling", &C::sampling).read_with(json_object),
                   optional("elicitation", &C::elicitation), optional("tasks", &C::tasks).read_with(json_object),
                   optional("extensions", &C::extensions).read_with(read_object_of_objects))
      .keep_unknown(&C::extra);
}

constexpr auto describe(zelvo_common::Described<ListChangedCapability>) {
  using namespace zelvo_common::table;
  using C = ListChangedCapability;
  // Serves both "prompts" and "tools" of ServerCapabilities; a member added here for one of them
  // becomes known for the other too.
  return record<C>("struct ListChangedCapability", optional("listChanged", &C::list_changed))
      .keep_unknown(&C::extra);
}

constexpr auto describe(zelvo_common::Described<ResourcesCapability>) {
  using namespace zelvo_common::table;
  using C = ResourcesCapability;
  // Both flags are optional, so an absent flag stays distinct from false and a record that is read
  // and written again does not gain members.
  return record<C>("struct ResourcesCapability", optional("subscribe", &C::subscribe),
                   optional("listChanged", &C::list_changed))
      .keep_unknown(&C::extra);
}

constexpr auto describe(zelvo_common::Described<ServerCapabilities>) {
  using namespace zelvo_common::table;
  using C = ServerCapabilities;
  // Presence carries the meaning for object capabilities: "logging":{} gives a field that holds an
  // empty object, while a missing "logging" leaves the field empty. Test whether the optional has
  // a value, not whether the object has members.
  return record<C>("struct ServerCapabilities",
                   optional("experimental", &C::experimental).read_with(read_object_of_objects),
                   optional("logging", &C::logging).read_with(json_object),
                   optional("completions", &C::completions).read_with(json_object), optional("prompts", &C::prompts),
                   optional("resources", &C::resources), optional("tools", &C::tools),
                   optional("tasks", &C::tasks).read_with(json_object),
                   optional("extensions", &C::extensions).read_with(read_object_of_objects))
      .keep_unknown(&C::extra);
}

// --- initialise -------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<InitializeRequestParams>) {
  using namespace zelvo_common::table;
  using P = InitializeRequestParams;
  // "capabilities" is required although all its own members are optional: {} is enough, but
  // leaving it out is an error. Unknown members beside these four are dropped, while those inside
  // the capabilities are kept.
  return record<P>("struct InitializeRequestParams", optional("_meta", &P::meta).read_with(json_object),
                   required("protocolVersion", &P::protocol_version), required("capabilities", &P::capabilities),
                   required("clientInfo", &P::client_info));
}

// Results keep what they do not name: the client returns them as the server sent them.
constexpr auto describe(zelvo_common::Described<InitializeResult>) {
  using namespace zelvo_common::table;
  using R = InitializeResult;
  // "_meta" is named, so it is held in meta and does not appear in extra. Code that looks for
  // metadata has to use that field.
  return record<R>("struct InitializeResult", required("protocolVersion", &R::protocol_version),
                   required("capabilities", &R::capabilities), required("serverInfo", &R::server_info),
                   optional("instructions", &R::instructions), optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- lists ------------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<PaginatedRequestParams>) {
  using namespace zelvo_common::table;
  using P = PaginatedRequestParams;
  // Nothing is required, so {} is a valid request and asks for the first page. For later pages the
  // cursor is the nextCursor of the result before, passed back as it came.
  return record<P>("struct PaginatedRequestParams", optional("_meta", &P::meta).read_with(json_object),
                   optional("cursor", &P::cursor));
}

constexpr auto describe(zelvo_common::Described<ListToolsResult>) {
  using namespace zelvo_common::table;
  using R = ListToolsResult;
  // A server without tools sends "tools":[]; a missing member is an error and not an empty list.
  // An absent nextCursor marks the last page.
  return record<R>("struct ListToolsResult", required("tools", &R::tools), optional("nextCursor", &R::next_cursor),
                   optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- resources --------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<ResourceTemplate>) {
  using namespace zelvo_common::table;
  using T = ResourceTemplate;
  // Unlike the list results, a template drops members it does not name. The label differs from the
  // C++ name here as well.
  return record<T>("struct RawResourceTemplate", required("uriTemplate", &T::uri_template),
                   required("name", &T::name), optional("title", &T::title),
                   optional("description", &T::description), optional("mimeType", &T::mime_type),
                   optional("annotations", &T::annotations), optional("_meta", &T::meta).read_with(json_object),
                   optional("icons", &T::icons));
}

constexpr auto describe(zelvo_common::Described<ListResourcesResult>) {
  using namespace zelvo_common::table;
  using R = ListResourcesResult;
  // Resource is an alias of mcp::ResourceLink, so a describe overload for it in this header would
  // be one for the resource link itself. The difference between the two forms, the missing "type",
  // is left to read_resource and write_resource.
  return record<R>("struct ListResourcesResult", required("resources", &R::resources),
                   optional("nextCursor", &R::next_cursor), optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

constexpr auto describe(zelvo_common::Described<ReadResourceRequestParams>) {
  using namespace zelvo_common::table;
  using P = ReadResourceRequestParams;
  // On a first read only "uri" has to be there. When the server answered that it needs input, the
  // same uri is sent again with the results and with the requestState of that answer, unchanged.
  return record<P>("struct ReadResourceRequestParams", optional("_meta", &P::meta).read_with(json_object),
                   required("uri", &P::uri), optional("inputResponses", &P::input_responses).read_with(json_object),
                   optional("requestState", &P::request_state));
}

constexpr auto describe(zelvo_common::Described<ReadResourceResult>) {
  using namespace zelvo_common::table;
  using R = ReadResourceResult;
  // "cacheScope" has no read_with on purpose of its type: it is kept as whatever value the server
  // gave, unlike "_meta", which must be an object. An absent ttlMs is not the same as 0, since 0
  // says that nothing may be kept.
  return record<R>("struct ReadResourceResult", required("contents", &R::contents), optional("ttlMs", &R::ttl_ms),
                   optional("cacheScope", &R::cache_scope), optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- prompts ----------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<PromptArgument>) {
  using namespace zelvo_common::table;
  using A = PromptArgument;
  // The last entry pairs the JSON member "required" with a flag of the argument; the entry itself
  // is optional. An absent flag stays empty rather than becoming false.
  return record<A>("struct PromptArgument", required("name", &A::name), optional("title", &A::title),
                   optional("description", &A::description), optional("required", &A::required));
}

constexpr auto describe(zelvo_common::Described<Prompt>) {
  using namespace zelvo_common::table;
  using P = Prompt;
  // An absent "arguments" and an empty list stay apart: the first leaves the optional without a
  // value, the second gives a vector of size 0.
  return record<P>("struct Prompt", required("name", &P::name), optional("title", &P::title),
                   optional("description", &P::description), optional("arguments", &P::arguments),
                   optional("icons", &P::icons), optional("_meta", &P::meta).read_with(json_object));
}

constexpr auto describe(zelvo_common::Described<ListPromptsResult>) {
  using namespace zelvo_common::table;
  using R = ListPromptsResult;
  return record<R>("struct ListPromptsResult", required("prompts", &R::prompts),
                   optional("nextCursor", &R::next_cursor), optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

constexpr auto describe(zelvo_common::Described<GetPromptRequestParams>) {
  using namespace zelvo_common::table;
  using P = GetPromptRequestParams;
  // The argument values are not described further, so checking them against the PromptArgument
  // list is not done by this table. The last two members serve a request sent again, as for
  // resources/read.
  return record<P>("struct GetPromptRequestParams", optional("_meta", &P::meta).read_with(json_object),
                   required("name", &P::name), optional("arguments", &P::arguments).read_with(json_object),
                   optional("inputResponses", &P::input_responses).read_with(json_object),
                   optional("requestState", &P::request_state));
}

constexpr auto describe(zelvo_common::Described<PromptMessage>) {
  using namespace zelvo_common::table;
  using M = PromptMessage;
  // The User default of role is no fallback for reading: a message without "role" is refused.
  // "content" is a single content item, not a list.
  return record<M>("struct PromptMessage", required("role", &M::role), required("content", &M::content));
}

constexpr auto describe(zelvo_common::Described<GetPromptResult>) {
  using namespace zelvo_common::table;
  using R = GetPromptResult;
  return record<R>("struct GetPromptResult", optional("description", &R::description),
                   required("messages", &R::messages), optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- roots ------------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<Root>) {
  using namespace zelvo_common::table;
  return record<Root>("struct Root", required("uri", &Root::uri), optional("name", &Root::name),
                      optional("_meta", &Root::meta).read_with(json_object));
}

constexpr auto describe(zelvo_common::Described<ListRootsResult>) {
  using namespace zelvo_common::table;
  using R = ListRootsResult;
  // This result travels from client to server, as the answer to roots/list. With no roots to
  // offer, "roots" is still needed, as [].
  return record<R>("struct ListRootsResult", required("roots", &R::roots),
                   optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- elicitation ------------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<ElicitationSchema>) {
  using namespace zelvo_common::table;
  using S = ElicitationSchema;
  // The properties must each be an object: {"age":{"type":"integer"}} is accepted,
  // {"age":"integer"} is not. The empty default in the struct does not make the member optional.
  // The inner keywords are not looked at, so new kinds of field pass through.
  return record<S>("struct ElicitationSchema", optional("$schema", &S::schema), required("type", &S::type),
                   optional("title", &S::title),
                   required("properties", &S::properties).read_with(read_object_of_objects),
                   optional("required", &S::required), optional("description", &S::description));
}

constexpr auto describe(zelvo_common::Described<ElicitRequestFormParams>) {
  using namespace zelvo_common::table;
  using P = ElicitRequestFormParams;
  // "mode" is not named here, so this table neither checks nor writes it. Telling the modes apart
  // belongs to the reader of ElicitRequestParams, and the "mode" "form" of a written form has to
  // come from outside the table.
  return record<P>("struct ElicitRequestFormParams", optional("_meta", &P::meta).read_with(json_object),
                   required("message", &P::message), required("requestedSchema", &P::requested_schema));
}

constexpr auto describe(zelvo_common::Described<ElicitRequestUrlParams>) {
  using namespace zelvo_common::table;
  using P = ElicitRequestUrlParams;
  return record<P>("struct ElicitRequestUrlParams", optional("_meta", &P::meta).read_with(json_object),
                   required("message", &P::message), required("elicitationId", &P::elicitation_id),
                   required("url", &P::url));
}

constexpr auto describe(zelvo_common::Described<ElicitRequestParams>) {
  // One member table describes one struct, and this type is a variant of two, so the choice is
  // left to a function. It goes by "mode", where a missing mode means a form.
  return zelvo_common::table::codec<ElicitRequestParams>(read_elicit_request_params);
}

constexpr auto describe(zelvo_common::Described<ElicitResult>) {
  using namespace zelvo_common::table;
  using R = ElicitResult;
  // The Accept default is no fallback either: a result without "action" is refused and never
  // counts as consent. "content" takes any JSON value.
  return record<R>("struct ElicitResult", required("action", &R::action), optional("content", &R::content),
                   optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

// --- notifications ----------------------------------------------------------------------------

// The parameters of notifications that subscribers receive keep what they do not name.
constexpr auto describe(zelvo_common::Described<ProgressNotificationParams>) {
  using namespace zelvo_common::table;
  using P = ProgressNotificationParams;
  // The token goes through the NumberOrString codec, so it keeps its kind and can be compared with
  // the one the request carried. Progress is a double, and without "total" it cannot be turned
  // into a share: 5 of 20 is a quarter, 5 alone is just a count.
  return record<P>("struct ProgressNotificationParams", required("progressToken", &P::progress_token),
                   required("progress", &P::progress), optional("total", &P::total),
                   optional("message", &P::message), optional("_meta", &P::meta).read_with(json_object))
      .keep_unknown(&P::extra);
}

constexpr auto describe(zelvo_common::Described<LoggingMessageNotificationParams>) {
  using namespace zelvo_common::table;
  using P = LoggingMessageNotificationParams;
  // "data" may be null but not absent: {"level":"info","data":null} is read, {"level":"info"}
  // fails with "missing field `data`".
  return record<P>("struct LoggingMessageNotificationParams", required("level", &P::level),
                   optional("logger", &P::logger), required("data", &P::data),
                   optional("_meta", &P::meta).read_with(json_object))
      .keep_unknown(&P::extra);
}

constexpr auto describe(zelvo_common::Described<CancelledNotificationParams>) {
  using namespace zelvo_common::table;
  using P = CancelledNotificationParams;
  // Even {} is accepted, so check request_id before looking up a request. Unknown members are
  // dropped here, in contrast to the two notifications above.
  return record<P>("struct CancelledNotificationParams", optional("requestId", &P::request_id),
                   optional("reason", &P::reason), optional("_meta", &P::meta).read_with(json_object));
}

// --- multi-round requests ---------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<InputRequest>) {
  using namespace zelvo_common::table;
  // The method is taken as any text; whether it is one the client can answer must be decided by
  // the code that handles the request.
  return record<InputRequest>("struct InputRequest", required("method", &InputRequest::method),
                              optional("params", &InputRequest::params).read_with(json_object));
}

constexpr auto describe(zelvo_common::Described<InputRequiredResult>) {
  using namespace zelvo_common::table;
  using R = InputRequiredResult;
  // The requests are held in a std::map, so keys "b" and "a" come out as "a", "b" whatever order
  // the server used. Answers are matched by key, not by position. Both inputRequests and
  // requestState may be absent, so neither can be used without a check.
  return record<R>("struct InputRequiredResult", required("resultType", &R::result_type),
                   optional("inputRequests", &R::input_requests), optional("requestState", &R::request_state),
                   optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

}  // namespace zelvo_mcp
