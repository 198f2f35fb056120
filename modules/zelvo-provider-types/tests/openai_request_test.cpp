/*
 * Builds whole chat request bodies and compares them as dumped JSON, which fixes the order of keys
 * along with their values. Small builders make the inputs, and body_of() sends them through the
 * request builder with one fixed user message. The tests vary the model name, the settings and the
 * extra request parameters, since these decide the system role, the token limit key, the effort
 * and whether a temperature is sent. Effort tables, local inference, schema fixup and tool names
 * are also tested by direct calls.
 */
#include "zelvo-provider-types/formats/openai_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/schema_fixup.hpp"

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;

Message user_text(std::string t) {
  Message m;
  m.role = Role::User;
  m.content.push_back(TextContent{std::move(t), std::nullopt, std::nullopt});
  return m;
}

// A missing description is expected in the body as "description":null; the key is not left out.
mcp::Tool tool(std::string name, std::optional<std::string> description, Json schema) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

// Sets the name alone, so whatever else a test depends on is assigned in that test.
ModelConfig config(std::string model) {
  ModelConfig c;
  c.model_name = std::move(model);
  return c;
}

std::string body_of(const ModelConfig& c, bool stream = true, std::vector<mcp::Tool> tools = {},
                    std::string system = "sys") {
  const std::vector<Message> messages{user_text("hi")};
  auto body = build_openai_chat_request(c, system, messages, tools, ImageFormat::OpenAi, stream, {});
  // A failed build is reported with its error text, and the empty string returned below makes the
  // caller's comparison fail too, without touching a body that is not there.
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
  return body ? body->dump() : std::string();
}

TEST(OpenAiRequest, PlainModelBodyByteExact) {
  auto c = config("gpt-4o");
  // A float 0.7 widened to double is 0.699999988079071, and the body is expected to show that
  // widened value.
  c.temperature = 0.7f;
  c.max_tokens = 1000;
  // The second schema has no "type" at the top and allows null in two ways. The type list shrinks
  // to "string", the "oneOf" is reduced to its integer branch, and "type":"object" and an empty
  // "required" are added behind "properties". The first schema lacks only "required".
  const std::vector<mcp::Tool> tools = {
      tool("read", "Reads a file", Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}),
      tool("list", std::nullopt, Json::parse(R"({"properties":{"a":{"type":["string","null"]},"b":{"oneOf":[{"type":"null"},{"type":"integer"}]}}})"))};
  EXPECT_EQ(
      body_of(c, true, tools),
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads a file","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":[]},"strict":false}},)"
      R"({"type":"function","function":{"name":"list","description":null,"parameters":{"properties":{"a":{"type":"string"},"b":{"type":"integer"}},"type":"object","required":[]},"strict":false}}],)"
      R"("temperature":0.699999988079071,"max_tokens":1000,"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(OpenAiRequest, StreamingOffEmptyPromptAndOddTemperatures) {
  auto c = config("gpt-4o");
  // NaN has no form in JSON and is dumped as null. The negative limit goes out unchanged, the
  // empty prompt still gives a system message, and without streaming both stream keys are absent.
  c.temperature = std::numeric_limits<float>::quiet_NaN();
  c.max_tokens = -5;
  EXPECT_EQ(body_of(c, false, {}, ""),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],"temperature":null,"max_tokens":-5})");
}

TEST(OpenAiRequest, ReasoningModels) {
  struct Row {
    const char* name;
    ModelConfig config;
    const char* expected;
  };
  // Takes the config by value, so effort_high and grok can serve several rows without one row's
  // parameters reaching the next.
  auto with_params = [](ModelConfig c, Json params) {
    c.request_params = std::move(params);
    return c;
  };
  auto effort_high = config("gpt-5-high");
  effort_high.max_tokens = 1000;
  effort_high.temperature = 0.5f;
  auto not_reasoning = config("gpt-5-high");
  // An explicit false overrides the name: the role is "system" again and no effort is sent. The
  // suffix is cut all the same, as that step goes by the name.
  not_reasoning.reasoning = false;
  auto grok = config("grok-3-mini");
  grok.temperature = 0.5f;
  // Request parameters are merged after the rest of the body is built. That is why "max_tokens":7
  // stands last, beside "max_completion_tokens":1000, and why a temperature of 0.2 given as a
  // parameter reaches a grok body whose configured 0.5 was held back.
  const std::vector<Row> rows = {
      {"suffix effort, developer role, completion tokens, no temperature", effort_high,
       R"({"model":"gpt-5","messages":[{"role":"developer","content":"sys"},{"role":"user","content":"hi"}],"reasoning_effort":"high","max_completion_tokens":1000,"stream":true,"stream_options":{"include_usage":true}})"},
      {"max_tokens parameter added separately", with_params(effort_high, Json{{"max_tokens", 7}}),
       R"({"model":"gpt-5","messages":[{"role":"developer","content":"sys"},{"role":"user","content":"hi"}],"reasoning_effort":"high","max_completion_tokens":1000,"stream":true,"stream_options":{"include_usage":true},"max_tokens":7})"},
      {"base name written for a model that does not reason", not_reasoning,
       R"({"model":"gpt-5","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"name the pattern does not match keeps its suffix", config("gpt-4o-high"),
       R"({"model":"gpt-4o-high","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"no effort for a plain model whatever is configured",
       with_params(config("gpt-4o"), Json{{"thinking_effort", "high"}}),
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"grok reasoning model with an effort, no temperature", with_params(grok, Json{{"thinking_effort", "medium"}}),
       R"({"model":"grok-3-mini","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})"},
      {"grok reasoning model without an effort", grok,
       R"({"model":"grok-3-mini","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"temperature parameter sent even to a grok reasoning model", with_params(grok, Json{{"temperature", 0.2}}),
       R"({"model":"grok-3-mini","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.2})"},
  };
  // "thinking_effort" steers "reasoning_effort" and does not appear in the body itself. For
  // grok-3-mini "medium" goes out as "high"; for gpt-4o the setting has no effect.
  for (const auto& row : rows) EXPECT_EQ(body_of(row.config), row.expected) << row.name;
}

TEST(OpenAiRequest, ConfiguredEffortWinsOverSuffix) {
  auto c = config("gpt-5-high");
  c.request_params = Json{{"thinking_effort", "low"}};
  const auto body = build_openai_chat_request(c, "sys", {}, {}, ImageFormat::OpenAi, false, {});
  ASSERT_TRUE(body.has_value());
  // Asks the helper for the expected value, as the efforts a model accepts depend on the registry.
  // The check against "high" below keeps the test meaningful: if "low" were mapped to "high" as
  // well, the last comparison could not tell whether the setting or the suffix won.
  const auto expected = supported_reasoning_effort("gpt-5", ThinkingEffort::Low);
  ASSERT_TRUE(expected.has_value());
  EXPECT_NE(*expected, "high");
  EXPECT_EQ((*body)["reasoning_effort"], *expected);
}

TEST(OpenAiRequest, RequestParametersMergedExceptReservedKeys) {
  // Keys the builder sets itself and the settings for thinking and caching are dropped from the
  // parameters. The match is case-sensitive, so "Model" passes. A parameter for a key already in
  // the body replaces the value in place: temperature changes from 0.5 to 1 but stays before
  // "stream", while new keys such as "top_p" go to the end.
  auto c = config("gpt-4o");
  c.temperature = 0.5f;
  c.request_params = Json{{"model", "other"},           {"messages", Json::array()},
                          {"stream", false},            {"stream_options", Json::object()},
                          {"thinking_effort", "high"},  {"cache_ttl", "5m"},
                          {"disable_prompt_cache", true}, {"emit_clear_thinking", true},
                          {"preserve_thinking_context", true}, {"preserve_unsigned_thinking", true},
                          {"Model", "kept"},            {"temperature", 1},
                          {"reasoning_effort", "minimal"}, {"top_p", 0.9}};
  EXPECT_EQ(body_of(c),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"temperature":1,"stream":true,"stream_options":{"include_usage":true},"Model":"kept","reasoning_effort":"minimal","top_p":0.9})");
}

TEST(OpenAiRequest, DuplicateToolNameFailsTheBody) {
  // Both names occur twice; "a" is the one reported because its second use comes before that of
  // "b".
  const std::vector<mcp::Tool> tools = {tool("a", "x", Json::object()), tool("b", "y", Json::object()),
                                        tool("a", "z", Json::object()), tool("b", "w", Json::object())};
  const auto body = build_openai_chat_request(config("gpt-4o"), "sys", {}, tools, ImageFormat::OpenAi, true, {});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "Duplicate tool name: a");
}

TEST(OpenAiRequest, AssembleWritesTheGivenNameAndClassifiesTheOther) {
  // The two names have separate jobs: "my-deployment" is written to the body, while "gpt-5-low" is
  // classified and gives the developer role and the effort "low".
  const auto body = assemble_chat_completions_body(config("gpt-5"), "my-deployment", "gpt-5-low", "sys", {}, {},
                                                   ImageFormat::OpenAi, false, {});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->dump(),
            R"({"model":"my-deployment","messages":[{"role":"developer","content":"sys"}],"reasoning_effort":"low"})");
}

TEST(OpenAiRequest, ReasoningModelTest) {
  auto reasoning_on = config("x");
  // Turning the setting on makes a reasoning model of a name that no rule knows; left unset, the
  // name decides.
  reasoning_on.reasoning = true;
  EXPECT_TRUE(is_openai_reasoning_model(reasoning_on, "my-local-model"));
  EXPECT_FALSE(is_openai_reasoning_model(config("x"), "my-local-model"));
  EXPECT_TRUE(is_openai_reasoning_model(config("x"), "o3-mini"));
  EXPECT_TRUE(is_openai_reasoning_model(config("x"), "my-gpt-6.2-preview"));
  EXPECT_FALSE(is_openai_reasoning_model(config("x"), "gpt-4.1"));
  // A registry record of another provider found under "openai" decides against the setting.
  int foreign = 0;
  // Which of these names resolve under "openai" depends on the registry's data, so the loop looks
  // each one up and picks the expected answer from the provider prefix of the id it finds.
  for (const char* name : {"grok-4", "claude-sonnet-4", "gemini-2.5-pro", "deepseek-r1", "o3-mini"}) {
    const auto entry = canonical_model_lookup("openai", name);
    if (entry && !entry->id.starts_with("openai/")) {
      ++foreign;
      EXPECT_FALSE(is_openai_reasoning_model(reasoning_on, name)) << name;
    } else {
      EXPECT_TRUE(is_openai_reasoning_model(reasoning_on, name)) << name;
    }
  }
  // Guards the loop: with no foreign record found, the refusal would have gone untested and the
  // test would still pass.
  EXPECT_GT(foreign, 0);
}

TEST(OpenAiRequest, EffortTables) {
  struct Row {
    const char* model;
    ThinkingEffort effort;
    const char* expected;
  };
  // The same wish maps differently by model. Off gives "none" for grok-4.3-fast but "low" for
  // grok-3-mini; Medium is raised to "high" for grok-3-mini in either letter case but stays
  // "medium" for grok-4.5, where Max comes down to "high".
  for (const auto& row : std::vector<Row>{{"grok-4.3-fast", ThinkingEffort::Off, "none"},
                                          {"grok-3-mini", ThinkingEffort::Off, "low"},
                                          {"GROK-3-MINI", ThinkingEffort::Medium, "high"},
                                          {"grok-4.5", ThinkingEffort::Medium, "medium"},
                                          {"grok-4.5", ThinkingEffort::Max, "high"}})
    EXPECT_EQ(grok_reasoning_effort(row.model, row.effort), row.expected) << row.model;
  // A model the registry does not know: the first of "medium", "high", "low" in the preferences.
  for (const auto& row : std::vector<Row>{{"zz-unknown", ThinkingEffort::Off, "low"},
                                          {"zz-unknown", ThinkingEffort::Low, "low"},
                                          {"zz-unknown", ThinkingEffort::Medium, "medium"},
                                          {"zz-unknown", ThinkingEffort::High, "high"},
                                          {"zz-unknown", ThinkingEffort::Max, "high"}})
    EXPECT_EQ(supported_reasoning_effort(row.model, row.effort), row.expected);
  EXPECT_TRUE(grok_reasoning_model("Grok-4.3"));
  EXPECT_FALSE(grok_reasoning_model("grok-4"));
}

TEST(OpenAiRequest, LocalInferenceKeepsReasoningAndDropsPictures) {
  Message m;
  m.role = Role::Assistant;
  // The empty signature does not keep the reasoning from being sent. No format options are passed
  // below, so the helper itself chooses to put it under "reasoning_content".
  m.content.push_back(ThinkingContent{"R", ""});
  m.content.push_back(ImageContent{"QUJD", "image/png", std::nullopt, std::nullopt});
  Json out = Json::array();
  const std::vector<Message> messages{user_text("q"), m};
  for (auto& e : format_messages_for_local_inference(messages, ImageFormat::OpenAi)) out.push_back(e);
  EXPECT_EQ(out.dump(),
            R"([{"role":"user","content":"q"},{"role":"assistant","content":"[Image content removed - not supported in assistant messages]","reasoning_content":"R"}])");
}


TEST(OpenAiRequest, SchemaFixupTable) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Null is taken out of type lists and unions: ["null","object"] becomes "object" and then also
  // gets "properties" and "required", while ["string","integer"] stays a list. An "anyOf" with one
  // branch left is folded into its parent, where the branch's description "d" replaces "outer".
  // "oneOf" is renamed to "anyOf" only if that key is free, as in the third row both are left
  // alone.
  const std::vector<Row> rows = {
      {R"("not an object")", R"("not an object")"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}]})",
       R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}]})"},
      {R"({"type":["null","object"]})", R"({"type":"object","properties":{},"required":[]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer"]})"},
      {R"({"anyOf":[{"type":"string","description":"d"},{"type":"null"}],"description":"outer"})",
       R"({"description":"d","type":"string"})"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"type":"array","items":{"type":"object"},"prefixItems":[{"type":["null","string"]}]})",
       R"({"type":"array","items":{"type":"object","properties":{},"required":[]},"prefixItems":[{"type":"string"}]})"},
      {R"({"$defs":{"a":{"oneOf":[{"type":"null"},{"type":"object"}]}},"definitions":{"b":{"type":"object","required":["x"]}},"additionalProperties":{"type":["boolean"]},"allOf":[{"type":["integer","null"]}]})",
       R"({"$defs":{"a":{"type":"object","properties":{},"required":[]}},"definitions":{"b":{"type":"object","required":["x"],"properties":{}}},"additionalProperties":{"type":"boolean"},"allOf":[{"type":"integer"}]})"},
  };
  for (const auto& row : rows) {
    Json schema = Json::parse(row.in);
    // Changes its argument in place, so each row parses a fresh schema. Added keys go behind those
    // already there: in "definitions" the given "required" stays ahead of the new "properties".
    openai_schema_fixup(schema);
    EXPECT_EQ(schema.dump(), row.out) << row.in;
  }
}

TEST(OpenAiRequest, ToolNamesRewritten) {
  EXPECT_EQ(regex_name_rewrite("dev.read file"), "dev_read_file");
  // The two-byte letter gives a single underscore, so ten bytes become nine; the dash, the
  // underscore and the digit pass unchanged.
  EXPECT_EQ(regex_name_rewrite("caf\xC3\xA9-ok_1"), "caf_-ok_1");
  EXPECT_EQ(regex_name_rewrite("ok"), "ok");
}

}  // namespace
}  // namespace zelvo_provider_types::chat
