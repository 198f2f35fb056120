/*
 * Checks the /prompts and /prompt chat commands, from parsing their arguments to the messages a
 * turn stores. The first test covers the text helpers alone; the others run whole turns through
 * the harness, where the workbench extension supplies prompts and a scripted provider plays the
 * model. A listing, a description or an error is answered directly without a model call, while an
 * expanded prompt becomes hidden messages that the model then answers. What workbench offers has
 * to be set before the turn that uses it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/core/turn_harness.hpp"
#include "zelvo/agents/prompt_commands.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;

// Words are split at the first equals sign, so "c=x=y" gives c the value x=y. A word without one
// is dropped, a repeated key takes its last value, and an empty key is kept. Quotes are removed
// from the value but not from the key.
TEST(PromptCommands, ArgumentsInfoAndMessages) {
  const std::vector<std::string_view> words{"a=1", "plain", "b=\"quoted\"", "a=2", "c=x=y", "\"k\"=v", "=empty"};
  EXPECT_EQ(prompt_arguments(words), (std::map<std::string, std::string>{
                                          {"a", "2"}, {"b", "quoted"}, {"c", "x=y"}, {"\"k\"", "v"}, {"", "empty"}}));

  zelvo_mcp::Prompt prompt;
  prompt.name = "review";
  // Absent parts leave out their whole section: with no description or arguments, just the name
  // and the extension remain.
  EXPECT_EQ(prompt_info_text(prompt, "workbench"), "**Prompt: review**\n\nExtension: workbench\n\n");
  prompt.description = "Reviews a change";
  // The flag set on "path" doesn't show in the text, and an argument without a description is
  // listed by its name alone.
  prompt.arguments = std::vector<zelvo_mcp::PromptArgument>{{"path", std::nullopt, "the file", true},
                                                            {"depth", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(prompt_info_text(prompt, "workbench"),
            "**Prompt: review**\n\nDescription: Reviews a change\n\nExtension: workbench\n\nArguments:\n  - path: the "
            "file\n  - depth\n");

  // Text and text resources pass their content on, while audio and links become a fixed
  // placeholder, so neither the audio data nor the link's address reaches the message.
  struct Case {
    mcp::Content content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {mcp::TextContent{"hello", std::nullopt, std::nullopt}, "hello"},
      {mcp::EmbeddedResource{mcp::ResourceContents{"file:///a.md", std::nullopt, "body", std::nullopt, std::nullopt},
                             std::nullopt, std::nullopt},
       "body"},
      {mcp::AudioContent{"AAAA", "audio/wav", std::nullopt, std::nullopt}, "[Audio content: not supported]"},
      {mcp::ResourceLink{"file:///b", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt},
       "[Resource link]"},
  };
  for (const auto& c : cases) {
    // Using Assistant shows that the role is carried over and not assumed to be User.
    const auto message = message_now_from_content(zelvo_mcp::PromptMessage{pt::Role::Assistant, c.content});
    EXPECT_EQ(message.role, pt::Role::Assistant);
    EXPECT_FALSE(message.id.has_value());
    EXPECT_EQ(pt::concat_text(message), c.text);
  }
}

class PromptCommandTest : public turn_testing::TurnHarness {
 protected:
  // Fills the listing alone. The messages of a fetched prompt come from workbench->prompt, which
  // tests set separately.
  void offer_prompts() {
    zelvo_mcp::ListPromptsResult listed;
    zelvo_mcp::Prompt one;
    one.name = "review";
    one.description = "Reviews a change";
    zelvo_mcp::Prompt two;
    two.name = "plan";
    listed.prompts = {one, two};
    workbench->prompts = listed;
  }
  static zelvo_mcp::PromptMessage prompt_message(pt::Role role, std::string text) {
    return zelvo_mcp::PromptMessage{role, mcp::TextContent{std::move(text), std::nullopt, std::nullopt}};
  }
  // The last stored message's text, and that no model was called.
  std::string reply_of(const std::string& id, const std::string& command) {
    // The count is compared before and after the turn, so earlier calls on the same provider don't
    // matter.
    const auto before = provider->calls().size();
    auto outcome = run_turn(id, command);
    EXPECT_FALSE(outcome.stream_error) << outcome.stream_error->message;
    EXPECT_EQ(provider->calls().size(), before) << command;
    const auto messages = stored(id);
    EXPECT_GE(messages.size(), 2U);
    // A command answered directly leaves its own message and then the reply at the end of the
    // session. Both are shown to the user and marked as hidden from the agent.
    const auto& command_message = messages[messages.size() - 2];
    EXPECT_TRUE(command_message.metadata.user_visible && !command_message.metadata.agent_visible) << command;
    const auto& last = messages.back();
    EXPECT_TRUE(last.metadata.user_visible && !last.metadata.agent_visible) << command;
    return pt::concat_text(last);
  }
};

// Words after the extension name are ignored, and the name is case-sensitive, so "Workbench" isn't
// found. Spaces after /prompt count as no name. With --info right after the prompt's name, the
// prompt is described and not expanded, even though x=1 follows.
TEST_F(PromptCommandTest, ListingAndDescribingPrompts) {
  const auto id = new_session(config::ZelvoMode::Auto);
  EXPECT_EQ(reply_of(id, "/prompts"), "No prompts available.\n");
  offer_prompts();
  const auto other = new_session(config::ZelvoMode::Auto);
  EXPECT_EQ(reply_of(other, "/prompts"), "Available prompts:\n\n**workbench**:\n  - review\n  - plan\n\n");
  EXPECT_EQ(reply_of(other, "/prompts workbench more words"),
            "Available prompts:\n\n**workbench**:\n  - review\n  - plan\n\n");
  EXPECT_EQ(reply_of(other, "/prompts Workbench"), "Extension 'Workbench' not found");
  EXPECT_EQ(reply_of(other, "/prompt   "), "Prompt name argument is required");
  EXPECT_EQ(reply_of(other, "/prompt missing"), "Prompt 'missing' not found");
  EXPECT_EQ(reply_of(other, "/prompt review --info x=1"),
            "**Prompt: review**\n\nDescription: Reviews a change\n\nExtension: workbench\n\n");
}

TEST_F(PromptCommandTest, AnExpandedPromptIsAnsweredByTheModel) {
  offer_prompts();
  // The roles go User, Assistant, User, because an expansion is refused when they don't alternate.
  zelvo_mcp::GetPromptResult rendered;
  rendered.messages = {prompt_message(pt::Role::User, "Review src/a.cpp"),
                       prompt_message(pt::Role::Assistant, "Looking."), prompt_message(pt::Role::User, "Go on.")};
  workbench->prompt = rendered;
  const auto id = new_session(config::ZelvoMode::Auto);
  provider->push_text("Reviewed.");
  // Here --info comes after an argument, so it doesn't ask for a description. It has no equals
  // sign and is dropped, and the prompt is expanded.
  auto outcome = run_turn(id, "/prompt review path=\"src/a.cpp\" --info depth=2");
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  ASSERT_EQ(workbench->prompt_requests.size(), 1U);
  EXPECT_EQ(workbench->prompt_requests[0].first, "review");
  // The quotes are gone from the path. ordered_json compares key order as well, so depth comes
  // first although it was typed last.
  EXPECT_EQ(workbench->prompt_requests[0].second, (nlohmann::ordered_json{{"depth", "2"}, {"path", "src/a.cpp"}}));

  const auto messages = stored(id);
  // Five is the least that can be stored: the command, three prompt messages and the answer.
  ASSERT_GE(messages.size(), 5U);
  const auto command = std::ranges::find_if(messages, [](const auto& m) {
    return pt::concat_text(m).starts_with("/prompt review");
  });
  ASSERT_NE(command, messages.end());
  EXPECT_TRUE(command->metadata.user_visible && !command->metadata.agent_visible);
  std::vector<std::string> hidden;
  // Collects what the agent sees and the user doesn't. Turn context messages can have the same
  // visibility, so they are filtered out to leave the prompt's own messages.
  for (auto it = std::next(command); it != messages.end(); ++it) {
    if (!it->metadata.user_visible && it->metadata.agent_visible && !it->metadata.turn_context) {
      hidden.push_back(pt::concat_text(*it));
    }
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"Review src/a.cpp", "Looking.", "Go on."}));
  EXPECT_EQ(pt::concat_text(messages.back()), "Reviewed.");
  ASSERT_EQ(provider->calls().size(), 1U);
}

// The three failures differ in what workbench->prompt holds: messages out of turn, a result
// without messages, and no result at all. Positions count from zero, so the second of two User
// messages is at position 1, where an Assistant message is expected. reply_of also confirms that
// the model wasn't called.
TEST_F(PromptCommandTest, PromptsThatCannotBeUsedAreExplained) {
  offer_prompts();
  const auto id = new_session(config::ZelvoMode::Auto);
  zelvo_mcp::GetPromptResult twice_user;
  twice_user.messages = {prompt_message(pt::Role::User, "a"), prompt_message(pt::Role::User, "b")};
  workbench->prompt = twice_user;
  EXPECT_EQ(reply_of(id, "/prompt plan"), "Expected Assistant message at position 1, but found User");
  workbench->prompt = zelvo_mcp::GetPromptResult{};
  EXPECT_EQ(reply_of(id, "/prompt plan"), "Prompt 'plan' returned no messages");
  workbench->prompt.reset();
  EXPECT_EQ(reply_of(id, "/prompt plan"), "Failed to get prompt: Transport closed");
}

}  // namespace
}  // namespace zelvo::agents
