#include "zelvo-providers/openai/responses_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/expected_matchers.hpp"

namespace zelvo_providers {
namespace {

using nlohmann::ordered_json;
using zelvo_testing::HasValue;
namespace responses = zelvo_provider_types::responses;

ordered_json reply_json() {
  return ordered_json::parse(R"({
    "id": "resp_1", "object": "response", "created_at": 1700000000, "status": "completed",
    "model": "gpt-5", "incomplete_details": null, "metadata": {"k": "v"},
    "output": [
      {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "thought"}],
       "encrypted_content": "enc"},
      {"type": "message", "id": "msg_1", "role": "assistant",
       "content": [{"type": "output_text", "text": "Hello", "annotations": []}]},
      {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "lookup", "arguments": "{\"q\":1}"}
    ],
    "reasoning": {"effort": "low", "summary": null},
    "usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
              "input_tokens_details": {"cached_tokens": 4, "cache_write_tokens": 2}}
  })");
}

TEST(ResponsesReply, AWholeReplyReads) {
  auto read = parse_responses_api_response(reply_json());
  ASSERT_THAT(read, HasValue());
  EXPECT_EQ(read->id, "resp_1");
  EXPECT_EQ(read->object, "response");
  EXPECT_EQ(read->created_at, 1700000000);
  EXPECT_EQ(read->status, "completed");
  EXPECT_EQ(read->model, "gpt-5");
  ASSERT_EQ(read->output.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<responses::ReasoningItem>(read->output[0]));
  EXPECT_TRUE(std::holds_alternative<responses::MessageItem>(read->output[1]));
  EXPECT_EQ(std::get<responses::FunctionCallItem>(read->output[2]).call_id, "call_1");
  EXPECT_EQ(read->reasoning, (responses::ResponseReasoningInfo{"low", std::nullopt}));
  const auto usage = usage_from_responses_reply(*read);
  EXPECT_EQ(usage, (zelvo_provider_types::Usage{10, 5, 15, 4, 2}));

  auto message = responses_reply_to_message(*read);
  ASSERT_THAT(message, HasValue());
  EXPECT_EQ(message->role, zelvo_provider_types::Role::Assistant);
  EXPECT_EQ(message->content.size(), 3u);
  EXPECT_EQ(zelvo_provider_types::concat_text(*message), "Hello");
  EXPECT_GT(message->created, 0);
}

TEST(ResponsesReply, OptionalPartsAndTheirAbsence) {
  struct Case {
    std::string what;
    std::function<void(ordered_json&)> change;
    std::function<void(const ResponsesApiResponse&)> check;
  };
  const std::vector<Case> cases{
      {"no usage", [](auto& j) { j.erase("usage"); },
       [](const auto& r) {
         EXPECT_FALSE(r.usage);
         EXPECT_EQ(usage_from_responses_reply(r), zelvo_provider_types::Usage{});
       }},
      {"null usage and reasoning",
       [](auto& j) {
         j["usage"] = nullptr;
         j["reasoning"] = nullptr;
       },
       [](const auto& r) {
         EXPECT_FALSE(r.usage);
         EXPECT_FALSE(r.reasoning);
       }},
      {"an empty output", [](auto& j) { j["output"] = ordered_json::array(); },
       [](const auto& r) { EXPECT_TRUE(r.output.empty()); }},
      {"no created_at", [](auto& j) { j.erase("created_at"); }, [](const auto& r) { EXPECT_EQ(r.created_at, 0); }},
      {"a null cached count",
       [](auto& j) { j["usage"]["input_tokens_details"] = {{"cached_tokens", nullptr}}; },
       [](const auto& r) {
         const auto u = usage_from_responses_reply(r);
         EXPECT_EQ(u.input_tokens, 10);
         EXPECT_FALSE(u.cache_read_input_tokens);
         EXPECT_FALSE(u.cache_write_input_tokens);
       }},
      {"usage and details as arrays",
       [](auto& j) { j["usage"] = ordered_json::array({1, 2, 3, ordered_json::array({7})}); },
       [](const auto& r) { EXPECT_EQ(usage_from_responses_reply(r), (zelvo_provider_types::Usage{1, 2, 3, 7, {}})); }},
      {"any texts for object and status",
       [](auto& j) {
         j["object"] = "whatever";
         j["status"] = "";
       },
       [](const auto& r) { EXPECT_EQ(r.object, "whatever"); }},
  };
  for (const auto& c : cases) {
    auto j = reply_json();
    c.change(j);
    auto read = parse_responses_api_response(j);
    ASSERT_THAT(read, HasValue()) << c.what;
    c.check(*read);
  }
}

TEST(ResponsesReply, ReaderErrors) {
  struct Case {
    std::string what;
    std::function<void(ordered_json&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"fractional created_at", [](auto& j) { j["created_at"] = 1.5; },
       "invalid type: floating point `1.5`, expected i64"},
      {"a count beyond 32 bits", [](auto& j) { j["usage"]["input_tokens"] = 3000000000u; },
       "invalid value: integer `3000000000`, expected i32"},
      {"object and output missing",
       [](auto& j) {
         j.erase("output");
         j.erase("object");
       },
       "missing field `object`"},
      {"model missing", [](auto& j) { j.erase("model"); }, "missing field `model`"},
      {"a count missing", [](auto& j) { j["usage"].erase("total_tokens"); }, "missing field `total_tokens`"},
      {"an id of another type", [](auto& j) { j["id"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"output not a list", [](auto& j) { j["output"] = {{"a", 1}}; }, "invalid type: map, expected a sequence"},
      {"usage not a record", [](auto& j) { j["usage"] = "x"; },
       "invalid type: string \"x\", expected struct ResponseUsage"},
      {"a short usage array", [](auto& j) { j["usage"] = ordered_json::array({1, 2}); },
       "invalid length 2, expected struct ResponseUsage with 4 elements"},
      {"a short reasoning array", [](auto& j) { j["reasoning"] = ordered_json::array({"low"}); },
       "invalid length 1, expected struct ResponseReasoningInfo with 2 elements"},
      {"a long details array",
       [](auto& j) { j["usage"]["input_tokens_details"] = ordered_json::array({1, 2, 3}); },
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto j = reply_json();
    c.change(j);
    auto read = parse_responses_api_response(j);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // The first bad element of the output fails the whole read with the item reader's words.
  auto j = reply_json();
  j["output"][1] = {{"type", "message"}, {"role", "assistant"}};
  auto read = parse_responses_api_response(j);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "missing field `content`");
}

TEST(ResponsesReply, TheArrayForm) {
  const auto full = ordered_json::array({"resp_2", "response", 5, "completed", "m", ordered_json::array(), nullptr,
                                         nullptr});
  auto read = parse_responses_api_response(full);
  ASSERT_THAT(read, HasValue());
  EXPECT_EQ(read->id, "resp_2");
  EXPECT_EQ(read->created_at, 5);
  EXPECT_FALSE(read->usage);

  auto seven = full;
  seven.erase(seven.size() - 1);
  EXPECT_EQ(parse_responses_api_response(seven).error(),
            "invalid length 7, expected struct ResponsesApiResponse with 8 elements");
  auto nine = full;
  nine.push_back(1);
  EXPECT_EQ(parse_responses_api_response(nine).error(), "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(parse_responses_api_response("text").error(),
            "invalid type: string \"text\", expected struct ResponsesApiResponse");
}

TEST(ResponsesReply, OutputThatCannotBecomeAMessage) {
  auto j = reply_json();
  j["output"] = ordered_json::array({{{"type", "function_call"}, {"name", "f"}, {"arguments", "{}"}}});
  auto read = parse_responses_api_response(j);
  ASSERT_THAT(read, HasValue());
  auto message = responses_reply_to_message(*read);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(), "Responses function_call output missing call_id and id");
}

}  // namespace
}  // namespace zelvo_providers
