/*
 * Checks the operation that turns a stored, hidden empty-reply fallback into a message everyone
 * can see. The tests await op.step through run_async, whose result has two layers: success or
 * error outside, and inside it a step or nothing. A step carries the effects to be stored, while
 * TurnEvents collects what was sent out during the turn. The conversations differ from the one
 * that triggers the operation in a single trait, such as visibility, marker, id or the session's
 * retry settings.
 */
#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/state_machine/ops_empty_response.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::ErrorIs;
using zelvo_testing::run_async;

namespace {

// The hidden fallback the inference step stores after empty replies.
Message fallback(std::optional<std::string> id = "m-fallback") {
  auto m = assistant_text("The model returned an empty response. Please resend your message to continue.");
  m.id = std::move(id);
  m.metadata.user_visible = false;
  m.metadata.agent_visible = false;
  // This mark, not the text or the empty content, is what makes the operation recognise the
  // message.
  set_operation_state(m.metadata, "inference", "empty_response", true);
  return m;
}

TEST(EmptyResponse, TheHiddenFallbackIsShownAndItsVisibilityStored) {
  TurnEvents turn;
  EmptyResponseOperation op;
  Session s;
  auto step = run_async(op.step(s, {user_text("hi"), fallback()}, turn.ctx));
  ASSERT_TRUE(step && *step);
  EXPECT_FALSE((*step)->stop);
  ASSERT_EQ((*step)->effects.size(), 1u);
  const auto* write = std::get_if<zelvo::session::MessageWrite>(&(*step)->effects[0]);
  ASSERT_NE(write, nullptr);
  const auto* visibility = std::get_if<zelvo::session::SetVisibility>(write);
  ASSERT_NE(visibility, nullptr);
  // The stored message is changed in place through its id, so the write must name the same id as
  // the message sent out below.
  EXPECT_EQ(visibility->message_id, "m-fallback");
  EXPECT_TRUE(visibility->user_visible && visibility->agent_visible);
  const auto sent = turn.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, std::optional<std::string>("m-fallback"));
  EXPECT_TRUE(sent[0].metadata.user_visible && sent[0].metadata.agent_visible);
  EXPECT_TRUE(has_empty_response_marker(sent[0]));
}

TEST(EmptyResponse, NothingHappensWithoutAHiddenMarkedFallbackOrWhenTheRecipeRetries) {
  TurnEvents turn;
  EmptyResponseOperation op;
  Session s;
  auto shown = fallback();
  shown.metadata.user_visible = true;
  auto unmarked = assistant_text("");
  unmarked.metadata.user_visible = false;
  const std::vector<std::pair<const char*, Conversation>> quiet = {
      {"only the kickoff", {user_text("hi")}},
      {"already shown", {user_text("hi"), shown}},
      {"an empty message without the marker", {user_text("hi"), unmarked}},
  };
  for (const auto& [what, conversation] : quiet) {
    auto step = run_async(op.step(s, conversation, turn.ctx));
    ASSERT_TRUE(step) << what;
    EXPECT_FALSE(*step) << what;
  }

  Session with_retry;
  with_retry.recipe.emplace();
  // Retry settings in the recipe leave the fallback hidden: the step succeeds but has nothing to
  // do.
  with_retry.recipe->retry.emplace();
  auto kept = run_async(op.step(with_retry, {user_text("hi"), fallback()}, turn.ctx));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  // A recipe without retry settings is an ordinary session here.
  Session plain_recipe;
  plain_recipe.recipe.emplace();
  EXPECT_TRUE(*run_async(op.step(plain_recipe, {user_text("hi"), fallback()}, turn.ctx)));
  // One message in total, from the plain recipe just above, which also proves that none of the
  // quiet cases sent anything.
  EXPECT_EQ(turn.messages().size(), 1u);
}

TEST(EmptyResponse, Failures) {
  TurnEvents turn;
  EmptyResponseOperation op;
  Session s;
  EXPECT_THAT(run_async(op.step(s, {user_text("hi"), fallback(std::nullopt)}, turn.ctx)),
              ErrorIs("Persisted empty-response fallback has no id"));
  EXPECT_THAT(run_async(op.step(s, {assistant_text("orphan")}, turn.ctx)),
              ErrorIs("state machine conversation has no kickoff message"));
}

}  // namespace
