/*
 * Checks the pieces used to have a second model turn prose into tool calls: the prompt texts, the
 * output schema, the reading of its answer, and the choice of model and address. An answer passes
 * through parse_toolshim_tool_calls, which yields an empty list for unusable shapes instead of an
 * error. Model names and hosts come from environment variables, which the tests set for the length
 * of a block. The base URL built from a host is the input for the chat URL, so the two are also
 * checked together.
 */
#include "zelvo-provider-types/toolshim_interpreter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_provider_types {
namespace {

using mcp::Json;

TEST(ToolshimPrompts, ExactTextsAndSizes) {
  const auto& ollama = toolshim_ollama_prompt();
  const auto& local = toolshim_local_prompt();
  // The sizes cover the stretches of the prompts that the fragments below do not quote: adding or
  // removing a byte there fails the test.
  EXPECT_EQ(ollama.size(), 432u);
  EXPECT_EQ(local.size(), 504u);
  // The doubled braces are literal characters of the prompt and reach the model as they stand.
  EXPECT_TRUE(ollama.starts_with("If there is detectable JSON-formatted tool requests, write them into valid JSON "
                                 "tool calls in the following format:\n{{\n  \"tool_calls\": [\n    {{\n"));
  EXPECT_NE(ollama.find("\n\nOtherwise, if no JSON tool requests are provided, use the no-op tool:\n"),
            std::string::npos);
  EXPECT_NE(ollama.find("    {{\n    \"name\": \"noop\",\n      \"arguments\": {{\n      }}\n    }}]\n}}\n"),
            std::string::npos);
  EXPECT_NE(local.find("        {{\n        \"name\": \"noop\",\n            \"arguments\": {{\n"), std::string::npos);
  EXPECT_NE(local.find("\n                \"param1\": \"value1\",\n"), std::string::npos);
  EXPECT_EQ(toolshim_interpreter_request_text(ollama, "do ls"), ollama + "\nRequest: do ls\n\n");
}

// Comparing the dumped text makes member order part of the check, which a comparison of parsed
// objects need not do.
TEST(ToolshimStructuredOutputSchema, MembersInOrder) {
  EXPECT_EQ(toolshim_structured_output_schema().dump(),
            R"({"type":"object","properties":{"tool_calls":{"type":"array","items":{"type":"object","properties":)"
            R"({"name":{"type":"string","description":"The name of the tool to call"},"arguments":{"type":"object",)"
            R"("description":"The arguments to pass to the tool"}},"required":["name","arguments"]}}},)"
            R"("required":["tool_calls"]})");
}

mcp::CallToolRequestParams call(std::string name, Json arguments) {
  mcp::CallToolRequestParams c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

// The content is normally a string that itself holds JSON, so an answer is decoded twice: once as
// the reply and once as its content.
Json answer_with_content(Json content) { return Json{{"message", Json{{"content", std::move(content)}}}}; }

TEST(ParseToolshimToolCalls, ReadsCallsAndIgnoresWhatIsNotThere) {
  // Five entries give three calls. The number 7 and the entry without arguments are skipped, while
  // a name or arguments of the wrong type become an empty name or an empty object. The noop entry
  // is kept, so leaving it out is up to the caller.
  const auto calls = parse_toolshim_tool_calls(answer_with_content(
      R"({"tool_calls": [{"name": "developer__shell", "arguments": {"command": "ls"}}, 7, {"name": "x"},)"
      R"( {"name": 5, "arguments": "s"}, {"arguments": {}, "name": "noop"}]})"));
  EXPECT_EQ(calls, (std::vector{call("developer__shell", Json{{"command", "ls"}}), call("", Json::object()),
                                call("noop", Json::object())}));

  // Every level is broken in turn: the text inside the content, the tool_calls member, the content
  // itself, the message and the whole answer.
  const std::vector<Json> empty = {
      answer_with_content("not json"),
      answer_with_content(R"({"calls": []})"),
      answer_with_content(R"({"tool_calls": {}})"),
      answer_with_content(R"([{"name": "a", "arguments": {}}])"),
      answer_with_content(5),
      Json{{"message", Json{{"role", "assistant"}}}},
      Json{{"other", 1}},
      Json::array(),
      Json(),
  };
  for (const auto& a : empty) EXPECT_TRUE(parse_toolshim_tool_calls(a).empty()) << a.dump();
}

TEST(ToolshimOllama, ModelNameAndChatUrl) {
  {
    platform::ScopedEnv unset("ZELVO_TOOLSHIM_OLLAMA_MODEL", std::nullopt);
    EXPECT_EQ(toolshim_ollama_model_name(), "mistral-nemo");
  }
  {
    platform::ScopedEnv set("ZELVO_TOOLSHIM_OLLAMA_MODEL", " qwen3 ");
    // The surrounding spaces are kept here, unlike in the local interpreter's model name, which is
    // trimmed.
    EXPECT_EQ(toolshim_ollama_model_name(), " qwen3 ");
  }
  EXPECT_EQ(toolshim_ollama_chat_url("http://localhost:11434/"), "http://localhost:11434/api/chat");
  // Trailing slashes are removed before the path is added, however many there are in this case, so
  // no doubled slash appears. A base path such as /base is kept.
  EXPECT_EQ(toolshim_ollama_chat_url("https://10.0.0.5//"), "https://10.0.0.5/api/chat");
  EXPECT_EQ(toolshim_ollama_chat_url("http://h/base"), "http://h/base/api/chat");
}

// Member order matters: the directory must exist before the root variable points to it, and the
// variable must be set before the config is built from the same directory.
class LocalInterpreterTest : public ::testing::Test {
 protected:
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_{"ZELVO_PATH_ROOT", dir_.path().string()};
  zelvo::config::Config config_{{dir_.path() / "config" / "config.yaml"}};
};

TEST_F(LocalInterpreterTest, OllamaHostSettingGivesTheBaseUrl) {
  {
    platform::ScopedEnv unset("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(toolshim_ollama_base_url(config_), "http://localhost:11434/");
  }
  // The config object already exists and has answered once, so this also shows that the host is
  // looked up at each call and not remembered.
  platform::ScopedEnv set("OLLAMA_HOST", "10.0.0.5:8080");
  EXPECT_EQ(toolshim_ollama_base_url(config_), "http://10.0.0.5:8080/");
}

// The first variable wins over the second, and a blank value counts as not set. With "  " and
// "qwen" the model is qwen; with two blanks the result is the error.
TEST_F(LocalInterpreterTest, ModelFromVariableThenSetting) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> setting;
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {"  ", "qwen", "qwen"},
      {" llama ", "qwen", "llama"},
      {std::nullopt, " phi ", "phi"},
      {"llama", std::nullopt, "llama"},
      {" ", " ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared on each round, so values from the surrounding environment
    // cannot decide a case.
    platform::ScopedEnv variable("ZELVO_TOOLSHIM_MODEL", c.variable);
    platform::ScopedEnv setting("LOCAL_LLM_MODEL", c.setting);
    const auto interpreter = local_interpreter(config_);
    if (c.model) {
      ASSERT_TRUE(interpreter.has_value());
      EXPECT_EQ(interpreter->model, *c.model);
    } else {
      ASSERT_FALSE(interpreter.has_value());
      EXPECT_EQ(interpreter.error(),
                ProviderError::request_failed(
                    "Local toolshim backend requires ZELVO_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"));
    }
  }
}

}  // namespace
}  // namespace zelvo_provider_types

namespace zelvo_provider_types {
namespace {

// Port 11434 is added when no port is given, except for https, which keeps its own default. An
// explicit :80 on http is not replaced by 11434; it is merely left out of the text as the scheme's
// default. Host letters become lower case.
TEST(ToolshimOllamaBaseUrl, HostTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "http://localhost:11434/"},
      {"10.0.0.5:8080", "http://10.0.0.5:8080/"},
      {"https://10.0.0.5", "https://10.0.0.5/"},
      {"http://10.0.0.5:80", "http://10.0.0.5/"},
      {"10.0.0.5:80", "http://10.0.0.5/"},
      {"https://ollama.example:443/", "https://ollama.example/"},
      {"http://Ollama.Local/base", "http://ollama.local:11434/base"},
      {"[::1]", "http://[::1]:11434/"},
  };
  for (const auto& [host, base] : cases) {
    const auto url = toolshim_ollama_base_url(host);
    ASSERT_TRUE(url.has_value()) << host;
    EXPECT_EQ(*url, base) << host;
    EXPECT_EQ(toolshim_ollama_chat_url(*url), (base.ends_with('/') ? base.substr(0, base.size() - 1) : base) + "/api/chat")
        << host;
  }
  // In order: no host, a space in the host, a port above 65535, and a port that is not a number.
  for (const std::string host : {"http://", "bad host", "h:99999", "h:port"}) {
    const auto url = toolshim_ollama_base_url(host);
    ASSERT_FALSE(url.has_value()) << host;
    EXPECT_EQ(url.error().kind(), ProviderErrorKind::RequestFailed);
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(url.error().get_if<ProviderError::RequestFailed>(), nullptr);
    EXPECT_TRUE(url.error().get_if<ProviderError::RequestFailed>()->message.starts_with("Invalid base URL: ")) << host;
  }
}

}  // namespace
}  // namespace zelvo_provider_types
