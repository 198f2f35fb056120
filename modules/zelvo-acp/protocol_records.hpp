/*
 * Value types for the protocol's messages, small records nested into larger ones, with
 * write_json() overloads that are chosen by argument type. A choice between shapes is a
 * std::variant, and the order of its alternatives is part of the contract: tag names are looked up
 * by index, so a change of order here needs the same change in the tag arrays. The records check
 * no relation between members, such as a current id being in its list; that is left to the code
 * that fills or uses them. Equality compares member by member, `meta` included.
 */
#pragma once

// The Agent Client Protocol (version 1) message records of the agent's side: the parameters and
// answers of the methods a client calls on the agent, and what the agent sends the client during
// a session (session updates, permission requests). Records and members carry the protocol's
// names, members in snake case here and in camel case on the wire.
//
// Members. A required member must stand. A member the protocol gives a default (capability
// flags, capability objects, the list of authentication methods) reads as that default when it
// is missing and is always written. Every other member is a std::optional: null reads as absent,
// and it is written only when it holds a value. The few update members for which null means
// "clear" tell the three apart (MaybeUndefined). Every `_meta` and every free-form value is kept
// whole; members a record does not name are skipped.
//
// Tables: protocol_tables.hpp (zelvo_common::read_described<T> reads any record). Decoding
// JSON-RPC params and encoding answers: protocol_codec.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"

namespace zelvo_acp {

using Json = nlohmann::ordered_json;
using zelvo_common::JsonWriter;

// Absent (leave the value as it is), null (clear it) or a value.
template <class T>
using MaybeUndefined = std::optional<std::optional<T>>;

using ProtocolVersion = std::uint16_t;
// The one version of the protocol, answered to every client whatever it asks for.
inline constexpr ProtocolVersion kProtocolVersion = 1;

using SessionId = std::string;
using SessionModeId = std::string;
using SessionConfigId = std::string;
using SessionConfigValueId = std::string;
using SessionConfigGroupId = std::string;
using AuthMethodId = std::string;
using ToolCallId = std::string;
using TerminalId = std::string;
using PermissionOptionId = std::string;
using MessageId = std::string;
using CompactionId = std::string;

namespace method {
// Called by the client on the agent.
inline constexpr std::string_view kInitialize = "initialize";
// The request names one of the methods listed in the initialize answer.
inline constexpr std::string_view kAuthenticate = "authenticate";
// Announced through AgentAuthCapabilities::logout.
inline constexpr std::string_view kLogout = "logout";
// Its answer carries the session id that later calls name.
inline constexpr std::string_view kSessionNew = "session/new";
// Announced by the boolean AgentCapabilities::load_session, unlike the later session methods,
// which have capability objects.
inline constexpr std::string_view kSessionLoad = "session/load";
// Stays open for the whole turn; progress goes out as session/update and the answer gives the stop
// reason.
inline constexpr std::string_view kSessionPrompt = "session/prompt";
// Gets no answer of its own; the running session/prompt is answered with StopReason::Cancelled
// instead.
inline constexpr std::string_view kSessionCancel = "session/cancel";  // a notification
// Answered with a list of options, because one choice may change what the others offer.
inline constexpr std::string_view kSessionSetConfigOption = "session/set_config_option";
// Answered without the mode; the agent tells of modes it changes itself with CurrentModeUpdate.
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
// Paged: the cursor of one answer goes into the next request.
inline constexpr std::string_view kSessionList = "session/list";
// This and the three methods below have their own members in SessionCapabilities, which announce
// them.
inline constexpr std::string_view kSessionDelete = "session/delete";
inline constexpr std::string_view kSessionClose = "session/close";
// Answered with the id of the new session; the request names the old one.
inline constexpr std::string_view kSessionFork = "session/fork";
// Takes up a session without replaying its earlier messages, which is what sets it apart from
// session/load.
inline constexpr std::string_view kSessionResume = "session/resume";
// Called by the agent on the client.
inline constexpr std::string_view kSessionUpdate = "session/update";  // a notification
// A request, not a notification: the agent waits for the user's choice or for a cancelled outcome.
inline constexpr std::string_view kSessionRequestPermission = "session/request_permission";
// To be called only if the client set FileSystemCapabilities::read_text_file.
inline constexpr std::string_view kFsReadTextFile = "fs/read_text_file";
// Has a flag of its own, so a client may allow reading and not writing.
inline constexpr std::string_view kFsWriteTextFile = "fs/write_text_file";
// The terminal methods depend on ClientCapabilities::terminal; the id in this answer is what the
// others name.
inline constexpr std::string_view kTerminalCreate = "terminal/create";
inline constexpr std::string_view kTerminalOutput = "terminal/output";
// Gives the terminal up, so its id is of no use to later calls.
inline constexpr std::string_view kTerminalRelease = "terminal/release";
inline constexpr std::string_view kTerminalWaitForExit = "terminal/wait_for_exit";
// Ends the command but keeps the terminal, so its output can still be fetched and it must still be
// released.
inline constexpr std::string_view kTerminalKill = "terminal/kill";
// Depends on ElicitationCapabilities, where form and url mode are announced separately.
inline constexpr std::string_view kElicitationCreate = "elicitation/create";
inline constexpr std::string_view kElicitationComplete = "elicitation/complete";  // a notification
// Either way: the peer may give up an earlier request.
inline constexpr std::string_view kCancelRequest = "$/cancel_request";  // a notification
}  // namespace method

// --- content ------------------------------------------------------------------------------------

enum class Role { Assistant, User };

// Hints about how content may be used; a block without them is complete.
struct Annotations {
  // Absent says nothing about the audience, while an empty list is kept as a list with nobody in
  // it.
  std::optional<std::vector<Role>> audience;
  // Kept as text and not checked to be a time.
  std::optional<std::string> last_modified;
  // No range is enforced here.
  std::optional<double> priority;
  // Free-form and kept in member order. Two ordered_json objects with the same members in another
  // order compare as different, which carries over to the equality of the record.
  std::optional<Json> meta;
  bool operator==(const Annotations&) const = default;
};

// The one block kind made of text alone; `text` may be empty but must be there.
struct TextContent {
  std::optional<Annotations> annotations;
  std::string text;
  std::optional<Json> meta;
  bool operator==(const TextContent&) const = default;
};

// Carries the image itself; `uri` may name its source but does not replace `data`.
struct ImageContent {
  std::optional<Annotations> annotations;
  // Stays encoded in memory, so its length is about four thirds of the image's size.
  std::string data;  // Base64
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<Json> meta;
  bool operator==(const ImageContent&) const = default;
};

// Like an image, but without a `uri`.
struct AudioContent {
  std::optional<Annotations> annotations;
  std::string data;  // Base64
  std::string mime_type;
  std::optional<Json> meta;
  bool operator==(const AudioContent&) const = default;
};

// Points at a resource without its contents, so whoever receives it has to fetch `uri`. Compare
// EmbeddedResource, which brings the contents along.
struct ResourceLink {
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  // Absent means the size is unknown, which is not the same as 0.
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const ResourceLink&) const = default;
};

// `text` is the member that marks this alternative when the tagless union is read.
struct TextResourceContents {
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const TextResourceContents&) const = default;
};

// `blob` marks this alternative. It is tried after the text one, so an object with both members
// never gets here.
struct BlobResourceContents {
  std::string blob;  // Base64
  std::optional<std::string> mime_type;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const BlobResourceContents&) const = default;
};

// No tag: contents with "text" are text, else those with "blob" are bytes.
using EmbeddedResourceResource = std::variant<TextResourceContents, BlobResourceContents>;

// The contents sit in an object of their own under "resource", so their tagless union stays apart
// from the block's "type".
struct EmbeddedResource {
  std::optional<Annotations> annotations;
  EmbeddedResourceResource resource;
  std::optional<Json> meta;
  bool operator==(const EmbeddedResource&) const = default;
};

// "type": "text", "image", "audio", "resource_link", "resource".
using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

// --- initialize -----------------------------------------------------------------------------------

struct Implementation {
  // The name is meant for programs and the title for people; without a title the name has to serve
  // for display.
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<Json> meta;
  bool operator==(const Implementation&) const = default;
};

// What the agent may ask of the client's files. Both flags start as false, so a client that says
// nothing is not asked.
struct FileSystemCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
  std::optional<Json> meta;
  bool operator==(const FileSystemCapabilities&) const = default;
};

// Tells whether the client can carry out an AuthMethodTerminal.
struct AuthCapabilities {
  bool terminal = false;
  std::optional<Json> meta;
  bool operator==(const AuthCapabilities&) const = default;
};

// Capabilities that are announced by being there.
struct ElicitationFormCapabilities {
  // An empty object is enough: "form": {} gives an optional that holds a value with no meta, while
  // a missing "form" gives an empty optional. Test the optional itself, not what is inside.
  std::optional<Json> meta;
  bool operator==(const ElicitationFormCapabilities&) const = default;
};
struct ElicitationUrlCapabilities {
  std::optional<Json> meta;
  bool operator==(const ElicitationUrlCapabilities&) const = default;
};
// Without this, a client has not said that it can show options of the boolean kind.
struct BooleanConfigOptionCapabilities {
  std::optional<Json> meta;
  bool operator==(const BooleanConfigOptionCapabilities&) const = default;
};
struct SessionListCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionListCapabilities&) const = default;
};
struct SessionDeleteCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionDeleteCapabilities&) const = default;
};
// Covers the `additional_directories` members of the session requests.
struct SessionAdditionalDirectoriesCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionAdditionalDirectoriesCapabilities&) const = default;
};
struct SessionForkCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionForkCapabilities&) const = default;
};
struct SessionResumeCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionResumeCapabilities&) const = default;
};
struct SessionCloseCapabilities {
  std::optional<Json> meta;
  bool operator==(const SessionCloseCapabilities&) const = default;
};
// Sits under AgentAuthCapabilities, not among the session capabilities.
struct LogoutCapabilities {
  std::optional<Json> meta;
  bool operator==(const LogoutCapabilities&) const = default;
};

// An object with neither mode present announces no mode by itself, so look at `form` and `url` one
// by one.
struct ElicitationCapabilities {
  std::optional<ElicitationFormCapabilities> form;
  std::optional<ElicitationUrlCapabilities> url;
  std::optional<Json> meta;
  bool operator==(const ElicitationCapabilities&) const = default;
};

// Lists the option kinds a client takes beyond the select kind.
struct SessionConfigOptionsCapabilities {
  std::optional<BooleanConfigOptionCapabilities> boolean;
  std::optional<Json> meta;
  bool operator==(const SessionConfigOptionsCapabilities&) const = default;
};

struct ClientSessionCapabilities {
  // Only its presence counts so far, so it is kept as raw JSON and not as a record.
  std::optional<Json> compaction;  // an object
  std::optional<SessionConfigOptionsCapabilities> config_options;
  // Presence again: a client that shows Notice updates sends an object here.
  std::optional<Json> notices;  // an object
  std::optional<Json> meta;
  bool operator==(const ClientSessionCapabilities&) const = default;
};

// `fs` and `auth` are plain members, so code can read their flags without a check; `session` and
// `elicitation` are optional and must be tested first.
struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
  std::optional<ClientSessionCapabilities> session;
  AuthCapabilities auth;
  std::optional<ElicitationCapabilities> elicitation;
  std::optional<Json> meta;
  bool operator==(const ClientCapabilities&) const = default;
};

// The first message of a connection. The version is the only member that must be there; a client
// that leaves its capabilities out is taken to have none.
struct InitializeRequest {
  // The version the client would like, which may differ from the one this side speaks.
  ProtocolVersion protocol_version = kProtocolVersion;
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
  std::optional<Json> meta;
  bool operator==(const InitializeRequest&) const = default;
};

// Names the block kinds a prompt may hold beyond text and resource links, which need no flag.
struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  // Stands for EmbeddedResource blocks.
  bool embedded_context = false;
  std::optional<Json> meta;
  bool operator==(const PromptCapabilities&) const = default;
};

// Covers the two remote transports; a server started as a process needs no flag.
struct McpCapabilities {
  bool http = false;
  bool sse = false;
  std::optional<Json> meta;
  bool operator==(const McpCapabilities&) const = default;
};

// Each method stands or falls by its own optional, so an agent can offer listing without deletion.
struct SessionCapabilities {
  std::optional<SessionListCapabilities> list;
  // The underscore is needed because `delete` is a C++ keyword; the wire name has none.
  std::optional<SessionDeleteCapabilities> delete_;  // "delete"
  std::optional<SessionAdditionalDirectoriesCapabilities> additional_directories;
  std::optional<SessionForkCapabilities> fork;
  std::optional<SessionResumeCapabilities> resume;
  std::optional<SessionCloseCapabilities> close;
  std::optional<Json> meta;
  bool operator==(const SessionCapabilities&) const = default;
};

// Kept apart from the list of methods, since it tells what can be done after signing in.
struct AgentAuthCapabilities {
  std::optional<LogoutCapabilities> logout;
  std::optional<Json> meta;
  bool operator==(const AgentAuthCapabilities&) const = default;
};

// The groups are plain members, so a default AgentCapabilities is a valid answer that offers
// nothing extra.
struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  SessionCapabilities session_capabilities;
  AgentAuthCapabilities auth;
  std::optional<Json> meta;
  bool operator==(const AgentCapabilities&) const = default;
};

// A method the agent carries out itself, through `authenticate`.
struct AuthMethodAgent {
  // Comes back as AuthenticateRequest::method_id, so it must be unique among the methods offered.
  AuthMethodId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const AuthMethodAgent&) const = default;
};

// The client runs the agent program in a terminal for the user to sign in.
struct AuthMethodTerminal {
  AuthMethodId id;
  std::string name;
  std::optional<std::string> description;
  // Arguments for the agent program itself; the record holds no command, as the client already
  // knows how to start it.
  std::optional<std::vector<std::string>> args;
  // A map sorts by name and holds a name once, so the order in which the variables came is lost.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<Json> meta;
  bool operator==(const AuthMethodTerminal&) const = default;
};

// "type": "terminal"; the agent's own methods have no type.
using AuthMethod = std::variant<AuthMethodAgent, AuthMethodTerminal>;

// Settles version and capabilities for the whole connection.
struct InitializeResponse {
  ProtocolVersion protocol_version = kProtocolVersion;
  AgentCapabilities agent_capabilities;
  // Empty when the agent offers no way to sign in; this is not an error.
  std::vector<AuthMethod> auth_methods;
  std::optional<Implementation> agent_info;
  std::optional<Json> meta;
  bool operator==(const InitializeResponse&) const = default;
};

// Names a method and carries no credentials.
struct AuthenticateRequest {
  AuthMethodId method_id;
  std::optional<Json> meta;
  bool operator==(const AuthenticateRequest&) const = default;
};

// Success is the answer itself, often an empty object; failure travels as a JSON-RPC error.
struct AuthenticateResponse {
  std::optional<Json> meta;
  bool operator==(const AuthenticateResponse&) const = default;
};

// --- sessions ------------------------------------------------------------------------------------

struct EnvVariable {
  // Held in a list, not a map as in AuthMethodTerminal, so order and repeated names survive.
  std::string name;
  std::string value;
  std::optional<Json> meta;
  bool operator==(const EnvVariable&) const = default;
};

// Repeated header names are possible, since the headers are a list as well.
struct HttpHeader {
  std::string name;
  std::string value;
  std::optional<Json> meta;
  bool operator==(const HttpHeader&) const = default;
};

// The lists of a server are required, and null stands for the empty list.
struct McpServerStdio {
  // Names the server for people and logs; it is not the program that is started.
  std::string name;
  std::string command;
  // Passed as separate arguments, so nothing needs quoting.
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::optional<Json> meta;
  bool operator==(const McpServerStdio&) const = default;
};

// Both remote kinds have the same members, so nothing but "type" tells them apart.
struct McpServerHttp {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Json> meta;
  bool operator==(const McpServerHttp&) const = default;
};

// A type of its own although it equals McpServerHttp in shape, so std::get and std::visit can tell
// the transports apart.
struct McpServerSse {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Json> meta;
  bool operator==(const McpServerSse&) const = default;
};

// "type": "http" or "sse"; a server started as a process has no type (or "stdio").
using McpServer = std::variant<McpServerStdio, McpServerHttp, McpServerSse>;

// One entry of SessionModeState::available_modes; `id` is what session/set_mode sends back.
struct SessionMode {
  SessionModeId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const SessionMode&) const = default;
};

// A snapshot of the modes. `current_mode_id` should be the id of an entry in `available_modes`,
// and later changes come as CurrentModeUpdate.
struct SessionModeState {
  SessionModeId current_mode_id;
  std::vector<SessionMode> available_modes;
  std::optional<Json> meta;
  bool operator==(const SessionModeState&) const = default;
};

// `value` is what the client returns, `name` what it shows.
struct SessionConfigSelectOption {
  SessionConfigValueId value;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const SessionConfigSelectOption&) const = default;
};

// The group id serves the display alone: a chosen value is sent without its group, so values
// should be unique across groups.
struct SessionConfigSelectGroup {
  SessionConfigGroupId group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  std::optional<Json> meta;
  bool operator==(const SessionConfigSelectGroup&) const = default;
};

// No tag: a flat list of options, or options under group headers.
using SessionConfigSelectOptions =
    std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>>;

// Has no `meta`, because these members share an object with SessionConfigOption, which reads it.
struct SessionConfigSelect {
  SessionConfigValueId current_value;
  // Holds the flat list unless set otherwise, as that is the first alternative.
  SessionConfigSelectOptions options;
  bool operator==(const SessionConfigSelect&) const = default;
};

// Needs no list of choices; the client sends the new value with "type": "boolean".
struct SessionConfigBoolean {
  bool current_value = false;
  bool operator==(const SessionConfigBoolean&) const = default;
};

// "type": "select" or "boolean", beside the option's own members in the same object.
using SessionConfigKind = std::variant<SessionConfigSelect, SessionConfigBoolean>;

// An open set: these names, names beginning with `_` for custom use, and whatever later
// revisions add, which a reader must take.
using SessionConfigOptionCategory = std::string;
namespace config_category {
// Categories help a client place an option in its display. Compare with these names and treat
// another name as no category, not as an error.
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kModelConfig = "model_config";
// For how much the model reasons before it answers.
inline constexpr std::string_view kThoughtLevel = "thought_level";
}  // namespace config_category

// One setting of a session with its present value. The id, the name and the members of `kind` end
// up side by side in one JSON object.
struct SessionConfigOption {
  SessionConfigId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<SessionConfigOptionCategory> category;
  // A default record holds an empty select, so set this before the option is sent.
  SessionConfigKind kind;
  std::optional<Json> meta;
  bool operator==(const SessionConfigOption&) const = default;
};

// Starts a session; the agent picks the id and returns it.
struct NewSessionRequest {
  // The protocol wants an absolute path; the record takes any string, so whoever uses it has to
  // check.
  std::string cwd;
  // Absent and empty stay different here, unlike `mcp_servers`, where null and an empty list
  // become the same.
  std::optional<std::vector<std::string>> additional_directories;
  std::vector<McpServer> mcp_servers;  // null reads as none
  std::optional<Json> meta;
  bool operator==(const NewSessionRequest&) const = default;
};

// Gives the client what it needs to draw the session at once. An absent `modes` or
// `config_options` means the agent has none to offer.
struct NewSessionResponse {
  SessionId session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const NewSessionResponse&) const = default;
};

// Working directory and servers are given anew, so they need not be those the session was created
// with.
struct LoadSessionRequest {
  std::vector<McpServer> mcp_servers;  // null reads as none
  std::string cwd;
  std::optional<std::vector<std::string>> additional_directories;
  SessionId session_id;
  std::optional<Json> meta;
  bool operator==(const LoadSessionRequest&) const = default;
};

// Carries no session id, since the client named it. Earlier messages come as session updates, not
// in this answer.
struct LoadSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const LoadSessionResponse&) const = default;
};

// `session_id` is the session to copy from.
struct ForkSessionRequest {
  SessionId session_id;
  std::string cwd;
  std::optional<std::vector<std::string>> additional_directories;
  // Optional here, while new and load sessions require the list, so test it before use.
  std::optional<std::vector<McpServer>> mcp_servers;
  std::optional<Json> meta;
  bool operator==(const ForkSessionRequest&) const = default;
};

struct ForkSessionResponse {
  // The id of the copy, never to be mixed up with the one in the request.
  SessionId session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const ForkSessionResponse&) const = default;
};

// Starts one turn in an existing session.
struct PromptRequest {
  SessionId session_id;
  // The blocks form one message in this order.
  std::vector<ContentBlock> prompt;
  std::optional<Json> meta;
  bool operator==(const PromptRequest&) const = default;
};

// Tells why a turn ended well formed. A cancelled turn is a normal answer with Cancelled, not an
// error, so the client can tell it from a failure.
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

// Token counts of one turn.
struct Usage {
  // Given as its own number and not worked out from the others here, so the sender has to keep
  // them consistent.
  std::uint64_t total_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Absent means not reported, which differs from a count of 0.
  std::optional<std::uint64_t> thought_tokens;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;
  std::optional<Json> meta;
  bool operator==(const Usage&) const = default;
};

// Sent when the turn is over; the text of the turn has gone out before as updates.
struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  std::optional<Usage> usage;
  std::optional<Json> meta;
  bool operator==(const PromptResponse&) const = default;
};

// Names the session, not a request, because it is meant for the turn running there.
struct CancelNotification {
  SessionId session_id;
  std::optional<Json> meta;
  bool operator==(const CancelNotification&) const = default;
};

// The value chosen: a value id, or with "type": "boolean" a boolean. A type other than
// "boolean" is read as a value id.
using SessionConfigOptionValue = std::variant<SessionConfigValueId, bool>;

// Has its own reader and writer, since "type" decides how `value` is read.
struct SetSessionConfigOptionRequest {
  SessionId session_id;
  SessionConfigId config_id;
  // A default request holds an empty value id, not false, as the id is the first alternative.
  SessionConfigOptionValue value;
  std::optional<Json> meta;
  bool operator==(const SetSessionConfigOptionRequest&) const = default;
};

// Replaces what the client knew about the options, so the list should hold the unchanged ones as
// well.
struct SetSessionConfigOptionResponse {
  std::vector<SessionConfigOption> config_options;
  std::optional<Json> meta;
  bool operator==(const SetSessionConfigOptionResponse&) const = default;
};

// `mode_id` is expected to be one of the ids in SessionModeState; the agent has to refuse others.
struct SetSessionModeRequest {
  SessionId session_id;
  SessionModeId mode_id;
  std::optional<Json> meta;
  bool operator==(const SetSessionModeRequest&) const = default;
};

struct SetSessionModeResponse {
  std::optional<Json> meta;
  bool operator==(const SetSessionModeResponse&) const = default;
};

// With no member set it asks for the first page of sessions without a filter.
struct ListSessionsRequest {
  std::optional<std::string> cwd;
  // Opaque to the client, which hands back `next_cursor` as it came.
  std::optional<std::string> cursor;
  std::optional<Json> meta;
  bool operator==(const ListSessionsRequest&) const = default;
};

// A line in a list of sessions; enough to show it and to load it.
struct SessionInfo {
  SessionId session_id;
  std::string cwd;
  std::optional<std::vector<std::string>> additional_directories;
  std::optional<std::string> title;
  // Kept as text, so sorting by it is sound only if the times are written alike.
  std::optional<std::string> updated_at;  // ISO 8601
  std::optional<Json> meta;
  bool operator==(const SessionInfo&) const = default;
};

struct ListSessionsResponse {
  std::vector<SessionInfo> sessions;
  // Absent on the last page. A client should go by this and not by the number of sessions.
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
  bool operator==(const ListSessionsResponse&) const = default;
};

// Aims at a stored session; closing, below, ends the active use of one.
struct DeleteSessionRequest {
  SessionId session_id;
  std::optional<Json> meta;
  bool operator==(const DeleteSessionRequest&) const = default;
};

struct DeleteSessionResponse {
  std::optional<Json> meta;
  bool operator==(const DeleteSessionResponse&) const = default;
};

// The session may still be listed and loaded afterwards.
struct CloseSessionRequest {
  SessionId session_id;
  std::optional<Json> meta;
  bool operator==(const CloseSessionRequest&) const = default;
};

struct CloseSessionResponse {
  std::optional<Json> meta;
  bool operator==(const CloseSessionResponse&) const = default;
};

// --- session updates --------------------------------------------------------------------------

struct ContentChunk {
  // One piece of a message that arrives in parts.
  ContentBlock content;
  // Chunks with the same id belong to one message, and a new id begins the next. Without ids a
  // client has to go by the kind of chunk.
  std::optional<MessageId> message_id;
  std::optional<Json> meta;
  bool operator==(const ContentChunk&) const = default;
};

// Lets a client choose an icon or a way to show the call; Other is for tools that fit none of the
// rest.
enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
// Completed and Failed are final, and a call may wait in Pending for a permission.
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };

// The wrapper is needed because both levels use "type": the outer says "content", the inner for
// example "text".
struct Content {
  ContentBlock content;
  std::optional<Json> meta;
  bool operator==(const Content&) const = default;
};

// Carries the whole texts and no patch, so the client works out the changed lines.
struct Diff {
  std::string path;
  std::optional<std::string> old_text;  // absent for a new file
  std::string new_text;
  std::optional<Json> meta;
  bool operator==(const Diff&) const = default;
};

// Refers to a terminal made with terminal/create, whose output the client shows live.
struct Terminal {
  TerminalId terminal_id;
  std::optional<Json> meta;
  bool operator==(const Terminal&) const = default;
};

// "type": "content", "diff", "terminal".
using ToolCallContent = std::variant<Content, Diff, Terminal>;

// Lets a client follow the agent to the file it works on.
struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<Json> meta;
  bool operator==(const ToolCallLocation&) const = default;
};

// Announces a call. Id and title are required here, whereas an update requires the id alone.
struct ToolCall {
  ToolCallId tool_call_id;
  std::string title;
  std::optional<std::string> name;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  // Absent means nothing to show yet; an empty list says outright that there is nothing.
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  // The tool's own arguments, free in form and kept as they are.
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  std::optional<Json> meta;
  bool operator==(const ToolCall&) const = default;
};

// The members given replace those of the tool call; the others stay as they were.
struct ToolCallUpdate {
  // Must be the id of a call announced before, since it is all that links the two.
  ToolCallId tool_call_id;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<std::string> name;
  // Replaced as a whole and not appended to. Null reads as absent and leaves the list alone, so an
  // empty list is the way to clear it.
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  std::optional<Json> meta;
  bool operator==(const ToolCallUpdate&) const = default;
};

// A weight for the display; it does not order the entries.
enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };

// Has no id, which is why a plan is sent whole and entries are not updated one by one.
struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  std::optional<Json> meta;
  bool operator==(const PlanEntry&) const = default;
};

// The whole plan, each time.
struct Plan {
  // An empty list clears the plan.
  std::vector<PlanEntry> entries;
  std::optional<Json> meta;
  bool operator==(const Plan&) const = default;
};

// The hint is shown while the user has typed nothing after the command.
struct UnstructuredCommandInput {
  std::string hint;
  std::optional<Json> meta;
  bool operator==(const UnstructuredCommandInput&) const = default;
};

// No tag; free text is the only kind of input so far.
using AvailableCommandInput = std::variant<UnstructuredCommandInput>;

// A command without `input` takes no text after its name.
struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<AvailableCommandInput> input;
  std::optional<Json> meta;
  bool operator==(const AvailableCommand&) const = default;
};

// The full list each time, so a command missing from it is no longer offered.
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  std::optional<Json> meta;
  bool operator==(const AvailableCommandsUpdate&) const = default;
};

// Sent when the mode changes; the modes available are not repeated.
struct CurrentModeUpdate {
  SessionModeId current_mode_id;
  std::optional<Json> meta;
  bool operator==(const CurrentModeUpdate&) const = default;
};

// Carries complete options with their kinds, the same record as in the session answers.
struct ConfigOptionUpdate {
  std::vector<SessionConfigOption> config_options;
  std::optional<Json> meta;
  bool operator==(const ConfigOptionUpdate&) const = default;
};

// A patch of what SessionInfo holds for the session.
struct SessionInfoUpdate {
  // Three states: no "title" leaves the outer optional empty, "title": null fills it with an empty
  // inner one, and "title": "x" fills both. Assigning std::nullopt means absent; to ask for
  // clearing, call emplace() with no argument.
  MaybeUndefined<std::string> title;
  MaybeUndefined<std::string> updated_at;  // ISO 8601
  std::optional<Json> meta;
  bool operator==(const SessionInfoUpdate&) const = default;
};

// A running sum for the session, so a client shows it and does not add it up.
struct Cost {
  double amount = 0;
  std::string currency;  // an ISO 4217 code, or another unit such as "credits"
  std::optional<Json> meta;
  bool operator==(const Cost&) const = default;
};

// Describes how full the context is now, unlike Usage, which counts a turn. `used` against `size`
// gives the share, 50000 of 200000 being a quarter; guard against a `size` of 0.
struct UsageUpdate {
  std::uint64_t used = 0;  // tokens in the context
  std::uint64_t size = 0;  // the context window
  std::optional<Cost> cost;
  std::optional<Json> meta;
  bool operator==(const UsageUpdate&) const = default;
};

// Open sets: these names, and whatever later revisions add.
using NoticeSeverity = std::string;    // "info", "warning", "error"
using CompactionStatus = std::string;  // "in_progress", "completed", "failed", "cancelled"

// A message to the user that is not part of the conversation.
struct Notice {
  NoticeSeverity severity;
  std::string title;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const Notice&) const = default;
};

// Later updates of the same compaction patch it: null clears a member.
struct CompactionUpdate {
  CompactionId compaction_id;
  CompactionStatus status;
  // A given list replaces the summary so far, null clears it, and an absent member leaves the
  // chunks already received in place.
  MaybeUndefined<std::vector<ContentBlock>> summary;
  MaybeUndefined<std::string> error;
  std::optional<Json> meta;
  bool operator==(const CompactionUpdate&) const = default;
};

// Adds one block to the summary of the compaction with this id, so a long summary can be sent in
// parts.
struct CompactionSummaryChunk {
  CompactionId compaction_id;
  ContentBlock content;
  std::optional<Json> meta;
  bool operator==(const CompactionSummaryChunk&) const = default;
};

// "sessionUpdate": "user_message_chunk", "agent_message_chunk", "agent_thought_chunk",
// "tool_call", "tool_call_update", "plan", "available_commands_update", "current_mode_update",
// "config_option_update", "session_info_update", "usage_update", "notice", "compaction_update",
// "compaction_summary_chunk". The three chunks share one record and are told apart by their
// index (session_update::kUserMessageChunk ...).
using SessionUpdate = std::variant<ContentChunk, ContentChunk, ContentChunk, ToolCall, ToolCallUpdate, Plan,
                                   AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate,
                                   UsageUpdate, Notice, CompactionUpdate, CompactionSummaryChunk>;

namespace session_update {
// These must match the first three positions of SessionUpdate. Compare them with index() and read
// with std::get by index, since std::get<ContentChunk> does not compile for a type listed three
// times.
inline constexpr std::size_t kUserMessageChunk = 0;
inline constexpr std::size_t kAgentMessageChunk = 1;
inline constexpr std::size_t kAgentThoughtChunk = 2;
}  // namespace session_update

// The three helpers build by index, because a plain conversion from ContentChunk would be
// ambiguous.
inline SessionUpdate user_message_chunk(ContentChunk chunk) {
  return SessionUpdate(std::in_place_index<session_update::kUserMessageChunk>, std::move(chunk));
}
inline SessionUpdate agent_message_chunk(ContentChunk chunk) {
  return SessionUpdate(std::in_place_index<session_update::kAgentMessageChunk>, std::move(chunk));
}
// Differs from an agent message in the index alone; the content is the same record.
inline SessionUpdate agent_thought_chunk(ContentChunk chunk) {
  return SessionUpdate(std::in_place_index<session_update::kAgentThoughtChunk>, std::move(chunk));
}

// The envelope of session/update; the update's tag stands inside "update", not beside the session
// id.
struct SessionNotification {
  SessionId session_id;
  SessionUpdate update;
  std::optional<Json> meta;
  bool operator==(const SessionNotification&) const = default;
};

// --- permission -------------------------------------------------------------------------------

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

// The agent makes up the id, and the client returns it unread.
struct PermissionOption {
  PermissionOptionId option_id;
  std::string name;
  // Guides the look of the button and whether the choice is remembered; the answer carries only
  // the id.
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  std::optional<Json> meta;
  bool operator==(const PermissionOption&) const = default;
};

// Asks about one tool call and offers the choices in display order.
struct RequestPermissionRequest {
  SessionId session_id;
  // An update, not a ToolCall, so the agent sends the id and just the members that changed since
  // the call was announced.
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
  std::optional<Json> meta;
  bool operator==(const RequestPermissionRequest&) const = default;
};

// The prompt turn was cancelled before the user chose.
struct CancelledPermissionOutcome {
  bool operator==(const CancelledPermissionOutcome&) const = default;
};

// `option_id` must be one of the ids offered; the agent has to look it up to learn the kind.
struct SelectedPermissionOutcome {
  PermissionOptionId option_id;
  std::optional<Json> meta;
  bool operator==(const SelectedPermissionOutcome&) const = default;
};

// "outcome": "cancelled" or "selected".
using RequestPermissionOutcome = std::variant<CancelledPermissionOutcome, SelectedPermissionOutcome>;

// The name occurs at two levels: {"outcome": {"outcome": "selected", "optionId": "a"}}. The inner
// one is the tag.
struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  std::optional<Json> meta;
  bool operator==(const RequestPermissionResponse&) const = default;
};

// --- elicitation ------------------------------------------------------------------------------

// The formats a text field may ask for: "email", "uri", "date", "date-time".
enum class StringFormat { Email, Uri, Date, DateTime };

// One choice of a titled enumeration: {"const": value, "title": label}.
struct EnumOption {
  std::string value;
  std::string title;
  bool operator==(const EnumOption&) const = default;
};

// A text field; with `enum_values` (labels in `enum_names`) or `one_of` it is a single choice.
struct StringPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  // The limits are passed on to the client and not enforced by this record, so answers need a
  // check of their own.
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  std::optional<std::string> pattern;
  std::optional<StringFormat> format;
  // Named so because `default` is a C++ keyword.
  std::optional<std::string> default_value;
  std::optional<std::vector<std::string>> enum_values;
  // Matched to `enum_values` by position, so both lists need the same length.
  std::optional<std::vector<std::string>> enum_names;
  // Keeps value and label together, which avoids the pairing by position.
  std::optional<std::vector<EnumOption>> one_of;
  bool operator==(const StringPropertySchema&) const = default;
};

// For fractions; whole numbers have a record of their own.
struct NumberPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> default_value;
  bool operator==(const NumberPropertySchema&) const = default;
};

// Uses 64-bit integers because a double can't hold whole numbers beyond 2^53 exactly.
struct IntegerPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> default_value;
  bool operator==(const IntegerPropertySchema&) const = default;
};

struct BooleanPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Absent leaves the field undecided, which is not the same as false.
  std::optional<bool> default_value;
  bool operator==(const BooleanPropertySchema&) const = default;
};

// A choice of several texts; `items` names them ({"type": "string", "enum": [...]} or
// {"anyOf": [{"const", "title"}...]}) and is kept whole.
struct MultiSelectPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Counts chosen entries, not characters as in the text field.
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  Json items;
  // A list, since several entries may be chosen from the start.
  std::optional<std::vector<std::string>> default_value;
  bool operator==(const MultiSelectPropertySchema&) const = default;
};

// "type": "string", "number", "integer", "boolean", "array".
using ElicitationPropertySchema = std::variant<StringPropertySchema, NumberPropertySchema, IntegerPropertySchema,
                                               BooleanPropertySchema, MultiSelectPropertySchema>;

// One name only, so a schema of another type fails to read and the form stays an object.
enum class ElicitationSchemaType { Object };

// The fields of a form by name, in the order the form lists them.
struct ElicitationProperties {
  // A vector instead of a map, so the form keeps its order. The price is a search by name, and
  // names are kept unique by the reader, not by the type.
  std::vector<std::pair<std::string, ElicitationPropertySchema>> entries;
  bool operator==(const ElicitationProperties&) const = default;
};

// The form a form-mode elicitation asks the user to fill in: a flat object of typed fields.
struct ElicitationSchema {
  ElicitationSchemaType type = ElicitationSchemaType::Object;
  std::optional<std::string> title;
  std::optional<std::string> description;
  ElicitationProperties properties;
  // Names entries of `properties`; a name that is not there is not noticed here.
  std::optional<std::vector<std::string>> required;
  bool operator==(const ElicitationSchema&) const = default;
};

// The schema is nested under its own member, so its "type" and "title" can't collide with those of
// the request.
struct ElicitationFormMode {
  ElicitationSchema requested_schema;
  bool operator==(const ElicitationFormMode&) const = default;
};

// The user is sent to `url`; the client reports the end with elicitation/complete.
struct ElicitationUrlMode {
  // Links the request to the later elicitation/complete, which may come long after the answer.
  std::string elicitation_id;
  std::string url;
  bool operator==(const ElicitationUrlMode&) const = default;
};

// "mode": "form" or "url", among the request's own members.
using ElicitationMode = std::variant<ElicitationFormMode, ElicitationUrlMode>;

// Asks the user for input during a session. `message` is shown in both modes, while the rest
// depends on `mode`.
struct CreateElicitationRequest {
  SessionId session_id;
  // A default request holds the form mode with no fields.
  ElicitationMode mode;
  std::string message;
  std::optional<Json> meta;
  bool operator==(const CreateElicitationRequest&) const = default;
};

namespace elicitation_action {
// Plain strings and not an enum, because CreateElicitationResponse keeps unknown actions too.
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kDecline = "decline";
// The user closed the question without deciding, as opposed to a clear no with "decline".
inline constexpr std::string_view kCancel = "cancel";
}  // namespace elicitation_action

// The user's answer. `action` is "accept" (the answered fields in `content`, a map of field
// names to values), "decline" or "cancel"; another action is kept as it came, for the agent to
// refuse.
struct CreateElicitationResponse {
  // Empty in a default response, which is none of the known actions, so it has to be set.
  std::string action;
  // Values are not checked against the requested schema here; the agent must do that before it
  // uses them.
  std::optional<Json> content;
  std::optional<Json> meta;
  bool operator==(const CreateElicitationResponse&) const = default;
};

// --- writers ------------------------------------------------------------------------------------
// Each record in its wire form; members without a value are left out.

void write_json(JsonWriter& w, const Annotations& v);
void write_json(JsonWriter& w, const TextContent& v);
void write_json(JsonWriter& w, const ImageContent& v);
void write_json(JsonWriter& w, const AudioContent& v);
void write_json(JsonWriter& w, const ResourceLink& v);
void write_json(JsonWriter& w, const TextResourceContents& v);
void write_json(JsonWriter& w, const BlobResourceContents& v);
// Writes the contents held without a tag, so the member names alone tell text from blob.
void write_json(JsonWriter& w, const EmbeddedResourceResource& v);
void write_json(JsonWriter& w, const EmbeddedResource& v);
void write_json(JsonWriter& w, const ContentBlock& v);

void write_json(JsonWriter& w, const Implementation& v);
void write_json(JsonWriter& w, const FileSystemCapabilities& v);
void write_json(JsonWriter& w, const AuthCapabilities& v);
void write_json(JsonWriter& w, const ElicitationFormCapabilities& v);
void write_json(JsonWriter& w, const ElicitationUrlCapabilities& v);
void write_json(JsonWriter& w, const BooleanConfigOptionCapabilities& v);
void write_json(JsonWriter& w, const SessionListCapabilities& v);
void write_json(JsonWriter& w, const SessionDeleteCapabilities& v);
void write_json(JsonWriter& w, const SessionAdditionalDirectoriesCapabilities& v);
void write_json(JsonWriter& w, const SessionForkCapabilities& v);
void write_json(JsonWriter& w, const SessionResumeCapabilities& v);
void write_json(JsonWriter& w, const SessionCloseCapabilities& v);
void write_json(JsonWriter& w, const LogoutCapabilities& v);
void write_json(JsonWriter& w, const ElicitationCapabilities& v);
void write_json(JsonWriter& w, const SessionConfigOptionsCapabilities& v);
void write_json(JsonWriter& w, const ClientSessionCapabilities& v);
void write_json(JsonWriter& w, const ClientCapabilities& v);
void write_json(JsonWriter& w, const InitializeRequest& v);
void write_json(JsonWriter& w, const PromptCapabilities& v);
void write_json(JsonWriter& w, const McpCapabilities& v);
void write_json(JsonWriter& w, const SessionCapabilities& v);
void write_json(JsonWriter& w, const AgentAuthCapabilities& v);
void write_json(JsonWriter& w, const AgentCapabilities& v);
void write_json(JsonWriter& w, const AuthMethodAgent& v);
void write_json(JsonWriter& w, const AuthMethodTerminal& v);
// Leaves "type" out for the agent's own methods and writes it for terminal ones.
void write_json(JsonWriter& w, const AuthMethod& v);
void write_json(JsonWriter& w, const InitializeResponse& v);
void write_json(JsonWriter& w, const AuthenticateRequest& v);
void write_json(JsonWriter& w, const AuthenticateResponse& v);

void write_json(JsonWriter& w, const EnvVariable& v);
void write_json(JsonWriter& w, const HttpHeader& v);
void write_json(JsonWriter& w, const McpServerStdio& v);
void write_json(JsonWriter& w, const McpServerHttp& v);
void write_json(JsonWriter& w, const McpServerSse& v);
void write_json(JsonWriter& w, const McpServer& v);
void write_json(JsonWriter& w, const SessionMode& v);
void write_json(JsonWriter& w, const SessionModeState& v);
void write_json(JsonWriter& w, const SessionConfigSelectOption& v);
void write_json(JsonWriter& w, const SessionConfigSelectGroup& v);
// Writes a bare array, flat or grouped, with no object around it.
void write_json(JsonWriter& w, const SessionConfigSelectOptions& v);
void write_json(JsonWriter& w, const SessionConfigOption& v);
void write_json(JsonWriter& w, const NewSessionRequest& v);
void write_json(JsonWriter& w, const NewSessionResponse& v);
void write_json(JsonWriter& w, const LoadSessionRequest& v);
void write_json(JsonWriter& w, const LoadSessionResponse& v);
void write_json(JsonWriter& w, const ForkSessionRequest& v);
void write_json(JsonWriter& w, const ForkSessionResponse& v);
void write_json(JsonWriter& w, const PromptRequest& v);
void write_json(JsonWriter& w, const Usage& v);
void write_json(JsonWriter& w, const PromptResponse& v);
void write_json(JsonWriter& w, const CancelNotification& v);
// Adds "type" for a boolean value and no type for a value id.
void write_json(JsonWriter& w, const SetSessionConfigOptionRequest& v);
void write_json(JsonWriter& w, const SetSessionConfigOptionResponse& v);
void write_json(JsonWriter& w, const SetSessionModeRequest& v);
void write_json(JsonWriter& w, const SetSessionModeResponse& v);
void write_json(JsonWriter& w, const ListSessionsRequest& v);
void write_json(JsonWriter& w, const SessionInfo& v);
void write_json(JsonWriter& w, const ListSessionsResponse& v);
void write_json(JsonWriter& w, const DeleteSessionRequest& v);
void write_json(JsonWriter& w, const DeleteSessionResponse& v);
void write_json(JsonWriter& w, const CloseSessionRequest& v);
void write_json(JsonWriter& w, const CloseSessionResponse& v);

void write_json(JsonWriter& w, const ContentChunk& v);
void write_json(JsonWriter& w, const Content& v);
void write_json(JsonWriter& w, const Diff& v);
void write_json(JsonWriter& w, const Terminal& v);
void write_json(JsonWriter& w, const ToolCallContent& v);
void write_json(JsonWriter& w, const ToolCallLocation& v);
void write_json(JsonWriter& w, const ToolCall& v);
void write_json(JsonWriter& w, const ToolCallUpdate& v);
void write_json(JsonWriter& w, const PlanEntry& v);
void write_json(JsonWriter& w, const Plan& v);
void write_json(JsonWriter& w, const UnstructuredCommandInput& v);
void write_json(JsonWriter& w, const AvailableCommandInput& v);
void write_json(JsonWriter& w, const AvailableCommand& v);
void write_json(JsonWriter& w, const AvailableCommandsUpdate& v);
void write_json(JsonWriter& w, const CurrentModeUpdate& v);
void write_json(JsonWriter& w, const ConfigOptionUpdate& v);
void write_json(JsonWriter& w, const SessionInfoUpdate& v);
void write_json(JsonWriter& w, const Cost& v);
void write_json(JsonWriter& w, const UsageUpdate& v);
void write_json(JsonWriter& w, const Notice& v);
void write_json(JsonWriter& w, const CompactionUpdate& v);
void write_json(JsonWriter& w, const CompactionSummaryChunk& v);
// Picks the tag by index, so a chunk built at the wrong index goes out under the wrong name.
void write_json(JsonWriter& w, const SessionUpdate& v);
void write_json(JsonWriter& w, const SessionNotification& v);

void write_json(JsonWriter& w, const PermissionOption& v);
void write_json(JsonWriter& w, const RequestPermissionRequest& v);
// On its own this gives the object without a tag; the tag comes from the overload for
// RequestPermissionOutcome.
void write_json(JsonWriter& w, const CancelledPermissionOutcome& v);
void write_json(JsonWriter& w, const SelectedPermissionOutcome& v);
void write_json(JsonWriter& w, const RequestPermissionOutcome& v);
void write_json(JsonWriter& w, const RequestPermissionResponse& v);

void write_json(JsonWriter& w, const EnumOption& v);
void write_json(JsonWriter& w, const StringPropertySchema& v);
void write_json(JsonWriter& w, const NumberPropertySchema& v);
void write_json(JsonWriter& w, const IntegerPropertySchema& v);
void write_json(JsonWriter& w, const BooleanPropertySchema& v);
void write_json(JsonWriter& w, const MultiSelectPropertySchema& v);
void write_json(JsonWriter& w, const ElicitationPropertySchema& v);
// Writes an object whose keys are the field names, in the order of `entries`.
void write_json(JsonWriter& w, const ElicitationProperties& v);
void write_json(JsonWriter& w, const ElicitationSchema& v);
// The two mode records are written here without "mode"; the overload for the request adds it.
void write_json(JsonWriter& w, const ElicitationFormMode& v);
void write_json(JsonWriter& w, const ElicitationUrlMode& v);
void write_json(JsonWriter& w, const CreateElicitationRequest& v);
void write_json(JsonWriter& w, const CreateElicitationResponse& v);

}  // namespace zelvo_acp
