/*
 * Checks tool use through plain text, for models that are not given tool definitions directly. The
 * tools are described in the system prompt, earlier tool requests and results become text in the
 * history, and tool calls are read back out of the model's reply, if needed with the help of an
 * interpreter. When that last step fails, a warning is logged and the reply goes on without calls.
 * The interpreters are installed for the whole process and the backend comes from environment
 * variables, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/model_call_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/model_call/toolshim_augmentation.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
namespace pt = zelvo_provider_types;

namespace {

// A description of nullopt differs from an empty one, since the prompt shows it as "None".
ToolDefinition tool(std::string name, std::optional<std::string> description, Json schema) {
  ToolDefinition t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

// Makes one text item for each string, so a test can see which single items of a reply are
// dropped.
Message reply(std::vector<std::string> texts) {
  auto m = pt::new_assistant_message();
  for (auto& t : texts) m.content.push_back(pt::text_item(std::move(t)));
  return m;
}

// Answers every reply with one call of the first tool; records what it was asked.
class CallingInterpreter final : public pt::ToolshimInterpreter {
 public:
  pt::ProviderResult<std::vector<pt::mcp::CallToolRequestParams>> interpret(
      std::string_view text, const std::vector<pt::mcp::Tool>& tools) const override {
    // The view is copied into a string because the text behind it need not outlive the call, while
    // the test reads the record afterwards.
    asked.emplace_back(text);
    pt::mcp::CallToolRequestParams call;
    // Needs at least one tool, because front() on an empty vector is undefined.
    call.name = tools.front().name;
    call.arguments = Json::object();
    co_return std::vector{call};
  }
  // Mutable because interpret() is const in the interface but still has to record the text.
  mutable std::vector<std::string> asked;
};

class ToolshimAugmentationTest : public ::testing::Test {
 protected:
  // The factory installed by a test captures that test's local variables by reference, so it must
  // not stay installed for the next test.
  ~ToolshimAugmentationTest() override { install_toolshim_interpreters(nullptr); }
  // With these three unset, settings of the machine cannot influence a test, and the backend falls
  // back to Ollama, as the list of built backends in a later test shows.
  platform::ScopedEnv backend_{"ZELVO_TOOLSHIM_BACKEND", std::nullopt};
  platform::ScopedEnv shim_model_{"ZELVO_TOOLSHIM_MODEL", std::nullopt};
  platform::ScopedEnv local_model_{"LOCAL_LLM_MODEL", std::nullopt};
  zelvo_testing::LogCapture log{*zelvo_common::log_target("zelvo::agents::reply_parts"),
                                              spdlog::level::warn};
  // The quotes and the line break in the description are there to make its escaping in the prompt
  // visible.
  std::vector<ToolDefinition> shell{tool("developer__shell", "Run \"it\"\n", Json{{"type", "object"}})};
};

TEST_F(ToolshimAugmentationTest, RequestHalfDescribesTheTools) {
  pt::ModelConfig off = pt::bare_model_config("m");
  auto plain = prepare_toolshim_request(shell, "sys", off);
  EXPECT_EQ(plain.tools, shell);
  EXPECT_TRUE(plain.shim_tools.empty());
  EXPECT_EQ(plain.system_prompt, "sys");

  // Switching the flag on moves the tools out of the list meant for the provider and into
  // shim_tools, where they stay available for reading the reply.
  pt::ModelConfig on = off;
  on.toolshim = true;
  auto shimmed = prepare_toolshim_request({shell[0], tool("b", std::nullopt, Json::object())}, "sys", on);
  EXPECT_TRUE(shimmed.tools.empty());
  EXPECT_EQ(shimmed.shim_tools.size(), 2u);
  // Schemas appear as compact JSON, and descriptions as Some("...") with escapes or as None. The
  // whole text is compared, since its wording is what the model is told to follow.
  EXPECT_EQ(shimmed.system_prompt,
            "sys\n\nTool Name: developer__shell\nSchema: {\"type\":\"object\"}\nDescription: Some(\"Run \\\"it\\\"\\n\")\n\n"
            "Tool Name: b\nSchema: {}\nDescription: None\n\n\n\n"
            "Break down your task into smaller steps and do one step and tool call at a time. Do not try to use "
            "multiple tools at once. If you want to use a tool, tell the user what tool to use by specifying the tool "
            "in this JSON format\n{\n  \"name\": \"tool_name\",\n  \"arguments\": {\n    \"parameter1\": \"value1\",\n"
            "    \"parameter2\": \"value2\"\n }\n}. After you get the tool result back, consider the result and then "
            "proceed to do the next step and tool call if required.");
}

TEST_F(ToolshimAugmentationTest, ToolTrafficAsText) {
  auto asked = pt::new_assistant_message();
  asked.id = "a1";
  asked.content.push_back(pt::text_item("checking"));
  pt::mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = Json{{"command", "ls"}, {"opts", {{"all", true}}}};
  asked.content.emplace_back(pt::ToolRequest{"t1", call, std::nullopt, std::nullopt});
  // The second request has no arguments at all, which the text shows as null and not as an empty
  // object.
  call.arguments.reset();
  asked.content.emplace_back(pt::ToolRequest{"t2", call, std::nullopt, std::nullopt});

  auto answered = pt::new_user_message();
  // Set to false so that the check for true further down proves that the rewritten message does
  // not take over this flag.
  answered.metadata.user_visible = false;
  pt::mcp::CallToolResult result;
  result.content.push_back(pt::mcp::TextContent{"a.txt", std::nullopt, std::nullopt});
  // The image stands between two texts and leaves no trace in the result, which joins "a.txt" and
  // "b.txt" with a single line break.
  result.content.push_back(pt::mcp::ImageContent{"AAAA", "image/png", std::nullopt, std::nullopt});
  result.content.push_back(pt::mcp::TextContent{"b.txt", std::nullopt, std::nullopt});
  answered.content.emplace_back(pt::ToolResponse{"t1", result, std::nullopt});
  answered.content.emplace_back(
      pt::ToolResponse{"t2", std::unexpected(pt::mcp::ErrorData{-32603, "failed", std::nullopt}), std::nullopt});

  const auto plain = reply({"untouched"});
  const auto out = toolshim_messages({asked, answered, plain});
  ASSERT_EQ(out.size(), 3u);
  // A rewritten message loses its id but keeps its creation time. The third message has no tool
  // traffic and comes back equal to its input.
  EXPECT_FALSE(out[0].id.has_value());
  EXPECT_EQ(out[0].created, asked.created);
  EXPECT_EQ(out[0].content,
            (std::vector<pt::MessageContent>{
                pt::text_item("checking"),
                // the arguments are indented on their own, not to the depth where they stand
                pt::text_item("Using tool: developer__shell\n{\n  \"name\": \"developer__shell\",\n  \"arguments\": {\n  "
                              "\"command\": \"ls\",\n  \"opts\": {\n    \"all\": true\n  }\n}\n}"),
                pt::text_item("Using tool: developer__shell\n{\n  \"name\": \"developer__shell\",\n  \"arguments\": null\n}")}));
  EXPECT_EQ(out[1].content, (std::vector<pt::MessageContent>{pt::text_item("Tool result:\na.txt\nb.txt"),
                                                             pt::text_item("Tool error: -32603: failed")}));
  EXPECT_TRUE(out[1].metadata.user_visible);
  EXPECT_EQ(out[2], plain);
}

TEST_F(ToolshimAugmentationTest, FailuresFallBackToTheCleanedReply) {
  // The first item is an announcement of a tool call and is removed when the step fails, while
  // "prose" stays.
  const auto marked = reply({"Using tool: developer__shell", "prose"});
  const struct {
    const char* backend;
    std::vector<ToolDefinition> tools;
    std::string warning;
  } cases[] = {
      {"vllm", {}, "Request failed: Invalid ZELVO_TOOLSHIM_BACKEND value 'vllm'. Expected one of: ollama, local, llama.cpp"},
      {"local", shell, "Request failed: Local toolshim backend requires ZELVO_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"},
  };
  for (const auto& c : cases) {
    // Overrides the unset variable of the fixture for one round of the loop. The first case has no
    // tools and still fails, so the backend name is checked before the tool list is.
    platform::ScopedEnv backend("ZELVO_TOOLSHIM_BACKEND", c.backend);
    const auto out = run_async(augment_with_tool_shim(marked, c.tools));
    EXPECT_EQ(out.content, reply({"prose"}).content);
    ASSERT_FALSE(log.at("warning").empty());
    // The capture keeps the warnings of earlier rounds, so only the last one belongs to this case.
    EXPECT_EQ(log.at("warning").back(), "Toolshim augmentation failed, skipping tool augmentation: " + c.warning);
  }
}

TEST_F(ToolshimAugmentationTest, ValidBackendWithoutToolsKeepsTheReply) {
  // With no tools there is nothing to interpret, so even the announcement stays, unlike in the
  // failure case above. The second call shows that spaces around the backend name and its letter
  // case are ignored.
  const auto marked = reply({"Using tool: developer__shell"});
  EXPECT_EQ(run_async(augment_with_tool_shim(marked, {})), marked);
  platform::ScopedEnv backend("ZELVO_TOOLSHIM_BACKEND", " LLAMA.CPP ");
  platform::ScopedEnv model("ZELVO_TOOLSHIM_MODEL", "qwen");
  EXPECT_EQ(run_async(augment_with_tool_shim(marked, {})), marked);
  EXPECT_TRUE(log.at("warning").empty());
}

TEST_F(ToolshimAugmentationTest, InstalledInterpretersAreAskedAndTheDefaultCannotReachAModel) {
  // no interpreter is connected by default: the reply goes on cleaned, without calls
  auto out = run_async(augment_with_tool_shim(reply({"I would list the files."}), shell));
  EXPECT_EQ(out.content, reply({"I would list the files."}).content);
  ASSERT_EQ(log.at("warning").size(), 1u);

  auto interpreter = std::make_shared<CallingInterpreter>();
  std::vector<pt::ToolshimBackend> built;
  install_toolshim_interpreters([&](pt::ToolshimBackend backend) -> std::expected<pt::ToolshimInterpreterPtr, pt::ProviderError> {
    built.push_back(backend);
    // Hands out a shared pointer to the same object on every call, so the test can read what was
    // asked after the run.
    return interpreter;
  });
  out = run_async(augment_with_tool_shim(reply({"I would list the files."}), shell));
  EXPECT_EQ(interpreter->asked, std::vector<std::string>{"I would list the files."});
  // Exactly one interpreter was built, for the default backend. The call it returns is appended
  // after the reply's own text, which gives two items.
  EXPECT_EQ(built, std::vector{pt::ToolshimBackend::Ollama});
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(std::get<pt::ToolRequest>(out.content[1]).tool_call->name, "developer__shell");
}

TEST_F(ToolshimAugmentationTest, OneShotCompletion) {
  auto provider = std::make_shared<ScriptedProvider>();
  pt::ModelConfig model = pt::bare_model_config("m");
  model.toolshim = true;
  // No interpreter is installed here, so the call has to come from the JSON inside the reply
  // itself. The result holds the tool request alone, without the "ok" in front of it.
  provider->push(ScriptedReply{{text_delta(R"(ok {"name": "developer__shell", "arguments": {}})")}, {}, false});
  auto done = run_async(complete_with_tool_shim(*provider, model, "s1", "sys", {pt::with_text(pt::new_user_message(), "go")},
                                                shell));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(provider->calls()[0].tools.empty());
  EXPECT_TRUE(provider->calls()[0].system_prompt.starts_with("sys\n\nTool Name: developer__shell"));
  ASSERT_EQ(done->message.content.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pt::ToolRequest>(done->message.content[0]));

  // An error from the provider is not softened into a reply without calls. It comes back as an
  // error text with the prefix "LLM call failed: ".
  provider->push(ScriptedReply{{}, pt::ProviderError::server_error("down"), false});
  auto failed = run_async(complete_with_tool_shim(*provider, model, "s1", "sys", {}, shell));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "LLM call failed: " + pt::ProviderError::server_error("down").to_string());
}

}  // namespace
