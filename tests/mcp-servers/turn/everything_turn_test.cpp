// Whole turns against the everything server started as a configured stdio extension: a question
// the server asks during a tool call reaches the front end and the answer reaches the server, and
// cancelling a turn during a long tool call ends the turn long before the call would have.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "testing/core/turn_harness.hpp"
#include "testing/mcp_test_servers.hpp"
#include "zelvo/agents/action_required_manager.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace servers = zelvo_testing::mcp_servers;
using Json = nlohmann::ordered_json;
using zelvo::test_support::ScriptedReply;
using zelvo::test_support::tool_call_delta;

class EverythingTurnTest : public turn_testing::TurnHarness {
 protected:
  EverythingTurnTest() { services->extension_starter = {}; }

  static config::ExtensionConfig everything() {
    return config::ExtensionConfig(config::ExtensionConfig::Stdio{
        .name = "everything", .cmd = servers::kNode, .args = {servers::kEverythingEntry, "stdio"}, .timeout = 60});
  }

  // The elicitations the turn showed, answered with `answer` as the front end would.
  std::function<void(const AgentEvent&)> answer_questions(std::string session_id, ElicitationAnswer answer,
                                                          std::vector<pt::ElicitationData>& asked) {
    return [this, session_id, answer, &asked](const AgentEvent& event) {
      const auto* m = std::get_if<MessageEvent>(&event);
      if (!m) return;
      for (const auto& item : m->message.content) {
        const auto* action = std::get_if<pt::ActionRequired>(&item);
        const auto* question = action ? std::get_if<pt::ElicitationData>(&action->data) : nullptr;
        if (!question) continue;
        asked.push_back(*question);
        boost::asio::co_spawn(
            io,
            [this, session_id, id = question->id, answer]() -> boost::asio::awaitable<void> {
              auto reply = pt::new_user_message();
              reply.content.push_back(pt::ActionRequired{pt::ElicitationResponseData{
                  .id = id, .user_data = answer.content.value_or(Json::object()), .action = answer.action}});
              auto submitted = co_await services->action_required->submit_elicitation_response(*store, session_id, id,
                                                                                              answer, reply);
              EXPECT_TRUE(submitted) << submitted.error().message;
            },
            boost::asio::detached);
      }
    };
  }
};

TEST_F(EverythingTurnTest, AServersQuestionDuringACallIsShownAndTheAnswerReachesTheServer) {
  const auto id = new_session(config::ZelvoMode::Auto, {everything()});
  provider->push(ScriptedReply{
      {tool_call_delta("call-ask", "everything__trigger-elicitation-request", Json::object())}, std::nullopt, false});
  provider->push_text("thanks");
  std::vector<pt::ElicitationData> asked;
  ElicitationAnswer answer{.action = pt::ElicitationAction::Accept, .content = Json{{"name", "Norrick"}}};
  auto outcome = run_turn(id, "ask me", answer_questions(id, answer, asked));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Please provide inputs for the following fields:");
  EXPECT_EQ(asked[0].requested_schema.value("required", Json::array()), Json::array({"name"}));
  const auto answers = stored_answers(id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("- Name: Norrick"), std::string::npos) << answers[0];
  EXPECT_EQ(services->action_required->pending_request_count(), 0u);
}

TEST_F(EverythingTurnTest, CancellingDuringALongToolCallEndsTheTurnPromptly) {
  const auto id = new_session(config::ZelvoMode::Auto, {everything()});
  provider->push(ScriptedReply{{tool_call_delta("call-long", "everything__trigger-long-running-operation",
                                                Json{{"duration", 60}, {"steps", 60}})},
                               std::nullopt,
                               false});
  zelvo_common::CancellationToken cancel;
  boost::asio::steady_timer stop(io);
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  // Once the model's call is out, the user stops the turn a moment later, while the call runs.
  auto on_event = [&](const AgentEvent& event) {
    const auto* m = std::get_if<MessageEvent>(&event);
    if (!m || cancelled_at || m->message.role != pt::Role::Assistant) return;
    stop.expires_after(std::chrono::milliseconds(1500));
    stop.async_wait([&](boost::system::error_code) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
  };
  auto outcome = run_turn(id, "take your time", on_event, cancel);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_TRUE(cancelled_at);
  EXPECT_LT(ended - *cancelled_at, std::chrono::seconds(10));
  // The call has its one answer, and no second model call was made.
  const auto answers = stored_answers(id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("call-long: ")) << answers[0];
  EXPECT_EQ(provider->calls().size(), 1u);
}

}  // namespace
}  // namespace zelvo::agents
