/*
 * Tests the steer request, which adds user text to a turn that is already running, through a
 * served agent and its JSON-RPC connection. A test registers a run for the session straight in the
 * runtime, sends the steer as the client would, and then checks the answer, the notifications that
 * came before it and the runtime's steer queue. An accepted steer has to show the same message id
 * in all three places, while a refused one must leave the queue empty. The run has to be
 * registered before the steer is sent, because the request names the run it expects to find.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/active_runs.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// No test creates a stored session under this id; it only ties together the registered run, the
// request and the steer queue.
constexpr std::string_view kSession = "20260101_1";

// What the client received for one request: the notifications before its answer, and the answer.
struct Exchange {
  std::vector<Json> notifications;
  Json answer;
};

// Sends one request and reads until the message with the same id arrives, keeping everything
// before it in arrival order. A notification sent after the answer stays unread and would be
// counted with the next request.
awaitable<Exchange> request(Served& served, int id, std::string method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  co_await served.send(message);
  Exchange exchange;
  // At most 20 messages are read, so a stream of unrelated messages ends in a test failure rather
  // than an endless loop.
  for (int i = 0; i < 20; ++i) {
    Json received = co_await served.receive();
    if (received.contains("id") && received["id"] == id) {
      exchange.answer = std::move(received);
      co_return exchange;
    }
    exchange.notifications.push_back(std::move(received));
  }
  // A non-fatal failure is needed here: the fatal ASSERT macros use a plain return, which a
  // coroutine may not contain. The caller then gets a null answer.
  ADD_FAILURE() << "no answer to request " << id;
  co_return exchange;
}

Json text_prompt(std::string text) { return Json::array({{{"type", "text"}, {"text", std::move(text)}}}); }

Json steer_params(Json prompt, std::string expected_run_id) {
  return Json{{"sessionId", kSession}, {"prompt", std::move(prompt)}, {"expectedRunId", std::move(expected_run_id)}};
}

// Member order matters: the services keep their data under dir, and served is built from those
// services. Destruction runs in reverse, so the directory goes last.
struct Fixture {
  zelvo_testing::TempDir dir;
  std::shared_ptr<SharedServices> shared;
  Served served;

  explicit Fixture(const boost::asio::any_io_executor& ex)
      : shared(std::make_shared<SharedServices>(ex, dir.path() / "data")), served(ex, shared->services) {}

  agents::ActiveRuns& runs() { return *shared->services->runtime->active_runs(); }
  // Reads the queue from the runtime and not over the connection, so it shows what was really
  // stored, whatever the answer claimed.
  awaitable<std::vector<pt::Message>> queued() {
    auto taken = co_await shared->services->runtime->steer_queue(kSession)->take_all();
    co_return taken;
  }
};

struct RefusalCase {
  std::string label;
  Json params;
  std::optional<std::string> running;  // the session's run, when it has one
  Json data;
};

// Runs one refusal case against a fresh agent. The case is passed by pointer and read again after
// suspensions, so it must outlive the coroutine; the vector in the test holds it.
awaitable<void> refused_steer(boost::asio::any_io_executor ex, const RefusalCase* refusal) {
  Fixture f(ex);
  co_await f.served.initialize();
  if (refusal->running) {
    EXPECT_TRUE(f.runs().begin(kSession, *refusal->running, zelvo_common::CancellationToken()).has_value());
  }
  Exchange steered = co_await request(f.served, 1, "_zelvo/unstable/session/steer", refusal->params);
  // -32602 is the JSON-RPC code for invalid params. Code and message are the same for each
  // refusal, so only the data tells the cases apart.
  EXPECT_EQ(steered.answer["error"]["code"], -32602) << steered.answer.dump();
  EXPECT_EQ(steered.answer["error"]["message"], "Invalid params");
  EXPECT_EQ(steered.answer["error"]["data"], refusal->data) << steered.answer.dump();
  EXPECT_TRUE(steered.notifications.empty());
  auto queued = co_await f.queued();
  EXPECT_TRUE(queued.empty());
  if (refusal->running) f.runs().finish(kSession, *refusal->running);
  co_await f.served.close();
}

TEST(SteerSession, RefusalsQueueNothingAndSendNoNotice) {
  // Not empty, and sent with the matching run id, so it passes the other checks and fails only for
  // having nothing to steer with.
  const Json audio_only = Json::array({{{"type", "audio"}, {"data", "AAAA"}, {"mimeType", "audio/wav"}}});
  // Apart from the first, each case breaks one rule. The first breaks two, and the expected text
  // shows which check wins. A run id mismatch, run-6 against run-7, answers with an object
  // carrying both ids instead of a plain string.
  const std::vector<RefusalCase> cases = {
      {"empty prompt and run id: the prompt is checked first", steer_params(Json::array(), ""), "run-7",
       "prompt must not be empty"},
      {"empty run id", steer_params(text_prompt("also this"), ""), "run-7", "expectedRunId must not be empty"},
      {"no running turn", steer_params(text_prompt("also this"), "run-7"), std::nullopt, "no active run to steer"},
      {"an earlier turn", steer_params(text_prompt("also this"), "run-6"), "run-7",
       Json{{"message", "expected active run id `run-6` but found `run-7`"},
            {"expectedRunId", "run-6"},
            {"actualRunId", "run-7"}}},
      {"nothing steerable", steer_params(audio_only, "run-7"), "run-7", "prompt must contain steerable content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io(std::bind(refused_steer, std::placeholders::_1, &c));
  }
}

// Accepts "steer_" followed by a version 4 UUID in lower-case hex: 6 + 36 = 42 characters. The
// UUID's variant digit is not checked.
bool is_steer_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string text = id.get<std::string>();
  if (!text.starts_with("steer_") || text.size() != 6 + 36) return false;
  for (std::size_t i = 6; i < text.size(); ++i) {
    const char c = text[i];
    // The index counts from the start of the whole text, so the UUID's hyphens at 8, 13, 18 and 23
    // are found at 14, 19, 24 and 29.
    const bool hyphen = i == 6 + 8 || i == 6 + 13 || i == 6 + 18 || i == 6 + 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The version digit is the first one after the second hyphen, at index 20 of the whole text.
  return text[6 + 14] == '4';
}

TEST(SteerSession, TwoSteersOfTheRunningTurnAreQueuedInOrderAndAnnounced) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    Fixture f(ex);
    co_await f.served.initialize();
    EXPECT_TRUE(f.runs().begin(kSession, "run-7", zelvo_common::CancellationToken()).has_value());

    Exchange first = co_await request(f.served, 1, "_zelvo/unstable/session/steer",
                                      steer_params(text_prompt("use the second file"), "run-7"));
    Exchange second = co_await request(f.served, 2, "_zelvo/unstable/session/steer",
                                       steer_params(text_prompt("and keep it short"), "run-7"));
    std::vector<std::string> ids;
    for (const Exchange* exchange : {&first, &second}) {
      const Json& result = exchange->answer["result"];
      EXPECT_EQ(result["runId"], "run-7") << exchange->answer.dump();
      EXPECT_TRUE(is_steer_id(result["messageId"])) << exchange->answer.dump();
      // Something is pushed even when the id is not a string, so that ids[0] and ids[1] exist for
      // the comparison after the loop.
      ids.push_back(result["messageId"].is_string() ? result["messageId"].get<std::string>() : "");
      EXPECT_EQ(exchange->notifications.size(), 1u);
      // EXPECT does not stop the test, so the size is tested again before the element is read.
      if (exchange->notifications.size() == 1u) {
        const Json& notice = exchange->notifications[0];
        EXPECT_EQ(notice["method"], "session/update");
        Json expected_update{{"sessionUpdate", "session_info_update"},
                             {"_meta", {{"zelvo", {{"queuedSteer", {{"messageId", ids.back()}, {"runId", "run-7"}}}}}}}};
        // Comparing the whole params object also catches extra fields, and ids.back() ties the
        // notice to the answer of this same steer.
        EXPECT_EQ(notice["params"], (Json{{"sessionId", kSession}, {"update", expected_update}})) << notice.dump();
      }
    }
    EXPECT_NE(ids[0], ids[1]);

    auto queued = co_await f.queued();
    EXPECT_EQ(queued.size(), 2u);
    if (queued.size() == 2u) {
      EXPECT_EQ(queued[0].id, ids[0]);
      EXPECT_EQ(queued[0].role, pt::Role::User);
      EXPECT_EQ(pt::concat_text(queued[0]), "use the second file");
      EXPECT_EQ(queued[1].id, ids[1]);
      EXPECT_EQ(pt::concat_text(queued[1]), "and keep it short");
    }
    f.runs().finish(kSession, "run-7");
    co_await f.served.close();
  });
}

TEST(SteerSession, ParamsThatDoNotDecodeAndOtherMethodsAreRefused) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    Fixture f(ex);
    co_await f.served.initialize();
    // Leaves out expectedRunId. No run is registered either, yet the error must name the missing
    // field, which shows that decoding comes before the check for a running turn.
    Json missing{{"sessionId", kSession}, {"prompt", text_prompt("x")}};
    Exchange undecoded = co_await request(f.served, 1, "_zelvo/unstable/session/steer", missing);
    EXPECT_EQ(undecoded.answer["error"]["code"], -32602) << undecoded.answer.dump();
    EXPECT_EQ(undecoded.answer["error"]["data"]["error"], "missing field `expectedRunId`") << undecoded.answer.dump();
    Exchange unknown = co_await request(f.served, 2, "_zelvo/unstable/session/unknown", Json::object());
    // -32601 is the JSON-RPC code for a method that was not found.
    EXPECT_EQ(unknown.answer["error"]["code"], -32601) << unknown.answer.dump();
    co_await f.served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
