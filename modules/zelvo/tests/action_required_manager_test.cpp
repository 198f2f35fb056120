#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using session::test_support::OpenedStore;
using session::test_support::run_async;
using session::test_support::TempDir;

class ElicitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* id : {&session_a, &session_b}) {
      auto created = run_async(
          session::create_session(opened.store, work.path(), "s", session::SessionType::User, config::ZelvoMode::Auto));
      ASSERT_THAT(created, HasValue());
      *id = created->id;
    }
  }

  AgentResult<void> submit(const std::string& session_id, const std::string& request_id, ElicitationAnswer answer) {
    auto message = pt::with_text(pt::new_user_message(), "answer");
    return run_async(manager.submit_elicitation_response(opened.store, session_id, request_id, std::move(answer),
                                                         std::move(message)));
  }

  std::size_t stored_messages(const std::string& session_id) {
    auto s = run_async(session::get_session(opened.store, session_id, true));
    EXPECT_TRUE(s);
    return s && s->conversation ? s->conversation->size() : 0;
  }

  OpenedStore opened;
  TempDir work;
  ActionRequiredManager manager;
  std::string session_a, session_b;
};

TEST_F(ElicitationTest, TheAnswerReachesTheWaitingRequesterAndTheMessageIsStored) {
  auto requester = manager.begin_elicitation("e1", session_a);
  const ElicitationAnswer accepted{pt::ElicitationAction::Accept, nlohmann::ordered_json{{"name", "x"}}};
  ASSERT_TRUE(submit(session_a, "e1", accepted));
  auto received = run_async(requester->wait(zelvo_common::CancellationToken{}));
  EXPECT_EQ(received, accepted);
  EXPECT_EQ(stored_messages(session_a), 1u);

  auto again = submit(session_a, "e1", accepted);
  ASSERT_THAT(again, ErrorIs("Request already completed: e1"));
  EXPECT_EQ(stored_messages(session_a), 1u);
}

TEST_F(ElicitationTest, RefusedAnswersStoreNothing) {
  auto requester = manager.begin_elicitation("e1", session_a);
  const ElicitationAnswer declined{pt::ElicitationAction::Decline, std::nullopt};
  struct Case {
    std::string session;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases{
      {session_a, "nope", "Request not found: nope"},
      {session_b, "e1", "Request e1 belongs to session " + session_a + ", not " + session_b},
  };
  for (const auto& c : cases) {
    auto refused = submit(c.session, c.request, declined);
    ASSERT_FALSE(refused) << c.request;
    EXPECT_EQ(refused.error().message, c.error);
  }
  requester.reset();
  auto closed = submit(session_a, "e1", declined);
  ASSERT_THAT(closed, ErrorIs("Response channel closed"));
  EXPECT_EQ(stored_messages(session_a), 0u);
  EXPECT_EQ(stored_messages(session_b), 0u);
}

TEST_F(ElicitationTest, ReleasingTheSessionForgetsItsElicitations) {
  auto requester = manager.begin_elicitation("e1", session_a);
  manager.drop_session_requests(session_a);
  auto gone = submit(session_a, "e1", ElicitationAnswer{});
  ASSERT_THAT(gone, ErrorIs("Request not found: e1"));
  zelvo_common::CancellationToken cancel;
  cancel.cancel();
  EXPECT_FALSE(run_async(requester->wait(cancel)));
}

}  // namespace
}  // namespace zelvo::agents
