/*
 * Exercises edits made in place to an OpenRouter request body, plus the prompt-cache choice made
 * from provider and model names. A body test builds a small JSON body, passes it by reference to
 * one function and compares what it holds afterwards. The reasoning mapping also returns a flag
 * telling whether it switched reasoning off. The Gemini tests cover replacing `$ref` keys in tool
 * results and reading single characters of JSON text.
 */
#include "zelvo-providers/openrouter/openrouter_request.hpp"

#include <gtest/gtest.h>

#include "zelvo-provider-types/prompt_cache.hpp"

namespace pt = zelvo_provider_types;
using namespace zelvo_providers::openrouter;
using nlohmann::ordered_json;

namespace {

// The effort travels in the request params under "thinking_effort"; without one the params stay as
// the bare config has them.
pt::ModelConfig settings(std::string model, std::optional<std::string> effort, std::optional<bool> reasoning = true) {
  auto c = pt::bare_model_config(std::move(model));
  if (effort) c.request_params = ordered_json{{"thinking_effort", *effort}};
  c.reasoning = reasoning;
  return c;
}

// The user message takes index 0, so the first of `contents` ends up at messages[1] and the second
// at messages[2].
ordered_json tool_body(std::vector<std::string> contents) {
  ordered_json messages = ordered_json::array();
  messages.push_back({{"role", "user"}, {"content", "hi"}});
  for (auto& c : contents) messages.push_back({{"role", "tool"}, {"tool_call_id", "1"}, {"content", c}});
  return {{"model", "google/gemini-2.5-pro"}, {"messages", messages}};
}

// The note names `$` and `ref` apart, so it never contains the joined key itself. It ends in a
// newline because the rewritten content follows it directly.
std::string note(std::string_view word) {
  return "[OpenRouter/Gemini compatibility: interpret `" + std::string(word) +
         "` as the JSON Schema key formed by `$` followed by `ref`.]\n";
}

pt::Message assistant(std::vector<pt::MessageContent> content) {
  auto m = pt::new_assistant_message();
  m.content = std::move(content);
  return m;
}

// Reasoning details ride in the metadata of a tool request; with nullopt the metadata stays unset.
pt::ToolRequest request_with_details(std::optional<ordered_json> details) {
  pt::ToolRequest r;
  r.id = "call";
  r.tool_call = pt::mcp::CallToolRequestParams{.meta = std::nullopt, .name = "shell", .arguments = ordered_json::object()};
  if (details) r.metadata = ordered_json{{"reasoning_details", *details}};
  return r;
}

}  // namespace

// The vendor prefix is matched with its case: "anthropic/claude-sonnet-4" through openrouter gives
// 0, but "Anthropic/claude" gives 2. For openai the model decides, 2 for gpt-5-mini and 1 for
// gpt-4o.
TEST(PromptCacheStyle, Table) {
  struct Case {
    const char* provider;
    const char* model;
    int style;
  } cases[] = {
      {"anthropic", "anything", 0},      {"openrouter", "anthropic/claude-sonnet-4", 0},
      {"openrouter", "openai/gpt-5", 2}, {"openrouter", "Anthropic/claude", 2},
      {"aws_bedrock", "us.claude-3", 0}, {"databricks", "llama", 2},
      {"groq", "x", 1},                  {"openai", "gpt-5-mini", 2},
      {"openai", "gpt-4o", 1},           {"github_copilot", "o3", 2},
      {"snowflake", "x", 3},             {"somebody", "x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::prompt_cache_style(c.provider, c.model), c.style) << c.provider << " " << c.model;
}

TEST(PromptCacheStyle, OnlyTheJsonBooleanTrueDisablesMarks) {
  auto c = pt::bare_model_config("anthropic/claude");
  EXPECT_FALSE(pt::prompt_cache_disabled(c));
  c.request_params = ordered_json{{"disable_prompt_cache", "true"}};
  EXPECT_FALSE(pt::prompt_cache_disabled(c));
  c.request_params = ordered_json{{"disable_prompt_cache", true}};
  EXPECT_TRUE(pt::prompt_cache_disabled(c));
}

// An effort already in the body beats the configured one: "off" with a requested "minimal" yields
// {"effort": "minimal"} and returns false. The configured effort counts only for a thinking model,
// where "max" becomes "xhigh" and "off" becomes {"enabled": false}, the one outcome that returns
// true.
TEST(OpenRouterReasoning, EffortsMapOntoTheReasoningObject) {
  struct Case {
    std::optional<std::string> effort;
    std::optional<ordered_json> requested;  // "reasoning_effort" already in the body
    bool thinking_model;
    std::optional<ordered_json> reasoning;  // expected "reasoning"
    bool switched_off;
  } cases[] = {
      {"max", std::nullopt, true, ordered_json{{"effort", "xhigh"}}, false},
      {"low", std::nullopt, true, ordered_json{{"effort", "low"}}, false},
      {"off", std::nullopt, true, ordered_json{{"enabled", false}}, true},
      {"off", ordered_json("minimal"), true, ordered_json{{"effort", "minimal"}}, false},
      {"off", std::nullopt, false, std::nullopt, false},
      {"high", ordered_json(""), false, ordered_json{{"effort", ""}}, false},
      {"high", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ordered_json body = {{"model", "x"}};
    if (c.requested) body["reasoning_effort"] = *c.requested;
    const bool off = map_openrouter_reasoning(body, settings("x", c.effort, c.thinking_model));
    EXPECT_EQ(off, c.switched_off) << *c.effort;
    EXPECT_FALSE(body.contains("reasoning_effort")) << *c.effort;
    if (c.reasoning) {
      EXPECT_EQ(body["reasoning"], *c.reasoning) << *c.effort;
    } else {
      EXPECT_FALSE(body.contains("reasoning")) << *c.effort;
    }
  }
  // Without an effort the body is left as it is.
  ordered_json body = {{"reasoning_effort", "high"}};
  EXPECT_FALSE(map_openrouter_reasoning(body, settings("x", std::nullopt)));
  EXPECT_EQ(body, (ordered_json{{"reasoning_effort", "high"}}));
  // A "reasoning" the body already has wins.
  body = {{"reasoning", {{"effort", "low"}}}, {"reasoning_effort", "high"}};
  // The configured "off" does not touch the existing object, so the result is false, yet the
  // leftover "reasoning_effort" is still removed.
  EXPECT_FALSE(map_openrouter_reasoning(body, settings("x", "off")));
  EXPECT_EQ(body, (ordered_json{{"reasoning", {{"effort", "low"}}}}));
}

// The two lists do not line up by index. The body starts with a system entry, and the empty
// assistant message has no entry, so conversation[2] belongs to messages[3] and conversation[4] to
// messages[4]. The details are found on the second tool request although the first has none.
TEST(OpenRouterReasoningDetails, OnlyTheAssistantMessageThatCarriesThemGetsThem) {
  const ordered_json details = ordered_json::array({{{"type", "reasoning.encrypted"}, {"data", "abc"}}});
  std::vector<pt::Message> conversation = {
      pt::with_text(pt::new_user_message(), "question"),
      assistant({pt::TextContent{"first"}}),
      assistant({pt::TextContent{""}, request_with_details(std::nullopt), request_with_details(details)}),
      assistant({}),  // no content: no entry
      assistant({pt::TextContent{"third"}}),
  };
  ordered_json body = {{"messages", ordered_json::array({{{"role", "system"}, {"content", "s"}},
                                                         {{"role", "user"}, {"content", "q"}},
                                                         {{"role", "assistant"}, {"content", "first"}},
                                                         {{"role", "assistant"}, {"content", nullptr}},
                                                         {{"role", "assistant"}, {"content", "third"}}})}};
  attach_reasoning_details(body, conversation);
  EXPECT_FALSE(body["messages"][2].contains("reasoning_details"));
  EXPECT_EQ(body["messages"][3]["reasoning_details"], details);
  EXPECT_FALSE(body["messages"][4].contains("reasoning_details"));
}

TEST(OpenRouterGeminiRefs, RefKeysBecomeAPlaceholderWithANote) {
  struct Case {
    std::string content;
    std::string expected;  // empty: unchanged
  } cases[] = {
      {R"({"$ref":"#/defs/a"})", note("dollar_ref") + R"({"dollar_ref":"#/defs/a"})"},
      {R"({"\u0024ref":"#/a"})", note("dollar_ref") + R"({"dollar_ref":"#/a"})"},
      {R"({"\u0024\u0072ef":1})", note("dollar_ref") + R"({"dollar_ref":1})"},
      {R"(\\u0024ref)", ""},  // the escape's backslash is itself escaped
      {R"({"$refs":1})", ""},
      {R"({"$ref_x":1})", ""},
      {R"(no key here)", ""},
  };
  for (const auto& c : cases) {
    auto body = tool_body({c.content});
    rewrite_gemini_refs(body);
    EXPECT_EQ(body["messages"][1]["content"], c.expected.empty() ? c.content : c.expected) << c.content;
  }
}

TEST(OpenRouterGeminiRefs, ThePlaceholderAvoidsWordsTheResultsUse) {
  auto body = tool_body({R"({"$ref":"x"})", "uses dollar_ref and dollar_ref_2", R"(d\u006fllar_ref_3)"});
  rewrite_gemini_refs(body);
  EXPECT_EQ(body["messages"][1]["content"], note("dollar_ref_4") + R"({"dollar_ref_4":"x"})");
  EXPECT_EQ(body["messages"][2]["content"], "uses dollar_ref and dollar_ref_2");
}

TEST(OpenRouterGeminiRefs, JsonTextCharacters) {
  EXPECT_EQ(read_json_text_char("", 0), std::nullopt);
  EXPECT_EQ(read_json_text_char(R"(\ud800)", 0), std::nullopt);  // a surrogate does not decode
  // The raw string keeps the backslash, so the escape is six bytes long and `next` points at the
  // `!`.
  auto e = read_json_text_char(R"(\u00e9!)", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, U'\u00e9');
  EXPECT_EQ(e->next, 6u);
  EXPECT_TRUE(e->escaped);
  // The same character as raw UTF-8 takes two bytes, so `next` is 2 and `escaped` is false. The
  // hex escape ends at a9 because `x` is not a hex digit.
  auto u = read_json_text_char("\xc3\xa9x", 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->value, U'\u00e9');
  EXPECT_EQ(u->next, 2u);
  EXPECT_FALSE(u->escaped);
}
