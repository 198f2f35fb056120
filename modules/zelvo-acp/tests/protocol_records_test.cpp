/*
 * Checks that protocol records survive the trip from JSON to typed value and back, and that bad
 * JSON gives the exact error text. In the table-driven tests a row pairs an input text with a
 * reencode instantiation; expect_cases runs it and compares the written text, or the decoder's
 * message, with what the row expects. The other tests decode the sample texts and look at typed
 * fields, build records by hand and encode them, or alter valid input and see what is refused.
 * Several sample texts serve more than one test, so an edit to one can upset the member order,
 * list positions or values another test counts on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "testing/common/hostile_inputs.hpp"
#include "testing/common/record_test_support.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-acp/protocol_tables.hpp"

using namespace zelvo_acp;
using zelvo_testing::error;
using zelvo_testing::Outcome;
using zelvo_testing::without_position;

namespace {

using Reencode = Outcome (*)(std::string_view);

// Decodes the text's value and gives the record encoded again, compact, or the decoder's error.
// The text writer writes what encode() gives, and the encoded form decodes as the same record.
template <class T>
Outcome reencode(std::string_view text) {
  // Decoding starts from a parsed value, not from text, so the messages that come back carry no
  // line or column, and a member repeated in the text has been merged by the parser before decode
  // sees it.
  auto decoded = decode<T>(Json::parse(text));
  // A refused input ends here with the message as its outcome, so the round-trip checks below run
  // for accepted input alone.
  if (!decoded) return error(decoded.error());
  // One encoded value serves the three uses below: the comparison with the text writer, the second
  // decode and the returned text.
  const Json encoded = encode(*decoded);
  // The two ways of writing a record must agree byte for byte, member order included. The check is
  // non-fatal because googletest's ASSERT macros return without a value, and this function has to
  // return an Outcome.
  EXPECT_EQ(zelvo_common::to_compact_json(*decoded), encoded.dump()) << text;
  // Comparing the whole results, not the unwrapped records, makes a second decode that fails show
  // up as a mismatch too. For `{"protocolVersion":1}` the encoded form spells out the defaults,
  // and decoding that longer form must give a record equal to the first.
  EXPECT_EQ(decode<T>(encoded), decoded) << text;
  // dump() without an indent writes no layout, which is why the expected texts in the tables are
  // compact while the inputs may be spaced freely.
  return encoded.dump();
}

// A row is an aggregate filled in field order, so the last field can simply be left off. Its
// pointers and views own nothing; the rows fill them from string literals and namespace-level
// constants, which outlive the tables.
struct Case {
  const char* name;
  // The record type is fixed by the template argument when the row is written, as in
  // reencode<PromptRequest>. A plain function pointer then hides it, so one table can mix
  // requests, responses and notifications.
  Reencode read;
  // Has to be well-formed JSON even in a row that expects an error: the faults under test lie in
  // the shape of the value, not in the syntax.
  std::string_view input;
  // The written form, or the error; none where the input is written back as it is.
  std::optional<Outcome> expected = std::nullopt;
};

// Runs the rows in order with a non-fatal check, so a failing row leaves the later ones to be
// tested. The printed name is what tells the rows apart, since they all fail at the same source
// line.
void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // value_or evaluates its argument whether or not the row has an expectation, so the input is
    // parsed here as well. Without one, parsing and dumping strips the layout and nothing else:
    // `{"a": 1, "b": 2}` becomes `{"a":1,"b":2}`. Such a row passes only if the input already has
    // the writer's member order, spells out the defaulted members and holds nothing that the
    // decoder drops.
    EXPECT_EQ(c.read(c.input), c.expected.value_or(Outcome(Json::parse(c.input).dump()))) << c.name;
  }
}

// The full request row gives no expected text, so the members stand here in the order the writer
// uses; moving `terminal` behind `session` would fail it. `writeTextFile` is spelled out although
// it is false, because a defaulted member is written in any case. `_meta` appears at several
// depths, each of which has to keep its own.
constexpr std::string_view kInitializeRequest = R"({
  "protocolVersion": 1,
  "clientCapabilities": {
    "fs": {"readTextFile": true, "writeTextFile": false, "_meta": {"x": 1}},
    "terminal": true,
    "session": {"compaction": {}, "configOptions": {"boolean": {}}, "notices": {}},
    "auth": {"terminal": true},
    "elicitation": {"form": {}, "url": {"_meta": {"u": true}}},
    "_meta": {"zelvo": {"customNotifications": true, "mcpHostCapabilities": {"extensions": {"io.modelcontextprotocol/ui": {"mimeTypes": ["text/html;profile=mcp-app"]}}}}}
  },
  "clientInfo": {"name": "pelloran", "title": "Pelloran", "version": "0.1.0"},
  "_meta": {"trace": "t1"}
})";

// Holds the five content types, with `resource` twice because its body is either `text` or `blob`
// and carries no tag to say which. The members are not in the writer's order, so the row spells
// out its result: `annotations` moves up behind `type`, and the link's members come out as
// description, mimeType, name, size, title, uri. The last test also reads this text directly and
// compares the record with the one decoded from the parsed value.
constexpr std::string_view kPromptRequest = R"({
  "sessionId": "s-1",
  "prompt": [
    {"type": "text", "text": "Fix the build", "annotations": {"audience": ["user", "assistant"], "priority": 0.5}},
    {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png", "uri": "file:///shot.png"},
    {"type": "audio", "data": "UklGRg==", "mimeType": "audio/wav", "_meta": {"seconds": 3}},
    {"type": "resource_link", "uri": "file:///work/a.c", "name": "a.c", "mimeType": "text/x-c", "size": 120, "title": "A", "description": "main file"},
    {"type": "resource", "resource": {"uri": "file:///work/b.c", "text": "int b;", "mimeType": "text/x-c"}},
    {"type": "resource", "resource": {"uri": "file:///logo.png", "blob": "AAAA"}, "annotations": {"lastModified": "2026-01-01T00:00:00Z", "_meta": {}}}
  ],
  "_meta": {"zelvo": {"x": 1}}
})";

// The first server has no `type`, which makes it one that is started by a command; the other two
// name their transport. DecodedValues picks the servers by position, so their order matters. The
// `_meta` content is free-form and has to come back unchanged, nested objects included.
constexpr std::string_view kNewSessionRequest = R"({
  "cwd": "/work/repo",
  "additionalDirectories": ["/work/lib"],
  "mcpServers": [
    {"name": "files", "command": "/usr/bin/files-server", "args": ["--root", "/work"], "env": [{"name": "LOG", "value": "debug"}]},
    {"type": "http", "name": "docs", "url": "https://example.com/mcp", "headers": [{"name": "Authorization", "value": "Bearer t", "_meta": {"h": 1}}]},
    {"type": "sse", "name": "events", "url": "https://example.com/sse", "headers": []}
  ],
  "_meta": {"hidden": true, "tags": {"team": "core"}}
})";

// The three options cover a select with a flat list, a select with groups and a boolean, at
// positions 0, 1 and 2, which DecodedValues relies on. The group `slow` is empty and must still be
// written with `"options":[]`. In the third option `_meta` comes last here but is written before
// `type`, so the row has to state its expected text.
constexpr std::string_view kNewSessionResponse = R"({
  "sessionId": "s-1",
  "modes": {"currentModeId": "auto", "availableModes": [{"id": "auto", "name": "Auto", "description": "Runs tools"}, {"id": "chat", "name": "Chat"}]},
  "configOptions": [
    {"id": "model", "name": "Model", "description": "The model", "category": "model", "type": "select", "currentValue": "m1",
     "options": [{"value": "m1", "name": "Model 1"}, {"value": "m2", "name": "Model 2", "description": "Larger"}]},
    {"id": "effort", "name": "Effort", "category": "_zelvo_effort", "type": "select", "currentValue": "low",
     "options": [{"group": "fast", "name": "Fast", "options": [{"value": "low", "name": "Low"}]}, {"group": "slow", "name": "Slow", "options": []}]},
    {"id": "web", "name": "Web search", "type": "boolean", "currentValue": true, "_meta": {"k": 1}}
  ],
  "_meta": {"zelvo": {}}
})";

// Written back as it stands, so the member order is the writer's. It takes in the three kinds of
// tool content, a location with a line and one without, and raw input and output of different
// shapes: an object, and a list that mixes a number with a string.
constexpr std::string_view kToolCall = R"({
  "sessionId": "s-1",
  "update": {
    "sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "Reading a.c", "name": "read_file", "kind": "read", "status": "pending",
    "content": [
      {"type": "content", "content": {"type": "text", "text": "int a;"}},
      {"type": "diff", "path": "/w/a.c", "oldText": "a", "newText": "b"},
      {"type": "terminal", "terminalId": "t-1"}
    ],
    "locations": [{"path": "/w/a.c", "line": 3}, {"path": "/w/b.c"}],
    "rawInput": {"path": "/w/a.c"}, "rawOutput": [1, "x"]
  }
})";

// Has one option for each of the four option kinds. The tool call inside has the members of a tool
// call update but no `sessionUpdate` tag, since here it is a plain member and not one choice among
// the updates.
constexpr std::string_view kPermissionRequest = R"({
  "sessionId": "s-1",
  "toolCall": {"toolCallId": "call-2", "kind": "execute", "status": "pending", "title": "Run make", "rawInput": {"command": "make"}},
  "options": [
    {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
    {"optionId": "always", "name": "Always allow", "kind": "allow_always"},
    {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
    {"optionId": "never", "name": "Never", "kind": "reject_always"}
  ]
})";

}  // namespace

// The handshake: what a client announces, and the agent's answer.
TEST(AcpRecords, InitializeAndAuthenticateReadAndWrittenBack) {
  // Defaulted and optional members part ways in the bare rows. From `{"protocolVersion":1}` the
  // writer gives `fs`, `terminal` and `auth` with their false values, but no `session`,
  // `elicitation` or `clientInfo`. Null counts as absent for both sorts, and unknown members such
  // as `future` and `extra` are dropped. An auth method with type `agent`, a null type or no type
  // is the same record and is written without a type. The terminal method's `env` is an object of
  // names and values, unlike the list of pairs that a stdio server takes.
  const Case cases[] = {
      {"full request", reencode<InitializeRequest>, kInitializeRequest},
      {"bare request: capabilities take their defaults", reencode<InitializeRequest>, R"({"protocolVersion":1})",
       R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
       R"("terminal":false,"auth":{"terminal":false}}})"},
      {"nulls for optional and defaulted members, unknown members", reencode<InitializeRequest>,
       R"({"protocolVersion":2,"clientCapabilities":{"fs":null,"terminal":null,"session":null,"elicitation":null,)"
       R"("future":{"a":1}},"clientInfo":null,"_meta":null,"extra":[1]})",
       R"({"protocolVersion":2,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
       R"("terminal":false,"auth":{"terminal":false}}})"},
      {"full answer", reencode<InitializeResponse>,
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,"audio":false,)"
       R"("embeddedContext":true},"mcpCapabilities":{"http":true,"sse":false},"sessionCapabilities":{"list":{},)"
       R"("delete":{},"additionalDirectories":{},"fork":{},"resume":{},"close":{"_meta":{"c":1}}},)"
       R"("auth":{"logout":{}},"_meta":{"zelvo":{}}},"authMethods":[{"id":"zelvo-provider","name":"Configure Provider",)"
       R"("description":"d"},{"type":"terminal","id":"login","name":"Sign in","args":["--login"],)"
       R"("env":{"A":"1","B":"2"}}],"agentInfo":{"name":"zelvo","title":"Zelvo","version":"1.34.0"},"_meta":{"m":1}})"},
      {"bare answer: the schema's defaults", reencode<InitializeResponse>, R"({"protocolVersion":1})",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,)"
       R"("audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false},)"
       R"("sessionCapabilities":{},"auth":{}},"authMethods":[]})"},
      {"an agent method may name its type", reencode<InitializeResponse>,
       R"({"protocolVersion":1,"authMethods":[{"name":"n","type":"agent","id":"a"},{"type":null,"id":"b","name":"m"}]})",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,)"
       R"("audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false},)"
       R"("sessionCapabilities":{},"auth":{}},"authMethods":[{"id":"a","name":"n"},{"id":"b","name":"m"}]})"},
      {"authenticate", reencode<AuthenticateRequest>, R"({"methodId":"zelvo-provider","_meta":{"a":1}})"},
      {"authenticated", reencode<AuthenticateResponse>, R"({"unknown":1})", "{}"},
      {"authenticated with meta", reencode<AuthenticateResponse>, R"({"_meta":{"a":[1]}})"},
  };
  expect_cases(cases);
}

// Covers the requests and answers of a session's life: new, load, fork, prompt, cancel, options,
// mode, list, delete and close. Rows with expected text are mostly those where the input differs
// from the written form in order, nulls or dropped members; a new record should get at least its
// full and its barest form here.
TEST(AcpRecords, SessionRequestsReadAndWrittenBack) {
  // The same null can end differently by record. `mcpServers: null` in a new session is written as
  // `[]`, because the list belongs to the form, while in a fork it is left out. An empty list is
  // not the same as an absent one in a fork: `additionalDirectories: []` is written back. Likewise
  // `cachedReadTokens: 0` stays, since zero is a value. A boolean option value needs `type:
  // boolean`; an unknown type such as `slider` with a string value is read as a value id and the
  // type is dropped. Nulls inside `_meta` are kept.
  const Case cases[] = {
      {"new session, servers of every transport", reencode<NewSessionRequest>, kNewSessionRequest,
       R"({"cwd":"/work/repo","additionalDirectories":["/work/lib"],"mcpServers":[{"name":"files",)"
       R"("command":"/usr/bin/files-server","args":["--root","/work"],"env":[{"name":"LOG","value":"debug"}]},)"
       R"({"type":"http","name":"docs","url":"https://example.com/mcp","headers":[{"name":"Authorization",)"
       R"("value":"Bearer t","_meta":{"h":1}}]},{"type":"sse","name":"events","url":"https://example.com/sse",)"
       R"("headers":[]}],"_meta":{"hidden":true,"tags":{"team":"core"}}})"},
      {"a named stdio server, null lists", reencode<NewSessionRequest>,
       R"({"mcpServers":[{"type":"stdio","name":"s","command":"c","args":null,"env":null}],"cwd":"/"})",
       R"({"cwd":"/","mcpServers":[{"name":"s","command":"c","args":[],"env":[]}]})"},
      {"null servers", reencode<NewSessionRequest>, R"({"cwd":"/","mcpServers":null,"additionalDirectories":null})",
       R"({"cwd":"/","mcpServers":[]})"},
      {"new session answer", reencode<NewSessionResponse>, kNewSessionResponse,
       R"({"sessionId":"s-1","modes":{"currentModeId":"auto","availableModes":[{"id":"auto","name":"Auto",)"
       R"("description":"Runs tools"},{"id":"chat","name":"Chat"}]},"configOptions":[{"id":"model","name":"Model",)"
       R"("description":"The model","category":"model","type":"select","currentValue":"m1","options":[{"value":"m1",)"
       R"("name":"Model 1"},{"value":"m2","name":"Model 2","description":"Larger"}]},{"id":"effort","name":"Effort",)"
       R"("category":"_zelvo_effort","type":"select","currentValue":"low","options":[{"group":"fast","name":"Fast",)"
       R"("options":[{"value":"low","name":"Low"}]},{"group":"slow","name":"Slow","options":[]}]},{"id":"web",)"
       R"("name":"Web search","_meta":{"k":1},"type":"boolean","currentValue":true}],"_meta":{"zelvo":{}}})"},
      {"new session answer, nulls", reencode<NewSessionResponse>,
       R"({"sessionId":"s-2","modes":null,"configOptions":null,"_meta":null})", R"({"sessionId":"s-2"})"},
      {"an empty select", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"x","name":"X","type":"select","currentValue":"a","options":[]}]})"},
      {"load session", reencode<LoadSessionRequest>,
       R"({"mcpServers":[],"cwd":"/w","additionalDirectories":["/v"],"sessionId":"s-1","_meta":{}})"},
      {"loaded", reencode<LoadSessionResponse>,
       R"({"modes":{"currentModeId":"auto","availableModes":[]},"configOptions":[]})"},
      {"loaded, nothing to say", reencode<LoadSessionResponse>, "{}"},
      {"fork", reencode<ForkSessionRequest>,
       R"({"sessionId":"s-1","cwd":"/w","additionalDirectories":[],"mcpServers":[{"type":"http","name":"d","url":"u","headers":[]}]})"},
      {"fork without servers", reencode<ForkSessionRequest>, R"({"cwd":"/w","sessionId":"s-1","mcpServers":null})",
       R"({"sessionId":"s-1","cwd":"/w"})"},
      {"forked", reencode<ForkSessionResponse>,
       R"({"sessionId":"s-2","modes":{"currentModeId":"chat","availableModes":[{"id":"chat","name":"Chat"}]},"_meta":{"f":1}})"},
      {"prompt, every kind of content", reencode<PromptRequest>, kPromptRequest,
       R"({"sessionId":"s-1","prompt":[{"type":"text","annotations":{"audience":["user","assistant"],"priority":0.5},)"
       R"("text":"Fix the build"},{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png","uri":"file:///shot.png"},)"
       R"({"type":"audio","data":"UklGRg==","mimeType":"audio/wav","_meta":{"seconds":3}},{"type":"resource_link",)"
       R"("description":"main file","mimeType":"text/x-c","name":"a.c","size":120,"title":"A","uri":"file:///work/a.c"},)"
       R"({"type":"resource","resource":{"mimeType":"text/x-c","text":"int b;","uri":"file:///work/b.c"}},)"
       R"({"type":"resource","annotations":{"lastModified":"2026-01-01T00:00:00Z","_meta":{}},)"
       R"("resource":{"blob":"AAAA","uri":"file:///logo.png"}}],"_meta":{"zelvo":{"x":1}}})"},
      {"an empty prompt", reencode<PromptRequest>, R"({"sessionId":"s","prompt":[]})"},
      {"turn ended", reencode<PromptResponse>, R"({"stopReason":"end_turn","usage":null})",
       R"({"stopReason":"end_turn"})"},
      {"turn cancelled, with usage", reencode<PromptResponse>,
       R"({"stopReason":"cancelled","usage":{"totalTokens":30,"inputTokens":20,"outputTokens":10,"thoughtTokens":4,)"
       R"("cachedReadTokens":0,"cachedWriteTokens":2},"_meta":{"a":1}})"},
      {"cancel", reencode<CancelNotification>, R"({"sessionId":"s-1","_meta":{"reason":"user"}})"},
      {"config option set to a value id", reencode<SetSessionConfigOptionRequest>,
       R"({"sessionId":"s-1","configId":"model","value":"m2"})"},
      {"config option set to a boolean", reencode<SetSessionConfigOptionRequest>,
       R"({"value":false,"type":"boolean","configId":"web","sessionId":"s-1","_meta":{"a":1}})",
       R"({"sessionId":"s-1","configId":"web","_meta":{"a":1},"type":"boolean","value":false})"},
      {"a type of another revision with a value id", reencode<SetSessionConfigOptionRequest>,
       R"({"sessionId":"s","configId":"c","type":"slider","value":"v"})",
       R"({"sessionId":"s","configId":"c","value":"v"})"},
      {"config options after the change", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"web","name":"Web","type":"boolean","currentValue":false}],"_meta":{}})"},
      {"set mode", reencode<SetSessionModeRequest>, R"({"sessionId":"s-1","modeId":"chat"})"},
      {"mode set", reencode<SetSessionModeResponse>, "{}"},
      {"list everything", reencode<ListSessionsRequest>, R"({"cwd":null,"cursor":null})", "{}"},
      {"list a page", reencode<ListSessionsRequest>, R"({"cwd":"/w","cursor":"c2","_meta":{"tags":{"a":"b"}}})"},
      {"listed", reencode<ListSessionsResponse>,
       R"({"sessions":[{"sessionId":"s-1","cwd":"/w","additionalDirectories":["/lib"],"title":"Build fix",)"
       R"("updatedAt":"2026-01-02T03:04:05Z","_meta":{"messageCount":3}},{"sessionId":"s-2","cwd":"/v"}],"nextCursor":"c3"})"},
      {"listed, last page", reencode<ListSessionsResponse>, R"({"sessions":[],"nextCursor":null})",
       R"({"sessions":[]})"},
      {"delete", reencode<DeleteSessionRequest>, R"({"sessionId":"s-1","_meta":{}})"},
      {"deleted", reencode<DeleteSessionResponse>, "{}"},
      {"close", reencode<CloseSessionRequest>, R"({"sessionId":"s-1"})"},
      {"closed", reencode<CloseSessionResponse>, R"({"_meta":{"x":null}})"},
  };
  expect_cases(cases);
}

// Every kind of session update, the tag written first.
TEST(AcpRecords, SessionUpdatesReadAndWrittenBack) {
  // The tag may stand anywhere in the input. What null does depends on the update: `messageId`, a
  // tool call update's `kind` and `cost` lose it, as if the member were absent. For `updatedAt` in
  // the session info and for `summary` and `error` in a compaction, null means that the value is
  // cleared, so it has to be written back. The severity `debug` passes although other enumerated
  // members refuse unknown names. A `used` count of 0 is written, not taken for absent.
  const Case cases[] = {
      {"user message chunk", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}}})"},
      {"agent message chunk, tag last", reencode<SessionNotification>,
       R"({"update":{"content":{"type":"text","text":"Hello"},"messageId":"m-1","sessionUpdate":"agent_message_chunk"},)"
       R"("sessionId":"s-1","_meta":{"n":1}})",
       R"({"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"},)"
       R"("messageId":"m-1"},"_meta":{"n":1}})"},
      {"agent thought chunk", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Hmm"},"messageId":null}})",
       R"({"sessionId":"s-1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Hmm"}}})"},
      {"tool call", reencode<SessionNotification>, kToolCall},
      {"tool call update", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call-1","kind":null,)"
       R"("status":"completed","content":[{"type":"diff","path":"/w/new.c","newText":"x"}],"rawOutput":"done"}})",
       R"({"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed",)"
       R"("content":[{"type":"diff","path":"/w/new.c","newText":"x"}],"rawOutput":"done"}})"},
      {"plan", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high",)"
       R"("status":"completed"},{"content":"Fix","priority":"low","status":"in_progress","_meta":{}},)"
       R"({"content":"Test","priority":"medium","status":"pending"}]}})"},
      {"available commands", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"available_commands_update","availableCommands":[)"
       R"({"name":"compact","description":"Compact the conversation","_meta":{"commandType":"Builtin"}},)"
       R"({"name":"review","description":"Review a change","input":{"hint":"a file"},)"
       R"("_meta":{"commandType":"Recipe","sourcePath":"/r.yaml"}}]}})"},
      {"current mode", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"current_mode_update","currentModeId":"chat"}})"},
      {"config options", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"web","name":"Web",)"
       R"("type":"boolean","currentValue":true}]}})"},
      {"session info: a title, the time cleared", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"session_info_update","title":"Build fix","updatedAt":null}})"},
      {"session info: nothing changed", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"session_info_update"}})"},
      {"usage", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"usage_update","used":1200,"size":128000,)"
       R"("cost":{"amount":0.25,"currency":"USD"}}})"},
      {"usage without cost", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"usage_update","used":0,"size":8192,"cost":null}})",
       R"({"sessionId":"s-1","update":{"sessionUpdate":"usage_update","used":0,"size":8192}})"},
      {"notice of a severity of another revision", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"notice","severity":"debug","title":"Slow","description":"d"}})"},
      {"compaction: summary set, error cleared", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"compaction_update","compactionId":"c-1","status":"completed",)"
       R"("summary":[{"type":"text","text":"S"}],"error":null}})"},
      {"compaction: summary cleared", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"compaction_update","compactionId":"c-1","status":"failed",)"
       R"("summary":null,"error":"too long"}})"},
      {"compaction summary chunk", reencode<SessionNotification>,
       R"({"sessionId":"s-1","update":{"sessionUpdate":"compaction_summary_chunk","compactionId":"c-1",)"
       R"("content":{"type":"text","text":"S"}}})"},
  };
  expect_cases(cases);
}

// The request has a full sample of its own; the two answers show that the outcome is chosen by its
// inner `outcome` tag and not by which other members are there.
TEST(AcpRecords, PermissionReadAndWrittenBack) {
  // The input of the selected row puts `optionId` first, and the written form puts the tag first.
  // A cancelled outcome has no members beyond its tag, so `extra` is dropped, while the `_meta`
  // next to the outcome is kept.
  const Case cases[] = {
      {"request", reencode<RequestPermissionRequest>, kPermissionRequest},
      {"selected", reencode<RequestPermissionResponse>, R"({"outcome":{"optionId":"allow","outcome":"selected"}})",
       R"({"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {"cancelled", reencode<RequestPermissionResponse>,
       R"({"outcome":{"outcome":"cancelled","extra":1},"_meta":{"a":1}})",
       R"({"outcome":{"outcome":"cancelled"},"_meta":{"a":1}})"},
  };
  expect_cases(cases);
}

// Stands outside the unnamed namespace but still has internal linkage, being a constexpr variable
// at namespace scope. `_meta` comes before `mode` because the writer puts the common members ahead
// of those that belong to the mode. The eight properties are looked up by position in
// ElicitationDecodedValues, so a new one is best added at the end, with the count there raised.
constexpr std::string_view kElicitationRequest = R"({
  "sessionId": "s-1",
  "message": "Where should the report go?",
  "_meta": {"zelvo": {"messageId": "m-1"}},
  "mode": "form",
  "requestedSchema": {
    "type": "object",
    "title": "Report",
    "description": "Report settings",
    "properties": {
      "path": {"type": "string", "title": "Path", "minLength": 1, "maxLength": 200, "pattern": "^/", "default": "/tmp/r.txt"},
      "email": {"type": "string", "format": "date-time"},
      "level": {"type": "string", "enum": ["low", "high"], "enumNames": ["Low", "High"]},
      "tone": {"type": "string", "oneOf": [{"const": "dry", "title": "Dry"}, {"const": "warm", "title": "Warm"}]},
      "ratio": {"type": "number", "minimum": 0.5, "maximum": 2.5, "default": 1.5},
      "copies": {"type": "integer", "minimum": -1, "maximum": 9, "default": 2},
      "open": {"type": "boolean", "description": "Open when done", "default": false},
      "tags": {"type": "array", "minItems": 1, "maxItems": 3, "items": {"type": "string", "enum": ["a", "b"]}, "default": ["a"]}
    },
    "required": ["path", "copies"]
  }
})";

// Accepted and refused forms share one table here. The refused ones pin the messages for the
// schema and for the request and answer around it.
TEST(AcpRecords, ElicitationReadAndWrittenBack) {
  // A schema may leave out its own `type` and `properties`, which are then written as `object` and
  // `{}`, but each property must name its type. `$schema` is dropped. In the repeated row the
  // parser has already merged the two `a` members: the first one's place and the last one's value
  // remain, so an integer `a` stands ahead of `b`. An integer property refuses a bound of 0.5
  // instead of rounding it. A null `content` is treated as absent.
  const Case cases[] = {
      // The fields keep the order in which the form lists them.
      {"form request", reencode<CreateElicitationRequest>, kElicitationRequest},
      {"url request", reencode<CreateElicitationRequest>,
       R"({"mode":"url","sessionId":"s","message":"Sign in","elicitationId":"e-1","url":"https://example.com/a"})",
       R"({"sessionId":"s","message":"Sign in","mode":"url","elicitationId":"e-1","url":"https://example.com/a"})"},
      {"schema with defaults", reencode<ElicitationSchema>, R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
       R"({"type":"object","properties":{}})"},
      {"repeated field keeps its first place", reencode<ElicitationSchema>,
       R"({"properties":{"a":{"type":"boolean"},"b":{"type":"number"},"a":{"type":"integer"}}})",
       R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"number"}}})"},
      {"accepted", reencode<CreateElicitationResponse>, R"({"action":"accept","content":{"path":"/r","copies":2}})"},
      {"declined", reencode<CreateElicitationResponse>, R"({"action":"decline","content":null,"_meta":{"a":1}})",
       R"({"action":"decline","_meta":{"a":1}})"},
      // An action of another revision is kept for the agent to refuse.
      {"other action", reencode<CreateElicitationResponse>, R"({"action":"later"})"},
      {"unknown property type", reencode<ElicitationSchema>, R"({"properties":{"when":{"type":"date"}}})",
       error("unknown variant `date`, expected one of `string`, `number`, `integer`, `boolean`, `array`")},
      {"property without type", reencode<ElicitationSchema>, R"({"properties":{"when":{"title":"When"}}})",
       error("missing field `type`")},
      {"schema of another type", reencode<ElicitationSchema>, R"({"type":"array"})",
       error("unknown variant `array`, expected `object`")},
      {"unknown format", reencode<ElicitationSchema>, R"({"properties":{"p":{"type":"string","format":"phone"}}})",
       error("unknown variant `phone`, expected one of `email`, `uri`, `date`, `date-time`")},
      {"properties not an object", reencode<ElicitationSchema>, R"({"properties":[]})",
       error("invalid type: sequence, expected a map")},
      {"multi-select without items", reencode<ElicitationSchema>, R"({"properties":{"t":{"type":"array"}}})",
       error("missing field `items`")},
      {"integer field with a fraction", reencode<ElicitationSchema>,
       R"({"properties":{"n":{"type":"integer","minimum":0.5}}})",
       error("invalid type: floating point `0.5`, expected i64")},
      {"request without mode", reencode<CreateElicitationRequest>, R"({"sessionId":"s","message":"m"})",
       error("missing field `mode`")},
      {"form request without schema", reencode<CreateElicitationRequest>,
       R"({"sessionId":"s","message":"m","mode":"form"})", error("missing field `requestedSchema`")},
      {"answer without action", reencode<CreateElicitationResponse>, R"({"content":{}})",
       error("missing field `action`")},
  };
  expect_cases(cases);
}

// The round trip alone would not notice two fields swapped both in reading and in writing; looking
// at the typed values does.
TEST(AcpRecords, ElicitationDecodedValues) {
  // Decoding is asserted with a fatal check, because the lines that follow reach into the record.
  auto request = decode<CreateElicitationRequest>(Json::parse(kElicitationRequest));
  ASSERT_TRUE(request.has_value()) << request.error();
  // get_if gives a null pointer when the request holds the other mode, where std::get would throw.
  // The fatal check on the next line then stops the test before the pointer is used.
  const auto* form = std::get_if<ElicitationFormMode>(&request->mode);
  ASSERT_NE(form, nullptr);
  // The properties are held as a sequence of name and schema pairs and not as a sorted map, so
  // positions follow the text and the form can be shown in the order given.
  const auto& entries = form->requested_schema.properties.entries;
  // Fatal, since the indexes below go up to 7 and would run past the end of a shorter list.
  ASSERT_EQ(entries.size(), 8U);
  EXPECT_EQ(entries[0].first, "path");
  // The property is named `email` but its format is `date-time`. The name has no influence on the
  // format, and the value checked comes from the `format` member alone.
  EXPECT_EQ(std::get<StringPropertySchema>(entries[1].second).format, StringFormat::DateTime);
  // In an option `const` fills the first field and `title` the second, so `{"const": "dry",
  // "title": "Dry"}` becomes {"dry", "Dry"}.
  EXPECT_EQ(std::get<StringPropertySchema>(entries[3].second).one_of,
            (std::vector<EnumOption>{{"dry", "Dry"}, {"warm", "Warm"}}));
  // 0.5 has an exact binary form, so plain equality is enough here.
  EXPECT_EQ(std::get<NumberPropertySchema>(entries[4].second).minimum, 0.5);
  // A negative bound shows that integer limits are signed, unlike the token counts and line
  // numbers of other records.
  EXPECT_EQ(std::get<IntegerPropertySchema>(entries[5].second).minimum, -1);
  // The default of a multi-select is a list of choices, not a single one, even when it names just
  // `a`.
  EXPECT_EQ(std::get<MultiSelectPropertySchema>(entries[7].second).default_value, std::vector<std::string>{"a"});
  // The names in `required` refer to properties by key and keep the order of the text.
  EXPECT_EQ(form->requested_schema.required, (std::vector<std::string>{"path", "copies"}));
}

// What the invalid-params answers carry.
TEST(AcpRecords, DecodingErrors) {
  // The messages are compared whole, so their wording is part of the contract. A wrong JSON kind
  // is an `invalid type`; the right kind outside the range is an `invalid value`: for a u16
  // version the text "1" gives the first, and 65536, one above the largest u16, gives the second.
  // A choice of two names reads `a` or `b`, a longer one reads `expected one of`, so adding a
  // variant changes the texts here. Members without a tag report just that no variant matched. A
  // missing `mcpServers` is an error in a new session although null is accepted.
  const Case cases[] = {
      {"no session id", reencode<PromptRequest>, R"({"prompt":[]})", error("missing field `sessionId`")},
      {"no prompt", reencode<PromptRequest>, R"({"sessionId":"s"})", error("missing field `prompt`")},
      {"session id of the wrong type", reencode<PromptRequest>, R"({"sessionId":5,"prompt":[]})",
       error("invalid type: integer `5`, expected a string")},
      {"prompt not a list", reencode<PromptRequest>, R"({"sessionId":"s","prompt":{}})",
       error("invalid type: map, expected a sequence")},
      {"null prompt", reencode<PromptRequest>, R"({"sessionId":"s","prompt":null})",
       error("invalid type: null, expected a sequence")},
      {"unknown content type", reencode<PromptRequest>, R"({"sessionId":"s","prompt":[{"type":"video","data":"x"}]})",
       error("unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`")},
      {"content without type", reencode<PromptRequest>, R"({"sessionId":"s","prompt":[{"text":"x"}]})",
       error("missing field `type`")},
      {"image without mime type", reencode<PromptRequest>,
       R"({"sessionId":"s","prompt":[{"type":"image","data":"x"}]})", error("missing field `mimeType`")},
      {"unknown audience", reencode<PromptRequest>,
       R"({"sessionId":"s","prompt":[{"type":"text","text":"x","annotations":{"audience":["system"]}}]})",
       error("unknown variant `system`, expected `assistant` or `user`")},
      {"resource neither text nor blob", reencode<PromptRequest>,
       R"({"sessionId":"s","prompt":[{"type":"resource","resource":{"uri":"u"}}]})",
       error("data did not match any variant of untagged enum EmbeddedResourceResource")},
      {"meta not an object", reencode<PromptRequest>, R"({"sessionId":"s","prompt":[],"_meta":[1]})",
       error("invalid type: sequence, expected a map")},
      {"null params", reencode<PromptRequest>, "null", error("invalid type: null, expected struct PromptRequest")},
      {"null params of a list", reencode<ListSessionsRequest>, "null",
       error("invalid type: null, expected struct ListSessionsRequest")},
      {"no cwd", reencode<NewSessionRequest>, R"({"mcpServers":[]})", error("missing field `cwd`")},
      {"no servers", reencode<NewSessionRequest>, R"({"cwd":"/"})", error("missing field `mcpServers`")},
      {"unknown server transport", reencode<NewSessionRequest>,
       R"({"cwd":"/","mcpServers":[{"type":"ws","name":"n","url":"u","headers":[]}]})",
       error("unknown variant `ws`, expected one of `stdio`, `http`, `sse`")},
      {"http server without headers", reencode<NewSessionRequest>,
       R"({"cwd":"/","mcpServers":[{"type":"http","name":"n","url":"u"}]})", error("missing field `headers`")},
      {"stdio server without command", reencode<NewSessionRequest>, R"({"cwd":"/","mcpServers":[{"name":"n"}]})",
       error("missing field `command`")},
      {"environment not a list", reencode<NewSessionRequest>,
       R"({"cwd":"/","mcpServers":[{"name":"n","command":"c","args":[],"env":{"A":"1"}}]})",
       error("invalid type: map, expected a sequence")},
      {"load without session id", reencode<LoadSessionRequest>, R"({"mcpServers":[],"cwd":"/"})",
       error("missing field `sessionId`")},
      {"fork without cwd", reencode<ForkSessionRequest>, R"({"sessionId":"s"})", error("missing field `cwd`")},
      {"protocol version as text", reencode<InitializeRequest>, R"({"protocolVersion":"1"})",
       error(R"(invalid type: string "1", expected u16)")},
      {"protocol version too large", reencode<InitializeRequest>, R"({"protocolVersion":65536})",
       error("invalid value: integer `65536`, expected u16")},
      {"negative protocol version", reencode<InitializeRequest>, R"({"protocolVersion":-1})",
       error("invalid value: integer `-1`, expected u16")},
      {"no protocol version", reencode<InitializeRequest>, R"({"clientCapabilities":{}})",
       error("missing field `protocolVersion`")},
      {"capability of the wrong type", reencode<InitializeRequest>,
       R"({"protocolVersion":1,"clientCapabilities":{"terminal":"yes"}})",
       error(R"(invalid type: string "yes", expected a boolean)")},
      {"client without version", reencode<InitializeRequest>, R"({"protocolVersion":1,"clientInfo":{"name":"c"}})",
       error("missing field `version`")},
      {"unknown auth method type", reencode<InitializeResponse>,
       R"({"protocolVersion":1,"authMethods":[{"type":"oauth","id":"x","name":"y"}]})",
       error("unknown variant `oauth`, expected `agent` or `terminal`")},
      {"no method id", reencode<AuthenticateRequest>, "{}", error("missing field `methodId`")},
      {"unknown stop reason", reencode<PromptResponse>, R"({"stopReason":"timeout"})",
       error("unknown variant `timeout`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, "
             "`cancelled`")},
      {"negative token count", reencode<PromptResponse>,
       R"({"stopReason":"end_turn","usage":{"totalTokens":-1,"inputTokens":0,"outputTokens":0}})",
       error("invalid value: integer `-1`, expected u64")},
      {"usage without output", reencode<PromptResponse>,
       R"({"stopReason":"end_turn","usage":{"totalTokens":1,"inputTokens":1}})", error("missing field `outputTokens`")},
      {"no config id", reencode<SetSessionConfigOptionRequest>, R"({"sessionId":"s","value":"v"})",
       error("missing field `configId`")},
      {"no value", reencode<SetSessionConfigOptionRequest>, R"({"sessionId":"s","configId":"c"})",
       error("missing field `value`")},
      {"boolean type with a value id", reencode<SetSessionConfigOptionRequest>,
       R"({"sessionId":"s","configId":"c","type":"boolean","value":"on"})",
       error(R"(invalid type: string "on", expected a boolean)")},
      {"boolean without its type", reencode<SetSessionConfigOptionRequest>,
       R"({"sessionId":"s","configId":"c","value":true})", error("invalid type: boolean `true`, expected a string")},
      {"option without kind", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"a","name":"A","currentValue":"x"}]})", error("missing field `type`")},
      {"unknown option kind", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"a","name":"A","type":"slider","currentValue":1}]})",
       error("unknown variant `slider`, expected `select` or `boolean`")},
      {"option without name", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"a","type":"boolean","currentValue":true}]})", error("missing field `name`")},
      {"select options neither flat nor grouped", reencode<SetSessionConfigOptionResponse>,
       R"({"configOptions":[{"id":"a","name":"A","type":"select","currentValue":"x","options":[{"name":"x"}]}]})",
       error("data did not match any variant of untagged enum SessionConfigSelectOptions")},
      {"no mode id", reencode<SetSessionModeRequest>, R"({"sessionId":"s"})", error("missing field `modeId`")},
      {"session without cwd", reencode<ListSessionsResponse>, R"({"sessions":[{"sessionId":"s"}]})",
       error("missing field `cwd`")},
      {"cursor of the wrong type", reencode<ListSessionsRequest>, R"({"cursor":2})",
       error("invalid type: integer `2`, expected a string")},
      {"no update", reencode<SessionNotification>, R"({"sessionId":"s"})", error("missing field `update`")},
      {"unknown update", reencode<SessionNotification>, R"({"sessionId":"s","update":{"sessionUpdate":"mood"}})",
       error("unknown variant `mood`, expected one of `user_message_chunk`, `agent_message_chunk`, "
             "`agent_thought_chunk`, `tool_call`, `tool_call_update`, `plan`, `available_commands_update`, "
             "`current_mode_update`, `config_option_update`, `session_info_update`, `usage_update`, `notice`, "
             "`compaction_update`, `compaction_summary_chunk`")},
      {"unknown tool kind", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c","title":"t","kind":"launch"}})",
       error("unknown variant `launch`, expected one of `read`, `edit`, `delete`, `move`, `search`, `execute`, "
             "`think`, `fetch`, `switch_mode`, `other`")},
      {"unknown tool content", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"c","content":[{"type":"chart"}]}})",
       error("unknown variant `chart`, expected one of `content`, `diff`, `terminal`")},
      {"negative line", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"c","locations":[{"path":"p","line":-3}]}})",
       error("invalid value: integer `-3`, expected u32")},
      {"unknown plan status", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[{"content":"c","priority":"high","status":"done"}]}})",
       error("unknown variant `done`, expected one of `pending`, `in_progress`, `completed`")},
      {"command input without hint", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"n",)"
       R"("description":"d","input":{}}]}})",
       error("data did not match any variant of untagged enum AvailableCommandInput")},
      {"session title of the wrong type", reencode<SessionNotification>,
       R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":7}})",
       error("invalid type: integer `7`, expected a string")},
      {"unknown outcome", reencode<RequestPermissionResponse>, R"({"outcome":{"outcome":"maybe"}})",
       error("unknown variant `maybe`, expected `cancelled` or `selected`")},
      {"selected without option", reencode<RequestPermissionResponse>, R"({"outcome":{"outcome":"selected"}})",
       error("missing field `optionId`")},
      {"no outcome", reencode<RequestPermissionResponse>, "{}", error("missing field `outcome`")},
      {"unknown option kind", reencode<RequestPermissionRequest>,
       R"({"sessionId":"s","toolCall":{"toolCallId":"c"},"options":[{"optionId":"o","name":"n","kind":"allow_never"}]})",
       error("unknown variant `allow_never`, expected one of `allow_once`, `allow_always`, `reject_once`, "
             "`reject_always`")},
  };
  expect_cases(cases);
}

// The agent's fixed answer to `initialize`, built as the agent builds it, is exactly the wire
// form: defaulted members written, optional ones left out, the terminal-less method untyped.
TEST(AcpRecords, InitializeResponseWireForm) {
  // Starts from the record's own defaults. What is not set below shows in the result either as a
  // default value, such as `"auth":{}`, or not at all.
  InitializeResponse answer;
  // A reference into the answer, so the settings below change the record that is encoded at the
  // end; a copy would leave it with its defaults.
  auto& caps = answer.agent_capabilities;
  caps.load_session = true;
  // Assigns the whole struct, so the false member is stated as well. It is written all the same,
  // since the capability flags are not optional.
  caps.prompt_capabilities = {.image = true, .audio = false, .embedded_context = true};
  caps.mcp_capabilities = {.http = true, .sse = false};
  // These capabilities say yes by being there: an empty struct in the optional is written as `{}`,
  // and an empty optional is left out. The expected text therefore has `list`, `delete` and
  // `close` but no `fork`, `resume` or `additionalDirectories`.
  caps.session_capabilities.list = SessionListCapabilities{};
  // The trailing underscore is there because `delete` is a C++ keyword; on the wire the member is
  // plain `delete`.
  caps.session_capabilities.delete_ = SessionDeleteCapabilities{};
  caps.session_capabilities.close = SessionCloseCapabilities{};
  // Metadata is held as raw JSON, so it is given as text and comes out with its members in the
  // order written here.
  caps.meta = Json::parse(R"({"zelvo":{"recipeParameterScopes":{},"localInference":{}}})");
  // The list takes more than one kind of method. The alternative stored decides the form, and the
  // agent kind is the one written without a `type`.
  answer.auth_methods.push_back(AuthMethodAgent{
      .id = "zelvo-provider",
      .name = "Configure Provider",
      .description = "Run `zelvo configure` to set up your AI provider and API key",
  });
  // The title is left unset and must not appear in the output, neither as null nor as an empty
  // string.
  answer.agent_info = Implementation{.name = "zelvo", .version = "1.34.0"};
  // Spelled out as one literal, not built from the record, so that a change in member order, names
  // or defaults cannot slip through on both sides at once.
  const std::string expected =
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,)"
      R"("audio":false,"embeddedContext":true},"mcpCapabilities":{"http":true,"sse":false},)"
      R"("sessionCapabilities":{"list":{},"delete":{},"close":{}},"auth":{},)"
      R"("_meta":{"zelvo":{"recipeParameterScopes":{},"localInference":{}}}},)"
      R"("authMethods":[{"id":"zelvo-provider","name":"Configure Provider",)"
      R"("description":"Run `zelvo configure` to set up your AI provider and API key"}],)"
      R"("agentInfo":{"name":"zelvo","version":"1.34.0"}})";
  // Both ways of writing are held against the literal, so a failure shows which of them has
  // strayed.
  EXPECT_EQ(encode(answer).dump(), expected);
  EXPECT_EQ(zelvo_common::to_compact_json(answer), expected);
  // The version was not assigned above, so this looks at the record's default: an answer built
  // without naming a version announces the current one.
  EXPECT_EQ(answer.protocol_version, kProtocolVersion);
  // Pins the number itself. Raising the constant has to fail here and in the literal above,
  // because it changes what peers are told.
  EXPECT_EQ(kProtocolVersion, 1);
}

// Typed values come out where the server needs them.
TEST(AcpRecords, DecodedValues) {
  // Each block below decodes its own input and stops the test at once if that fails, with the
  // decoder's message as the explanation.
  auto init = decode<InitializeRequest>(Json::parse(kInitializeRequest));
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_TRUE(init->client_capabilities.fs.read_text_file);
  // The optional members are asserted before they are opened, as reading through an empty optional
  // is undefined behaviour.
  ASSERT_TRUE(init->client_capabilities.elicitation.has_value());
  EXPECT_TRUE(init->client_capabilities.elicitation->form.has_value());
  ASSERT_TRUE(init->client_capabilities.meta.has_value());
  // The metadata has no typed fields, so it is searched by the names used on the wire.
  EXPECT_EQ((*init->client_capabilities.meta)["zelvo"]["customNotifications"], true);
  EXPECT_EQ(init->client_info->name, "pelloran");

  auto session = decode<NewSessionRequest>(Json::parse(kNewSessionRequest));
  ASSERT_TRUE(session.has_value()) << session.error();
  // Fatal for the sake of the indexes 0 to 2 that follow.
  ASSERT_EQ(session->mcp_servers.size(), 3u);
  // std::get throws if the entry holds another transport, so this line also proves that a server
  // without a `type` was read as stdio.
  const auto& stdio = std::get<McpServerStdio>(session->mcp_servers[0]);
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"--root", "/work"}));
  // An environment entry is a pair of name and value kept in a list; at() throws on an empty list
  // where an index would read past its end.
  EXPECT_EQ(stdio.env.at(0).value, "debug");
  EXPECT_EQ(std::get<McpServerHttp>(session->mcp_servers[1]).headers.at(0).value, "Bearer t");
  // The SSE entry has the same members as an HTTP one, name, url and headers, so the stored type
  // is the one thing that tells them apart.
  EXPECT_TRUE(std::holds_alternative<McpServerSse>(session->mcp_servers[2]));

  auto set = decode<SetSessionConfigOptionRequest>(
      Json::parse(R"({"sessionId":"s","configId":"web","type":"boolean","value":true})"));
  ASSERT_TRUE(set.has_value()) << set.error();
  // The comparison is with a value made from a bool. Read as a value id, the member would be a
  // string and would not be equal.
  EXPECT_EQ(set->value, SessionConfigOptionValue(true));

  auto answer = decode<NewSessionResponse>(Json::parse(kNewSessionResponse));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // A reference into the decoded answer, which has to stay alive while the options are examined.
  // value() throws if the answer had no options.
  const auto& options = answer->config_options.value();
  // The choices of a select are either a flat list, alternative 0, or a list of groups,
  // alternative 1. The text carries no tag for this; the shape of the entries decides.
  EXPECT_EQ(std::get<SessionConfigSelect>(options[0].kind).options.index(), 0u);
  // Goes through the grouped form step by step: group 0 is `fast`, and its option 0 has the value
  // `low`.
  EXPECT_EQ(std::get<1>(std::get<SessionConfigSelect>(options[1].kind).options).at(0).options.at(0).value, "low");
  // The category is kept as the text gives it, with its leading underscore, so names outside the
  // usual ones pass through.
  EXPECT_EQ(options[1].category, "_zelvo_effort");
  EXPECT_TRUE(std::get<SessionConfigBoolean>(options[2].kind).current_value);

  // The chunk kinds share a record and keep their tag.
  auto chunk = decode<SessionNotification>(Json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})"));
  // The decode above was given a thought chunk, whose content would look the same under either of
  // the other two chunk tags.
  ASSERT_TRUE(chunk.has_value()) << chunk.error();
  // The position in the variant tells the chunk kinds apart, since the stored type is the same for
  // them. Reordering the alternatives means changing these constants with them.
  EXPECT_EQ(chunk->update.index(), session_update::kAgentThoughtChunk);
  // A chunk alone does not say whose it is, so the update is made by a function named after the
  // kind, which supplies the tag. The message id stays unset and is missing from the text below.
  const SessionNotification sent{.session_id = "s",
                                 .update = agent_message_chunk(ContentChunk{.content = TextContent{.text = "hi"}})};
  EXPECT_EQ(
      encode(sent).dump(),
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})");

  // Absent, null and a value stay apart in an update that patches.
  auto info = decode<SessionInfoUpdate>(Json::parse(R"({"title":null})"));
  // The patch fields are optionals inside optionals: the outer one says whether the member was
  // there, the inner one whether it had a value. From `{"title":null}` the title has a full outer
  // and an empty inner optional, and the absent `updatedAt` has an empty outer one.
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->title.has_value());
  EXPECT_FALSE(info->title->has_value());
  EXPECT_FALSE(info->updated_at.has_value());
  // The inner optional is named explicitly to make clear which level holds the text. The untouched
  // `updatedAt` is left out, so a peer leaves that value alone.
  EXPECT_EQ(encode(SessionInfoUpdate{.title = std::optional<std::string>("T")}).dump(), R"({"title":"T"})");

  auto outcome = decode<RequestPermissionResponse>(Json::parse(R"({"outcome":{"outcome":"selected","optionId":"o"}})"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // std::get throws if the answer was read as cancelled, so the option id is checked together with
  // the kind of outcome.
  EXPECT_EQ(std::get<SelectedPermissionOutcome>(outcome->outcome).option_id, "o");
}

// Values of the wrong kind anywhere are refused; null stands only where a member is optional or
// has a default, and free-form values take anything.
TEST(AcpRecords, WrongKindsAndCutTexts) {
  using zelvo_testing::hostile::Kind;
  // A small valid prompt from which the altered values are made. It has an optional object, an
  // optional number inside it and a free-form member, so the different rules for null all come
  // into play.
  const Json prompt = Json::parse(
      R"({"sessionId":"s","prompt":[{"type":"text","text":"hi","annotations":{"priority":1}}],"_meta":{"k":1}})");
  // The second function decodes an altered value; the third names the places and kinds that must
  // be accepted, with true meaning that the change is harmless. Whatever it does not name has to
  // be refused.
  zelvo_testing::hostile::expect_wrong_kinds_handled(
      prompt, [](const Json& v) { return decode<PromptRequest>(v); },
      [](const std::string& path, Kind kind) {
        // The dot matters: `_meta.k` lies inside the free-form object and may hold anything, but
        // `_meta` itself must be an object or null and is dealt with below.
        if (path.starts_with("_meta.")) return true;
        // The priority is optional, so null is the same as leaving it out.
        if (path == "prompt[0].annotations.priority") return kind == Kind::Null;
        // `sessionId`, `prompt` and the text itself are required and are not listed, so they
        // refuse null as they refuse any other wrong kind.
        return kind == Kind::Null && (path == "_meta" || path == "prompt[0].annotations");
      });
  // An HTTP server with one header, so that the walk reaches strings inside a list inside a list.
  const Json servers = Json::parse(
      R"({"cwd":"/","mcpServers":[{"type":"http","name":"n","url":"u","headers":[{"name":"a","value":"b"}]}]})");
  // The two lists listed below accept null, yet `cwd`, the server's name and url and the header's
  // name and value do not, because they are required strings.
  zelvo_testing::hostile::expect_wrong_kinds_handled(
      servers, [](const Json& v) { return decode<NewSessionRequest>(v); },
      [](const std::string& path, Kind kind) {
        // Null lists are empty lists; without a type the server is one to start, which needs a command.
        return kind == Kind::Null && (path == "mcpServers" || path == "mcpServers[0].headers");
      });
  // Reads the record from the text itself without building a Json value first. The return type is
  // whatever the reader gives, and it has to be comparable with the result of decode for the
  // equality check below.
  auto read_text = [](std::string_view text) {
    return zelvo_common::read_from_text(
        text, [](const zelvo_common::JsonNode& node) { return zelvo_common::read_described<PromptRequest>(node); });
  };
  // The full prompt is used for the text checks because it nests lists and objects more deeply
  // than the small one above.
  zelvo_testing::hostile::expect_json_text_limits(Json::parse(kPromptRequest), read_text);
  // The tables read text as they read values; text also says where it went wrong, and may repeat
  // a member, which a parsed value cannot show.
  EXPECT_EQ(read_text(kPromptRequest), decode<PromptRequest>(Json::parse(kPromptRequest)));
  // The fault is put in the last value so that the column means something: counted from 1, the
  // digit of `"text": 1` is character 56 of this line. Spaces count, so any change to the layout
  // moves the number.
  auto misplaced = read_text(R"({"sessionId": "s", "prompt": [{"type": "text", "text": 1}]})");
  // Fatal, because the message may be asked for only when there is no record.
  ASSERT_FALSE(misplaced.has_value());
  EXPECT_EQ(misplaced.error(), "invalid type: integer `1`, expected a string at line 1 column 56");
  // The repeated member is refused even though both values are valid strings. The same input in a
  // table row would pass, since parsing leaves a single `sessionId` for the decoder.
  auto repeated = read_text(R"({"sessionId":"a","sessionId":"b","prompt":[]})");
  ASSERT_FALSE(repeated.has_value());
  // The position is cut off before comparing, so this check pins the wording and leaves open at
  // which character a repetition is noticed.
  EXPECT_EQ(without_position(repeated.error()), "duplicate field `sessionId`");
}
