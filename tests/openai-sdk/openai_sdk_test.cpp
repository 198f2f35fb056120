// The scripted model service against the official openai client: what the client reads of each
// scripted answer must be what the service was scripted to send, and what the client sends must
// reach the service's record as sent. If the client and the double disagree, the double does not
// speak the wire formats the way services do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/model_service_double.hpp"
#include "testing/openai_sdk.hpp"
#include "testing/run_program.hpp"

namespace zelvo_testing {
namespace {

using json = nlohmann::ordered_json;

TEST(OpenAiSdkTest, TheOfficialClientReadsWhatTheDoubleWasScriptedToSend) {
  EXPECT_STREQ(openai_sdk::kVersion, "7.55.0");

  chat::StreamScript chat_stream;
  chat_stream.meta.id = "chatcmpl-stream-1";
  chat_stream.text = {"Hel", "lo", " from zelvo ✓"};
  chat_stream.tool_calls = {{"call_abc", "read_file", R"({"path":"/tmp/notes.txt"})", 5}};
  chat_stream.usage = TokenUsage{11, 6, 2};

  chat::ChunkMeta whole_meta;
  whole_meta.id = "chatcmpl-whole-1";
  const json whole = chat::completion("Hi there", {}, "stop", {5, 2}, whole_meta);

  responses::StreamScript responses_stream;
  responses_stream.id = "resp_check_1";
  responses_stream.text = {"The capital", " is Paris."};
  responses_stream.function_calls = {{"call_r1", "lookup", R"({"city":"Paris"})", 6}};
  responses_stream.usage = {30, 9, 4};

  ModelServiceDouble service;
  service.enqueue(chat_stream.reply().split_at(97));
  service.enqueue(json_reply(200, whole).gzipped());
  service.enqueue(responses_stream.reply().one_byte_per_write());
  service.route("GET", "/v1/models", json_reply(200, models_list({"double-model", "double-mini"})));
  service.enqueue(rate_limited("Rate limit reached for double-model", 3));

  const Ran ran = run_program({openai_sdk::kNode, openai_sdk::kCheckScript, openai_sdk::kInstallDir,
                               service.url("/v1")});
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  const json got = json::parse(ran.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << ran.out;
  for (const auto& [step, value] : got.items()) EXPECT_FALSE(value.contains("failed")) << step << ": " << value.dump();

  // The streamed chat completion: every chunk, the text, the call put back together, the usage.
  const json& cs = got["chat_stream"];
  EXPECT_EQ(cs["chunks"], chat_stream.events().size() - 1);  // all but [DONE]
  EXPECT_EQ(cs["ids"], json::array({"chatcmpl-stream-1"}));
  EXPECT_EQ(cs["models"], json::array({"double-model"}));
  EXPECT_EQ(cs["text"], "Hello from zelvo ✓");
  EXPECT_EQ(cs["tool_calls"].dump(), R"([{"id":"call_abc","name":"read_file","arguments":"{\"path\":\"/tmp/notes.txt\"}"}])");
  EXPECT_EQ(cs["finish_reasons"], json::array({"tool_calls"}));
  EXPECT_EQ(cs["usage"], chat::usage_json(*chat_stream.usage));

  // The whole completion, gzip'd on the wire.
  const json& cw = got["chat_whole"];
  EXPECT_EQ(cw["id"], "chatcmpl-whole-1");
  EXPECT_EQ(cw["text"], "Hi there");
  EXPECT_EQ(cw["finish_reason"], "stop");
  EXPECT_EQ(cw["usage"], whole["usage"]);

  // The Responses stream, one byte per write: every event in order, the deltas, the final record.
  const json& rs = got["responses_stream"];
  const auto events = responses_stream.events();
  std::vector<std::string> types;
  std::vector<int> sequence;
  for (const auto& e : events) {
    const json data = json::parse(e.substr(e.find("data: ") + 6));
    types.push_back(data["type"]);
    sequence.push_back(data["sequence_number"]);
  }
  EXPECT_EQ(rs["types"], json(types));
  EXPECT_EQ(rs["sequence"], json(sequence));
  EXPECT_EQ(rs["text"], "The capital is Paris.");
  EXPECT_EQ(rs["arguments"], R"({"city":"Paris"})");
  const json& final_response = rs["response"];
  EXPECT_EQ(final_response["id"], "resp_check_1");
  EXPECT_EQ(final_response["status"], "completed");
  EXPECT_EQ(final_response["model"], "double-model");
  EXPECT_EQ(final_response["usage"], responses_stream.response(true)["usage"]);
  EXPECT_EQ(final_response["calls"].dump(), R"([{"call_id":"call_r1","name":"lookup","arguments":"{\"city\":\"Paris\"}"}])");

  EXPECT_EQ(got["models"]["ids"], json::array({"double-model", "double-mini"}));

  // The 429: surfaced with its status, message and retry hint, and not retried.
  const json& rl = got["rate_limited"];
  EXPECT_EQ(rl["thrown"], true);
  EXPECT_EQ(rl["is_api_error"], true);
  EXPECT_EQ(rl["is_rate_limit_error"], true);
  EXPECT_EQ(rl["status"], 429);
  EXPECT_EQ(rl["message"], "429 Rate limit reached for double-model");
  EXPECT_EQ(rl["code"], "rate_limit_exceeded");
  EXPECT_EQ(rl["type"], "requests");
  EXPECT_EQ(rl["retry_after"], "3");

  // What the client sent.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(service.unscripted(), 0u);
  EXPECT_EQ(service.pending(), 0u);
  const std::vector<std::pair<std::string, std::string>> routes = {{"POST", "/v1/chat/completions"},
                                                                   {"POST", "/v1/chat/completions"},
                                                                   {"POST", "/v1/responses"},
                                                                   {"GET", "/v1/models"},
                                                                   {"POST", "/v1/chat/completions"}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].method + " " + requests[i].target);
    EXPECT_EQ(requests[i].method, routes[i].first);
    EXPECT_EQ(requests[i].path, routes[i].second);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-double-check");
    if (requests[i].method == "POST") {
      EXPECT_THAT(requests[i].header("content-type"), ::testing::StartsWith("application/json"));
      EXPECT_EQ(requests[i].json()["model"], "double-model");
    }
  }
  const json first = requests[0].json();
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["stream_options"]["include_usage"], true);
  EXPECT_EQ(first["messages"].dump(), R"([{"role":"user","content":"Say hello"}])");
  EXPECT_EQ(first["tools"][0]["function"]["name"], "read_file");
  const json second = requests[1].json();
  EXPECT_TRUE(!second.contains("stream") || second["stream"] == false) << second.dump();
  const json third = requests[2].json();
  EXPECT_EQ(third["stream"], true);
  EXPECT_EQ(third["input"], "Capital of France?");
}

}  // namespace
}  // namespace zelvo_testing
