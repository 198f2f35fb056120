/*
 * Checks how assistant messages since the kickoff are counted and how a turn budget uses that
 * count. conversation_of spells a conversation as a short string, kickoff_tail cuts it at the last
 * kickoff, and count_actions counts in what remains. MaxTurnsOperation holds the budget:
 * turn_notes reports how much is used, and step ends the turn once it is spent.
 */
#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/state_machine/ops_maxturns.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::run_async;
using zelvo_testing::ErrorIs;

namespace {

// "u" user text, "a" assistant, "r" user tool response (no kickoff), in order.
Conversation conversation_of(std::string_view shape) {
  Conversation c;
  for (char k : shape) {
    if (k == 'u') c.push_back(user_text("ask"));
    if (k == 'a') c.push_back(assistant_text("reply"));
    if (k == 'r') {
      auto r = zelvo_provider_types::new_user_message();
      zelvo_provider_types::ToolResponse response;
      response.id = "t";
      response.tool_result = zelvo_provider_types::mcp::CallToolResult{};
      r.content.emplace_back(response);
      c.push_back(r);
    }
  }
  return c;
}

TEST(MaxTurns, CountsRunsOfAssistantMessagesSinceTheKickoff) {
  // Neighbouring assistant messages form one run, so "uaa" gives 1, while a tool response splits
  // runs and "uarara" gives 3. A new user text starts over: "uarau" gives 0.
  const std::vector<std::pair<std::string_view, std::uint64_t>> cases{
      {"u", 0}, {"ua", 1}, {"uaa", 1}, {"uarar", 2}, {"uarara", 3}, {"uaaua", 1}, {"uarau", 0},
  };
  for (const auto& [shape, expected] : cases) {
    auto c = conversation_of(shape);
    EXPECT_EQ(count_actions(*kickoff_tail(c)), expected) << shape;
  }
}

TEST(MaxTurns, NotesTheBudgetFromHalfOfItOn) {
  struct Case {
    std::uint32_t budget;
    std::string_view shape;
    std::vector<std::string> notes;
  };
  // A note appears once twice the count reaches the budget: 2 of 4 does, 1 of 4 and 2 of 5 do not.
  // A budget of 0 gives no note.
  const std::vector<Case> cases{
      {4, "uar", {}},
      {4, "uarar", {"<turn-budget>2/4 used</turn-budget>"}},
      {5, "uarar", {}},
      {1, "u", {}},
      {0, "uarar", {}},
  };
  Session s;
  for (const auto& c : cases) {
    MaxTurnsOperation op(c.budget);
    auto notes = run_async(op.turn_notes(s, conversation_of(c.shape)));
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, c.notes) << c.budget << " " << c.shape;
  }
}

TEST(MaxTurns, ASpentBudgetEndsTheTurnWithTheQuestion) {
  TurnEvents turn;
  Session s;
  MaxTurnsOperation one(1);
  EXPECT_FALSE(*run_async(one.step(s, conversation_of("u"), turn.ctx)));
  auto step = run_async(one.step(s, conversation_of("uar"), turn.ctx));
  ASSERT_TRUE(step && *step);
  EXPECT_TRUE((*step)->stop);
  auto sent = turn.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(zelvo_provider_types::concat_text(sent[0]), kMaxTurnsMessage);

  // With a budget of 0 the turn is already spent at the kickoff, before any reply.
  MaxTurnsOperation none(0);
  EXPECT_TRUE(*run_async(none.step(s, conversation_of("u"), turn.ctx)));

  auto missing = run_async(one.step(s, conversation_of("a"), turn.ctx));
  ASSERT_THAT(missing, ErrorIs("state machine conversation has no kickoff message"));
}

}  // namespace
