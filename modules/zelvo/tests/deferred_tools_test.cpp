/*
 * Builds short conversations and tool lists by hand and checks which deferred tools end up on
 * show. Enabled names are read back from the conversation itself, out of the answers to
 * enable_tools requests, while hidden names are the deferred ones outside a kept set. The final
 * list depends on both: a hidden name stays out until it has been enabled.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/core/machine_test_support.hpp"
#include "zelvo/agents/deferred_tools.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

ToolDefinition tool(std::string name) {
  ToolDefinition t;
  t.name = std::move(name);
  return t;
}

// The answer is tied to its request by the id alone, so it must repeat the id given to
// enable_call.
Message answer(std::string id, std::optional<ordered_json> structured, bool is_error = false) {
  auto m = pt::new_user_message();
  pt::mcp::CallToolResult result;
  result.structured_content = std::move(structured);
  if (is_error) result.is_error = true;
  m.content.emplace_back(pt::ToolResponse{std::move(id), std::move(result), std::nullopt});
  return m;
}

Message enable_call(std::string id, std::string name = "enable_tools") {
  return test_support::with_tool_request(test_support::assistant_text(""), std::move(id), std::move(name));
}

TEST(DeferredTools, TheEnableToolsTool) {
  const auto t = enable_tools_tool();
  EXPECT_EQ(t.name, "enable_tools");
  ASSERT_TRUE(t.description);
  EXPECT_EQ(t.description->size(), 84U);
  EXPECT_EQ(t.input_schema.at("title"), "EnableToolsParams");
  EXPECT_EQ(t.input_schema.at("required"), ordered_json::array({"tool_names"}));
  EXPECT_EQ(t.input_schema.at("properties").at("tool_names").at("items"), (ordered_json{{"type", "string"}}));
  pt::mcp::ToolAnnotations read_only;
  read_only.read_only_hint = true;
  EXPECT_EQ(t.annotations, read_only);
  EXPECT_FALSE(t.title.has_value());
}

TEST(DeferredTools, EnabledNamesComeFromTheFirstSuccessfulAnswerOfEachCall) {
  // Only the first answer to e1 counts, and its 5 is skipped because it is not a string. e2 is an
  // error, e3 has no structured content, e4 holds text where an array is needed, and o1 answers a
  // call to a different tool.
  const std::vector<Message> conversation = {
      enable_call("e1"),
      answer("e1", ordered_json{{"enabled", {"x__a", 5, "x__b"}}}),
      answer("e1", ordered_json{{"enabled", {"x__late"}}}),  // a second answer to the same call
      enable_call("e2"),
      answer("e2", ordered_json{{"enabled", {"x__failed"}}}, true),
      enable_call("e3"),
      answer("e3", std::nullopt),
      enable_call("e4"),
      answer("e4", ordered_json{{"enabled", "x__text"}}),
      enable_call("o1", "x__other"),
      answer("o1", ordered_json{{"enabled", {"x__wrong_tool"}}}),
  };
  EXPECT_EQ(enabled_tool_names(conversation), (std::set<std::string>{"x__a", "x__b"}));
  EXPECT_TRUE(enabled_tool_names({}).empty());
}

TEST(DeferredTools, HiddenToolsLeaveTheListUntilEnabled) {
  const std::vector<ToolDefinition> deferred{tool("x__a"), tool("x__b"), tool("x__kept")};
  const auto hidden = hidden_deferred_tool_names(deferred, {"x__kept"});
  EXPECT_EQ(hidden, (std::set<std::string>{"x__a", "x__b"}));
  // x__a is hidden and drops out, x__b is hidden but enabled, x__kept was not hidden, and
  // enable_tools is added at the end.
  const auto list = deferred_tool_list({tool("todo"), tool("x__a"), tool("x__b"), tool("x__kept")}, hidden, {"x__b"});
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"todo", "x__b", "x__kept", "enable_tools"}));
}

}  // namespace
}  // namespace zelvo::agents
