/*
 * Checks what a client reads when send_active_run_update announces the start and the end of a run.
 * It uses a bare connection with no dispatcher, and both sends finish before next_message takes
 * them from the in-memory pair in order. After close, the same call must return an error.
 */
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
  // A coroutine cannot use the ASSERT macros, which return plainly, so a failure is recorded here
  // and the next line falls back to a null Json.
  EXPECT_TRUE(received && *received);
  co_return (received && *received) ? Json::parse(**received) : Json();
}

TEST(RunNotices, TheActiveRunAsTheClientReadsIt) {
  zelvo_testing::run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [agent_end, client] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    zelvo_jsonrpc::Connection connection(ex, std::move(agent_end), nullptr);
    auto context = connection.context();

    auto started = co_await send_active_run_update(context, "s1", std::string("run_1"));
    EXPECT_TRUE(started.has_value());
    auto ended = co_await send_active_run_update(context, "s1", std::nullopt);
    EXPECT_TRUE(ended.has_value());

    Json first = co_await next_message(*client);
    // ordered_json compares key order too, so this fixes the order of the fields as well as their
    // values.
    EXPECT_EQ(first, Json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",
        "update":{"sessionUpdate":"session_info_update","_meta":{"zelvo":{"activeRunId":"run_1"}}}}})"));
    Json second = co_await next_message(*client);
    EXPECT_EQ(second["params"]["update"]["_meta"], Json::parse(R"({"zelvo":{"activeRunId":null}})"));
    EXPECT_FALSE(second["params"]["update"].contains("title"));

    co_await connection.close();
    auto gone = co_await send_active_run_update(context, "s1", std::nullopt);
    EXPECT_FALSE(gone.has_value());
  });
}

}  // namespace
}  // namespace zelvo::acp
