/*
 * Checks the adversary inspector on two levels: table tests feed plain strings to its two parsers,
 * and fixture tests run whole inspections in a sandbox against a scripted model. The order of
 * steps matters in the fixture tests. The rules file has to be on disk before the inspector is
 * made, and the replies have to be queued before the inspection that uses them up. The provider's
 * recorded calls then show what the model was asked and how often.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/core/tool_turn_test_support.hpp"
#include "testing/core/turn_harness.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/security/adversary_inspector.hpp"

namespace zelvo::security {
namespace {

using agents::test_support::tool_request;

namespace pt = zelvo_provider_types;
using agents::InspectionAction;
using agents::InspectionResult;
using agents::ToolRequest;
using zelvo::test_support::ScriptedReply;

TEST(AdversaryConfig, ReadsTheToolsLineAndTheRules) {
  const auto defaults = default_adversary_config();
  EXPECT_EQ(defaults.tools, std::vector<std::string>{"shell"});
  struct Case {
    std::string text;
    std::vector<std::string> tools;
    std::string rules;
  };
  // Without a line of dashes the whole text is rules, so the third row keeps its first line and
  // the default tool. An empty tools line differs from a missing one: `tools:` gives an empty
  // list, while a header holding just `title:` leaves shell in place. Empty items between commas
  // are dropped, and of two tools lines the later wins.
  const Case cases[] = {
      {"", {"shell"}, std::string(kDefaultAdversaryRules)},
      {"  \n", {"shell"}, std::string(kDefaultAdversaryRules)},
      {"Never touch prod.\nBLOCK deploys.", {"shell"}, "Never touch prod.\nBLOCK deploys."},
      {"tools: shell,, dev__shell ,\n---\nNo network.", {"shell", "dev__shell"}, "No network."},
      // Front-matter style: the opening "---" is just another header line.
      {"---\ntools: a\r\n---\n\n  rules here  \n", {"a"}, "rules here"},
      {"tools: a\ntools: b\n---\nx", {"b"}, "x"},
      {"tools:\n---\nx", {}, "x"},
      {"title: mine\n---\n", {"shell"}, std::string(kDefaultAdversaryRules)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_adversary_config(c.text), (AdversaryConfig{c.tools, c.rules})) << c.text;
  }
}

TEST(AdversaryAnswer, BlockOnlyWhenTheAnswerSaysSo) {
  struct Case {
    std::string answer;
    AdversaryVerdict verdict;
  };
  // The reason is the text after the first line, joined with spaces. A BLOCK further down
  // overrules an ALLOW on the first line, as in the third row, and then stays part of the reason.
  // With nothing after the first line, a block gets the stock reason and an allow gets an empty
  // one.
  const Case cases[] = {
      {"block\nIt deletes the home directory.", {true, "It deletes the home directory."}},
      {"This looks fine to me.", {false, ""}},
      {"ALLOW\nreads files\nBLOCK: it also mails them", {true, "reads files BLOCK: it also mails them"}},
      {"Blocked", {true, "Blocked by adversary"}},
      {"  ALLOW\n  normal build  \n", {false, "normal build"}},
      {"", {false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adversary_answer(c.answer), c.verdict) << c.answer;
}

class AdversaryInspectorTest : public agents::turn_testing::TurnHarness {
 protected:
  void write_rules(std::string_view text) {
    std::filesystem::create_directories(sandbox.root() / "config");
    // The temporary stream closes at the end of this statement, so the text is on disk before an
    // inspector can look for it.
    std::ofstream(sandbox.root() / "config" / "adversary.md") << text;
  }
  AdversaryInspector inspector() { return AdversaryInspector(store, services->provider_manager); }
  std::vector<InspectionResult> inspect(const AdversaryInspector& adversary, const std::string& session_id,
                                        const std::vector<ToolRequest>& requests,
                                        const std::vector<pt::Message>& conversation) {
    auto results = zelvo_testing::run_async(adversary.inspect(session_id, requests, conversation, config::ZelvoMode::Auto));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed
    // inspection is recorded here, so the empty list returned below cannot hide it from a test
    // that expects no results.
    EXPECT_TRUE(results.has_value());
    return results ? *results : std::vector<InspectionResult>{};
  }
  static pt::Message user(std::string text) { return pt::with_text(pt::new_user_message(), text); }
};

TEST_F(AdversaryInspectorTest, WithoutTheRulesFileItIsOffForGood) {
  const auto adversary = inspector();
  EXPECT_FALSE(adversary.is_enabled());
  // The file appears after the inspector has already answered once, and that first answer has to
  // stand.
  write_rules("rules");
  EXPECT_FALSE(adversary.is_enabled());
  EXPECT_TRUE(inspect(adversary, new_session(config::ZelvoMode::Auto), {tool_request("a", "shell", {{"command", "ls"}})},
                      {user("hi")})
                  .empty());
  EXPECT_TRUE(provider->calls().empty());
  // An inspector made after the file was written reads it.
  EXPECT_TRUE(inspector().is_enabled());
}

TEST_F(AdversaryInspectorTest, AsksTheSessionsModelAndDeniesABlockedCall) {
  write_rules("Do not delete anything outside the project.");
  const auto session_id = new_session(config::ZelvoMode::Auto);
  // Replies are used in the order they are pushed: the first goes to call a and the second to call
  // c, because b is not reviewed.
  provider->push_text("BLOCK\nIt deletes the home directory.");
  provider->push_text("ALLOW\nA listing.");
  std::vector<pt::Message> conversation;
  // Six messages make both limits visible: message 1 is quoted as the task, 3 to 6 are the four
  // recent ones, and message 2 appears nowhere.
  for (int i = 1; i <= 6; ++i) conversation.push_back(user("message " + std::to_string(i)));
  auto hidden = user("turn context");
  // If this message counted as user text, it would be the newest of the four and push message 3
  // out of the prompt.
  hidden.metadata.turn_context = true;
  conversation.push_back(hidden);

  const auto adversary = inspector();
  const auto results = inspect(adversary, session_id,
                               {tool_request("a", "shell", {{"command", "rm -rf ~"}}), tool_request("b", "dev__shell", {{"command", "x"}}),
                                tool_request("c", "shell", {{"command", "ls"}})},
                               conversation);
  // Three requests give two results. The rules have no tools line, so just shell is reviewed, and
  // dev__shell does not match it; a call that is not reviewed gets no result at all, not an allow.
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0], (InspectionResult{"a", InspectionAction::deny(),
                                          "\U0001F6E1\uFE0F Adversary blocked: It deletes the home directory.", 1.0F,
                                          "adversary", std::nullopt}));
  EXPECT_EQ(results[1], (InspectionResult{"c", InspectionAction::allow(), "Adversary: A listing.", 1.0F, "adversary",
                                          std::nullopt}));

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].system_prompt, kAdversarySystemPrompt);
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].model.model_name, "scripted-model");
  ASSERT_EQ(calls[0].messages.size(), 1U);
  EXPECT_EQ(calls[0].messages[0].role, pt::Role::User);
  // The whole prompt is pinned, including the closing answer format, which has to agree with what
  // parse_adversary_answer reads.
  EXPECT_EQ(pt::concat_text(calls[0].messages[0]),
            "The user's original task: message 1\n\n"
            "Recent user messages (oldest first):\n1. message 3\n2. message 4\n3. message 5\n4. message 6\n\n"
            "The tool call to review:\n```\nTool: shell\nArguments: {\n  \"command\": \"rm -rf ~\"\n}\n```\n\n"
            "Do not delete anything outside the project.\n\n"
            "Respond with a single word on the first line: ALLOW or BLOCK\nThen on the next line, a brief reason.");
}

TEST_F(AdversaryInspectorTest, FailsOpen) {
  // Listing fetch as well lets the test review a call that is not a shell command.
  write_rules("tools: shell, fetch\n---\nrules");
  const auto session_id = new_session(config::ZelvoMode::Auto);
  const auto failure = pt::ProviderError::server_error("overloaded");
  provider->push(ScriptedReply{{}, failure, false});
  zelvo_testing::LogCapture capture(*zelvo_common::log_target("zelvo::security::adversary_inspector"),
                                    spdlog::level::warn);
  const auto adversary = inspector();
  auto results = inspect(adversary, session_id, {tool_request("a", "fetch", {{"url", "https://example.com"}})}, {});
  ASSERT_EQ(results.size(), 1U);
  const std::string error = "Adversary LLM call failed: " + failure.to_string();
  // The confidence of 0.0 sets a failed review apart from a real ALLOW, which carries 1.0.
  EXPECT_EQ(results[0], (InspectionResult{"a", InspectionAction::allow(), "Adversary error (fail-open): " + error, 0.0F,
                                          "adversary", std::nullopt}));
  // Without user text the task is unknown and there is no recent-messages section.
  EXPECT_TRUE(pt::concat_text(provider->calls().at(0).messages.at(0))
                  .starts_with("The user's original task: (unknown)\n\nThe tool call to review:\n"));
  ASSERT_EQ(capture.at("warning").size(), 1U);
  EXPECT_TRUE(capture.at("warning")[0].starts_with("adversary review: error (fail-open)"));

  // An unknown session has no provider: an ordinary allow.
  results = inspect(adversary, "no-such-session", {tool_request("b", "shell", {{"command", "ls"}})}, {});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], (InspectionResult{"b", InspectionAction::allow(), "Adversary: No provider available", 1.0F,
                                          "adversary", std::nullopt}));
  // Still one call, the failed one from above: the unknown session was allowed without asking the
  // model.
  EXPECT_EQ(provider->calls().size(), 1U);
}

TEST_F(AdversaryInspectorTest, AnUnreadableRulesFileEnablesTheDefaults) {
  // A directory in the file's place exists but cannot be read as text, and unlike permission bits
  // this also works when the tests run as root.
  std::filesystem::create_directories(sandbox.root() / "config" / "adversary.md");
  zelvo_testing::LogCapture capture(*zelvo_common::log_target("zelvo::security::adversary_inspector"),
                                    spdlog::level::warn);
  const auto adversary = inspector();
  EXPECT_TRUE(adversary.is_enabled());
  ASSERT_EQ(capture.at("warning").size(), 1U);
  EXPECT_TRUE(capture.at("warning")[0].starts_with("Failed to read adversary.md: "));
  const auto session_id = new_session(config::ZelvoMode::Auto);
  provider->push_text("ALLOW");
  const auto results = inspect(adversary, session_id, {tool_request("a", "shell", {{"command", "ls"}})}, {user("build it")});
  ASSERT_EQ(results.size(), 1U);
  // The answer has no second line, so nothing follows the prefix.
  EXPECT_EQ(results[0].reason, "Adversary: ");
  EXPECT_NE(pt::concat_text(provider->calls().at(0).messages.at(0)).find(kDefaultAdversaryRules), std::string::npos);
}

}  // namespace
}  // namespace zelvo::security
