#include <gtest/gtest.h>

#include <limits>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/model_call/tool_request_repair.hpp"

using namespace zelvo::agents;
namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

ToolDefinition tool(std::string name, std::optional<std::string> extension = std::nullopt, Json schema = Json::object(),
                    std::optional<Json> meta = std::nullopt) {
  ToolDefinition t;
  t.name = std::move(name);
  t.input_schema = std::move(schema);
  t.meta = std::move(meta);
  if (extension) {
    if (!t.meta) t.meta = Json::object();
    (*t.meta)["zelvo_extension"] = *extension;
  }
  return t;
}

TEST(ResolveToolName, FormsOfAnAdvertisedName) {
  const auto developer = advertised_tool_names({tool("developer__shell"), tool("other__tool")});
  const auto by_extension = advertised_tool_names({tool("shell", "developer"), tool("read")});
  const auto ambiguous = advertised_tool_names({tool("a__b"), tool("b", "a")});
  const struct {
    const std::vector<AdvertisedToolName>* tools;
    const char* requested;
    std::optional<std::string> resolved;
  } cases[] = {
      {&developer, "functions.developer__shell", "developer__shell"},
      {&developer, "  developer__shell ", "developer__shell"},
      {&developer, "developer.shell", "developer__shell"},
      {&developer, "developer__shell", std::nullopt},  // already the name: nothing to resolve
      {&developer, "shell", std::nullopt},
      {&developer, "functions.unknown", std::nullopt},
      {&by_extension, "developer.shell", "shell"},
      {&by_extension, "developer__shell", "shell"},
      {&by_extension, "functions.read", "read"},
      {&ambiguous, "a.b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_name(c.requested, *c.tools), c.resolved) << c.requested;
}

TEST(CoerceText, Numbers) {
  const struct {
    const char* text;
    Json value;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"42.0", 42},
      {"4.2e1", 42},
      {"-0", 0},
      {"2.5", 2.5},
      {"1e300", 1e300},
      {"9007199254740993", 9007199254740992},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1e19", 1e19},
      {"inf", nullptr},
      {"-Infinity", nullptr},
      {"NaN", nullptr},
      {" 42", " 42"},
      {"0x10", "0x10"},
      {"1,000", "1,000"},
      {"", ""},
      {"+-1", "+-1"},
      {"nan(1)", "nan(1)"},
  };
  for (const auto& c : cases) {
    const auto out = coerce_number_text(c.text);
    EXPECT_EQ(out, c.value) << c.text;
    EXPECT_EQ(out.type(), c.value.type()) << c.text;
  }
}

TEST(CoerceText, Booleans) {
  EXPECT_EQ(coerce_boolean_text("TRUE"), Json(true));
  EXPECT_EQ(coerce_boolean_text("False"), Json(false));
  EXPECT_EQ(coerce_boolean_text(" true"), Json(" true"));
  EXPECT_EQ(coerce_boolean_text("Yes"), Json("Yes"));
}

TEST(CoerceArgumentsToSchema, ByPropertyType) {
  const Json schema{{"type", "object"},
                    {"properties",
                     {{"n", {{"type", "integer"}}},
                      {"f", {{"type", "number"}}},
                      {"flag", {{"type", "boolean"}}},
                      {"either", {{"type", Json::array({"null", "boolean"})}}},
                      {"mixed", {{"type", Json::array({"integer", "boolean"})}}},
                      {"s", {{"type", "string"}}},
                      {"odd", "not a schema"}}}};
  const Json args{{"n", "3"},     {"f", "3.5"}, {"flag", "TRUE"},  {"either", "TRUE"}, {"mixed", "false"},
                  {"s", "7"},     {"odd", "1"}, {"extra", "2"},    {"already", 5}};
  const Json expected{{"n", 3},   {"f", 3.5},   {"flag", true},    {"either", true},   {"mixed", false},
                      {"s", "7"}, {"odd", "1"}, {"extra", "2"},    {"already", 5}};
  EXPECT_EQ(coerce_arguments_to_schema(args, schema), expected);
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "abc"}, {"mixed", "maybe"}}, schema),
            (Json{{"n", "abc"}, {"mixed", "maybe"}}));
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "1e3"}}, schema), (Json{{"n", 1000}}));
  EXPECT_EQ(coerce_arguments_to_schema(std::nullopt, schema), std::nullopt);
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "3"}}, Json{{"type", "object"}}), (Json{{"n", "3"}}));
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"s", 5}}, schema), (Json{{"s", 5}}));
}

ReplyItem reply_with(Message m) { return pt::StreamDelta{std::move(m), std::nullopt}; }

Message requesting(std::string name, Json arguments, std::optional<Json> meta = std::nullopt) {
  auto m = pt::new_assistant_message();
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  m.content.emplace_back(pt::ToolRequest{"t1", call, std::nullopt, std::move(meta)});
  return m;
}

TEST(RepairToolRequests, NamesArgumentsMetaAndAdvertisedTools) {
  const Json schema{{"properties", {{"n", {{"type", "integer"}}}}}};
  const std::vector<ToolDefinition> tools{tool("developer__shell", std::nullopt, schema, Json{{"ui", "x"}, {"keep", 1}})};
  const Json advertised = Json::array({"developer__shell"});

  auto item = repair_tool_requests(reply_with(requesting("developer.shell", Json{{"n", "4"}}, Json{{"keep", 0}, {"own", true}})),
                                   tools, advertised);
  const auto& request = std::get<pt::ToolRequest>(item->message->content[0]);
  EXPECT_EQ(request.tool_call->name, "developer__shell");
  EXPECT_EQ(request.tool_call->arguments, (Json{{"n", 4}}));
  EXPECT_EQ(request.meta, (Json{{"keep", 1}, {"own", true}, {"ui", "x"}}));
  EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), advertised);

  // an unknown name stays and its arguments are not coerced; a string _meta is left alone
  item = repair_tool_requests(reply_with(requesting("nothing", Json{{"n", "4"}}, Json("text"))), tools, advertised);
  const auto& unknown = std::get<pt::ToolRequest>(item->message->content[0]);
  EXPECT_EQ(unknown.tool_call->name, "nothing");
  EXPECT_EQ(unknown.tool_call->arguments, (Json{{"n", "4"}}));
  EXPECT_EQ(unknown.meta, Json("text"));

  // the assistant message is marked without requests; a user message is not
  item = repair_tool_requests(reply_with(pt::with_text(pt::new_assistant_message(), "hi")), tools, advertised);
  EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), advertised);
  item = repair_tool_requests(reply_with(pt::with_text(pt::new_user_message(), "hi")), tools, advertised);
  EXPECT_FALSE(item->message->metadata.operations.has_value());

  const ReplyItem failure(std::unexpect, pt::ProviderError::server_error("x"));
  EXPECT_EQ(repair_tool_requests(failure, tools, advertised), failure);
}

}  // namespace
