/*
 * Checks how the MCP protocol records are read from JSON and written back, which texts are refused
 * and with what message, and how the readers cope with damaged input. Most cases run through a
 * table: via wraps a record's read function and its writer into one function from text to outcome,
 * and a loop compares that outcome with the expected compact text or error. Other tests call the
 * readers directly, because they need typed values, error positions or records built in code. The
 * sample texts at the top are constants shared by the round trip, value and hostile input tests,
 * so a change to one of them must be matched in each test that uses it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "testing/common/hostile_inputs.hpp"
#include "testing/common/record_test_support.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo-mcp/protocol_tables.hpp"

using namespace zelvo_mcp;
using zelvo_testing::error;
using zelvo_testing::Outcome;
using zelvo_testing::without_position;

namespace {

using ReadText = std::function<Outcome(std::string_view)>;

// Reads the text and gives the record written again in compact form, or the read's error
// without its position. Whatever reads also reads the same way straight from the text, and its
// written form reads back as the same record.
template <class T, class Read, class Write>
ReadText via(Read read, Write write) {
  // Both callables are captured by value because the returned function outlives this call and is
  // stored in a Case.
  return [read, write](std::string_view text) -> Outcome {
    auto r = zelvo_common::read_from_text(text, read);
    auto straight = zelvo_common::read_from_text_straight<T>(text, read);
    // The comparison covers failures as well as values and comes before the position is cut off,
    // so the two ways of reading must agree on the full error text too. It is an EXPECT, so a
    // mismatch is reported and the case still goes on to its own outcome.
    EXPECT_EQ(straight, r) << text;
    // This return has to come before the write, since a failed read holds no record to
    // dereference. Cutting the position off lets the tables state only the message and stay valid
    // when the layout of an input changes.
    if (!r) return error(without_position(r.error()));
    std::string written;
    zelvo_common::TextJsonWriter w(written, false);
    write(w, *r);
    // Reads the written text once more and compares records, not texts. Members that the first
    // read dropped are missing on both sides and do not disturb this; a member that was read but
    // not written would show up here. Whether a dropped member should have been kept is settled
    // only by the expected text of the case.
    EXPECT_EQ(zelvo_common::read_from_text(written, read), r) << written;
    return written;
  };
}

// Form for records that have a write_json overload. T must be named by the caller, as in
// via<InitializeResult>(read_initialize_result), because it appears only in the body and cannot be
// deduced from the read function. The unqualified write_json call picks its overload by the type
// of the record.
template <class T, class Read>
ReadText via(Read read) {
  return via<T>(read, [](zelvo_common::JsonWriter& w, const T& v) { write_json(w, v); });
}

// One row of a table. The expected outcome is either the compact text the record is written as or
// an error without its position, so accepted and refused inputs share one type and one loop. The
// input is only a view, which is fine for string literals and the constants below, but a temporary
// std::string put here would leave it dangling.
struct Case {
  const char* name;
  ReadText read;
  std::string_view input;
  Outcome expected;
};

// One realistic text of each record, as a server or the client sends it, for the hostile checks.
struct Sample {
  const char* name;
  ReadText read;
  std::string_view text;
};

// The capabilities stand in another order than the one they are written in: tools comes first
// here, while the expected text starts with experimental. Unnamed members are placed at three
// levels on purpose. futureCapability and serverNote are kept, whereas vendorBuild inside
// serverInfo is dropped. The empty objects, such as prompts, must come back as empty objects,
// because their mere presence announces the capability.
constexpr std::string_view kInitializeResult = R"({
  "protocolVersion": "2025-11-25",
  "capabilities": {
    "tools": {"listChanged": true},
    "resources": {"subscribe": true, "listChanged": false},
    "prompts": {},
    "logging": {},
    "completions": {},
    "experimental": {"example.feature": {"level": 2}},
    "tasks": {"list": {}, "requests": {"tools": {"call": {}}}},
    "extensions": {"io.modelcontextprotocol/ui": {"mimeTypes": ["text/html;profile=mcp-app"]}},
    "futureCapability": {"x": 1}
  },
  "serverInfo": {
    "name": "example-server", "title": "Example Server", "version": "2.1.0",
    "description": "Tools for the example.", "websiteUrl": "https://example.com",
    "icons": [{"src": "https://example.com/icon.png", "mimeType": "image/png", "sizes": ["48x48", "any"], "theme": "dark"}],
    "vendorBuild": "dropped"
  },
  "instructions": "Call list_files before read_file.",
  "_meta": {"example/trace": "abc"},
  "serverNote": [1, {"a": null}]
})";

// Holds one tool with many optional members and one with nothing but a name and a schema, so the
// second shows that absent members are left out on writing. futureMember belongs to a tool and is
// dropped, while listNote belongs to the result and is kept. The two schemas are free JSON and
// come back with their members in the order given.
constexpr std::string_view kListToolsResult = R"({
  "tools": [
    {
      "name": "read_file",
      "title": "Read a file",
      "description": "Reads one file.",
      "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]},
      "outputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
      "annotations": {"title": "Read", "readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false},
      "execution": {"taskSupport": "optional"},
      "icons": [{"src": "data:image/svg+xml;base64,PHN2Zy8+"}],
      "_meta": {"zelvo_extension": "files"},
      "futureMember": 1
    },
    {"name": "ping", "inputSchema": {"type": "object"}}
  ],
  "nextCursor": "page-2",
  "_meta": {"k": 1},
  "listNote": "kept"
})";

// The null nextCursor reads the same as an absent one, so the written result has no such member.
// Within a resource, etag is dropped and _meta moves ahead of annotations, because writing follows
// the record's own member order and not that of the input.
constexpr std::string_view kListResourcesResult = R"({
  "resources": [
    {
      "uri": "file:///work/readme.md", "name": "readme.md", "title": "Read me", "description": "The project's read-me.",
      "mimeType": "text/markdown", "size": 2048,
      "annotations": {"audience": ["user", "assistant"], "priority": 0.5, "lastModified": "2025-11-25T10:00:00Z"},
      "icons": [{"src": "https://example.com/md.png", "theme": "light"}],
      "_meta": {"x": true}, "etag": "dropped"
    },
    {"uri": "ui://widget/main", "name": "main"}
  ],
  "nextCursor": null
})";

// The two entries differ in the member that carries the content: text for the first, blob for the
// second. There is no type tag beside them, so the reader has to tell them apart by which of the
// two is there; an entry with neither is refused in RefusedTexts. The blob comes back as the same
// base64 text.
constexpr std::string_view kReadResourceResult = R"({
  "contents": [
    {"uri": "ui://widget/main", "mimeType": "text/html;profile=mcp-app", "text": "<p>hi</p>", "_meta": {"ui": {"prefersBorder": true}}},
    {"uri": "file:///logo.png", "mimeType": "image/png", "blob": "iVBORw0KGgo="}
  ],
  "ttlMs": 60000,
  "cacheScope": "connection",
  "_meta": {},
  "revision": 3
})";

// The second argument has only a name. Its missing required member stays missing on writing and
// does not turn into false, so a reader of the record can tell an unstated value from a stated
// one.
constexpr std::string_view kListPromptsResult = R"({
  "prompts": [
    {
      "name": "review", "title": "Code review", "description": "Reviews a change.",
      "arguments": [
        {"name": "diff", "title": "Diff", "description": "The change", "required": true},
        {"name": "style"}
      ],
      "icons": [{"src": "https://example.com/r.png"}],
      "_meta": {"a": 1}
    }
  ],
  "nextCursor": "p2",
  "extraNote": 1
})";

// Runs through four kinds of content, each told by its type member: text, image, embedded resource
// and resource link. The embedded resource nests its uri and text one level deeper, while the link
// carries uri and name beside the type.
constexpr std::string_view kGetPromptResult = R"({
  "description": "A review prompt",
  "messages": [
    {"role": "user", "content": {"type": "text", "text": "Review this:"}},
    {"role": "assistant", "content": {"type": "image", "data": "AAAA", "mimeType": "image/png"}},
    {"role": "user", "content": {"type": "resource", "resource": {"uri": "file:///a.diff", "text": "+x"}}},
    {"role": "user", "content": {"type": "resource_link", "uri": "file:///b", "name": "b"}}
  ],
  "_meta": {"m": 2},
  "promptRevision": "r1"
})";

// The property names are deliberately not in alphabetical order: count stands before color, and
// the expected text keeps it so. A map that sorts its keys would break that round trip. The task
// member is not part of the record and is dropped, and _meta moves up to follow mode.
constexpr std::string_view kElicitForm = R"({
  "mode": "form",
  "message": "Which account?",
  "requestedSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "account": {"type": "string", "title": "Account", "minLength": 1},
      "count": {"type": "integer", "minimum": 1, "default": 2},
      "color": {"type": "string", "oneOf": [{"const": "r", "title": "Red"}, {"const": "g", "title": "Green"}]}
    },
    "required": ["account"]
  },
  "_meta": {"agent-session-id": "s1", "agent-tool-call-request-id": "call_1"},
  "task": {"ttl": 1000}
})";

// The keys login and roots are names chosen by the server for its requests, not method names. One
// request has params and the other has none, which covers both states of that optional member.
constexpr std::string_view kInputRequired = R"({
  "resultType": "input_required",
  "inputRequests": {
    "login": {"method": "elicitation/create", "params": {"mode": "url", "message": "Sign in", "elicitationId": "e1", "url": "https://example.com/login"}},
    "roots": {"method": "roots/list"}
  },
  "requestState": "eyJzdGVwIjoxfQ==",
  "_meta": {"round": 1},
  "serverHint": "kept"
})";

}  // namespace

// Realistic answers of a server: named members in table order, unknown members of results and
// capability objects kept after them, unknown members of the other records dropped.
TEST(ProtocolRecords, ResultsReadAndWrittenBack) {
  // Several rows turn on null and absence. An elicit result with null content is written without
  // content, while content that is an array is kept as it is, since the reader does not insist on
  // an object. The bare initialize result is already in written form, so input and output are the
  // same text. In the accept row, action comes out before content although the input has them the
  // other way round.
  const Case cases[] = {
      {"initialize result", via<InitializeResult>(read_initialize_result), kInitializeResult,
       R"({"protocolVersion":"2025-11-25","capabilities":{"experimental":{"example.feature":{"level":2}},)"
       R"("logging":{},"completions":{},"prompts":{},"resources":{"subscribe":true,"listChanged":false},)"
       R"("tools":{"listChanged":true},"tasks":{"list":{},"requests":{"tools":{"call":{}}}},)"
       R"("extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}},)"
       R"("futureCapability":{"x":1}},"serverInfo":{"name":"example-server","title":"Example Server",)"
       R"("version":"2.1.0","description":"Tools for the example.","icons":[{"src":"https://example.com/icon.png",)"
       R"("mimeType":"image/png","sizes":["48x48","any"],"theme":"dark"}],"websiteUrl":"https://example.com"},)"
       R"("instructions":"Call list_files before read_file.","_meta":{"example/trace":"abc"},)"
       R"("serverNote":[1,{"a":null}]})"},
      {"bare initialize result", via<InitializeResult>(read_initialize_result),
       R"({"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"s","version":"0"}})",
       R"({"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"s","version":"0"}})"},
      {"tools", via<ListToolsResult>(read_list_tools_result), kListToolsResult,
       R"({"tools":[{"name":"read_file","title":"Read a file","description":"Reads one file.",)"
       R"("inputSchema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]},)"
       R"("outputSchema":{"type":"object","properties":{"text":{"type":"string"}}},)"
       R"("annotations":{"title":"Read","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
       R"("openWorldHint":false},"execution":{"taskSupport":"optional"},)"
       R"("icons":[{"src":"data:image/svg+xml;base64,PHN2Zy8+"}],"_meta":{"zelvo_extension":"files"}},)"
       R"({"name":"ping","inputSchema":{"type":"object"}}],"nextCursor":"page-2","_meta":{"k":1},"listNote":"kept"})"},
      {"resources", via<ListResourcesResult>(read_list_resources_result), kListResourcesResult,
       R"({"resources":[{"uri":"file:///work/readme.md","name":"readme.md","title":"Read me",)"
       R"("description":"The project's read-me.","mimeType":"text/markdown","size":2048,"_meta":{"x":true},)"
       R"("annotations":{"audience":["user","assistant"],"priority":0.5,"lastModified":"2025-11-25T10:00:00Z"},)"
       R"("icons":[{"src":"https://example.com/md.png","theme":"light"}]},{"uri":"ui://widget/main","name":"main"}]})"},
      {"resource read", via<ReadResourceResult>(read_read_resource_result), kReadResourceResult,
       R"({"contents":[{"uri":"ui://widget/main","mimeType":"text/html;profile=mcp-app","text":"<p>hi</p>",)"
       R"("_meta":{"ui":{"prefersBorder":true}}},{"uri":"file:///logo.png","mimeType":"image/png",)"
       R"("blob":"iVBORw0KGgo="}],"ttlMs":60000,"cacheScope":"connection","_meta":{},"revision":3})"},
      {"prompts", via<ListPromptsResult>(read_list_prompts_result), kListPromptsResult,
       R"({"prompts":[{"name":"review","title":"Code review","description":"Reviews a change.",)"
       R"("arguments":[{"name":"diff","title":"Diff","description":"The change","required":true},{"name":"style"}],)"
       R"("icons":[{"src":"https://example.com/r.png"}],"_meta":{"a":1}}],"nextCursor":"p2","extraNote":1})"},
      {"prompt", via<GetPromptResult>(read_get_prompt_result), kGetPromptResult,
       R"({"description":"A review prompt","messages":[{"role":"user","content":{"type":"text","text":"Review this:"}},)"
       R"({"role":"assistant","content":{"type":"image","data":"AAAA","mimeType":"image/png"}},)"
       R"({"role":"user","content":{"type":"resource","resource":{"uri":"file:///a.diff","text":"+x"}}},)"
       R"({"role":"user","content":{"type":"resource_link","uri":"file:///b","name":"b"}}],)"
       R"("_meta":{"m":2},"promptRevision":"r1"})"},
      {"roots", via<ListRootsResult>(read_list_roots_result),
       R"({"roots":[{"uri":"file:///work/repo","name":"working_directory","_meta":{"a":1}},{"uri":"file:///tmp"}],"x":2})",
       R"({"roots":[{"uri":"file:///work/repo","name":"working_directory","_meta":{"a":1}},{"uri":"file:///tmp"}],"x":2})"},
      {"elicit accept", via<ElicitResult>(read_elicit_result),
       R"({"content":{"account":"me","count":2,"tags":["a"]},"action":"accept","note":1})",
       R"({"action":"accept","content":{"account":"me","count":2,"tags":["a"]},"note":1})"},
      {"elicit accept of a non-object", via<ElicitResult>(read_elicit_result), R"({"action":"accept","content":[1]})",
       R"({"action":"accept","content":[1]})"},
      {"elicit decline", via<ElicitResult>(read_elicit_result), R"({"action":"decline","_meta":{}})",
       R"({"action":"decline","_meta":{}})"},
      {"elicit cancel", via<ElicitResult>(read_elicit_result), R"({"action":"cancel","content":null})",
       R"({"action":"cancel"})"},
      {"input required", via<InputRequiredResult>(read_input_required_result), kInputRequired,
       R"({"resultType":"input_required","inputRequests":{"login":{"method":"elicitation/create","params":)"
       R"({"mode":"url","message":"Sign in","elicitationId":"e1","url":"https://example.com/login"}},)"
       R"("roots":{"method":"roots/list"}},"requestState":"eyJzdGVwIjoxfQ==","_meta":{"round":1},"serverHint":"kept"})"},
      {"input required, state only", via<InputRequiredResult>(read_input_required_result),
       R"({"requestState":"s","resultType":"input_required"})", R"({"resultType":"input_required","requestState":"s"})"},
      {"tool result", via<mcp::CallToolResult>(mcp::read_call_tool_result),
       R"({"content":[{"type":"text","text":"done"}],"isError":true,"resultType":"complete","structuredContent":{"n":1}})",
       R"({"content":[{"type":"text","text":"done"}],"structuredContent":{"n":1},"isError":true,"resultType":"complete"})"},
  };
  // The case name goes into the failure message, as the tables give no other hint of which row
  // failed. EXPECT keeps the loop going, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// Requests and notifications, both ways.
TEST(ProtocolRecords, ParamsReadAndWrittenBack) {
  // Number fields keep their declared type on writing: a total of 1 comes back as 1.0 because it
  // is a floating point value, while a progressToken of 7 stays an integer. Unknown members are
  // treated by record: progress keeps stage and a log message keeps seq, but a cancellation drops
  // other and a resource template drops x. A form without a mode is accepted and written with mode
  // form. Null data in a log message is kept as null, since that member is required and null
  // counts as a value.
  const Case cases[] = {
      {"initialize", via<InitializeRequestParams>(read_initialize_request_params),
       R"({"protocolVersion":"2026-07-28","capabilities":{"roots":{"listChanged":true},"sampling":{"tools":{}},)"
       R"("elicitation":{"form":{},"url":{}},"experimental":{"e":{}},"extensions":{}},)"
       R"("clientInfo":{"name":"zelvo","version":"1.34.0"},"_meta":{"p":1}})",
       R"({"_meta":{"p":1},"protocolVersion":"2026-07-28","capabilities":{"experimental":{"e":{}},)"
       R"("roots":{"listChanged":true},"sampling":{"tools":{}},"elicitation":{"form":{},"url":{}},"extensions":{}},)"
       R"("clientInfo":{"name":"zelvo","version":"1.34.0"}})"},
      {"paginated", via<PaginatedRequestParams>(read_paginated_request_params),
       R"({"cursor":"page-2","_meta":{"agent-session-id":"s"}})",
       R"({"_meta":{"agent-session-id":"s"},"cursor":"page-2"})"},
      {"no cursor", via<PaginatedRequestParams>(read_paginated_request_params), "{}", "{}"},
      {"read resource", via<ReadResourceRequestParams>(read_read_resource_request_params),
       R"({"requestState":"st","uri":"ui://widget/main","inputResponses":{"login":{"action":"accept"}}})",
       R"({"uri":"ui://widget/main","inputResponses":{"login":{"action":"accept"}},"requestState":"st"})"},
      {"get prompt", via<GetPromptRequestParams>(read_get_prompt_request_params),
       R"({"name":"review","arguments":{"diff":"+x","n":3},"_meta":{"agent-session-id":"s"}})",
       R"({"_meta":{"agent-session-id":"s"},"name":"review","arguments":{"diff":"+x","n":3}})"},
      {"tool call sent again", via<mcp::CallToolRequestParams>(mcp::read_call_tool_request_params),
       R"({"requestState":"st","inputResponses":{"login":{"action":"decline"}},"arguments":{},"name":"t","_meta":{}})",
       R"({"_meta":{},"name":"t","arguments":{},"inputResponses":{"login":{"action":"decline"}},"requestState":"st"})"},
      {"elicit form", via<ElicitRequestParams>(read_elicit_request_params), kElicitForm,
       R"({"mode":"form","_meta":{"agent-session-id":"s1","agent-tool-call-request-id":"call_1"},)"
       R"("message":"Which account?","requestedSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("type":"object","properties":{"account":{"type":"string","title":"Account","minLength":1},)"
       R"("count":{"type":"integer","minimum":1,"default":2},"color":{"type":"string","oneOf":[{"const":"r",)"
       R"("title":"Red"},{"const":"g","title":"Green"}]}},"required":["account"]}})"},
      {"elicit form without mode", via<ElicitRequestParams>(read_elicit_request_params),
       R"({"message":"m","requestedSchema":{"properties":{},"type":"object","title":"T","description":"D"}})",
       R"({"mode":"form","message":"m","requestedSchema":{"type":"object","title":"T","properties":{},"description":"D"}})"},
      {"elicit url", via<ElicitRequestParams>(read_elicit_request_params),
       R"({"url":"https://example.com/login?x=1","elicitationId":"e-1","message":"Sign in","mode":"url"})",
       R"({"mode":"url","message":"Sign in","elicitationId":"e-1","url":"https://example.com/login?x=1"})"},
      {"progress", via<ProgressNotificationParams>(read_progress_notification_params),
       R"({"progressToken":7,"progress":0.5,"total":1,"message":"half","_meta":{},"stage":"copy"})",
       R"({"progressToken":7,"progress":0.5,"total":1.0,"message":"half","_meta":{},"stage":"copy"})"},
      {"progress, text token", via<ProgressNotificationParams>(read_progress_notification_params),
       R"({"progress":3,"progressToken":"tok-1"})", R"({"progressToken":"tok-1","progress":3.0})"},
      {"log", via<LoggingMessageNotificationParams>(read_logging_message_notification_params),
       R"({"level":"warning","logger":"db","data":{"error":"slow","ms":812},"seq":4})",
       R"({"level":"warning","logger":"db","data":{"error":"slow","ms":812},"seq":4})"},
      {"log, null data", via<LoggingMessageNotificationParams>(read_logging_message_notification_params),
       R"({"level":"emergency","data":null})", R"({"level":"emergency","data":null})"},
      {"cancelled", via<CancelledNotificationParams>(read_cancelled_notification_params),
       R"({"requestId":12,"reason":"timed out","other":1})", R"({"requestId":12,"reason":"timed out"})"},
      {"cancelled, text id", via<CancelledNotificationParams>(read_cancelled_notification_params),
       R"({"requestId":"req-9"})", R"({"requestId":"req-9"})"},
      {"cancelled, no id", via<CancelledNotificationParams>(read_cancelled_notification_params),
       R"({"reason":"operation cancelled"})", R"({"reason":"operation cancelled"})"},
      {"resource template", via<ResourceTemplate>(read_resource_template),
       R"({"name":"file","uriTemplate":"file:///{path}","mimeType":"text/plain","annotations":{"priority":1},"x":1})",
       R"({"uriTemplate":"file:///{path}","name":"file","mimeType":"text/plain","annotations":{"priority":1.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// What the client announces at initialise, built in code, is exactly the wire form.
TEST(ProtocolRecords, AnnouncedInitializeParams) {
  // A default-built capability is still a present one: assigning RootsCapability{} makes the
  // member appear as an empty object. Sampling is never assigned, so it does not appear at all.
  // Replacing an empty capability by leaving it unset would therefore change what the client
  // announces.
  InitializeRequestParams params;
  params.protocol_version = std::string(kProtocolVersion20260728);
  params.capabilities.roots = RootsCapability{};
  params.capabilities.elicitation = ElicitationCapability{};
  // The nested braces build objects, since nlohmann JSON takes a list of pairs that start with a
  // string as members. Json::array states outright that the single MIME type is to be a list with
  // one element.
  params.capabilities.extensions =
      Json{{"io.modelcontextprotocol/ui", Json{{"mimeTypes", Json::array({"text/html;profile=mcp-app"})}}}};
  params.client_info = Implementation{.name = "zelvo", .version = "1.34.0"};
  EXPECT_EQ(zelvo_common::to_compact_json(params),
            R"({"protocolVersion":"2026-07-28","capabilities":{"roots":{},"elicitation":{},)"
            R"("extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}},)"
            R"("clientInfo":{"name":"zelvo","version":"1.34.0"}})");

  // Only uri and name are set; the members left at their defaults, _meta among them, must not show
  // up in the text.
  ListRootsResult roots{{Root{.uri = "file:///work/repo", .name = "working_directory"}}};
  EXPECT_EQ(zelvo_common::to_compact_json(roots), R"({"roots":[{"uri":"file:///work/repo","name":"working_directory"}]})");
  // Absent and empty content are different on the wire. The declined result never sets content and
  // is written without it; the accepted one sets an empty object and must be written with it.
  // Json::object() is needed for that, because a default-built Json is null.
  EXPECT_EQ(zelvo_common::to_compact_json(ElicitResult{.action = ElicitAction::Decline}), R"({"action":"decline"})");
  EXPECT_EQ(zelvo_common::to_compact_json(ElicitResult{.action = ElicitAction::Accept, .content = Json::object()}),
            R"({"action":"accept","content":{}})");
  // The id is written as the bare number 3, without a wrapper that tells numbers from texts. A
  // text id would be written as a JSON string, as the req-9 row above shows.
  EXPECT_EQ(zelvo_common::to_compact_json(CancelledNotificationParams{.request_id = RequestId{3}, .reason = "timed out"}),
            R"({"requestId":3,"reason":"timed out"})");
  // A tool call's members in wire order; absent members are left out, not written as null.
  mcp::CallToolRequestParams call{.meta = Json{{"agent-session-id", "s"}}, .name = "t"};
  // With only _meta and the name set, arguments must be missing altogether, which differs from the
  // empty object assigned next.
  EXPECT_EQ(zelvo_common::to_compact_json(call), R"({"_meta":{"agent-session-id":"s"},"name":"t"})");
  // The same record is filled up and written again, so the second text shows where the three
  // optional members go: after the name, with requestState last.
  call.arguments = Json::object();
  call.input_responses = Json{{"k", Json{{"action", "cancel"}}}};
  call.request_state = "st";
  EXPECT_EQ(zelvo_common::to_compact_json(call),
            R"({"_meta":{"agent-session-id":"s"},"name":"t","arguments":{},"inputResponses":{"k":{"action":"cancel"}},)"
            R"("requestState":"st"})");
}

// The member rules: missing and repeated members, names outside their lists, values of the
// wrong kind.
TEST(ProtocolRecords, RefusedTexts) {
  // Readers used by more than one row get a name here; the rest are built within their row. Each
  // is a copyable function, so several rows can hold the same one.
  const auto initialize = via<InitializeResult>(read_initialize_result);
  const auto tools = via<ListToolsResult>(read_list_tools_result);
  const auto elicit = via<ElicitRequestParams>(read_elicit_request_params);
  const auto elicit_result = via<ElicitResult>(read_elicit_result);
  const auto input_required = via<InputRequiredResult>(read_input_required_result);
  const auto progress = via<ProgressNotificationParams>(read_progress_notification_params);
  const auto cancelled = via<CancelledNotificationParams>(read_cancelled_notification_params);
  // A repeated member is reported as soon as it is met, a missing one only after the object has
  // been read. That is why two capabilities members give the duplicate error although
  // protocolVersion is missing as well. Errors name the innermost member without a path, so a
  // server without a version yields just the field version. An id of 9223372036854775808 is one
  // above the largest signed 64-bit value and gets a range error, while a fraction or an object
  // matches neither form of an id.
  const Case cases[] = {
      {"no protocol version", initialize, R"({"capabilities":{},"serverInfo":{"name":"s","version":"1"}})",
       error("missing field `protocolVersion`")},
      {"no server info", initialize, R"({"protocolVersion":"v","capabilities":{}})", error("missing field `serverInfo`")},
      {"no server version", initialize, R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s"}})",
       error("missing field `version`")},
      {"repeated capabilities", initialize, R"({"capabilities":{},"capabilities":{}})",
       error("duplicate field `capabilities`")},
      {"repeated member of kept object", initialize,
       R"({"protocolVersion":"v","capabilities":{"tools":{},"tools":{}},"serverInfo":{"name":"s","version":"1"}})",
       error("duplicate field `tools`")},
      {"experimental not objects", initialize,
       R"({"protocolVersion":"v","capabilities":{"experimental":{"e":1}},"serverInfo":{"name":"s","version":"1"}})",
       error("invalid type: integer `1`, expected a map")},
      {"icon theme", initialize,
       R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s","version":"1","icons":[{"src":"i","theme":"blue"}]}})",
       error("unknown variant `blue`, expected `light` or `dark`")},
      {"no tools", tools, R"({"nextCursor":"c"})", error("missing field `tools`")},
      {"tool without schema", tools, R"({"tools":[{"name":"t"}]})", error("missing field `inputSchema`")},
      {"schema not an object", tools, R"({"tools":[{"name":"t","inputSchema":true}]})",
       error("invalid type: boolean `true`, expected a map")},
      {"repeated tool name", tools, R"({"tools":[{"name":"t","name":"u","inputSchema":{}}]})",
       error("duplicate field `name`")},
      {"form without schema", elicit, R"({"message":"m"})", error("missing field `requestedSchema`")},
      {"schema without properties", elicit, R"({"message":"m","requestedSchema":{"type":"object"}})",
       error("missing field `properties`")},
      {"schema of another type", elicit, R"({"message":"m","requestedSchema":{"type":"array","properties":{}}})",
       error("unknown variant `array`, expected `object`")},
      {"property not an object", elicit, R"({"message":"m","requestedSchema":{"type":"object","properties":{"a":"x"}}})",
       error(R"(invalid type: string "x", expected a map)")},
      {"url without id", elicit, R"({"mode":"url","message":"m","url":"u"})", error("missing field `elicitationId`")},
      {"unknown mode", elicit, R"({"mode":"voice","message":"m"})", error("unknown variant `voice`, expected `form` or `url`")},
      {"repeated mode", elicit, R"({"mode":"url","mode":"form"})", error("duplicate field `mode`")},
      {"not an object", elicit, "[]", error("invalid type: sequence, expected internally tagged enum ElicitRequestParams")},
      {"no action", elicit_result, R"({"content":{}})", error("missing field `action`")},
      {"unknown action", elicit_result, R"({"action":"maybe"})",
       error("unknown variant `maybe`, expected one of `accept`, `decline`, `cancel`")},
      {"repeated action", elicit_result, R"({"action":"accept","action":"cancel"})", error("duplicate field `action`")},
      {"final result", input_required, R"({"resultType":"complete"})",
       error("unknown variant `complete`, expected `input_required`")},
      {"no result type", input_required, R"({"requestState":"s"})", error("missing field `resultType`")},
      {"input request without method", input_required, R"({"resultType":"input_required","inputRequests":{"a":{}}})",
       error("missing field `method`")},
      {"no token", progress, R"({"progress":1})", error("missing field `progressToken`")},
      {"fractional token", progress, R"({"progressToken":1.5,"progress":1})",
       error("data did not match any variant of untagged enum NumberOrString")},
      {"progress as text", progress, R"({"progressToken":1,"progress":"1"})",
       error(R"(invalid type: string "1", expected f64)")},
      {"id as object", cancelled, R"({"requestId":{}})",
       error("data did not match any variant of untagged enum NumberOrString")},
      {"id too large", cancelled, R"({"requestId":9223372036854775808})",
       error("invalid value: integer `9223372036854775808`, expected i64")},
      {"no level", via<LoggingMessageNotificationParams>(read_logging_message_notification_params), R"({"data":1})",
       error("missing field `level`")},
      {"unknown level", via<LoggingMessageNotificationParams>(read_logging_message_notification_params),
       R"({"level":"trace","data":1})",
       error("unknown variant `trace`, expected one of `debug`, `info`, `notice`, `warning`, `error`, `critical`, "
             "`alert`, `emergency`")},
      {"no data", via<LoggingMessageNotificationParams>(read_logging_message_notification_params), R"({"level":"info"})",
       error("missing field `data`")},
      {"no contents", via<ReadResourceResult>(read_read_resource_result), R"({"ttlMs":0})", error("missing field `contents`")},
      {"contents neither text nor blob", via<ReadResourceResult>(read_read_resource_result),
       R"({"contents":[{"uri":"u"}]})", error("data did not match any variant of untagged enum ResourceContents")},
      {"negative lifetime", via<ReadResourceResult>(read_read_resource_result), R"({"contents":[],"ttlMs":-1})",
       error("invalid value: integer `-1`, expected u64")},
      {"no messages", via<GetPromptResult>(read_get_prompt_result), R"({"description":"d"})",
       error("missing field `messages`")},
      {"unknown role", via<GetPromptResult>(read_get_prompt_result),
       R"({"messages":[{"role":"system","content":{"type":"text","text":"x"}}]})",
       error("unknown variant `system`, expected `user` or `assistant`")},
      {"no roots", via<ListRootsResult>(read_list_roots_result), "{}", error("missing field `roots`")},
      {"root without uri", via<ListRootsResult>(read_list_roots_result), R"({"roots":[{"name":"n"}]})",
       error("missing field `uri`")},
      {"no uri", via<ReadResourceRequestParams>(read_read_resource_request_params), R"({"requestState":"s"})",
       error("missing field `uri`")},
      {"no prompt name", via<GetPromptRequestParams>(read_get_prompt_request_params), R"({"arguments":{}})",
       error("missing field `name`")},
      {"arguments not an object", via<GetPromptRequestParams>(read_get_prompt_request_params),
       R"({"name":"p","arguments":[1]})", error("invalid type: sequence, expected a map")},
      {"argument without name", via<ListPromptsResult>(read_list_prompts_result),
       R"({"prompts":[{"name":"p","arguments":[{"required":true}]}]})", error("missing field `name`")},
      {"resource without name", via<ListResourcesResult>(read_list_resources_result),
       R"({"resources":[{"uri":"u"}]})", error("missing field `name`")},
  };
  // Each input must fail in via, which returns before anything is written. If a reader became more
  // lenient, the outcome would be the written text in place of the error, and that text appears in
  // the failure output.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// Errors read from text say where they are.
TEST(ProtocolRecords, ErrorsFromTextCarryTheirPosition) {
  // The reader is called directly because via would cut the position off. Lines and columns count
  // from one: in this text the opening brace of the root is column 12, the member name spans
  // columns 13 to 17, and the offending digit 1 is column 20.
  auto r = zelvo_common::read_from_text(R"({"roots": [{"uri": 1}]})", read_list_roots_result);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string at line 1 column 20");
}

// The check looks at resultType alone and only when it is a string member of an object. Its place
// among the members does not matter, and neither does other content beside it. An absent
// resultType, a list that contains the right word and a bare string with that word all give false.
TEST(ProtocolRecords, InputRequiredIsToldByItsResultType) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"resultType":"input_required"})", true},
      {R"({"content":[],"resultType":"input_required","requestState":"s"})", true},
      {R"({"resultType":"complete","content":[]})", false},
      {R"({"content":[]})", false},
      {R"({"resultType":["input_required"]})", false},
      {R"("input_required")", false},
  };
  for (const auto& [text, expected] : cases) {
    // The predicate accepts two representations, the tree from parse_json_tree and the nlohmann
    // value, and both must give the same answer for each text. The ASSERT guards the dereference
    // below it.
    auto tree = zelvo_common::parse_json_tree(text);
    ASSERT_TRUE(tree.has_value()) << text;
    EXPECT_EQ(is_input_required(*tree), expected) << text;
    EXPECT_EQ(is_input_required(Json::parse(text)), expected) << text;
  }
  // From here on the test follows the steps for answering such a result: read the result, look up
  // a request by its key, check its method, then read its params.
  auto result = zelvo_common::read_from_text(kInputRequired, read_input_required_result);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->input_requests.has_value());
  const auto& login = result->input_requests->at("login");
  EXPECT_EQ(login.method, method::kCreateElicitation);
  ASSERT_TRUE(login.params.has_value());
  // The params were kept as plain JSON when the result was read, because their shape depends on
  // the method. They are turned into a typed record only now, with the reader that belongs to the
  // elicitation method just checked.
  auto params = zelvo_common::read_from_value(*login.params, read_elicit_request_params);
  ASSERT_TRUE(params.has_value()) << params.error();
  // The mode member decides which alternative the variant holds, here url. The check has to stand
  // before std::get, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<ElicitRequestUrlParams>(*params));
  EXPECT_EQ(std::get<ElicitRequestUrlParams>(*params).url, "https://example.com/login");
  // The roots request has no params member in the sample, and that must stay visible as an empty
  // optional and not become an empty object.
  EXPECT_FALSE(result->input_requests->at("roots").params.has_value());
}

// Typed values come out where the client needs them.
TEST(ProtocolRecords, ReadValues) {
  // The round trip tests compare only texts and whole records, so a value stored under the wrong
  // field could still pass if reading and writing made the same mistake. Looking at the fields by
  // name closes that gap.
  auto init = zelvo_common::read_from_text(kInitializeResult, read_initialize_result);
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_EQ(init->protocol_version, kProtocolVersion20251125);
  EXPECT_EQ(init->instructions, "Call list_files before read_file.");
  ASSERT_TRUE(init->capabilities.tools.has_value());
  EXPECT_EQ(init->capabilities.tools->list_changed, true);
  EXPECT_EQ(init->capabilities.resources->subscribe, true);
  // Only the capability without a field of its own lands in extra. The named ones, such as tools,
  // must not be there as well, or they would be written twice. The same holds for the extra of the
  // whole result, where just serverNote remains.
  EXPECT_EQ(init->capabilities.extra, Json::parse(R"({"futureCapability":{"x":1}})"));
  EXPECT_EQ(init->server_info.icons->at(0).theme, mcp::IconTheme::Dark);
  EXPECT_EQ(init->extra, Json::parse(R"({"serverNote":[1,{"a":null}]})"));

  auto elicit = zelvo_common::read_from_text(kElicitForm, read_elicit_request_params);
  ASSERT_TRUE(elicit.has_value()) << elicit.error();
  // The form is a reference into elicit, so elicit has to stay alive and unchanged while the
  // checks below use it. std::get throws if the text was read as the url alternative.
  const auto& form = std::get<ElicitRequestFormParams>(*elicit);
  EXPECT_EQ(form.requested_schema.required, std::vector<std::string>{"account"});
  // The count shows that no property was lost, and the first key is the first one in the sample.
  // This alone does not prove the order is kept, since account also sorts first; the elicit form
  // row of ParamsReadAndWrittenBack covers that with count before color.
  EXPECT_EQ(form.requested_schema.properties.size(), 3u);
  EXPECT_EQ(form.requested_schema.properties.begin().key(), "account");

  auto log = zelvo_common::read_from_text(R"({"level":"critical","data":"x"})", read_logging_message_notification_params);
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_EQ(log->level, LoggingLevel::Critical);
  // The name functions give the same spelling that is read from and written to JSON, lower case
  // included. A renamed enumerator therefore must not change these texts.
  EXPECT_EQ(logging_level_name(log->level), "critical");
  EXPECT_EQ(elicit_action_name(ElicitAction::Cancel), "cancel");
}

// Cut-off texts, nesting past the limit and values of the wrong kind are refused without harm.
TEST(ProtocolRecords, HostileInputs) {
  // Turns a read function into a callable that takes only text, the shape the helper is given. The
  // parameter is generic because each record has a read function with its own result type, and the
  // inner lambda holds a copy of it so that it can be passed on.
  auto text_reader = [](auto read) {
    return [read](std::string_view text) { return zelvo_common::read_from_text(text, read); };
  };
  // The helper takes the sample as a parsed tree and not as text, so the layout of the constants
  // above plays no part in these checks. A new record is covered by adding its sample and reader
  // to this list.
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kInitializeResult), text_reader(read_initialize_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kListToolsResult), text_reader(read_list_tools_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kListResourcesResult), text_reader(read_list_resources_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kReadResourceResult), text_reader(read_read_resource_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kListPromptsResult), text_reader(read_list_prompts_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kGetPromptResult), text_reader(read_get_prompt_result));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kElicitForm), text_reader(read_elicit_request_params));
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kInputRequired), text_reader(read_input_required_result));

  using zelvo_testing::hostile::Kind;
  // Counterpart of text_reader for values that are already parsed. A change of kind is made in the
  // tree, so these checks go through read_from_value and need no text in between.
  auto value_reader = [](auto read) {
    return [read](const Json& value) { return zelvo_common::read_from_value(value, read); };
  };
  // Any value in "data", "_meta" may be null, every kept member holds anything.
  zelvo_testing::hostile::expect_wrong_kinds_handled(
      Json::parse(R"({"level":"info","logger":"db","data":{"a":[1]},"_meta":{"k":"v"},"seq":{"n":1}})"),
      value_reader(read_logging_message_notification_params), [](const std::string& path, Kind kind) {
        // Tells which replaced values are still accepted. Paths are dotted, so the prefix with the
        // dot covers what lies inside _meta, while _meta itself may only become null. level is not
        // listed and thus must be refused for each wrong kind, and logger is excused only for
        // null, which reads as absent.
        return path.starts_with("data") || path.starts_with("seq") || path.starts_with("_meta.") ||
               ((path == "logger" || path == "_meta") && kind == Kind::Null);
      });
  // Here action is the strict member: it is left out of the condition below, so even null in its
  // place must be refused. content may take any kind, in line with the earlier row that accepts an
  // array there.
  zelvo_testing::hostile::expect_wrong_kinds_handled(
      Json::parse(R"({"action":"accept","content":{"a":"b"},"_meta":{"k":1},"note":[true]})"),
      value_reader(read_elicit_result), [](const std::string& path, Kind kind) {
        // The prefix test on content covers the member itself as well as the values inside it. For
        // _meta the two are kept apart, because its inside is free but the member must be an
        // object or null.
        return path.starts_with("content") || path.starts_with("note") || path.starts_with("_meta.") ||
               (path == "_meta" && kind == Kind::Null);
      });
  // This record has no required member, as the row without an id shows, so its condition differs
  // from the two above.
  zelvo_testing::hostile::expect_wrong_kinds_handled(
      Json::parse(R"({"requestId":"r","reason":"timed out","_meta":{"k":1}})"),
      value_reader(read_cancelled_notification_params), [](const std::string& path, Kind kind) {
        // Null is accepted at every path, since the three members are optional and the inside of
        // _meta is free. The sample has a text id, so putting a number there is no error either:
        // an id may be both. A wrong kind for reason other than null must still be refused.
        return path.starts_with("_meta.") || (path == "requestId" && kind == Kind::Number) || kind == Kind::Null;
      });
}
