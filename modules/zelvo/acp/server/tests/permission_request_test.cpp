/*
 * Checks how a question about a tool call goes to the client as a session/request_permission
 * request, and how the client's reply becomes the decision the waiting call gets. The first tests
 * cover the plain conversions: tool call and options to their wire form, and a reply to a
 * permission. The coroutine tests then run the whole path over a served connection:
 * waiting_session stores a turn and registers its request ids, request_tool_permission sends the
 * question, the test plays the client and replies, and decision_of polls the session's
 * confirmation entry. Where an answer is expected, the ids are registered before the question goes
 * out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/permission_request.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::acp {
namespace {

namespace pt = zelvo_provider_types;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using Perm = pt::Permission;
using zelvo_testing::run_io;

// Suspends this coroutine alone. The timer runs on the coroutine's own executor, so the
// connection's work can go on between two polls, which a blocking sleep could hold up.
awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The decision the tool call waiting on `id` got, once it has one (none after a few seconds).
awaitable<std::optional<agents::ConfirmationAnswered>> decision_of(std::shared_ptr<agents::ToolConfirmationEntry> entry,
                                                                   std::string id) {
  // 500 tries with 10 ms between them make about five seconds, and a decision that is already
  // there comes back without a pause. The empty result lets the caller fail an expectation instead
  // of hanging.
  for (int i = 0; i < 500; ++i) {
    if (auto decided = entry->decision(id)) co_return decided;
    co_await pause(std::chrono::milliseconds(10));
  }
  co_return std::nullopt;
}

// Names the same tool and arguments as the requests waiting_session stores, so a question fits the
// stored call. Only the id and the prompt vary.
pt::ToolConfirmationData confirmation(std::string id, std::optional<std::string> prompt = std::nullopt) {
  return pt::ToolConfirmationData{std::move(id), "developer__shell", Json{{"command", "make test"}}, std::move(prompt)};
}

// A stored session whose turn waits for the user on the tool requests `ids`, as the reply
// machine leaves it when it asks for confirmations.
awaitable<std::string> waiting_session(SharedServices& shared, const std::filesystem::path& dir,
                                       std::vector<std::string> ids) {
  auto session = co_await shared.new_session(dir);
  std::vector<pt::Message> turn;
  turn.push_back(pt::with_text(pt::new_user_message(), "run the tests"));
  auto reply = pt::new_assistant_message();
  // All requests go into one assistant message, like parallel calls of a single reply, while each
  // confirmation in the next loop gets a message of its own.
  for (const auto& id : ids) {
    pt::ToolRequest request;
    request.id = id;
    pt::mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    call.arguments = Json{{"command", "make test"}};
    request.tool_call = std::move(call);
    reply.content.emplace_back(std::move(request));
  }
  turn.push_back(std::move(reply));
  for (const auto& id : ids) {
    auto asked = pt::message_with_content(pt::new_assistant_message(), pt::ActionRequired{confirmation(id)});
    // The metadata marks the question as not for the agent. It is still stored with the rest of
    // the turn below.
    asked.metadata.agent_visible = false;
    turn.push_back(std::move(asked));
  }
  for (auto& message : turn) {
    // Stored one by one in turn order: the user's text, the assistant's requests, then one
    // question per id. Each message is moved out, so `turn` must not be read afterwards.
    auto added = co_await session::add_message(*shared.services->store, session.id, std::move(message));
    // EXPECT rather than ASSERT, here and in the other coroutines: ASSERT contains a plain return,
    // which a coroutine may not have. Later code therefore guards its own accesses with an if.
    EXPECT_TRUE(added.has_value());
  }
  auto entry = shared.services->confirmations().for_session(session.id);
  // The tests look the entry up again by session id later, so they depend on for_session giving
  // them the entry that holds these registrations.
  for (const auto& id : ids) entry->register_request(id);
  co_return session.id;
}

// The outer "outcome" is the response's field, the inner one the tag that tells a selection from a
// cancellation. For "allow_once" this gives
// {"outcome":{"outcome":"selected","optionId":"allow_once"}}.
Json selected(std::string option) { return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", std::move(option)}}}}; }

// Takes the id from the request it answers, so a reply can be matched to its question even when
// replies arrive in another order.
Json result_reply(const Json& request, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// The client fails instead of choosing; -32603 is JSON-RPC's code for an internal error. The
// "Error" case expects this to end as a refusal and a log line.
Json error_reply(const Json& request) {
  return Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", Json{{"code", -32603}, {"message", "Internal error"}}}};
}

TEST(PermissionToolCall, PendingOfKindOtherWithTheArgumentsAndThePromptAsItsOnlyContent) {
  const Json arguments{{"command", "make test"}, {"cwd", "/w"}};
  // The title is computed, not written out, so the test requires the question to carry that title
  // and leaves its wording to tool_call_title.
  const auto title = tool_call_title("developer__shell", arguments);
  // Whole objects are compared, so without a prompt the "content" field has to be absent; a null
  // or an empty array would fail.
  EXPECT_EQ(zelvo_acp::encode(permission_tool_call("r1", "developer__shell", arguments, std::nullopt)),
            (Json{{"toolCallId", "r1"}, {"kind", "other"}, {"status", "pending"}, {"title", title}, {"rawInput", arguments}}));
  EXPECT_EQ(zelvo_acp::encode(permission_tool_call("r1", "developer__shell", arguments, std::string("Runs make"))),
            (Json{{"toolCallId", "r1"},
                  {"kind", "other"},
                  {"status", "pending"},
                  {"title", title},
                  {"content", Json::array({Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", "Runs make"}}}}})},
                  {"rawInput", arguments}}));
  // An empty prompt is still a prompt.
  EXPECT_TRUE(permission_tool_call("r1", "x", Json::object(), std::string()).content);
}

TEST(PermissionOption, IdAndNameAreTheKindsText) {
  using K = zelvo_acp::PermissionOptionKind;
  // The id matters beyond display: it is what the client sends back, and answer_to_permission
  // decides by exactly these four texts.
  for (const auto& [kind, text] : std::vector<std::pair<K, std::string>>{{K::AllowOnce, "allow_once"},
                                                                         {K::AllowAlways, "allow_always"},
                                                                         {K::RejectOnce, "reject_once"},
                                                                         {K::RejectAlways, "reject_always"}}) {
    EXPECT_EQ(serialize_permission_option_kind(kind), text);
    EXPECT_EQ(permission_option(kind), (zelvo_acp::PermissionOption{text, text, kind, std::nullopt}));
  }
}

// Case and a leading space count, and a failed request, passed as std::unexpected, is treated like
// a cancelled one. Perm::Cancel is the raw result of the conversion; the tests over a connection
// expect the tool call to get Perm::DenyOnce for it.
TEST(AnswerToPermission, OnlyTheFourExactIdsDecideAnythingElseCancels) {
  const auto picked = [](std::string id) -> PermissionAnswer {
    return zelvo_acp::RequestPermissionResponse{zelvo_acp::SelectedPermissionOutcome{std::move(id), std::nullopt},
                                                std::nullopt};
  };
  const std::vector<std::pair<PermissionAnswer, Perm>> cases{
      {picked("allow_always"), Perm::AlwaysAllow},
      {picked("allow_once"), Perm::AllowOnce},
      {picked("reject_always"), Perm::AlwaysDeny},
      {picked("reject_once"), Perm::DenyOnce},
      {picked("cancel"), Perm::Cancel},
      {picked("Allow_Once"), Perm::Cancel},
      {picked(" allow_once"), Perm::Cancel},
      {picked(""), Perm::Cancel},
      {zelvo_acp::RequestPermissionResponse{zelvo_acp::CancelledPermissionOutcome{}, std::nullopt}, Perm::Cancel},
      {std::unexpected(std::string("peer error -32603: Internal error")), Perm::Cancel},
  };
  // The index names the failing case, as the pairs have no names: 5, for example, is "Allow_Once".
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answer_to_permission(cases[i].first), cases[i].second) << i;
}

struct AnswerCase {
  // Becomes the suffix of the test's name, so it has to be unique, not empty, and made of letters,
  // digits or underscores.
  std::string name;
  // The client's reply (made from the request it answers), and the decision the tool call gets.
  Json (*reply)(const Json& request);
  Perm decided;
  // When true, the error log must hold exactly the one line about the failed request; when false,
  // it must be empty. A cancelled or unknown choice is not a failure in this sense.
  bool logged_failure;
};

// Plays one AnswerCase from the question to the stored decision. The parameters are taken by value
// so that they live in the coroutine's frame and do not depend on the lambda that started it.
awaitable<void> asked_and_answered(boost::asio::any_io_executor ex, std::filesystem::path dir, AnswerCase c) {
  // Set up before anything is served, so the check at the end covers the whole run.
  zelvo_testing::LogCapture errors(*zelvo_common::log_target("zelvo::acp::server"), spdlog::level::err);
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize();
  const std::vector<std::string> waiting{"r1"};
  const auto session_id = co_await waiting_session(shared, dir, waiting);
  // The turn context gets this token, so the test can see whether handling the answer cancelled
  // the turn.
  zelvo_common::CancellationToken turn_cancel;
  TurnContext turn{session_id, turn_cancel};

  auto context = served.connection->context();
  auto question = confirmation("r1", std::string("Runs the test suite"));
  // Must return once the question is sent. The reply is made further down in this same coroutine,
  // so a call that waited for the answer would never finish.
  auto asked = co_await request_tool_permission(shared.services, context, session_id, question, turn);
  EXPECT_TRUE(asked.has_value()) << c.name;
  Json request = co_await served.receive();
  EXPECT_EQ(request["method"], "session/request_permission") << c.name;
  const auto title = tool_call_title("developer__shell", Json{{"command", "make test"}});
  // Json(title).dump() adds the quotes and escapes, so the text stays valid JSON whatever the
  // title holds. Arrays compare in order, so the options must come as allow_always, allow_once,
  // reject_once, reject_always.
  const Json expected_params = Json::parse(R"({"sessionId":")" + session_id + R"(","toolCall":{"toolCallId":"r1",)" +
                                           R"("kind":"other","status":"pending","title":)" + Json(title).dump() +
                                           R"(,"content":[{"type":"content","content":{"type":"text",)" +
                                           R"("text":"Runs the test suite"}}],"rawInput":{"command":"make test"}},)" +
                                           R"("options":[)" +
                                           R"({"optionId":"allow_always","name":"allow_always","kind":"allow_always"},)" +
                                           R"({"optionId":"allow_once","name":"allow_once","kind":"allow_once"},)" +
                                           R"({"optionId":"reject_once","name":"reject_once","kind":"reject_once"},)" +
                                           R"({"optionId":"reject_always","name":"reject_always","kind":"reject_always"}]})");
  EXPECT_EQ(request["params"], expected_params) << c.name;

  Json reply = c.reply(request);
  co_await served.send(reply);
  // Sending the reply does not mean it has been handled, so the decision is polled for and not
  // read straight away.
  auto entry = shared.services->confirmations().for_session(session_id);
  auto decided = co_await decision_of(entry, "r1");
  EXPECT_TRUE(decided) << c.name;
  if (decided) {
    EXPECT_EQ(decided->permission, c.decided) << c.name;
  }
  // The decision is stored in the conversation for the next approval pass.
  auto stored = co_await session::get_session(*shared.services->store, session_id, true);
  EXPECT_TRUE(stored && stored->conversation);
  if (stored && stored->conversation) {
    // The conversation is read once, without polling. This relies on the answer being stored by
    // the time the decision can be seen, and on it being the last message.
    const auto& last = stored->conversation->back();
    EXPECT_EQ(last.content.size(), 1U) << c.name;
    // An empty message or another kind of content ends in a null `response`, which fails the
    // expectation below instead of reading a wrong type.
    const auto* action = last.content.empty() ? nullptr : std::get_if<pt::ActionRequired>(&last.content[0]);
    const auto* response = action ? std::get_if<pt::ToolConfirmationResponseData>(&action->data) : nullptr;
    EXPECT_TRUE(response) << c.name;
    if (response) {
      EXPECT_EQ(*response, (pt::ToolConfirmationResponseData{"r1", c.decided})) << c.name;
    }
  }
  // A refusal or a failed request goes to the tool call as its decision and leaves the turn itself
  // running.
  EXPECT_FALSE(turn_cancel.is_cancelled()) << c.name;
  const auto logged = errors.at("error");
  if (c.logged_failure) {
    // The peer's code and message are kept in the log line, while the tool call learns only that
    // it was refused.
    EXPECT_EQ(logged, std::vector<std::string>{"permission request failed error=peer error -32603: Internal error"})
        << c.name;
  } else {
    EXPECT_TRUE(logged.empty()) << c.name;
  }
  co_await served.close();
}

// Each AnswerCase runs as a test of its own with its own directory, services and connection, so no
// decision carries over from one to the next.
class PermissionAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PermissionAnswers, ReachTheWaitingToolCall) {
  zelvo_testing::TempDir dir;
  const auto c = GetParam();
  run_io([&dir, c](boost::asio::any_io_executor ex) { return asked_and_answered(ex, dir.path(), c); });
}

// A cancelled question is recorded as the refusal it stands for.
INSTANTIATE_TEST_SUITE_P(
    Replies, PermissionAnswers,
    ::testing::Values(
        AnswerCase{"AllowOnce", [](const Json& r) { return result_reply(r, selected("allow_once")); }, Perm::AllowOnce,
                   false},
        AnswerCase{"AllowAlways", [](const Json& r) { return result_reply(r, selected("allow_always")); },
                   Perm::AlwaysAllow, false},
        AnswerCase{"RejectOnce", [](const Json& r) { return result_reply(r, selected("reject_once")); }, Perm::DenyOnce,
                   false},
        AnswerCase{"RejectAlways", [](const Json& r) { return result_reply(r, selected("reject_always")); },
                   Perm::AlwaysDeny, false},
        AnswerCase{"Cancelled",
                   [](const Json& r) { return result_reply(r, Json{{"outcome", Json{{"outcome", "cancelled"}}}}); },
                   Perm::DenyOnce, false},
        AnswerCase{"WrongCase", [](const Json& r) { return result_reply(r, selected("Allow_Always")); }, Perm::DenyOnce,
                   false},
        AnswerCase{"Error", error_reply, Perm::DenyOnce, true}),
    [](const auto& info) { return info.param.name; });

awaitable<void> two_questions_answered_in_reverse(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize();
  const std::vector<std::string> waiting{"r1", "r2"};
  const auto session_id = co_await waiting_session(shared, dir, waiting);
  // This turn has no cancellation token, which the context allows; questions are asked and
  // answered without one.
  const TurnContext turn{session_id, std::nullopt};
  auto context = served.connection->context();
  for (const auto* id : {"r1", "r2"}) {
    auto question = confirmation(id);
    auto asked = co_await request_tool_permission(shared.services, context, session_id, question, turn);
    EXPECT_TRUE(asked.has_value());
  }
  // Neither question waited for its answer; no prompt, no content.
  Json first = co_await served.receive();
  // The two questions are read in the order they were sent, r1 before r2.
  Json second = co_await served.receive();
  EXPECT_EQ(first["params"]["toolCall"]["toolCallId"], "r1");
  EXPECT_FALSE(first["params"]["toolCall"].contains("content"));
  EXPECT_EQ(second["params"]["toolCall"]["toolCallId"], "r2");

  // The later question is answered first, and with another choice, so a mix-up shows: matching
  // replies by arrival would give r1 AlwaysDeny and r2 AllowOnce, the reverse of what is expected
  // below.
  Json reply_second = result_reply(second, selected("reject_always"));
  co_await served.send(reply_second);
  Json reply_first = result_reply(first, selected("allow_once"));
  co_await served.send(reply_first);
  auto entry = shared.services->confirmations().for_session(session_id);
  auto r1 = co_await decision_of(entry, std::string("r1"));
  auto r2 = co_await decision_of(entry, std::string("r2"));
  // decision_of returns an optional, and an empty one is unequal to any value, so a missing
  // decision fails here too.
  EXPECT_EQ(r1, (agents::ConfirmationAnswered{Perm::AllowOnce}));
  EXPECT_EQ(r2, (agents::ConfirmationAnswered{Perm::AlwaysDeny}));
  co_await served.close();
}

TEST(RequestToolPermission, EachAnswerFindsItsOwnToolCall) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return two_questions_answered_in_reverse(ex, dir.path()); });
}

awaitable<void> late_answer(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  zelvo_testing::LogCapture errors(*zelvo_common::log_target("zelvo::acp::server"), spdlog::level::err);
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize();
  const std::vector<std::string> waiting{"r1"};
  const auto session_id = co_await waiting_session(shared, dir, waiting);
  zelvo_common::CancellationToken turn_cancel;
  const TurnContext turn{session_id, turn_cancel};
  // The question went out twice (the session was loaded again meanwhile); the first answer decides.
  auto context = served.connection->context();
  const auto question = confirmation("r1");
  // Both rounds ask about the same tool call r1 but produce separate requests, so two replies can
  // arrive for one waiting call.
  for (int i = 0; i < 2; ++i) {
    auto asked = co_await request_tool_permission(shared.services, context, session_id, question, turn);
    EXPECT_TRUE(asked.has_value());
  }
  Json first = co_await served.receive();
  Json second = co_await served.receive();
  Json reply_first = result_reply(first, selected("allow_once"));
  co_await served.send(reply_first);
  auto entry = shared.services->confirmations().for_session(session_id);
  // The second reply is held back until this decision is there; otherwise it would be open which
  // of the two is handled first.
  auto decided = co_await decision_of(entry, "r1");
  EXPECT_EQ(decided, (agents::ConfirmationAnswered{Perm::AllowOnce}));
  EXPECT_FALSE(turn_cancel.is_cancelled());

  // The choice has to differ from the first one, because the failure expected below is about a
  // different decision.
  Json reply_second = result_reply(second, selected("reject_once"));
  co_await served.send(reply_second);
  // Waits up to about five seconds for the token, the sign that the second reply was handled. Only
  // then does it mean something that r1 still has AllowOnce.
  for (int i = 0; i < 500 && !turn_cancel.is_cancelled(); ++i) co_await pause(std::chrono::milliseconds(10));
  EXPECT_TRUE(turn_cancel.is_cancelled());
  EXPECT_EQ(entry->decision("r1"), (agents::ConfirmationAnswered{Perm::AllowOnce}));
  EXPECT_EQ(errors.at("error"), std::vector<std::string>{"failed to submit tool confirmation session_id=" + session_id +
                                                         " request_id=r1 error=tool confirmation request already has "
                                                         "a different decision"});
  co_await served.close();
}

TEST(RequestToolPermission, ALateAnswerIsLoggedAndCancelsTheTurn) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return late_answer(ex, dir.path()); });
}

awaitable<void> closed_connection(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize();
  // Taken while the connection is open and used after the close, as a turn that is still running
  // would do.
  auto context = served.connection->context();
  co_await served.close();
  const auto question = confirmation("r1");
  const TurnContext turn{"s", std::nullopt};
  const std::string session_id = "s";
  auto asked = co_await request_tool_permission(shared.services, context, session_id, question, turn);
  // The failure comes back from the call itself as an error value. With no question sent there is
  // no reply that could decide the tool call later.
  EXPECT_FALSE(asked.has_value());
  if (!asked) {
    EXPECT_EQ(asked.error().code, -32603);
  }
}

TEST(RequestToolPermission, FailsWhenTheConnectionIsGone) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return closed_connection(ex, dir.path()); });
}

awaitable<void> forwarded_items(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize();
  const std::vector<std::string> waiting{"r1"};
  const auto session_id = co_await waiting_session(shared, dir, waiting);
  const auto message = pt::new_assistant_message();
  const auto context = served.connection->context();
  const TurnContext turn{session_id, std::nullopt};
  // Records of answers ask nothing.
  const std::vector<pt::ActionRequired> answers{
      pt::ActionRequired{pt::ToolConfirmationResponseData{"r1", Perm::AllowOnce}},
      pt::ActionRequired{pt::ElicitationResponseData{"e1", Json::object(), pt::ElicitationAction::Accept}}};
  // The answers go first, so the first message read below also proves they sent nothing: had
  // either produced one, it would arrive before the permission request.
  for (const auto& item : answers) {
    auto forwarded = co_await forward_action_required(served.agent, context, session_id, turn, message, item);
    EXPECT_TRUE(forwarded.has_value());
  }
  const pt::ActionRequired question{confirmation("r1")};
  // Goes through the general entry point for ActionRequired items; the item's type leads to the
  // same question and the same decision path as a direct request_tool_permission call.
  auto forwarded = co_await forward_action_required(served.agent, context, session_id, turn, message, question);
  EXPECT_TRUE(forwarded.has_value());
  Json request = co_await served.receive();
  EXPECT_EQ(request["method"], "session/request_permission");
  EXPECT_EQ(request["params"]["toolCall"]["toolCallId"], "r1");
  Json reply = result_reply(request, selected("allow_always"));
  co_await served.send(reply);
  auto entry = shared.services->confirmations().for_session(session_id);
  auto decided = co_await decision_of(entry, "r1");
  EXPECT_EQ(decided, (agents::ConfirmationAnswered{Perm::AlwaysAllow}));
  co_await served.close();
}

TEST(ForwardActionRequired, AToolConfirmationBecomesAQuestionAndAnswersSendNothing) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return forwarded_items(ex, dir.path()); });
}

}  // namespace
}  // namespace zelvo::acp
