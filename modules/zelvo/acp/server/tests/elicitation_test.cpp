/*
 * Follows an MCP server's question through the agent to the client and back. ask opens the
 * question and leaves it pending, forward_elicitation sends it to the client or cancels it, and a
 * client's reply returns over the connection. The tests then compare the answer the waiting
 * request got, the response recorded in the session and the warnings logged. Question carries the
 * pending state from one step to the next. Stray replies and the decoding of answers are tested by
 * direct calls, without a client connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"
#include "zelvo/acp/server/elicitation/elicitation_answers.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::acp {
namespace {

namespace pt = zelvo_provider_types;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using agents::ElicitationAnswer;
using boost::asio::awaitable;
using zelvo_testing::run_io;
using Answered = std::expected<ElicitationAnswer, std::string>;

constexpr auto kAccept = pt::ElicitationAction::Accept;
constexpr auto kDecline = pt::ElicitationAction::Decline;
constexpr auto kCancel = pt::ElicitationAction::Cancel;

const Json kFormSchema = Json::parse(
    R"({"type":"object","properties":{"name":{"type":"string","title":"Name"},"age":{"type":"integer","minimum":0}},"required":["name"]})");

// Suspends the calling coroutine without blocking its thread, so other work on the same executor,
// such as the waiting request, can go on.
awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// An MCP server's question during tool call "tc" of a session, waiting in the agent for the
// user's answer.
struct Question {
  // Empty until ask has registered the tool call's channel; the question's message is then read
  // from it.
  std::optional<agents::ToolCallChannelGuard> guard;
  // Shared with the completion handler of the spawned request, which may run after this struct is
  // gone. The optional is empty while the question waits; once filled, its expected tells an
  // answer from an error.
  std::shared_ptr<std::optional<Answered>> answered = std::make_shared<std::optional<Answered>>();
  // The message the turn forwards, and its item.
  pt::Message message;
  // A copy of the elicitation item in the message; its id is what an answer must name.
  pt::ElicitationData data;
};

// Fills `q` (owned by the caller, so that nothing of it moves while the question waits).
awaitable<void> ask(SharedServices& shared, std::string session_id, Json schema, Question& q) {
  // The order matters: the channel is registered before the request is spawned, because the
  // question comes out of that channel.
  auto& manager = *shared.services->action_required;
  auto guard = manager.register_tool_call_channel(session_id, "tc");
  EXPECT_TRUE(guard);
  // A plain check with co_return stands in for ASSERT_TRUE, whose hidden return statement is not
  // allowed in a coroutine.
  if (!guard) co_return;
  q.guard.emplace(std::move(*guard));
  auto answered = q.answered;
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned and not awaited, since the request finishes only when it is answered or gives up after
  // its 10 seconds. Awaiting it here would keep ask from reading the question, and the caller from
  // answering it.
  boost::asio::co_spawn(executor,
                        manager.request_elicitation(session_id, "tc", "Who is asking?", std::move(schema),
                                                    std::chrono::seconds(10)),
                        [answered](std::exception_ptr e, Answered value) {
                          // A non-null exception pointer means the request coroutine threw, which
                          // no case here expects.
                          EXPECT_FALSE(e);
                          answered->emplace(std::move(value));
                        });
  // Waits until the spawned request has put its question on the channel, so the question is
  // pending when ask returns.
  auto message = co_await q.guard->next();
  EXPECT_TRUE(message);
  if (!message) co_return;
  q.message = std::move(*message);
  // at and get throw if the message has no content or its first item is of another kind, so a
  // wrong shape fails the test instead of leaving data empty.
  q.data = std::get<pt::ElicitationData>(std::get<pt::ActionRequired>(q.message.content.at(0)).data);
}

// The answer the MCP server got, once it has one (none after a few seconds).
awaitable<std::optional<Answered>> answer_of(const Question& q) {
  // At most 500 pauses of 10 ms, about 5 seconds. That is shorter than the 10 seconds given to the
  // request in ask, so a lost answer shows up as an empty result before the request's own timeout
  // can supply one.
  for (int i = 0; i < 500 && !*q.answered; ++i) co_await pause(std::chrono::milliseconds(10));
  co_return *q.answered;
}

// The elicitation answers recorded in the session.
awaitable<std::vector<pt::ElicitationResponseData>> recorded(SharedServices& shared, std::string session_id) {
  std::vector<pt::ElicitationResponseData> out;
  auto stored = co_await session::get_session(*shared.services->store, session_id, true);
  EXPECT_TRUE(stored);
  // A session that cannot be loaded fails the check above and yields an empty list.
  if (!stored || !stored->conversation) co_return out;
  // Responses are gathered in conversation order with repeats kept, so comparing the whole list
  // also catches an answer recorded twice.
  for (const auto& message : *stored->conversation)
    for (const auto& item : message.content)
      if (const auto* action = std::get_if<pt::ActionRequired>(&item))
        if (const auto* data = std::get_if<pt::ElicitationResponseData>(&action->data)) out.push_back(*data);
  co_return out;
}

zelvo_testing::LogCapture capture_warnings() {
  return zelvo_testing::LogCapture(*zelvo_common::log_target("zelvo::acp::server::elicitation"), spdlog::level::warn);
}

// Client capabilities that declare form elicitation, which a question needs in order to be sent to
// the client.
const Json kFormClient = Json{{"elicitation", Json{{"form", Json::object()}}}};

// A client reply with its three expected effects: the answer to the MCP server, the record in the
// session and the warnings.
struct ReplyCase {
  std::string name;
  // The client's reply to the request, by its id.
  Json (*reply)(const Json& id);
  ElicitationAnswer answer;
  // Kept apart from the answer because the two differ for decline and cancel: the MCP server gets
  // no content, while the session records an empty object.
  Json recorded_data;
  std::vector<std::string> warnings;  // "{id}" stands for the elicitation id, "{session}" for the session
};

// Puts run-time ids into an expected warning: with session "s1", "session_id={session}" becomes
// "session_id=s1". The search starts from the beginning after each replacement, so a value must
// not contain its own mark.
std::string filled(std::string text, const std::string& id, const std::string& session) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{id}", id}, {"{session}", session}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
  return text;
}

awaitable<void> forwarded_and_answered(boost::asio::any_io_executor ex, std::filesystem::path dir, ReplyCase c) {
  zelvo_testing::LogCapture warnings(*zelvo_common::log_target("zelvo::acp::server::elicitation"), spdlog::level::warn);
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  // Has to come before the forwarding, which depends on the capabilities declared here.
  co_await served.initialize(kFormClient);
  const auto session = co_await shared.new_session(dir);
  Question q;
  co_await ask(shared, session.id, kFormSchema, q);
  auto context = served.connection->context();
  // Returns once the request is on its way, without waiting for the reply; this same coroutine
  // sends the reply further down, so waiting here would never end.
  auto forwarded = co_await forward_elicitation(served.agent, context, session.id, q.message, q.data);
  EXPECT_TRUE(forwarded.has_value()) << c.name;

  Json request = co_await served.receive();
  EXPECT_EQ(request["method"], "elicitation/create") << c.name;
  // Built with the function the server code offers for message metadata, so the comparison checks
  // that the message's metadata is attached, not what it contains.
  Json meta = Json::object();
  add_message_meta(meta, q.message, false);
  const Json expected{{"sessionId", session.id},
                      {"message", "Who is asking?"},
                      {"_meta", meta},
                      {"mode", "form"},
                      {"requestedSchema", kFormSchema}};
  EXPECT_EQ(request["params"], expected) << c.name;
  // Nothing is answered before the client replies.
  EXPECT_FALSE(*q.answered) << c.name;

  // The reply must carry the id of the request just received, because JSON-RPC matches the two by
  // it.
  Json reply = c.reply(request["id"]);
  co_await served.send(reply);
  auto answered = co_await answer_of(q);
  // Two levels are checked: the optional says whether an answer came in time, the expected whether
  // it is an answer or an error.
  EXPECT_TRUE(answered && *answered) << c.name;
  if (answered && *answered) {
    EXPECT_EQ(**answered, c.answer) << c.name;
  }
  auto stored = co_await recorded(shared, session.id);
  // One record is expected, with the action the MCP server was told. For an unknown action or an
  // error reply that is cancel, not what the client sent.
  EXPECT_EQ(stored, (std::vector<pt::ElicitationResponseData>{{q.data.id, c.recorded_data, c.answer.action}})) << c.name;
  std::vector<std::string> expected_warnings;
  // The elicitation and session ids exist only once the test runs, so the marks are filled in here
  // and not in the case table.
  for (const auto& w : c.warnings) expected_warnings.push_back(filled(w, q.data.id, session.id));
  // The whole list is compared, so a case with no warnings listed also requires that none was
  // logged.
  EXPECT_EQ(warnings.at("warning"), expected_warnings) << c.name;
  co_await served.close();
}

class ElicitationReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ElicitationReplies, ReachTheWaitingMcpRequestAndTheSession) {
  zelvo_testing::TempDir dir;
  const auto c = GetParam();
  // The lambda is no coroutine itself: it hands its values to one that takes its parameters by
  // value, so the running coroutine does not depend on the lambda's captures.
  run_io([&dir, c](boost::asio::any_io_executor ex) { return forwarded_and_answered(ex, dir.path(), c); });
}

// Wraps a value in a JSON-RPC success envelope that answers the given id.
Json result(const Json& id, Json value) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }

// Accept without content, or with content that is no object, gives the MCP server an empty object.
// An unknown action and an error reply both become cancel and leave one warning; the content sent
// with "postpone" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Actions, ElicitationReplies,
    ::testing::Values(
        ReplyCase{"AcceptWithContent",
                  [](const Json& id) {
                    return result(id, Json{{"action", "accept"}, {"content", Json{{"name", "Norrick"}, {"age", 40}}}});
                  },
                  {kAccept, Json{{"name", "Norrick"}, {"age", 40}}},
                  Json{{"name", "Norrick"}, {"age", 40}},
                  {}},
        ReplyCase{"AcceptWithoutContent", [](const Json& id) { return result(id, Json{{"action", "accept"}}); },
                  {kAccept, Json::object()}, Json::object(), {}},
        ReplyCase{"AcceptWithContentThatIsNoObject",
                  [](const Json& id) { return result(id, Json{{"action", "accept"}, {"content", "Norrick"}}); },
                  {kAccept, Json::object()}, Json::object(), {}},
        ReplyCase{"Decline", [](const Json& id) { return result(id, Json{{"action", "decline"}}); },
                  {kDecline, std::nullopt}, Json::object(), {}},
        ReplyCase{"Cancel", [](const Json& id) { return result(id, Json{{"action", "cancel"}}); },
                  {kCancel, std::nullopt}, Json::object(), {}},
        ReplyCase{"UnknownAction",
                  [](const Json& id) { return result(id, Json{{"action", "postpone"}, {"content", Json{{"a", 1}}}}); },
                  {kCancel, std::nullopt},
                  Json::object(),
                  {"Unsupported ACP elicitation action action=postpone"}},
        ReplyCase{"Error",
                  [](const Json& id) {
                    // An error envelope has no result and so no action to decode. -32601 is the
                    // JSON-RPC code for an unknown method, as from a client that does not know
                    // elicitation/create.
                    return Json{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"error", Json{{"code", -32601}, {"message", "Method not found"}}}};
                  },
                  {kCancel, std::nullopt},
                  Json::object(),
                  {"ACP elicitation request failed error=peer error -32601: Method not found session_id={session} "
                   "elicitation_id={id}"}}),
    [](const auto& info) { return info.param.name; });

// A client's capabilities and a question that together must be settled without asking the client,
// and the warning that gives the reason.
struct LocalCase {
  std::string name;
  Json client;
  Json schema;
  std::string warning;  // "{id}" and "{session}" as above
};

// Questions the client is never asked: the MCP server gets cancel at once, the session records
// it, and the turn goes on.
awaitable<void> cancelled_locally(boost::asio::any_io_executor ex, std::filesystem::path dir, LocalCase c) {
  auto warnings = capture_warnings();
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize(c.client);
  const auto session = co_await shared.new_session(dir);
  Question q;
  co_await ask(shared, session.id, c.schema, q);
  auto context = served.connection->context();
  auto forwarded = co_await forward_elicitation(served.agent, context, session.id, q.message, q.data);
  // Success although nothing was sent: an unsupported question is no failure of the turn.
  EXPECT_TRUE(forwarded.has_value()) << c.name;
  auto answered = co_await answer_of(q);
  EXPECT_TRUE(answered && *answered) << c.name;
  if (answered && *answered) {
    EXPECT_EQ(**answered, (ElicitationAnswer{kCancel, std::nullopt})) << c.name;
  }
  auto stored = co_await recorded(shared, session.id);
  EXPECT_EQ(stored, (std::vector<pt::ElicitationResponseData>{{q.data.id, Json::object(), kCancel}})) << c.name;
  // Exactly one warning is expected, so a second log line for the same question would fail the
  // case.
  EXPECT_EQ(warnings.at("warning"), std::vector<std::string>{filled(c.warning, q.data.id, session.id)}) << c.name;
  // Closing first lets the receive below report the end of the stream instead of waiting for a
  // message.
  co_await served.close();
  // Nothing reached the client.
  auto left = co_await served.client->receive();
  // The outer value says that receiving worked, the inner one is a message if there was any; its
  // text is printed on failure.
  EXPECT_TRUE(left && !*left) << c.name << " " << (left && *left ? **left : std::string());
}

class LocalCancel : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalCancel, AnswersTheServerAtOnce) {
  zelvo_testing::TempDir dir;
  const auto c = GetParam();
  run_io([&dir, c](boost::asio::any_io_executor ex) { return cancelled_locally(ex, dir.path(), c); });
}

// The first two cases are refused for what the client declared, the third for the question itself:
// a text under "url" makes it a URL elicitation, even with a client that supports forms.
INSTANTIATE_TEST_SUITE_P(
    Questions, LocalCancel,
    ::testing::Values(
        LocalCase{"ClientWithoutElicitation", Json::object(), kFormSchema,
                  "ACP client does not support form elicitation session_id={session} elicitation_id={id}"},
        // Only URL elicitation declared is not enough.
        LocalCase{"ClientWithUrlElicitationOnly", Json{{"elicitation", Json{{"url", Json::object()}}}}, kFormSchema,
                  "ACP client does not support form elicitation session_id={session} elicitation_id={id}"},
        LocalCase{"UrlMode", kFormClient, Json{{"url", "https://example.com/sign-in"}, {"elicitationId", "x"}},
                  "ACP URL elicitation is not supported session_id={session} elicitation_id={id}"}),
    [](const auto& info) { return info.param.name; });

awaitable<void> url_key_of_another_kind(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize(kFormClient);
  const auto session = co_await shared.new_session(dir);
  // The url is the number 5 and not a text, so it must not turn the question into URL mode.
  const Json schema{{"type", "object"}, {"url", 5}, {"properties", Json{{"ok", Json{{"type", "boolean"}}}}}};
  Question q;
  co_await ask(shared, session.id, schema, q);
  auto context = served.connection->context();
  auto forwarded = co_await forward_elicitation(served.agent, context, session.id, q.message, q.data);
  EXPECT_TRUE(forwarded.has_value());
  Json request = co_await served.receive();
  EXPECT_EQ(request["method"], "elicitation/create");
  // The question is sent as a form, but the url key is left out; type and properties arrive
  // unchanged.
  EXPECT_EQ(request["params"]["requestedSchema"], (Json{{"type", "object"}, {"properties", schema["properties"]}}));
  Json reply = result(request["id"], Json{{"action", "accept"}, {"content", Json{{"ok", true}}}});
  co_await served.send(reply);
  auto answered = co_await answer_of(q);
  EXPECT_TRUE(answered && *answered);
  if (answered && *answered) {
    EXPECT_EQ(**answered, (ElicitationAnswer{kAccept, Json{{"ok", true}}}));
  }
  co_await served.close();
}

TEST(ForwardElicitation, AUrlKeyThatIsNoTextIsAFormLikeAnyOther) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return url_key_of_another_kind(ex, dir.path()); });
}

awaitable<void> unreadable_schema(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  auto warnings = capture_warnings();
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize(kFormClient);
  const auto session = co_await shared.new_session(dir);
  // "date" is not among the five property types listed in the expected error, so the schema cannot
  // be parsed.
  const Json schema{{"type", "object"}, {"properties", Json{{"when", Json{{"type", "date"}}}}}};
  Question q;
  co_await ask(shared, session.id, schema, q);
  auto context = served.connection->context();
  auto forwarded = co_await forward_elicitation(served.agent, context, session.id, q.message, q.data);
  // Unlike an unsupported question, which lets the turn go on, an unreadable schema is returned as
  // an error.
  EXPECT_FALSE(forwarded.has_value());
  if (!forwarded) {
    // -32603 is the JSON-RPC code for an internal error; the parser's reason is in data, while the
    // message stays general.
    EXPECT_EQ(forwarded.error().code, -32603);
    EXPECT_EQ(forwarded.error().message, "Internal error");
    EXPECT_EQ(forwarded.error().data,
              Json("Failed to parse ACP elicitation schema: unknown variant `date`, expected one of `string`, "
                   "`number`, `integer`, `boolean`, `array`"));
  }
  // The error does not leave the MCP server hanging: the question is cancelled as well, and the
  // cancel is recorded below.
  auto answered = co_await answer_of(q);
  EXPECT_TRUE(answered && *answered);
  if (answered && *answered) {
    EXPECT_EQ((*answered)->action, kCancel);
  }
  auto stored = co_await recorded(shared, session.id);
  EXPECT_EQ(stored, (std::vector<pt::ElicitationResponseData>{{q.data.id, Json::object(), kCancel}}));
  // The failure is reported through the returned error, so no warning is logged besides.
  EXPECT_TRUE(warnings.at("warning").empty());
  co_await served.close();
  auto left = co_await served.client->receive();
  EXPECT_TRUE(left && !*left);
}

TEST(ForwardElicitation, AnUnreadableSchemaCancelsAndFailsTheTurn) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return unreadable_schema(ex, dir.path()); });
}

awaitable<void> connection_gone(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  SharedServices shared(ex, dir);
  Served served(ex, shared.services);
  co_await served.initialize(kFormClient);
  const auto session = co_await shared.new_session(dir);
  Question q;
  co_await ask(shared, session.id, kFormSchema, q);
  auto context = served.connection->context();
  // The context is taken while the connection is open and used after it closes, so the forwarding
  // reaches the point of sending and fails there.
  co_await served.close();
  auto forwarded = co_await forward_elicitation(served.agent, context, session.id, q.message, q.data);
  EXPECT_FALSE(forwarded.has_value());
  if (!forwarded) {
    EXPECT_EQ(forwarded.error().code, -32603);
  }
  // The MCP server must be told cancel even though the request could not be sent; otherwise it
  // would wait for a reply that cannot come.
  auto answered = co_await answer_of(q);
  EXPECT_TRUE(answered && *answered);
  if (answered && *answered) {
    EXPECT_EQ((*answered)->action, kCancel);
  }
}

TEST(ForwardElicitation, ARequestThatCannotBeSentCancelsAndFails) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return connection_gone(ex, dir.path()); });
}

// Replies that find no question: the wrong session's, and one for an id nobody asked under.
awaitable<void> stray_replies(boost::asio::any_io_executor ex, std::filesystem::path dir) {
  auto warnings = capture_warnings();
  SharedServices shared(ex, dir);
  // Both sessions live in the same store, so the wrong one exists and is refused for not owning
  // the question, not for being missing.
  const auto asking = co_await shared.new_session(dir);
  const auto other = co_await shared.new_session(dir);
  Question q;
  co_await ask(shared, asking.id, kFormSchema, q);
  // The handler needs just the store and the manager of pending questions, so this test does
  // without an agent or a client.
  const agents::ElicitationAnswerServices services{shared.services->store, shared.services->action_required};
  const zelvo_jsonrpc::Answer accepted = Json{{"action", "accept"}, {"content", Json{{"name", "x"}}}};

  co_await handle_elicitation_answer(services, other.id, q.data.id, accepted);
  // Has the form of an id, but no question was asked under it, so the lookup itself must fail.
  const std::string unknown = "5a0f8f5e-0000-4000-8000-000000000000";
  co_await handle_elicitation_answer(services, asking.id, unknown, accepted);
  // Neither stray reply may settle the question or, as checked next, leave a record in either
  // session.
  EXPECT_FALSE(*q.answered);
  auto in_asking = co_await recorded(shared, asking.id);
  auto in_other = co_await recorded(shared, other.id);
  EXPECT_TRUE(in_asking.empty());
  EXPECT_TRUE(in_other.empty());
  // The warnings follow the order of the two calls. They name the session the reply came for, and
  // the first also names the session that owns the question.
  EXPECT_EQ(warnings.at("warning"),
            (std::vector<std::string>{
                "Failed to record ACP elicitation response error=Request " + q.data.id + " belongs to session " +
                    asking.id + ", not " + other.id + " session_id=" + other.id + " elicitation_id=" + q.data.id,
                "Failed to record ACP elicitation response error=Request not found: " + unknown +
                    " session_id=" + asking.id + " elicitation_id=" + unknown}));

  // The question is still open for its own session.
  co_await handle_elicitation_answer(services, asking.id, q.data.id, accepted);
  // The same reply now succeeds under the right session, which shows that the stray ones did not
  // use up the question.
  auto answered = co_await answer_of(q);
  EXPECT_TRUE(answered && *answered);
  if (answered && *answered) {
    EXPECT_EQ(**answered, (ElicitationAnswer{kAccept, Json{{"name", "x"}}}));
  }
}

TEST(HandleElicitationAnswer, AReplyThatFindsNoQuestionOnlyWarns) {
  zelvo_testing::TempDir dir;
  run_io([&dir](boost::asio::any_io_executor ex) { return stray_replies(ex, dir.path()); });
}

// Content counts only with accept, where anything but an object becomes an empty one: the array
// [1] gives {}. The content sent with decline is dropped.
TEST(DecodeElicitationAnswer, ByAction) {
  auto warnings = capture_warnings();
  const std::vector<std::pair<zelvo_acp::CreateElicitationResponse, ElicitationAnswer>> cases{
      {{"accept", Json{{"a", 1}}, std::nullopt}, {kAccept, Json{{"a", 1}}}},
      {{"accept", std::nullopt, std::nullopt}, {kAccept, Json::object()}},
      {{"accept", Json::array({1}), std::nullopt}, {kAccept, Json::object()}},
      {{"decline", Json{{"a", 1}}, std::nullopt}, {kDecline, std::nullopt}},
      {{"cancel", std::nullopt, std::nullopt}, {kCancel, std::nullopt}},
      {{"Accept", Json{{"a", 1}}, std::nullopt}, {kCancel, std::nullopt}},
  };
  for (const auto& [response, answer] : cases) EXPECT_EQ(decode_elicitation_answer(response), answer) << response.action;
  // Action names are matched by case, so "Accept" is unknown and cancels; it is the one response
  // of the six that warns.
  EXPECT_EQ(warnings.at("warning"), std::vector<std::string>{"Unsupported ACP elicitation action action=Accept"});
}

}  // namespace
}  // namespace zelvo::acp
