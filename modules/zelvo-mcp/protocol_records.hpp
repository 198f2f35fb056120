#pragma once

// The Model Context Protocol records that the agent's MCP client sends and receives: the
// initialise handshake, the list, prompt and resource operations, the requests and
// notifications a server sends back, and the answers of the multi-round exchange. Tool calls,
// tools and content items are the conversation's own records (zelvo-provider-types), used here
// unchanged.
//
// Unknown members. A result record, a capability object and the parameters of the notifications
// that are passed on to subscribers keep the members they do not name in `extra`, an object,
// and write them again after their own: the client hands these on as the server sent them, and
// a newer revision may add to them. Every other record skips unknown members, as all readers do.
// Every `_meta` and every free-form object (schemas, `experimental`, `extensions`, `sampling`...)
// is kept whole.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_mcp {

namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

inline constexpr std::string_view kProtocolVersion20251125 = "2025-11-25";
// The revision with multi-round requests: a server may answer that it needs input first.
inline constexpr std::string_view kProtocolVersion20260728 = "2026-07-28";

namespace method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kInitialized = "notifications/initialized";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kListTools = "tools/list";
inline constexpr std::string_view kCallTool = "tools/call";
inline constexpr std::string_view kListResources = "resources/list";
inline constexpr std::string_view kReadResource = "resources/read";
inline constexpr std::string_view kListPrompts = "prompts/list";
inline constexpr std::string_view kGetPrompt = "prompts/get";
inline constexpr std::string_view kListRoots = "roots/list";
inline constexpr std::string_view kCreateMessage = "sampling/createMessage";
inline constexpr std::string_view kCreateElicitation = "elicitation/create";
inline constexpr std::string_view kCancelled = "notifications/cancelled";
inline constexpr std::string_view kProgress = "notifications/progress";
inline constexpr std::string_view kLoggingMessage = "notifications/message";
inline constexpr std::string_view kToolListChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kResourceListChanged = "notifications/resources/list_changed";
inline constexpr std::string_view kResourceUpdated = "notifications/resources/updated";
inline constexpr std::string_view kPromptListChanged = "notifications/prompts/list_changed";
}  // namespace method

// A request id or progress token: an integer or a text.
struct NumberOrString {
  std::variant<std::int64_t, std::string> value;
  bool operator==(const NumberOrString&) const = default;
};
using RequestId = NumberOrString;
using ProgressToken = NumberOrString;

// --- identity and capabilities --------------------------------------------------------------------

// A client's or server's name and version.
struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::vector<mcp::Icon>> icons;
  std::optional<std::string> website_url;
  bool operator==(const Implementation&) const = default;
};

struct RootsCapability {
  std::optional<bool> list_changed;
  Json extra = Json::object();
  bool operator==(const RootsCapability&) const = default;
};

// Announced as {} for both modes; `form` and `url` are objects.
struct ElicitationCapability {
  std::optional<Json> form;
  std::optional<Json> url;
  Json extra = Json::object();
  bool operator==(const ElicitationCapability&) const = default;
};

struct ClientCapabilities {
  std::optional<Json> experimental;  // name -> object
  std::optional<RootsCapability> roots;
  std::optional<Json> sampling;  // an object
  std::optional<ElicitationCapability> elicitation;
  std::optional<Json> tasks;       // an object
  std::optional<Json> extensions;  // capability-extension name -> object
  Json extra = Json::object();
  bool operator==(const ClientCapabilities&) const = default;
};

// What tools and prompts capabilities carry.
struct ListChangedCapability {
  std::optional<bool> list_changed;
  Json extra = Json::object();
  bool operator==(const ListChangedCapability&) const = default;
};

struct ResourcesCapability {
  std::optional<bool> subscribe;
  std::optional<bool> list_changed;
  Json extra = Json::object();
  bool operator==(const ResourcesCapability&) const = default;
};

struct ServerCapabilities {
  std::optional<Json> experimental;  // name -> object
  std::optional<Json> logging;       // an object
  std::optional<Json> completions;   // an object
  std::optional<ListChangedCapability> prompts;
  std::optional<ResourcesCapability> resources;
  std::optional<ListChangedCapability> tools;
  std::optional<Json> tasks;       // an object
  std::optional<Json> extensions;  // capability-extension name -> object
  Json extra = Json::object();
  bool operator==(const ServerCapabilities&) const = default;
};

// --- initialise -------------------------------------------------------------------------------

struct InitializeRequestParams {
  std::optional<Json> meta;
  std::string protocol_version;
  ClientCapabilities capabilities;
  Implementation client_info;
  bool operator==(const InitializeRequestParams&) const = default;
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  Implementation server_info;
  std::optional<std::string> instructions;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const InitializeResult&) const = default;
};

// --- lists ------------------------------------------------------------------------------------

// tools/list, resources/list and prompts/list parameters.
struct PaginatedRequestParams {
  std::optional<Json> meta;
  std::optional<std::string> cursor;
  bool operator==(const PaginatedRequestParams&) const = default;
};

struct ListToolsResult {
  std::vector<mcp::Tool> tools;
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ListToolsResult&) const = default;
};

// --- resources --------------------------------------------------------------------------------

// A listed resource has the members of a resource link, without its "type".
using Resource = mcp::ResourceLink;

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<mcp::Annotations> annotations;
  std::optional<Json> meta;
  std::optional<std::vector<mcp::Icon>> icons;
  bool operator==(const ResourceTemplate&) const = default;
};

struct ListResourcesResult {
  std::vector<Resource> resources;
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ListResourcesResult&) const = default;
};

// resources/read parameters. `input_responses` and `request_state` only on a read sent again
// after the server asked for input (see InputRequiredResult).
struct ReadResourceRequestParams {
  std::optional<Json> meta;
  std::string uri;
  std::optional<Json> input_responses;  // key of an input request -> its result object
  std::optional<std::string> request_state;
  bool operator==(const ReadResourceRequestParams&) const = default;
};

struct ReadResourceResult {
  std::vector<mcp::ResourceContents> contents;  // text or Base64 blob contents
  // How long the result may be kept, in milliseconds; 0 keeps nothing.
  std::optional<std::uint64_t> ttl_ms;
  // Which connections a kept result serves, as the server gave it.
  std::optional<Json> cache_scope;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ReadResourceResult&) const = default;
};

// --- prompts ----------------------------------------------------------------------------------

struct PromptArgument {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> required;
  bool operator==(const PromptArgument&) const = default;
};

struct Prompt {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<PromptArgument>> arguments;
  std::optional<std::vector<mcp::Icon>> icons;
  std::optional<Json> meta;
  bool operator==(const Prompt&) const = default;
};

struct ListPromptsResult {
  std::vector<Prompt> prompts;
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ListPromptsResult&) const = default;
};

struct GetPromptRequestParams {
  std::optional<Json> meta;
  std::string name;
  std::optional<Json> arguments;  // an object, passed as the caller gave it
  std::optional<Json> input_responses;
  std::optional<std::string> request_state;
  bool operator==(const GetPromptRequestParams&) const = default;
};

struct PromptMessage {
  zelvo_provider_types::Role role = zelvo_provider_types::Role::User;
  mcp::Content content;
  bool operator==(const PromptMessage&) const = default;
};

struct GetPromptResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const GetPromptResult&) const = default;
};

// --- roots ------------------------------------------------------------------------------------

struct Root {
  std::string uri;
  std::optional<std::string> name;
  std::optional<Json> meta;
  bool operator==(const Root&) const = default;
};

struct ListRootsResult {
  std::vector<Root> roots;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ListRootsResult&) const = default;
};

// --- elicitation ------------------------------------------------------------------------------

// The only kind a requested schema has.
enum class ElicitationSchemaType { Object };

// The fields a form asks for. Each property (a primitive schema: text, number, boolean or a
// choice) is kept as the object the server sent: the client hands it to the user unchanged.
struct ElicitationSchema {
  std::optional<std::string> schema;  // "$schema"
  ElicitationSchemaType type = ElicitationSchemaType::Object;
  std::optional<std::string> title;
  Json properties = Json::object();  // field name -> object
  std::optional<std::vector<std::string>> required;
  std::optional<std::string> description;
  bool operator==(const ElicitationSchema&) const = default;
};

// Form mode: `mode` "form", or no mode at all.
struct ElicitRequestFormParams {
  std::optional<Json> meta;
  std::string message;
  ElicitationSchema requested_schema;
  bool operator==(const ElicitRequestFormParams&) const = default;
};

// URL mode: the user is to open `url`.
struct ElicitRequestUrlParams {
  std::optional<Json> meta;
  std::string message;
  std::string elicitation_id;
  std::string url;
  bool operator==(const ElicitRequestUrlParams&) const = default;
};

// elicitation/create parameters, told apart by "mode"; a form is written with "mode" "form".
using ElicitRequestParams = std::variant<ElicitRequestFormParams, ElicitRequestUrlParams>;

enum class ElicitAction { Accept, Decline, Cancel };

struct ElicitResult {
  ElicitAction action = ElicitAction::Accept;
  std::optional<Json> content;  // any value, as the user gave it
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ElicitResult&) const = default;
};

// --- notifications ----------------------------------------------------------------------------

struct ProgressNotificationParams {
  ProgressToken progress_token;
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const ProgressNotificationParams&) const = default;
};

enum class LoggingLevel { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };

struct LoggingMessageNotificationParams {
  LoggingLevel level = LoggingLevel::Info;
  std::optional<std::string> logger;
  Json data;  // any value; required, null included
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const LoggingMessageNotificationParams&) const = default;
};

// The request id is absent only where a task, not a request, is cancelled.
struct CancelledNotificationParams {
  std::optional<RequestId> request_id;
  std::optional<std::string> reason;
  std::optional<Json> meta;
  bool operator==(const CancelledNotificationParams&) const = default;
};

// --- multi-round requests ("2026-07-28") ------------------------------------------------------

// A request the server needs answered before it completes one of the client's: a server
// request (elicitation/create, roots/list, ping ...) without an id.
struct InputRequest {
  std::string method;
  std::optional<Json> params;  // an object
  bool operator==(const InputRequest&) const = default;
};

enum class InputRequiredResultType { InputRequired };

// The answer "input required": the client answers `input_requests` and sends its request again
// with their results in `inputResponses` under the same keys, and `request_state` unchanged.
struct InputRequiredResult {
  InputRequiredResultType result_type = InputRequiredResultType::InputRequired;
  std::optional<std::map<std::string, InputRequest>> input_requests;
  std::optional<std::string> request_state;
  std::optional<Json> meta;
  Json extra = Json::object();
  bool operator==(const InputRequiredResult&) const = default;
};

// Whether a result object says "resultType": "input_required".
bool is_input_required(const JsonNode& result);
bool is_input_required(const Json& result);

// --- JSON -------------------------------------------------------------------------------------
// Readers follow the member rules of the reading layer ("missing field `x`", "duplicate field
// `x`", enumerations refused outside their names).

std::string_view logging_level_name(LoggingLevel level);
std::string_view elicit_action_name(ElicitAction action);

ReadResult<NumberOrString> read_number_or_string(const JsonNode& node);
ReadResult<Implementation> read_implementation(const JsonNode& node);
ReadResult<ClientCapabilities> read_client_capabilities(const JsonNode& node);
ReadResult<ServerCapabilities> read_server_capabilities(const JsonNode& node);
ReadResult<InitializeRequestParams> read_initialize_request_params(const JsonNode& node);
ReadResult<InitializeResult> read_initialize_result(const JsonNode& node);
ReadResult<PaginatedRequestParams> read_paginated_request_params(const JsonNode& node);
ReadResult<ListToolsResult> read_list_tools_result(const JsonNode& node);
ReadResult<Resource> read_resource(const JsonNode& node);
ReadResult<ResourceTemplate> read_resource_template(const JsonNode& node);
ReadResult<ListResourcesResult> read_list_resources_result(const JsonNode& node);
ReadResult<ReadResourceRequestParams> read_read_resource_request_params(const JsonNode& node);
ReadResult<ReadResourceResult> read_read_resource_result(const JsonNode& node);
ReadResult<PromptArgument> read_prompt_argument(const JsonNode& node);
ReadResult<Prompt> read_prompt(const JsonNode& node);
ReadResult<ListPromptsResult> read_list_prompts_result(const JsonNode& node);
ReadResult<GetPromptRequestParams> read_get_prompt_request_params(const JsonNode& node);
ReadResult<PromptMessage> read_prompt_message(const JsonNode& node);
ReadResult<GetPromptResult> read_get_prompt_result(const JsonNode& node);
ReadResult<Root> read_root(const JsonNode& node);
ReadResult<ListRootsResult> read_list_roots_result(const JsonNode& node);
ReadResult<ElicitationSchema> read_elicitation_schema(const JsonNode& node);
ReadResult<ElicitRequestParams> read_elicit_request_params(const JsonNode& node);
ReadResult<ElicitResult> read_elicit_result(const JsonNode& node);
ReadResult<ProgressNotificationParams> read_progress_notification_params(const JsonNode& node);
ReadResult<LoggingMessageNotificationParams> read_logging_message_notification_params(const JsonNode& node);
ReadResult<CancelledNotificationParams> read_cancelled_notification_params(const JsonNode& node);
ReadResult<InputRequest> read_input_request(const JsonNode& node);
ReadResult<InputRequiredResult> read_input_required_result(const JsonNode& node);

void write_json(JsonWriter& w, const NumberOrString& v);
void write_json(JsonWriter& w, const Implementation& v);
void write_json(JsonWriter& w, const ClientCapabilities& v);
void write_json(JsonWriter& w, const ServerCapabilities& v);
void write_json(JsonWriter& w, const InitializeRequestParams& v);
void write_json(JsonWriter& w, const InitializeResult& v);
void write_json(JsonWriter& w, const PaginatedRequestParams& v);
void write_json(JsonWriter& w, const ListToolsResult& v);
void write_json(JsonWriter& w, const ResourceTemplate& v);
void write_json(JsonWriter& w, const ListResourcesResult& v);
void write_json(JsonWriter& w, const ReadResourceRequestParams& v);
void write_json(JsonWriter& w, const ReadResourceResult& v);
void write_json(JsonWriter& w, const PromptArgument& v);
void write_json(JsonWriter& w, const Prompt& v);
void write_json(JsonWriter& w, const ListPromptsResult& v);
void write_json(JsonWriter& w, const GetPromptRequestParams& v);
void write_json(JsonWriter& w, const PromptMessage& v);
void write_json(JsonWriter& w, const GetPromptResult& v);
void write_json(JsonWriter& w, const Root& v);
void write_json(JsonWriter& w, const ListRootsResult& v);
void write_json(JsonWriter& w, const ElicitationSchema& v);
void write_json(JsonWriter& w, const ElicitRequestParams& v);
void write_json(JsonWriter& w, const ElicitResult& v);
void write_json(JsonWriter& w, const ProgressNotificationParams& v);
void write_json(JsonWriter& w, const LoggingMessageNotificationParams& v);
void write_json(JsonWriter& w, const CancelledNotificationParams& v);
void write_json(JsonWriter& w, const InputRequest& v);
void write_json(JsonWriter& w, const InputRequiredResult& v);
// A listed resource: the members of a resource link without "type".
void write_resource(JsonWriter& w, const Resource& v);

}  // namespace zelvo_mcp
