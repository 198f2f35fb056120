/*
 * Tests how a chat text is parsed into a command name with arguments, and how such a command is
 * passed along a list of handlers. The dispatch test puts stub handlers behind one
 * SlashCommandOperation and runs its step to the end. A helper then turns the step's first effect
 * back into text, so each expectation shows which handler answered. The operation's on/off switch
 * comes from the process environment, so that test sets the variable and removes it at the end.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "zelvo/agents/slash_command.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::run_async;

namespace {

TEST(SlashCommand, ParsesNameAndTrimmedArguments) {
  struct Case {
    std::string_view text;
    std::optional<SlashCommand> expected;
  };
  // Only the outer blanks of the arguments are trimmed, so the three spaces inside "review   this
  // file" survive. A lone "/" still parses, as a command with an empty name, while a slash after
  // other words gives no command.
  const std::vector<Case> cases{
      {"/compact", SlashCommand{"compact", ""}},
      {"  /prompt  review   this file  ", SlashCommand{"prompt", "review   this file"}},
      {"/summarize", SlashCommand{"compact", ""}},
      {"Please compact this conversation", SlashCommand{"compact", ""}},
      {"/", SlashCommand{"", ""}},
      {"hello /compact", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slash_command(c.text), c.expected) << c.text;
}

// Handles one command name, answering with a step that records which handler took it.
class CommandHandler : public Operation {
 public:
  CommandHandler(std::string name, std::string command) : name_(std::move(name)), command_(std::move(command)) {}
  std::string_view name() const override { return name_; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> handle_slash_command(const SlashCommand& c,
                                                                               const Session&,
                                                                               const Conversation&,
                                                                               const StepContext&) override {
    // An empty optional means the command was not taken, which lets the next handler in the list
    // be asked.
    if (c.name != command_) co_return std::optional<Step>{};
    Step step;
    step.effects.push_back(append(assistant_text(name_ + " handled " + c.arguments)));
    co_return step;
  }

 private:
  std::string name_;
  std::string command_;
};

// An empty result means that no step was produced. A failed run is also recorded by EXPECT_TRUE,
// so a caller expecting no answer cannot pass because of an error.
std::optional<std::string> handled_by(SlashCommandOperation& op, Conversation conversation) {
  TurnEvents turn;
  Session s;
  auto step = run_async(op.step(s, conversation, turn.ctx));
  EXPECT_TRUE(step);
  if (!step || !*step) return std::nullopt;
  const auto& write = std::get<zelvo::session::MessageWrite>((*step)->effects.at(0));
  return zelvo_provider_types::concat_text(std::get<zelvo::session::AppendMessage>(write).message);
}

TEST(SlashCommand, TheFirstOperationThatAnswersHandlesTheCommand) {
  // The first two handlers both accept "compact", so only their order in the list decides which
  // text comes back.
  SlashCommandOperation op({std::make_shared<CommandHandler>("compaction", "compact"),
                            std::make_shared<CommandHandler>("other", "compact"),
                            std::make_shared<CommandHandler>("status", "status")});
  EXPECT_EQ(handled_by(op, {user_text("/summarize")}), "compaction handled ");
  EXPECT_EQ(handled_by(op, {user_text("/status now")}), "status handled now");
  EXPECT_FALSE(handled_by(op, {user_text("/unknown")}));
  // A command that is not alone in its turn is plain text by now.
  EXPECT_FALSE(handled_by(op, {user_text("/status"), assistant_text("reply")}));

  // The same "/status" was handled above, so an empty result here comes from the variable alone.
  platform::set_env("ZELVO_SLASH_COMMANDS_ENABLED", "false");
  EXPECT_FALSE(handled_by(op, {user_text("/status")}));
  platform::set_env("ZELVO_SLASH_COMMANDS_ENABLED", "not a boolean");
  EXPECT_TRUE(handled_by(op, {user_text("/status")}));
  platform::unset_env("ZELVO_SLASH_COMMANDS_ENABLED");
}

}  // namespace
