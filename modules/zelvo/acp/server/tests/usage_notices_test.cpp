/*
 * Checks what a client is told about a session: both forms of a usage update, the JSON text of
 * several session update kinds, and progress texts sent over a connection. The first two tests are
 * tables that build a value, turn it into JSON and compare it with a literal, with no connection
 * involved. The last one runs a coroutine on an executor, sends through one end of an in-memory
 * transport pair and reads the result at the other end. There the order of the steps matters,
 * because what the client reads first, and what fails after the close, is the point being tested.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/run_io.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"
#include "zelvo/acp/server/usage_notices.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;

// The outer value is empty when the receive failed and the inner one when no message came. Either
// records a test failure and yields a null Json, so the caller's comparison fails too instead of
// an empty value being dereferenced. EXPECT is used because ASSERT expands to a plain return,
// which a coroutine cannot contain.
awaitable<Json> next_message(zelvo_jsonrpc::Transport& client) {
  auto received = co_await client.receive();
  EXPECT_TRUE(received && *received);
  co_return (received && *received) ? Json::parse(**received) : Json();
}

// Arguments left as nullopt stay unset in the result, so a table row can tell a missing count from
// a count of zero.
session::SessionUsageTotals totals(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                                   std::optional<double> cost) {
  session::SessionUsageTotals t;
  t.usage.input_tokens = input;
  t.usage.output_tokens = output;
  t.cost = cost;
  return t;
}

// One row of inputs and expected outputs. total_tokens goes on the session and becomes "used",
// while totals supplies the accumulated counts and the cost, so the two can be varied apart from
// each other.
struct UsageCase {
  std::string name;
  std::optional<std::int32_t> total_tokens;
  std::optional<session::SessionUsageTotals> totals;
  // The "update" of the agent's own notification, and the protocol's usage_update.
  Json own;
  Json protocol;
};

// Every row uses the limit 128000, which must come back as contextLimit in one form and as size in
// the other. A total of -5 with counts of -1 and -7 gives 0 in all three places. A cost of 0.0 is
// still written in both forms, because the presence of a cost decides and not its amount; without
// totals the counts are 0 and the cost key is absent.
TEST(UsageUpdateWithCost, BothFormsFromTheSessionItsTotalsAndTheLimit) {
  const std::vector<UsageCase> cases = {
      {"counts and a cost", 4200, totals(1200, 300, 0.25),
       Json::parse(R"({"sessionUpdate":"usage_update","used":4200,"contextLimit":128000,
           "accumulatedInputTokens":1200,"accumulatedOutputTokens":300,"accumulatedCost":0.25})"),
       Json::parse(R"({"used":4200,"size":128000,"cost":{"amount":0.25,"currency":"USD"}})")},
      {"no total tokens", std::nullopt, totals(1, 2, std::nullopt),
       Json::parse(R"({"sessionUpdate":"usage_update","used":0,"contextLimit":128000,
           "accumulatedInputTokens":1,"accumulatedOutputTokens":2})"),
       Json::parse(R"({"used":0,"size":128000})")},
      {"zero total tokens", 0, totals(1, 2, std::nullopt),
       Json::parse(R"({"sessionUpdate":"usage_update","used":0,"contextLimit":128000,
           "accumulatedInputTokens":1,"accumulatedOutputTokens":2})"),
       Json::parse(R"({"used":0,"size":128000})")},
      {"negative counts", -5, totals(-1, -7, std::nullopt),
       Json::parse(R"({"sessionUpdate":"usage_update","used":0,"contextLimit":128000,
           "accumulatedInputTokens":0,"accumulatedOutputTokens":0})"),
       Json::parse(R"({"used":0,"size":128000})")},
      {"a cost of zero", 10, totals(std::nullopt, std::nullopt, 0.0),
       Json::parse(R"({"sessionUpdate":"usage_update","used":10,"contextLimit":128000,
           "accumulatedInputTokens":0,"accumulatedOutputTokens":0,"accumulatedCost":0.0})"),
       Json::parse(R"({"used":10,"size":128000,"cost":{"amount":0.0,"currency":"USD"}})")},
      {"no totals", 10, std::nullopt,
       Json::parse(R"({"sessionUpdate":"usage_update","used":10,"contextLimit":128000,
           "accumulatedInputTokens":0,"accumulatedOutputTokens":0})"),
       Json::parse(R"({"used":10,"size":128000})")},
  };
  for (const auto& c : cases) {
    session::Session s;
    s.id = "s1";
    s.usage.total_tokens = c.total_tokens;
    auto updates = usage_update_with_cost(s, c.totals, 128000);
    Json own = zelvo_common::to_json_value(updates.zelvo);
    EXPECT_EQ(own["sessionId"], "s1") << c.name;
    // Json equality treats the integer 0 and the float 0.0 as the same number, so a change in how
    // a number is written shows up only in the text comparison that follows.
    EXPECT_EQ(own["update"], c.own) << c.name;
    // Key order is part of what the client reads.
    EXPECT_EQ(own["update"].dump(), c.own.dump()) << c.name;
    // The protocol record is encoded by itself here, so the expected JSON has neither a session id
    // nor a "sessionUpdate" tag.
    EXPECT_EQ(zelvo_acp::encode(updates.protocol), c.protocol) << c.name;
  }
}

// The expected text in `written` covers just the "update" object; the test wraps it in the session
// id envelope before comparing.
struct RecordCase {
  std::string name;
  ZelvoSessionUpdate update;
  std::string written;
};

// The cost is infinite on purpose: JSON has no way to write infinity, and the row using this value
// expects null under a "cost" key that is still present. The compaction flag is left at its
// default, which the row expects to see as false.
zelvo_provider_types::MessageUsage message_usage() {
  zelvo_provider_types::MessageUsage u;
  u.input_tokens = 100;
  u.output_tokens = 20;
  u.cost = std::numeric_limits<double>::infinity();
  u.cost_source = zelvo_provider_types::CostSource::Estimated;
  u.elapsed_ms = 1500;
  return u;
}

// The comparison is on compact text, so key order and number format count as well as values. The
// two message usage rows belong together: a default MessageUsage leaves just isCompaction, which
// shows that unset fields are dropped, whereas a cost that is set but not finite keeps its key.
TEST(ZelvoSessionNotification, EachKindAsTheClientReadsIt) {
  const std::vector<RecordCase> cases = {
      {"progress", StatusMessageUpdate{StatusMessage{StatusMessageType::Progress, "Loading local model m..."}},
       R"({"sessionUpdate":"status_message","status":{"type":"progress","message":"Loading local model m..."}})"},
      {"notice", StatusMessageUpdate{StatusMessage{StatusMessageType::Notice, "compacted"}},
       R"({"sessionUpdate":"status_message","status":{"type":"notice","message":"compacted"}})"},
      // isCompaction stands even when false; a cost that is not finite is null.
      {"message usage", MessageUsageUpdate{"m7", message_usage()},
       R"({"sessionUpdate":"message_usage","messageId":"m7","usage":{"inputTokens":100,"outputTokens":20,)"
       R"("cost":null,"costSource":"estimated","elapsedMs":1500,"isCompaction":false}})"},
      {"message usage without id", MessageUsageUpdate{std::nullopt, zelvo_provider_types::MessageUsage{}},
       R"({"sessionUpdate":"message_usage","usage":{"isCompaction":false}})"},
      {"live voice", LiveVoiceInteractionEndedUpdate{"i1", LiveVoiceInteractionOutcome::Failed},
       R"({"sessionUpdate":"live_voice_interaction_ended","interactionId":"i1","outcome":"failed"})"},
  };
  for (const auto& c : cases) {
    ZelvoSessionNotification n{"s9", c.update};
    EXPECT_EQ(zelvo_common::to_compact_json(n), R"({"sessionId":"s9","update":)" + c.written + "}") << c.name;
  }
  EXPECT_EQ(turn_failed_error_data(), Json::parse(R"({"reason":"turn_failed"})"));
}

// The calls run in the order off, on, close, on, off. The first pair shows that the flag decides
// whether anything is sent, and the second pair shows that after the close the same flag decides
// between an error and success.
TEST(SendStatusProgress, OnlyWhenEnabledAndTheSendsErrorOnceTheConnectionIsGone) {
  zelvo_testing::run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [agent_end, client] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    // The connection takes over the agent's end while the test keeps the client's end to read
    // from. The null argument is the place where a dispatcher would go; this test handles no
    // incoming requests.
    zelvo_jsonrpc::Connection connection(ex, std::move(agent_end), nullptr);
    auto context = connection.context();

    // Off: nothing is sent, so the first message the client reads is the one sent with the flag on.
    std::string id = "s1";
    // The strings are passed as lvalues to by-value parameters, so each call gets its own copy and
    // they can be used again after the connection is closed.
    std::string hidden = "hidden";
    auto quiet = co_await send_status_progress(context, false, id, hidden);
    EXPECT_TRUE(quiet.has_value());
    std::string loading = "Loading local model m...";
    auto shown = co_await send_status_progress(context, true, id, loading);
    EXPECT_TRUE(shown.has_value());

    Json first = co_await next_message(*client);
    EXPECT_EQ(first, Json::parse(R"({"jsonrpc":"2.0","method":"_zelvo/unstable/session/update","params":{
        "sessionId":"s1","update":{"sessionUpdate":"status_message",
        "status":{"type":"progress","message":"Loading local model m..."}}}})"));

    // The close has to come after the client has read its message and before the next send, which
    // is expected to fail because of it.
    co_await connection.close();
    auto gone = co_await send_status_progress(context, true, id, hidden);
    EXPECT_FALSE(gone.has_value());
    // EXPECT_FALSE lets the test go on after a mismatch, and calling error() on a result that
    // holds a value is undefined, hence the extra check.
    if (!gone) {
      EXPECT_EQ(gone.error().code, zelvo_jsonrpc::error_code::internal_error);
    }
    // Off, a closed connection is never touched.
    auto off = co_await send_status_progress(context, false, id, hidden);
    EXPECT_TRUE(off.has_value());
  });
}

}  // namespace
}  // namespace zelvo::acp
