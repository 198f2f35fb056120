/*
 * Checks how the JSON body of a chat completion request is read into a ChatCompletionRequest, or
 * refused with an error text. A body may be an object with named members or an array with the
 * values in a fixed order, and messages may take either form too. The tests cover what is accepted
 * and how absent or null members read, then which errors broken bodies give.
 */
#include "zelvo-provider-types/chat_completion_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types::loopback {
namespace {

TEST(ChatCompletionRequest, ReadsItsMembersAndIgnoresOthers) {
  // Member names are case-sensitive, so Model is just another unknown member and neither sets the
  // model nor counts as a duplicate. The temperature is written as an integer on purpose, since
  // whole numbers are accepted for it.
  const auto full = chat_completion_request_from_json(R"({
    "Model": "ignored", "model": "local", "tools": [{"type":"function"}], "tool_choice": "auto", "top_p": 0.5,
    "messages": [{"role": "system", "content": "be brief"},
                 {"role": "user", "content": [{"type": "text", "text": "hi"}], "name": "x"},
                 {"role": "assistant"},
                 {"role": "tool", "content": null},
                 {"role": "user", "content": 5}],
    "temperature": 0, "max_tokens": -1, "stream": true, "user": "u1", "stream_options": {"include_usage": true}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->model, "local");
  ASSERT_EQ(full->messages.size(), 5U);
  EXPECT_EQ(full->messages[0], (OpenAiMessage{"system", "be brief"}));
  // Content is kept as JSON and not flattened to text. Its key order survives, which a dump that
  // sorted keys would break by putting text before type.
  EXPECT_EQ(full->messages[1].content.dump(), R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ(full->messages[2].content, nlohmann::ordered_json("")) << "absent content reads as empty text";
  EXPECT_TRUE(full->messages[3].content.is_null()) << "null content stays null";
  EXPECT_EQ(full->messages[4].content, nlohmann::ordered_json(5));
  EXPECT_EQ(full->temperature, 0.0F);
  EXPECT_EQ(full->max_tokens, -1);
  EXPECT_EQ(full->stream, true);
  EXPECT_EQ(full->user, "u1");

  // For the four optional members an explicit null reads the same as leaving the member out.
  const auto minimal = chat_completion_request_from_json(
      R"({"model":"m","messages":[],"temperature":null,"max_tokens":null,"stream":null,"user":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (ChatCompletionRequest{"m", {}, {}, {}, {}, {}}));

  const auto numbers = chat_completion_request_from_json(
      R"({"model":"m","messages":[],"temperature":1,"max_tokens":2147483647})");
  ASSERT_TRUE(numbers) << numbers.error();
  EXPECT_EQ(numbers->temperature, 1.0F);
  EXPECT_EQ(numbers->max_tokens, 2147483647);
  // Together with 2147483647 above, this marks both ends of the accepted 32-bit range. The minus
  // sign is not part of the literal, and 2147483648 alone does not fit a 32-bit int, hence the LL
  // suffix.
  const auto lowest = chat_completion_request_from_json(R"({"model":"m","messages":[],"max_tokens":-2147483648})");
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->max_tokens, -2147483648LL);
}

TEST(ChatCompletionRequest, ReadsTheArrayForms) {
  // Values are taken by position: model, messages, temperature, max_tokens, stream, user. Those
  // after messages may be left off the end, and a message of one item has a role and empty
  // content.
  const auto shortest = chat_completion_request_from_json(R"(["m", [["user"], ["assistant", "ok"]]])");
  ASSERT_TRUE(shortest) << shortest.error();
  EXPECT_EQ(*shortest, (ChatCompletionRequest{"m", {{"user", ""}, {"assistant", "ok"}}, {}, {}, {}, {}}));

  const auto longest = chat_completion_request_from_json(R"(["m", [], 0.5, 10, false, "u"])");
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(*longest, (ChatCompletionRequest{"m", {}, 0.5F, 10, false, "u"}));

  // In turn: messages missing, a seventh value, a message without a role, and a message with a
  // third item. Extra positions are refused, although unknown members of an object are ignored.
  for (const char* text : {R"(["m"])", R"(["m", [], 0.5, 10, false, "u", 1])", R"(["m", [[]]])",
                           R"(["m", [["user", "a", "b"]]])"}) {
    EXPECT_FALSE(chat_completion_request_from_json(text)) << text;
  }
}

TEST(ChatCompletionRequest, RefusesBrokenBodies) {
  // An integer one past either end of the 32-bit range is an invalid value, while 10.0 and 1e3 are
  // an invalid type although they equal whole numbers. Repeated members are refused, so the last
  // one does not silently win. Text after a complete request is an error too.
  const struct {
    const char* body;
    const char* message;  // a part of the error text
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}]})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"model":"m","messages":[{"content":"hi"}]})", "missing field `role`"},
      {R"({"model":"m","model":"n","messages":[]})", "duplicate field `model`"},
      {R"({"model":"m","messages":[{"role":"user","role":"user"}]})", "duplicate field `role`"},
      {R"({"model":"m","messages":[],"max_tokens":2147483648})", "invalid value"},
      {R"({"model":"m","messages":[],"max_tokens":-2147483649})", "invalid value"},
      {R"({"model":"m","messages":[],"max_tokens":10.0})", "invalid type"},
      {R"({"model":"m","messages":[],"max_tokens":1e3})", "invalid type"},
      {R"({"model":"m","messages":[],"temperature":"0.7"})", "invalid type"},
      {R"({"model":"m","messages":[],"temperature":true})", "invalid type"},
      {R"({"model":"m","messages":[],"stream":"true"})", "invalid type"},
      {R"({"model":7,"messages":[]})", "invalid type"},
      {R"({"model":"m","messages":{}})", "invalid type"},
      {R"({"model":"m","messages":[{"role":1}]})", "invalid type"},
      {R"({"model":"m","messages":[],"user":1})", "invalid type"},
      {R"("m")", "invalid type"},
      {R"({"model":"m","messages":[]} x)", "trailing characters"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    const auto request = chat_completion_request_from_json(c.body);
    ASSERT_FALSE(request) << c.body;
    // Looks for a fragment only, so details the parser adds around it, such as a position, do not
    // matter.
    EXPECT_NE(request.error().find(c.message), std::string::npos) << c.body << ": " << request.error();
  }
}

}  // namespace
}  // namespace zelvo_provider_types::loopback
