#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/run_io.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/run_notices.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;

awaitable<Json> next_message(zelvo_jsonrpc::Transport& client) {
  auto received = co_await client.receive();
  EXPECT_TRUE(received && *received);
  co_return (received && *received) ? Json::parse(**received) : Json();
}

TEST(RunNotices, TheActiveRunAndStatusTextsAsTheClientReadsThem) {
  zelvo_testing::run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [agent_end, client] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    zelvo_jsonrpc::Connection connection(ex, std::move(agent_end), nullptr);
    auto context = connection.context();

    auto started = co_await send_active_run_update(context, "s1", std::string("run_1"));
    EXPECT_TRUE(started.has_value());
    auto ended = co_await send_active_run_update(context, "s1", std::nullopt);
    EXPECT_TRUE(ended.has_value());
    // Without custom notifications nothing is sent; the next message is the one with them.
    auto quiet = co_await send_status_notice(context, false, "s1", "hidden");
    EXPECT_TRUE(quiet.has_value());
    auto shown = co_await send_status_notice(context, true, "s1", "Loading local model m...");
    EXPECT_TRUE(shown.has_value());

    Json first = co_await next_message(*client);
    EXPECT_EQ(first, Json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",
        "update":{"sessionUpdate":"session_info_update","_meta":{"zelvo":{"activeRunId":"run_1"}}}}})"));
    Json second = co_await next_message(*client);
    EXPECT_EQ(second["params"]["update"]["_meta"], Json::parse(R"({"zelvo":{"activeRunId":null}})"));
    EXPECT_FALSE(second["params"]["update"].contains("title"));
    Json third = co_await next_message(*client);
    EXPECT_EQ(third, Json::parse(R"({"jsonrpc":"2.0","method":"_zelvo/unstable/session/update","params":{
        "sessionId":"s1","update":{"sessionUpdate":"status_message","message":"Loading local model m..."}}})"));

    co_await connection.close();
    auto gone = co_await send_active_run_update(context, "s1", std::nullopt);
    EXPECT_FALSE(gone.has_value());
  });
}

}  // namespace
}  // namespace zelvo::acp
