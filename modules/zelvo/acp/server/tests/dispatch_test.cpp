/*
 * Drives an in-process agent through its JSON-RPC connection and checks what initialize records
 * and how notifications are handled; the retry records and request tags are tested by calling
 * their functions directly. The connection tests build a Served over a temporary directory inside
 * run_io, send messages as the client, then look at the agent's state or the captured log.
 * Notifications have no reply, so those tests send a request afterwards and take its answer as the
 * sign that the notifications have been handled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;
using zelvo_testing::run_io;

using acp_testing::Served;

// One client declaration, sent as clientCapabilities, and the four flags the agent must hold
// afterwards.
struct Declared {
  std::string name;
  Json capabilities;
  bool custom_notifications, recipe_parameter_requests, tool_call_label_enrichment, form_elicitation;
};

TEST(AcpDispatch, InitializeRecordsWhatTheClientDeclaresOnce) {
  const std::vector<Declared> cases = {
      {"nothing", Json::object(), false, false, false, false},
      {"custom notifications", Json::parse(R"({"_meta":{"zelvo":{"customNotifications":true}}})"), true, false, false,
       false},
      {"all flags", Json::parse(R"({"_meta":{"zelvo":{"customNotifications":true,"recipeParameterRequests":true,
           "toolCallLabelEnrichment":true}},"elicitation":{"form":{}}})"),
       true, true, true, true},
      // One value of the wrong type drops every declaration of the meta.
      {"a text for a flag", Json::parse(R"({"_meta":{"zelvo":{"recipeParameterRequests":true,
           "customNotifications":"yes"}}})"),
       false, false, false, false},
      {"null flags", Json::parse(R"({"_meta":{"zelvo":{"customNotifications":null,"toolCallLabelEnrichment":false}}})"),
       false, false, false, false},
      {"elicitation without form", Json::parse(R"({"elicitation":{"url":{}}})"), false, false, false, false},
  };
  // A new directory and agent per case, because the first initialize fixes the flags and a second
  // case could not change them on the same agent.
  for (const auto& c : cases) {
    zelvo_testing::TempDir dir;
    run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
      Served served(ex, dir.path());
      Json params{{"protocolVersion", 1}, {"clientCapabilities", c.capabilities}};
      Json answer = co_await served.call(1, "initialize", params);
      EXPECT_EQ(answer["result"]["protocolVersion"], 1) << c.name;
      auto& agent = *served.agent;
      EXPECT_EQ(AcpServer::flag(agent.supports_custom_notifications), c.custom_notifications) << c.name;
      EXPECT_EQ(AcpServer::flag(agent.supports_recipe_parameter_requests), c.recipe_parameter_requests) << c.name;
      EXPECT_EQ(AcpServer::flag(agent.supports_tool_call_label_enrichment), c.tool_call_label_enrichment) << c.name;
      EXPECT_EQ(AcpServer::flag(agent.supports_form_elicitation), c.form_elicitation) << c.name;
      // A later initialize leaves the first declarations in place.
      Json all = Json::parse(R"({"protocolVersion":1,"clientInfo":{"name":"later","version":"2"},
          "clientCapabilities":{"_meta":{"zelvo":{"customNotifications":true}},"elicitation":{"form":{}}}})");
      co_await served.call(2, "initialize", all);
      // The second request declares both of these, so in the "nothing" case a false here shows
      // that it was ignored and not merged.
      EXPECT_EQ(AcpServer::flag(agent.supports_custom_notifications), c.custom_notifications) << c.name;
      EXPECT_EQ(AcpServer::flag(agent.supports_form_elicitation), c.form_elicitation) << c.name;
      // The first request had no clientInfo, and that absence is kept too: the name "later" does
      // not fill the gap.
      EXPECT_EQ(agent.client_profile.get()->name, std::nullopt) << c.name;
      EXPECT_TRUE(agent.client_connection.is_set());
      co_await served.connection->close();
    });
  }
}

TEST(AcpDispatch, InitializeKeepsTheClientsNameAndItsMcpHostExtensions) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    Json params = Json::parse(R"({"protocolVersion":1,"clientInfo":{"name":"pelloran-shell","version":"3.1"},
        "clientCapabilities":{"_meta":{"zelvo":{"mcpHostCapabilities":{"extensions":{"ui":{"a":1}}}}}}})");
    co_await served.call(1, "initialize", params);
    // The extensions object is stored without its mcpHostCapabilities wrapper, so {"ui":{"a":1}}
    // is the expected value.
    ClientProfile expected{"pelloran-shell", "3.1", Json::parse(R"({"ui":{"a":1}})")};
    EXPECT_EQ(served.agent->client_profile.get(), expected);
    co_await served.connection->close();
  });
}

TEST(AcpDispatch, CancelTriggersTheRunningTurnAndWarnsOfAnUnknownSession) {
  zelvo_testing::TempDir dir;
  zelvo_testing::LogCapture logs(*zelvo_common::log_target("zelvo::acp::server"));
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    zelvo_common::CancellationToken turn;
    // The run is registered with this token and the cancel is checked on the local variable, so
    // both must share one cancellation state.
    EXPECT_TRUE(served.services->runtime->active_runs()->begin("running", "run_1", turn).has_value());
    // An idle session this connection holds: nothing to cancel, nothing to warn of.
    served.services->runtime->install("idle", served.agent->connection_key(), agents::ClientAttachment{});

    for (std::string id : {"running", "idle", "unknown"}) {
      Json cancel{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}};
      co_await served.send(cancel);
    }
    // A request after the notifications is answered only once they have been dispatched.
    Json method_id{{"methodId", "x"}};
    Json answer = co_await served.call(7, "authenticate", method_id);
    EXPECT_EQ(answer["result"], Json::object());
    EXPECT_TRUE(turn.is_cancelled());
    EXPECT_THAT(logs.at("info"), testing::Contains("prompt cancelled session_id=running"));
    // ElementsAre demands this single line, which also proves that the running and idle sessions
    // caused no warning.
    EXPECT_THAT(logs.at("warning"), testing::ElementsAre("cancel request for unknown session session_id=unknown"));
    co_await served.connection->close();
  });
}

TEST(AcpDispatch, NotificationsOfOtherNamesAreDroppedAndTheNextRequestIsServed) {
  zelvo_testing::TempDir dir;
  // Dropped notifications are logged at debug, so the capture has to take in that level for the
  // lines to be found.
  zelvo_testing::LogCapture logs(*zelvo_common::log_target("zelvo::acp::server"), spdlog::level::debug);
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    // These are sent without an id, which makes them notifications in JSON-RPC. Even initialize is
    // then dropped instead of run.
    for (std::string method : {"session/list", "_zelvo/unstable/session/info", "initialize"}) {
      Json note{{"jsonrpc", "2.0"}, {"method", method}, {"params", Json::object()}};
      co_await served.send(note);
    }
    Json method_id{{"methodId", "x"}};
    Json answer = co_await served.call(1, "authenticate", method_id);
    // The whole envelope is compared, and equality of ordered_json also takes key order into
    // account: jsonrpc, id, result.
    EXPECT_EQ(answer, Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    EXPECT_THAT(logs.at("debug"), testing::IsSupersetOf({"unhandled notification method=session/list",
                                                         "unhandled notification method=_zelvo/unstable/session/info",
                                                         "unhandled notification method=initialize"}));
    co_await served.connection->close();
  });
}

TEST(AcpRetryRecords, TheRequestAndTheAnswerAreWrittenInSnakeCase) {
  // With both spellings present the snake_case one is read and the other is passed over; below,
  // sessionId alone counts as a missing field.
  auto request = read_session_retry_request(Json::parse(R"({"session_id":"s1","sessionId":"ignored"})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->session_id, "s1");
  auto missing = read_session_retry_request(Json::parse(R"({"sessionId":"s1"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `session_id`");
  EXPECT_EQ(zelvo_acp::encode(SessionRetryResponse{zelvo_acp::StopReason::Cancelled}),
            Json::parse(R"({"stop_reason":"cancelled"})"));
  EXPECT_EQ(zelvo_acp::encode(SessionRetryResponse{zelvo_acp::StopReason::MaxTurnRequests}),
            Json::parse(R"({"stop_reason":"max_turn_requests"})"));
}

// A request's meta and the text expected in the error data; an empty refusal means the tags are
// accepted.
struct TagCase {
  std::string name;
  Json meta;
  std::optional<std::string> refusal;
};

TEST(AcpRequestMeta, TagChecks) {
  Json seventeen = Json::object();
  // Keys k0 to k16 make 17 entries, one more than the limit of 16.
  for (int i = 0; i < 17; ++i) seventeen["k" + std::to_string(i)] = "v";
  // The length cases sit at the edges: a value of 1024 bytes passes and one of 1025 fails, and a
  // key of 129 bytes is one over its limit. Absent and null tags are both accepted, while an empty
  // array is refused for its type.
  const std::vector<TagCase> cases = {
      {"absent", Json::object(), std::nullopt},
      {"null", Json{{"tags", nullptr}}, std::nullopt},
      {"not an object", Json{{"tags", Json::array()}}, "tags must be an object"},
      {"seventeen", Json{{"tags", seventeen}}, "tags may have at most 16 entries"},
      {"empty key", Json{{"tags", {{"", "v"}}}}, "tag keys must be 1-128 bytes"},
      {"long key", Json{{"tags", {{std::string(129, 'k'), "v"}}}}, "tag keys must be 1-128 bytes"},
      {"number value", Json{{"tags", {{"team", 3}}}}, "tag team must be a string"},
      {"long value", Json{{"tags", {{"team", std::string(1025, 'v')}}}}, "tag team must be at most 1024 bytes"},
      {"longest value", Json{{"tags", {{"team", std::string(1024, 'v')}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tags = meta_tags(c.meta);
    if (c.refusal) {
      // ASSERT ends the test here, since reading error() of an expected that holds a value is
      // undefined.
      ASSERT_FALSE(tags.has_value()) << c.name;
      // -32602 is the JSON-RPC code for invalid params; the reason travels in data.
      EXPECT_EQ(tags.error().code, -32602) << c.name;
      EXPECT_EQ(tags.error().data, Json(*c.refusal)) << c.name;
    } else {
      EXPECT_TRUE(tags.has_value()) << c.name;
    }
  }
  // The pairs keep the request's order, in which they are written.
  auto ordered = meta_tags(Json{{"tags", {{"b", "2"}, {"a", "1"}}}});
  ASSERT_TRUE(ordered.has_value());
  // Given as b then a, so a container that sorts its keys would turn them round and fail the
  // comparison.
  std::vector<std::pair<std::string, std::string>> expected = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(*ordered, expected);
}

}  // namespace
}  // namespace zelvo::acp
