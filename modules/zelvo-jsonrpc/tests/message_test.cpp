/*
 * Checks the conversion between JSON texts and typed messages in both directions. Parsing reports
 * failure on two levels: a text that is not JSON, or is an empty batch, fails as a whole, while an
 * invalid message inside a readable text fails alone and leaves its neighbours intact. Valid texts
 * are compared with typed values, written texts are compared character by character, and refused
 * ones by code, message, recovered id and whether they looked like a response.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected_matchers.hpp"
#include "zelvo-jsonrpc/message.hpp"

using namespace zelvo_jsonrpc;
using zelvo_testing::HasValue;

namespace {

// For texts holding one valid message outside a batch. It unwraps both levels of the result and
// returns a copy, since `parsed` ends with the call. The error text after `<<` is evaluated only
// when the check fails, so a valid message never has `error()` called on it.
Message parse_one(std::string_view text) {
  auto parsed = parse_text(text);
  EXPECT_THAT(parsed, HasValue());
  EXPECT_FALSE(parsed->batch);
  EXPECT_EQ(parsed->messages.size(), 1u);
  EXPECT_TRUE(parsed->messages[0].has_value()) << parsed->messages[0].error().error.message;
  return *parsed->messages[0];
}

TEST(Message, ReadsEachKindAndKeepsIdKinds) {
  auto request = parse_one(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"c"}})");
  ASSERT_TRUE(std::holds_alternative<Request>(request));
  EXPECT_EQ(std::get<Request>(request), (Request{7, "tools/list", Json{{"cursor", "c"}}}));

  // The id "7" stays a string and is not turned into the integer 7, so a reply can carry the same
  // kind of id that the request had.
  auto string_id = parse_one(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
  ASSERT_TRUE(std::holds_alternative<Request>(string_id));
  EXPECT_FALSE(std::get<Request>(string_id).id.is_integer());
  EXPECT_EQ(std::get<Request>(string_id).id.string(), "7");
  // Absent params are `nullopt`, which is distinct from a JSON null.
  EXPECT_EQ(std::get<Request>(string_id).params, std::nullopt);

  auto notification = parse_one(R"({"jsonrpc":"2.0","method":"notifications/progress","params":[1,2]})");
  EXPECT_EQ(std::get<Notification>(notification), (Notification{"notifications/progress", Json::array({1, 2})}));

  // A null `result` still counts as a result: the presence of the member decides the kind of
  // message, not its value.
  auto response = parse_one(R"({"jsonrpc":"2.0","id":-3,"result":null})");
  EXPECT_EQ(std::get<Response>(response), (Response{-3, Json(nullptr)}));

  // In an error response a null id is read as no id. In a request the same null is refused, as the
  // table of invalid messages shows.
  auto error = parse_one(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":{"at":4}}})");
  EXPECT_EQ(std::get<ErrorResponse>(error), (ErrorResponse{std::nullopt, ErrorObject{-32700, "Parse error", Json{{"at", 4}}}}));

  // The largest signed 64-bit value must survive exactly; passing through a double would round it.
  auto big = parse_one(R"({"jsonrpc":"2.0","id":9223372036854775807,"result":{}})");
  EXPECT_EQ(std::get<Response>(big).id, RequestId(std::int64_t{9223372036854775807}));
}

TEST(Message, KeepsMemberOrderOfParamsAndResults) {
  // The keys are deliberately out of alphabetical order, at both levels. A sorting container would
  // write "alpha" before "zeta" and "b" before "y", and the comparison of texts would fail.
  std::string text = R"({"jsonrpc":"2.0","id":"a","result":{"zeta":1,"alpha":{"y":2,"b":3},"mid":[]}})";
  auto message = parse_one(text);
  EXPECT_EQ(serialize(message), text);
  std::string request = R"({"jsonrpc":"2.0","id":0,"method":"m","params":{"z":1,"a":2}})";
  EXPECT_EQ(serialize(parse_one(request)), request);
}

TEST(Message, WritesCompactTextsInEnvelopeOrder) {
  struct Case {
    Message message;
    std::string text;
  };
  // Absent params and data are left out of the text, while an error response without an id still
  // writes `"id":null`. In the last row the byte 0xFF is not valid UTF-8 and is written as the
  // replacement character U+FFFD, bytes EF BF BD.
  std::vector<Case> cases = {
      {Request{3, "initialize", Json{{"b", 1}, {"a", 2}}}, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"b":1,"a":2}})"},
      {Request{"x", "ping", std::nullopt}, R"({"jsonrpc":"2.0","id":"x","method":"ping"})"},
      {Notification{"notifications/initialized", std::nullopt}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {Response{0, Json::object()}, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {ErrorResponse{std::nullopt, ErrorObject{-32600, "Invalid Request: x", std::nullopt}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: x"}})"},
      {ErrorResponse{5, ErrorObject{-1, "m", Json::array({"d"})}},
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"m","data":["d"]}})"},
      {Notification{"text", Json{{"s", "line\nbreak \xff"}}}, "{\"jsonrpc\":\"2.0\",\"method\":\"text\",\"params\":{\"s\":\"line\\nbreak \xEF\xBF\xBD\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize(c.message), c.text);
    // Rows with a replacement character skip the way back: the original byte is lost in writing,
    // so the parsed message could not equal the one written.
    if (c.text.find("\\ufffd") == std::string::npos && c.text.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(parse_one(c.text), c.message) << c.text;
    }
  }
  // `Response{1, 2}` has id 1 and result 2. A batch is written as one array with its elements in
  // the given order.
  std::vector<Message> batch = {Response{1, 2}, Notification{"n", std::nullopt}};
  EXPECT_EQ(serialize_batch(batch), R"([{"jsonrpc":"2.0","id":1,"result":2},{"jsonrpc":"2.0","method":"n"}])");
}

TEST(Message, RefusesInvalidMessagesSayingWhatIsWrong) {
  struct Case {
    std::string text;
    std::string message;
    // Set only when the text has a string `method`, neither `result` nor `error`, and a valid id.
    // That is why `"method":5` with id 1 yields none.
    std::optional<RequestId> id;
    // True when there is a `result` or an `error` but no `method`. A message with both `method`
    // and `result` counts as false.
    bool response_like;
  };
  // Two rows probe number ranges: the id 18446744073709551615 is 2^64 - 1, too large for a signed
  // 64-bit integer, and the code 4294967296 is 2^32, too large for 32 bits.
  std::vector<Case> cases = {
      {R"(5)", "Invalid Request: a message must be an object", std::nullopt, false},
      {R"({"id":1,"method":"m"})", "Invalid Request: missing field `jsonrpc`", RequestId(1), false},
      {R"({"jsonrpc":"1.0","id":"q","method":"m"})", "Invalid Request: `jsonrpc` must be \"2.0\"", RequestId("q"), false},
      {R"({"jsonrpc":2,"method":"m"})", "Invalid Request: `jsonrpc` must be \"2.0\"", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "Invalid Request: `method` must be a string", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"x"})", "Invalid Request: `params` must be an object or an array",
       RequestId(1), false},
      {R"({"jsonrpc":"2.0","method":"m","params":3})", "Invalid Request: `params` must be an object or an array", std::nullopt,
       false},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "Invalid Request: `id` must be an integer or a string", std::nullopt,
       false},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "Invalid Request: `id` must be an integer or a string", std::nullopt,
       false},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", "Invalid Request: `id` must be an integer or a string",
       std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})",
       "Invalid Request: a message has a `method`, a `result` or an `error`, not several", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1})", "Invalid Request: a message must have a `method`, a `result` or an `error`",
       std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})",
       "Invalid Request: a response has both `result` and `error`", std::nullopt, true},
      {R"({"jsonrpc":"2.0","result":1})", "Invalid Request: missing field `id`", std::nullopt, true},
      {R"({"jsonrpc":"2.0","id":[1],"result":1})", "Invalid Request: `id` must be an integer or a string", std::nullopt, true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
       "Invalid Request: `error` must be an object with an integer `code` and a string `message`", std::nullopt, true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":4294967296,"message":"m"}})", "Invalid Request: `error.code` is out of range",
       std::nullopt, true},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", "Invalid Request: `jsonrpc` must be \"2.0\"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_text(c.text);
    // Even a bare `5` is readable JSON, so the text as a whole is accepted and the refusal sits in
    // its single element.
    ASSERT_THAT(parsed, HasValue()) << c.text;
    ASSERT_EQ(parsed->messages.size(), 1u);
    ASSERT_FALSE(parsed->messages[0].has_value()) << c.text;
    const auto& bad = parsed->messages[0].error();
    EXPECT_EQ(bad.error.code, error_code::invalid_request) << c.text;
    EXPECT_EQ(bad.error.message, c.message) << c.text;
    EXPECT_EQ(bad.id, c.id) << c.text;
    EXPECT_EQ(bad.response_like, c.response_like) << c.text;
  }
}

TEST(Message, RefusesWholeTextsThatAreNotJsonOrAnEmptyBatch) {
  // The inputs are a cut-off object, an empty text, plain words, and a complete object with
  // something after it, which must not be accepted as `{}`.
  for (std::string_view text : {"{\"jsonrpc\":", "", "not json", "{} trailing"}) {
    auto parsed = parse_text(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().error.code, error_code::parse_error);
    EXPECT_TRUE(parsed.error().error.message.starts_with("Parse error: ")) << parsed.error().error.message;
    // Nothing in an unreadable text can be relied on as an id, so none is reported.
    EXPECT_EQ(parsed.error().id, std::nullopt);
  }
  // `[]` is valid JSON, so the code is that of an invalid request and not of a parse error. It
  // still fails as a whole, because there is no element to carry the error.
  auto empty = parse_text("[]");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error, (ErrorObject{error_code::invalid_request, "Invalid Request: empty batch", std::nullopt}));
}

TEST(Message, ReadsBatchesElementByElement) {
  // The 7 in the middle is refused in its own slot: index 1 holds the error, and indexes 0 and 2
  // keep the request and the notification in their original positions.
  auto parsed = parse_text(R"([{"jsonrpc":"2.0","id":1,"method":"a"},7,{"jsonrpc":"2.0","method":"n"}])");
  ASSERT_THAT(parsed, HasValue());
  EXPECT_TRUE(parsed->batch);
  ASSERT_EQ(parsed->messages.size(), 3u);
  EXPECT_TRUE(parsed->messages[0].has_value());
  ASSERT_FALSE(parsed->messages[1].has_value());
  EXPECT_EQ(parsed->messages[1].error().error.message, "Invalid Request: a message must be an object");
  EXPECT_EQ(std::get<Notification>(*parsed->messages[2]).method, "n");
}

TEST(Message, ShowsErrorsAndIds) {
  EXPECT_EQ((ErrorObject{-32601, "tools/x", std::nullopt}).display(), "-32601: tools/x");
  // Data, when present, follows the message in parentheses as compact JSON.
  EXPECT_EQ((ErrorObject{-1, "bad", Json{{"k", "v"}}}).display(), R"(-1: bad ({"k":"v"}))");
  // The method's name alone is the message, with no wording added around it.
  EXPECT_EQ(ErrorObject::method_not_found("m"), (ErrorObject{-32601, "m", std::nullopt}));
  EXPECT_EQ(RequestId(4).display(), "4");
  // The quotes keep the string id "4" distinguishable from the integer 4 when shown.
  EXPECT_EQ(RequestId("4").display(), "\"4\"");
}

}  // namespace
