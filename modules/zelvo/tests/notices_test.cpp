// Notices the user sees and the model does not: plain notification messages and the notice of a
// finished sub-agent sent to the parent turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/core/machine_test_support.hpp"
#include "zelvo/agents/state_machine/notices.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;

// A notice is an assistant message with no id, no turn context and exactly one item. The
// visibility flags are opposite: the user sees the text, while the model is never given it as part
// of the conversation.
TEST(SystemNotice, OneNotificationItemVisibleToTheUserOnly) {
  auto m = system_notice(pt::SystemNotificationType::ThinkingMessage, "working...");
  EXPECT_EQ(m.role, pt::Role::Assistant);
  EXPECT_FALSE(m.id);
  EXPECT_TRUE(m.metadata.user_visible);
  EXPECT_FALSE(m.metadata.agent_visible);
  EXPECT_FALSE(m.metadata.turn_context);
  ASSERT_EQ(m.content.size(), 1u);
  const auto& item = std::get<pt::SystemNotificationContent>(m.content[0]);
  EXPECT_EQ(item.notification_type, pt::SystemNotificationType::ThinkingMessage);
  EXPECT_EQ(item.msg, "working...");
  EXPECT_FALSE(item.data);
}

TEST(SubagentFinishedText, ByOutcomeFlagAndCancellation) {
  struct Case {
    SubagentOutcome outcome;
    bool include_result;
    bool cancelled;
    std::string text;
  };
  const std::string summary_only = R"({"summary": "all good"})";
  const std::vector<Case> cases{
      {SubagentFailed{"boom\r\nstack line 1\nline 2"}, false, false, "Subagent helper failed: boom"},
      {SubagentFailed{"one line"}, true, false, "Subagent helper failed: one line"},
      {SubagentFailed{"first\nsecond"}, false, false, "Subagent helper failed: first"},
      {SubagentSucceeded{summary_only}, false, false, "Subagent helper completed"},
      {SubagentSucceeded{summary_only}, true, false, "Subagent helper completed\n\nall good"},
      {SubagentSucceeded{summary_only}, false, true, "Subagent helper completed\n\nall good"},
      {SubagentSucceeded{"plain words"}, true, false, "Subagent helper completed\n\nplain words"},
      {SubagentSucceeded{R"({"summary": 3})"}, true, false, "Subagent helper completed\n\n{\"summary\": 3}"},
      {SubagentSucceeded{R"({"summary": "x", "more": 1})"}, true, false,
       "Subagent helper completed\n\n{\"summary\": \"x\", \"more\": 1}"},
      {SubagentSucceeded{R"({"summary": "unterminated)"}, true, false,
       "Subagent helper completed\n\n{\"summary\": \"unterminated"},
      {std::monostate{}, true, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(subagent_finished_text("helper", c.outcome, c.include_result, c.cancelled), c.text);
}

TEST(SubagentFinishedNotice, SentOnTheParentChannelAsAnInlineNotice) {
  test_support::TurnEvents turn;
  subagent_finished_notice("scout", SubagentSucceeded{"done"}, true, turn.ctx);
  // An empty outcome yields an empty text, and then nothing is sent. The two calls therefore leave
  // one message, the "done" of the first.
  subagent_finished_notice("scout", std::monostate{}, true, turn.ctx);
  const auto sent = turn.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].metadata.agent_visible);
  EXPECT_TRUE(sent[0].metadata.user_visible);
  const auto& item = std::get<pt::SystemNotificationContent>(sent[0].content.at(0));
  EXPECT_EQ(item.notification_type, pt::SystemNotificationType::InlineMessage);
  EXPECT_EQ(item.msg, "Subagent scout completed\n\ndone");
}

TEST(SubagentFinishedNotice, ACancelledParentTurnGetsTheResult) {
  test_support::TurnEvents turn;
  zelvo_common::CancellationToken cancel;
  // The call below passes false for including the result, so only the cancelled token in the
  // context can bring "found it" into the text. With a live token the message would end after
  // "completed".
  cancel.cancel();
  turn.ctx.cancel = cancel;
  subagent_finished_notice("scout", SubagentSucceeded{R"({"summary":"found it"})"}, false, turn.ctx);
  const auto sent = turn.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<pt::SystemNotificationContent>(sent[0].content.at(0)).msg,
            "Subagent scout completed\n\nfound it");
}

}  // namespace
}  // namespace zelvo::agents
