/*
 * Tests how an answer given to an elicitation reaches the waiting question and the stored
 * conversation of its session. In the fixture, ask() starts a question and takes it from the tool
 * call's stream, and answer() runs the recording on the same io_context. The tests then look at
 * the question's result, at the conversations read back from the store and at the captured
 * warnings. The recording coroutine returns no value, so a refusal shows only in the log. A
 * question has to be asked before it can be answered, since its id is made on the way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/core/store_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/acp_elicitation.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using session::test_support::OpenedStore;
using session::test_support::run_async;
using session::test_support::TempDir;
using Answered = std::expected<ElicitationAnswer, std::string>;

// Gives null unless the message holds exactly one content item and that item is an elicitation
// response. The pointer leads into the message, so the message must outlive its use.
const pt::ElicitationResponseData* response_of(const pt::Message& message) {
  if (message.content.size() != 1) return nullptr;
  const auto* action = std::get_if<pt::ActionRequired>(&message.content[0]);
  return action ? std::get_if<pt::ElicitationResponseData>(&action->data) : nullptr;
}

TEST(ElicitationResponseMessage, RecordsTheAnswerHiddenFromTheUser) {
  struct Case {
    const char* name;
    ElicitationAnswer answer;
    // What the message should carry: the content unchanged for an accept, whatever its JSON kind,
    // and an empty object for a decline or a cancel.
    Json user_data;
  };
  const Case cases[] = {
      {"accept with fields", {pt::ElicitationAction::Accept, Json{{"path", "/r"}, {"n", 2}}}, Json{{"path", "/r"}, {"n", 2}}},
      {"accept with null", {pt::ElicitationAction::Accept, Json(nullptr)}, Json(nullptr)},
      {"accept with a number", {pt::ElicitationAction::Accept, Json(7)}, Json(7)},
      {"accept with a list", {pt::ElicitationAction::Accept, Json::array({"a"})}, Json::array({"a"})},
      {"decline", {pt::ElicitationAction::Decline, std::nullopt}, Json::object()},
      // Content that came with a refusal is not recorded.
      {"cancel", {pt::ElicitationAction::Cancel, Json{{"x", 1}}}, Json::object()},
  };
  for (const auto& c : cases) {
    // Taken before the message is built, so its creation time can be equal or later but not
    // earlier. No upper bound is checked, which keeps a slow run from failing.
    const auto before = std::time(nullptr);
    const auto message = elicitation_response_message("req-1", c.answer);
    EXPECT_EQ(message.role, pt::Role::User) << c.name;
    ASSERT_TRUE(message.id) << c.name;
    EXPECT_TRUE(message.id->starts_with("msg_")) << *message.id;
    // The 4 characters of "msg_" and 36 more.
    EXPECT_EQ(message.id->size(), 40U) << *message.id;
    EXPECT_GE(message.created, before) << c.name;
    EXPECT_FALSE(message.metadata.user_visible) << c.name;
    EXPECT_TRUE(message.metadata.agent_visible) << c.name;
    const auto* data = response_of(message);
    ASSERT_NE(data, nullptr) << c.name;
    EXPECT_EQ(data->id, "req-1") << c.name;
    EXPECT_EQ(data->user_data, c.user_data) << c.name;
    EXPECT_EQ(data->action, c.answer.action) << c.name;
  }
  // Even the same request and answer get a new message id on each call.
  EXPECT_NE(elicitation_response_message("r", {}).id, elicitation_response_message("r", {}).id);
}

// Session a has a tool call whose MCP server asks a question; the test answers it as the ACP
// server would.
class AcpElicitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* id : {&session_a, &session_b}) {
      auto created = run_async(
          session::create_session(opened.store, work.path(), "s", session::SessionType::Acp, config::ZelvoMode::Auto));
      ASSERT_TRUE(created);
      *id = created->id;
    }
    // The stream must exist before ask(), which reads the question from it. The guard is kept in a
    // member because the registration ends when the guard goes away.
    auto registered = manager->register_tool_call_channel(session_a, "tc");
    ASSERT_TRUE(registered);
    guard.emplace(std::move(*registered));
  }

  // Asks the question and runs until it waits; gives its id.
  std::string ask() {
    boost::asio::co_spawn(io, manager->request_elicitation(session_a, "tc", "Your name?", Json{{"type", "object"}}, 5s),
                          [this](std::exception_ptr e, Answered value) {
                            EXPECT_FALSE(e);
                            answered.emplace(std::move(value));
                          });
    // poll() runs only what is ready and then returns, which brings the question as far as its
    // wait. run() would stay here until the 5 s time-out, as nobody has answered yet.
    io.poll();
    auto question = guard->try_next();
    EXPECT_TRUE(question);
    const auto* action = question ? std::get_if<pt::ActionRequired>(&question->content.at(0)) : nullptr;
    const auto* data = action ? std::get_if<pt::ElicitationData>(&action->data) : nullptr;
    // A function that returns a value cannot use ASSERT, so a missing question is reported here
    // and an empty id is returned.
    EXPECT_TRUE(data);
    return data ? data->id : std::string();
  }

  // Records an answer given in `session_id` under `id`, and runs until the recording has ended.
  void answer(std::string session_id, std::string id, ElicitationAnswer given) {
    // The ids are views for the call: they live as long as the test.
    const auto& s = kept.emplace_back(std::move(session_id));
    // A std::list does not move its elements when it grows, so the reference taken for the session
    // id stays good after this second insertion. A vector could move it.
    const auto& i = kept.emplace_back(std::move(id));
    // The callback writes to this local, so the function must not return before the recording has
    // ended. The loop below steps until then; io.run() would also wait for the question, which
    // stays open after a refused answer.
    bool done = false;
    boost::asio::co_spawn(io, record_acp_elicitation(services, s, i, std::move(given)), [&done](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    // The store writes on a thread of its own; the question may still be waiting afterwards.
    while (!done && io.run_one() > 0) {
    }
    // Lets the question resume and set `answered` if the recording has just woken it.
    io.poll();
  }

  // Reads the session back from the store, so the tests see what was really written and not a copy
  // held in memory.
  std::vector<pt::Message> conversation(const std::string& session_id) {
    auto s = run_async(session::get_session(opened.store, session_id, true));
    EXPECT_TRUE(s);
    return s && s->conversation ? *s->conversation : std::vector<pt::Message>{};
  }

  OpenedStore opened;
  TempDir work;
  std::shared_ptr<ActionRequiredManager> manager = std::make_shared<ActionRequiredManager>();
  // The store belongs to the fixture, so the shared pointer gets a deleter that does nothing. The
  // members it uses are declared above it and so are built before it and destroyed after it.
  ElicitationAnswerServices services{
      std::shared_ptr<session::SessionStore>(&opened.store, [](session::SessionStore*) {}), manager};
  std::string session_a, session_b;
  std::optional<ToolCallChannelGuard> guard;
  boost::asio::io_context io;
  std::optional<Answered> answered;
  std::list<std::string> kept;
  // Googletest builds a new fixture for each test, so no warnings are carried over from one test
  // to the next.
  zelvo_testing::LogCapture warnings{*zelvo_common::log_target("zelvo::acp::server::elicitation"),
                                     spdlog::level::warn};
};

TEST_F(AcpElicitationTest, TheAnswerWakesTheQuestionAndIsRecordedInItsSession) {
  const auto id = ask();
  const ElicitationAnswer given{pt::ElicitationAction::Accept, Json{{"name", "Norrick"}}};
  answer(session_a, id, given);
  ASSERT_TRUE(answered && *answered);
  // The first star opens the optional, which is set once the question has ended; the second opens
  // the expected, which holds an answer and not an error text.
  EXPECT_EQ(**answered, given);
  const auto stored = conversation(session_a);
  ASSERT_EQ(stored.size(), 1U);
  const auto* data = response_of(stored[0]);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, (pt::ElicitationResponseData{id, Json{{"name", "Norrick"}}, pt::ElicitationAction::Accept}));
  EXPECT_FALSE(stored[0].metadata.user_visible);
  EXPECT_TRUE(stored[0].metadata.agent_visible);
  EXPECT_TRUE(warnings.at("warning").empty());
}

TEST_F(AcpElicitationTest, AnAnswerForAnotherSessionIsOnlyLoggedAndTheQuestionStaysOpen) {
  const auto id = ask();
  answer(session_b, id, {pt::ElicitationAction::Decline, std::nullopt});
  // Still empty, which means the question is waiting: neither an answer nor an error has come back
  // to it.
  EXPECT_FALSE(answered);
  EXPECT_TRUE(conversation(session_a).empty());
  EXPECT_TRUE(conversation(session_b).empty());
  EXPECT_EQ(warnings.at("warning"),
            std::vector<std::string>{"Failed to record ACP elicitation response error=Request " + id +
                                     " belongs to session " + session_a + ", not " + session_b +
                                     " session_id=" + session_b + " elicitation_id=" + id});

  answer(session_a, id, {pt::ElicitationAction::Decline, std::nullopt});
  // Finishes whatever the question still has to do, in case it had not resumed by the end of
  // answer().
  io.run();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->action, pt::ElicitationAction::Decline);
  ASSERT_EQ(conversation(session_a).size(), 1U);
  // The conversation is a temporary here; it lives until the comparison is done, so the pointer
  // into it is still good.
  EXPECT_EQ(response_of(conversation(session_a)[0])->user_data, Json::object());
}

TEST_F(AcpElicitationTest, AnUnknownIdChangesNothing) {
  run_async(record_acp_elicitation(services, session_a, "nope", {pt::ElicitationAction::Cancel, std::nullopt}));
  EXPECT_TRUE(conversation(session_a).empty());
  EXPECT_EQ(warnings.at("warning"),
            std::vector<std::string>{"Failed to record ACP elicitation response error=Request not found: nope session_id=" +
                                     session_a + " elicitation_id=nope"});
  // Called directly, the same refusal comes back as an error value, which the recording coroutine
  // above put into the log.
  auto direct = run_async(respond_to_elicitation(services, session_a, "nope", {}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "Request not found: nope");
}

// A sub-agent's question is shown in the parent session under a forwarded id.
TEST_F(AcpElicitationTest, AForwardedIdIsAnsweredInTheSubAgentsSession) {
  const auto id = ask();
  // The session that shows the question comes first, then the one that asked it: session_b plays
  // the parent and session_a the sub-agent.
  const auto forwarded = manager->forward_request(session_b, session_a, id);

  answer("elsewhere", forwarded, {pt::ElicitationAction::Cancel, std::nullopt});
  EXPECT_FALSE(answered);
  EXPECT_EQ(warnings.at("warning"),
            std::vector<std::string>{"Failed to record ACP elicitation response error=Request " + forwarded +
                                     " was not forwarded to session elsewhere session_id=elsewhere elicitation_id=" +
                                     forwarded});

  answer(session_b, forwarded, {pt::ElicitationAction::Accept, Json{{"ok", true}}});
  io.run();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->content, (Json{{"ok", true}}));
  EXPECT_TRUE(conversation(session_b).empty());
  const auto stored = conversation(session_a);
  ASSERT_EQ(stored.size(), 1U);
  // The answer is stored under the question's own id, not under the forwarded one the parent used.
  EXPECT_EQ(response_of(stored[0])->id, id);
  // Still only the warning from the refused first attempt; the accepted answer added none.
  EXPECT_EQ(warnings.at("warning").size(), 1U);
}

TEST_F(AcpElicitationTest, ASecondAnswerStoresNothingMore) {
  const auto id = ask();
  // Both answers are under way before the question has taken the first.
  boost::asio::co_spawn(io, record_acp_elicitation(services, session_a, id, {pt::ElicitationAction::Accept, Json(1)}),
                        boost::asio::detached);
  boost::asio::co_spawn(io, record_acp_elicitation(services, session_a, id, {pt::ElicitationAction::Accept, Json(2)}),
                        boost::asio::detached);
  // Nothing spawned above has run yet, so both recordings start here, in the order they were
  // spawned, and the first one wins.
  io.run();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->content, Json(1));
  EXPECT_EQ(conversation(session_a).size(), 1U);
  // Only the start of the text is compared. The second answer can find the request completed or
  // already removed, depending on how far the question has got, and both errors begin with
  // "Request ".
  const auto logged = warnings.at("warning");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_TRUE(logged[0].starts_with("Failed to record ACP elicitation response error=Request ")) << logged[0];
}

}  // namespace
}  // namespace zelvo::agents
