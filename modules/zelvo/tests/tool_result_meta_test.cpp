/*
 * Checks how internal entries in a tool result's metadata are removed, read and written. Stripping
 * drops the entries reserved for the agent, taking a mutation reads an extension change and
 * removes its entry in the same step, and attaching stores an app attachment for later use.
 * Metadata that a removal leaves empty becomes absent. The remaining checks fix the key order and
 * the omission of absent fields in the JSON written for attachments and load results.
 */
#include <gtest/gtest.h>

#include "zelvo-common/json_writer.hpp"
#include "zelvo/agents/tool_result_meta.hpp"

namespace {

using namespace zelvo::agents;
using Json = nlohmann::ordered_json;
using zelvo_provider_types::mcp::CallToolResult;

// An absent value and an empty object are different inputs here, and several tests below depend on
// that difference.
CallToolResult with_meta(std::optional<Json> meta) {
  CallToolResult result;
  result.meta = std::move(meta);
  return result;
}

TEST(ToolResultMeta, StrippingRemovesOnlyTheAgentsOwnEntries) {
  struct Case {
    std::optional<Json> before;
    std::optional<Json> after;
  };
  // Under zelvo just mcpApp is removed: x stays if present, and a zelvo object left empty goes as
  // well. A zelvo value that is not an object is kept. The tool-update entry is dropped whatever
  // its type, and metadata that ends up empty, or was empty from the start, is reset to absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Json::object(), std::nullopt},
      {Json{{"zelvo", {{"mcpApp", 1}, {"x", 2}}}}, Json{{"zelvo", {{"x", 2}}}}},
      {Json{{"zelvo", {{"mcpApp", 1}}}}, std::nullopt},
      {Json{{"zelvo", "text"}}, Json{{"zelvo", "text"}}},
      {Json{{"__zelvo_tool_update_meta", {{"mcpApp", {{"forged", true}}}}}, {"keep", 1}}, Json{{"keep", 1}}},
      {Json{{"__zelvo_tool_update_meta", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = with_meta(c.before);
    strip_internal_tool_meta(result);
    EXPECT_EQ(result.meta, c.after) << (c.before ? c.before->dump() : "none");
  }
}

TEST(ToolResultMeta, TakingAMutationAlwaysRemovesTheEntry) {
  auto result = with_meta(Json{{"zelvo_extension_mutation", {{"action", "disable"}, {"name", "developer"}}}});
  auto mutation = take_extension_mutation(result);
  ASSERT_TRUE(mutation.has_value());
  EXPECT_EQ(*mutation, (ExtensionMutation{ExtensionMutation::Action::Disable, "developer"}));
  // The mutation was the sole entry, so the metadata disappears with it.
  EXPECT_FALSE(result.meta.has_value());

  // An unknown action, a value that is no object, a missing name and a name that is not a string
  // all give no mutation. The entry is still removed, so a malformed one does not travel on with
  // the result, and its neighbour other is kept.
  for (const Json& bad : {Json{{"action", "restart"}, {"name", "x"}}, Json("enable"), Json{{"action", "enable"}},
                          Json{{"action", "enable"}, {"name", 3}}}) {
    auto r = with_meta(Json{{"zelvo_extension_mutation", bad}, {"other", true}});
    EXPECT_FALSE(take_extension_mutation(r).has_value()) << bad.dump();
    EXPECT_EQ(r.meta, (Json{{"other", true}})) << bad.dump();
  }

  // Without the entry nothing is touched, an empty "_meta" included.
  auto untouched = with_meta(Json::object());
  EXPECT_FALSE(take_extension_mutation(untouched).has_value());
  EXPECT_EQ(untouched.meta, Json::object());
}

TEST(ToolResultMeta, AttachmentsAreWrittenInOrderWithOnlyThePresentKeys) {
  // The three optional fields at the end start out absent. Their keys must then be left out of the
  // JSON rather than written as null.
  ZelvoMcpAppToolAttachment attachment{"show", true, "charts", "ui://charts/page", std::nullopt, std::nullopt,
                                       std::nullopt};
  EXPECT_EQ(zelvo_common::to_compact_json(attachment),
            R"({"toolName":"show","toolNameIsActual":true,"extensionName":"charts","resourceUri":"ui://charts/page"})");

  attachment.tool_meta = Json{{"ui", {{"resourceUri", "ui://charts/page"}}}};
  attachment.read_error = "Transport closed";
  EXPECT_EQ(zelvo_common::to_compact_json(attachment),
            R"({"toolName":"show","toolNameIsActual":true,"extensionName":"charts","resourceUri":"ui://charts/page",)"
            R"("toolMeta":{"ui":{"resourceUri":"ui://charts/page"}},"readError":"Transport closed"})");

  // Attaching replaces what the server put under the tool-update entry and keeps the rest.
  auto result = with_meta(Json{{"__zelvo_tool_update_meta", "forged"}, {"keep", 1}});
  // The earlier value is a string, so it has to be replaced as a whole before mcpApp can be stored
  // beneath it.
  attach_mcp_app_result(result, attachment);
  ASSERT_TRUE(result.meta.has_value());
  EXPECT_EQ(result.meta->at("keep"), 1);
  EXPECT_EQ(result.meta->at("__zelvo_tool_update_meta").at("mcpApp").at("readError"), "Transport closed");

  auto bare = with_meta(std::nullopt);
  attach_mcp_app_result(bare, attachment);
  ASSERT_TRUE(bare.meta.has_value());
  // Attaching to a result without metadata creates the object, and the tool-update entry is its
  // single member.
  EXPECT_EQ(bare.meta->size(), 1u);
}

TEST(ToolResultMeta, LoadResultsLeaveOutAnAbsentError) {
  // A successful load has no error key at all, so a reader can test for its presence instead of
  // checking for null.
  EXPECT_EQ(zelvo_common::to_compact_json(ExtensionLoadResult{"developer", true, std::nullopt}),
            R"({"name":"developer","success":true})");
  EXPECT_EQ(zelvo_common::to_compact_json(ExtensionLoadResult{"web", false, "boom"}),
            R"({"name":"web","success":false,"error":"boom"})");
}

}  // namespace
