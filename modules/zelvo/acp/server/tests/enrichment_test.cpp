/*
 * Checks what a finished tool call adds to the tool_call_update a client gets: a status, content,
 * raw output and places in files, plus metadata. Small builders make a tool result and the request
 * behind it; the table test turns them into fields, applies these to an update and compares the
 * encoded JSON. The metadata tests call their functions directly, without encoding. The last test
 * serves a whole agent in a coroutine and checks that tool-chain summaries send the client
 * nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "turn_fixture.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/label_tasks.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/tool_result_fields.hpp"

namespace zelvo::acp {
namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Result = pt::ToolResult<mcp::CallToolResult>;
using boost::asio::awaitable;
using zelvo_testing::run_io;

// Leaving out meta gives a result with no metadata at all. Tests that need is_error or
// structured_content set it on the returned value.
mcp::CallToolResult result_of(std::vector<mcp::Content> content, std::optional<Json> meta = std::nullopt) {
  mcp::CallToolResult result;
  result.content = std::move(content);
  result.meta = std::move(meta);
  return result;
}

// Fills the error side of Result, unlike a CallToolResult whose is_error is set. The tests expect
// both to end as status failed with the message as text.
Result error_result(std::string message) {
  return std::unexpected(mcp::ErrorData{-32603, std::move(message), std::nullopt});
}

// "write" becomes "developer__write". No metadata is set, so the prefix alone has to show that the
// tool belongs to the developer extension.
std::optional<pt::ToolRequest> developer_call(std::string tool, Json arguments) {
  pt::ToolRequest r;
  r.id = "call-1";
  r.tool_call =
      mcp::CallToolRequestParams{std::nullopt, "developer__" + tool, std::move(arguments), std::nullopt, std::nullopt};
  return r;
}

// The fields as the client reads them on a tool_call_update.
Json wire(const ToolResultUpdateFields& fields) {
  zelvo_acp::ToolCallUpdate update;
  update.tool_call_id = "call-1";
  apply_tool_result_fields(update, fields);
  Json out = zelvo_acp::encode(zelvo_acp::SessionUpdate(std::move(update)));
  // These two keys say nothing about the fields under test, so dropping them lets the expected
  // JSON list just what the enrichment produced.
  out.erase("sessionUpdate");
  out.erase("toolCallId");
  return out;
}

struct FieldsCase {
  std::string name;
  Result result;
  std::optional<pt::ToolRequest> request;
  Json expected;
};

TEST(ToolResultUpdateFields, StatusContentAndLocations) {
  mcp::CallToolResult flagged = result_of({mcp::TextContent{"denied", std::nullopt, std::nullopt}});
  flagged.is_error = true;
  mcp::CallToolResult structured = result_of({mcp::TextContent{"3 rows", std::nullopt, std::nullopt}});
  structured.structured_content = Json{{"rows", 3}};
  const auto text_resource =
      mcp::EmbeddedResource{mcp::ResourceContents{"file:///w/a.txt", "text/plain", "alpha", std::nullopt, std::nullopt},
                            std::nullopt, std::nullopt};
  const auto blob_resource =
      mcp::EmbeddedResource{mcp::ResourceContents{"file:///w/b.bin", std::nullopt, std::nullopt, "AAEC", std::nullopt},
                            std::nullopt, std::nullopt};
  // The first entry is dropped because its path is a number. The second keeps its path but loses
  // line -3, so one location with no line is left. As the list yields a location, the request's
  // own "/w/other.txt" is not used.
  const Json meta_locations{{"tool_locations", {{{"path", 5}}, {{"path", "/w/x.txt"}, {"line", -3}}}}};
  const std::vector<FieldsCase> cases = {
      {"a result marked as an error keeps its text", flagged, std::nullopt,
       Json::parse(R"({"status":"failed","content":[{"type":"content","content":{"type":"text","text":"denied"}}]})")},
      {"an error of a developer write", error_result("disk full"),
       developer_call("write", Json{{"path", "/w/out.txt"}}),
       Json::parse(R"({"status":"failed","content":[{"type":"content","content":{"type":"text","text":"disk full"}}],
           "locations":[{"path":"/w/out.txt","line":1}]})")},
      {"structured content is the raw output", structured, std::nullopt,
       Json::parse(R"({"status":"completed","content":[{"type":"content","content":{"type":"text","text":"3 rows"}}],
           "rawOutput":{"rows":3}})")},
      {"images and embedded resources stay; audio and links go",
       result_of({mcp::ImageContent{"aGk=", "image/png", std::nullopt, std::nullopt},
                  mcp::AudioContent{"AAAA", "audio/wav", std::nullopt, std::nullopt}, text_resource,
                  mcp::ResourceLink{"file:///w/c", "c"}, blob_resource}),
       std::nullopt, Json::parse(R"({"status":"completed","content":[
           {"type":"content","content":{"type":"image","data":"aGk=","mimeType":"image/png"}},
           {"type":"content","content":{"type":"resource","resource":{"mimeType":"text/plain","text":"alpha","uri":"file:///w/a.txt"}}},
           {"type":"content","content":{"type":"resource","resource":{"blob":"AAEC","uri":"file:///w/b.bin"}}}]})")},
      {"only audio leaves an empty list",
       result_of({mcp::AudioContent{"AAAA", "audio/wav", std::nullopt, std::nullopt}}), std::nullopt,
       Json::parse(R"({"status":"completed","content":[]})")},
      {"listed locations skip paths that are no text and lines out of range", result_of({}, meta_locations),
       developer_call("write", Json{{"path", "/w/other.txt"}}),
       Json::parse(R"({"status":"completed","content":[],"locations":[{"path":"/w/x.txt"}]})")},
      {"an empty list falls back to the developer read", result_of({}, Json{{"tool_locations", Json::array()}}),
       developer_call("read", Json{{"path", "/w/r.txt"}, {"line", 12}}),
       Json::parse(R"({"status":"completed","content":[],"locations":[{"path":"/w/r.txt","line":12}]})")},
      {"a read line that is no whole number is left out", result_of({}),
       developer_call("read", Json{{"path", "/w/r.txt"}, {"line", 1.5}}),
       Json::parse(R"({"status":"completed","content":[],"locations":[{"path":"/w/r.txt"}]})")},
      {"other developer tools give no location", result_of({}), developer_call("shell", Json{{"path", "/w"}}),
       Json::parse(R"({"status":"completed","content":[]})")},
      {"a path that is no text gives no location", result_of({}), developer_call("edit", Json{{"path", 3}}),
       Json::parse(R"({"status":"completed","content":[]})")},
  };
  for (const auto& c : cases) {
    const pt::ToolRequest* request = c.request ? &*c.request : nullptr;
    // Json is ordered_json, whose equality also compares the order of keys, so the expected texts
    // fix the order on the wire too: status, content, then rawOutput or locations.
    EXPECT_EQ(wire(tool_result_update_fields(c.result, request)), c.expected) << c.name;
  }
}

TEST(ToolResultUpdateFields, OtherExtensionsAndUnparsedRequestsGiveNoLocation) {
  pt::ToolRequest other;
  other.tool_call =
      mcp::CallToolRequestParams{std::nullopt, "files__write", Json{{"path", "/w/a"}}, std::nullopt, std::nullopt};
  pt::ToolRequest unparsed;
  // tool_call holds an error here, so there is no name or path to take. The search for a location
  // must check that before it reads the call.
  unparsed.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt});
  const Result ok = result_of({});
  EXPECT_FALSE(tool_result_update_fields(ok, &other).locations.has_value());
  EXPECT_FALSE(tool_result_update_fields(ok, &unparsed).locations.has_value());
  // The extension the metadata names wins over the name's own prefix.
  pt::ToolRequest named = other;
  named.tool_call->name = "developer__edit";
  named.metadata = Json{{"zelvo_extension", "developer"}};
  auto fields = tool_result_update_fields(ok, &named);
  ASSERT_TRUE(fields.locations.has_value());
  EXPECT_EQ(fields.locations->at(0).line, 1u);
}

// Two metadata keys feed one object: the entries of "__zelvo_tool_update_meta" come first, then
// subagent_session_id is added as subagentSessionId. With neither usable the function returns no
// value, not an empty "zelvo" object.
TEST(ToolUpdateMeta, TheToolsOwnEntriesAndTheSubagentSession) {
  const Json own{{"__zelvo_tool_update_meta", {{"mcpApp", {{"uri", "ui://x"}}}}}, {"subagent_session_id", "sub-1"}};
  EXPECT_EQ(tool_update_meta(result_of({}, own)),
            (Json{{"zelvo", {{"mcpApp", {{"uri", "ui://x"}}}, {"subagentSessionId", "sub-1"}}}}));
  // The sub-agent id replaces an entry of its name.
  const Json replaced{{"__zelvo_tool_update_meta", {{"subagentSessionId", "old"}}}, {"subagent_session_id", "new"}};
  EXPECT_EQ(tool_update_meta(result_of({}, replaced)), (Json{{"zelvo", {{"subagentSessionId", "new"}}}}));
  EXPECT_EQ(tool_update_meta(result_of({}, Json{{"subagent_session_id", "sub-2"}})),
            (Json{{"zelvo", {{"subagentSessionId", "sub-2"}}}}));
  EXPECT_FALSE(tool_update_meta(result_of({})).has_value());
  EXPECT_FALSE(tool_update_meta(error_result("failed")).has_value());
  // Both keys have the wrong type: text in place of an object, and the number 4 in place of text.
  // Skipping both leaves nothing to send.
  EXPECT_FALSE(tool_update_meta(result_of({}, Json{{"__zelvo_tool_update_meta", "text"}, {"subagent_session_id", 4}}))
                   .has_value());
  EXPECT_FALSE(tool_update_meta(result_of({}, Json{{"__zelvo_tool_update_meta", Json::object()}})).has_value());
}

// The value comes back without the "zelvo" wrapper that tool_update_meta adds, and with summary
// before count.
TEST(ToolChainSummaryMeta, IsTheEntryPutUnderZelvo) {
  EXPECT_EQ(tool_chain_summary_meta(ToolChainSummary{"read and edited the config", 3}),
            Json::parse(R"({"toolChainSummary":{"summary":"read and edited the config","count":3}})"));
}

awaitable<void> summary_case(boost::asio::any_io_executor ex, bool labels) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
  turn_testing::TurnServed served(ex);
  co_await served.initialize({false, labels});
  auto id = co_await served.seed();
  ToolChain chain{turn_testing::tool_request("A", "developer__shell"),
                  turn_testing::tool_request("B", "developer__shell")};
  // Two calls with the same chain, so that a warning repeated per call would show up as two
  // entries and break the limit below.
  for (int i = 0; i < 2; ++i) spawn_tool_chain_summary(*served.agent, id, served.context(), chain);
  const auto warnings = log.at("warning");
  if (!labels) {
    EXPECT_TRUE(warnings.empty());
  } else {
    // Said at most once per process (an earlier test of the same process may have said it).
    EXPECT_LE(warnings.size(), 1u);
    for (const auto& w : warnings) EXPECT_EQ(w, "tool-chain summaries are not available in this build");
  }
  // Nothing about the chain may reach the client, with labels or without.
  auto got = co_await served.drain();
  EXPECT_TRUE(got.empty());
  co_await served.close();
}

// The run without labels has to come first. The warning is given once per process, so after a run
// with labels a wrong warning here would already be used up and go unseen.
TEST(SpawnToolChainSummary, AClientWithoutLabelsNeverHearsOfChains) {
  run_io([](boost::asio::any_io_executor ex) { return summary_case(ex, false); });
  run_io([](boost::asio::any_io_executor ex) { return summary_case(ex, true); });
}

}  // namespace
}  // namespace zelvo::acp
