/*
 * Checks the parser that turns one JSON object into an event: its "type" member becomes a field
 * and the other members stay together in `rest`. Accepted inputs are compared by the dumped text
 * of `rest`, which also pins the member order. Refused inputs are checked by a fragment of the
 * error text.
 */
#include "zelvo-provider-types/streaming_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types {
namespace {

TEST(StreamingEvent, ReadsTypeAndKeepsTheOtherMembersInOrder) {
  const auto bare = streaming_event_from_json(R"({"type":"message_start"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->type, "message_start");
  // The type is taken out of `rest`, so an event with nothing else leaves an empty object, not
  // null.
  EXPECT_EQ(bare->rest.dump(), "{}");

  const auto late = streaming_event_from_json(
      " \t\r\n{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"},\"type\":\"content_block_delta\"}");
  const auto early = streaming_event_from_json(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE(early) << early.error();
  // The place of "type" makes no difference, nor does white space in front. The "type" nested
  // inside `delta` is left alone.
  EXPECT_EQ(*late, *early);
  EXPECT_EQ(late->rest.dump(), R"({"index":0,"delta":{"type":"text_delta","text":"hi"}})");

  // A repeated other name keeps its first place and its last value.
  const auto repeated = streaming_event_from_json(R"({"a":1,"type":"ping","b":2,"a":3})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->rest.dump(), R"({"a":3,"b":2})");

  const auto trailing_space = streaming_event_from_json("{\"type\":\"ping\"}  \r\n\n ");
  ASSERT_TRUE(trailing_space) << trailing_space.error();
  EXPECT_EQ(trailing_space->type, "ping");
}

TEST(StreamingEvent, RefusesWhatIsNotOneEventObject) {
  // An empty `message` accepts whatever error text comes, since searching for an empty string
  // succeeds at position 0. Those two rows just require a failure.
  const struct {
    const char* text;
    const char* message;  // a part of the error text
  } cases[] = {
      {R"({"index":0})", "missing field `type`"},
      {R"({"type":"a","type":"b"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected a string"},
      {R"([{"type":"ping"}])", "expected struct StreamingEvent"},
      {R"("ping")", "expected struct StreamingEvent"},
      {R"({"type":"ping"}{"type":"ping"})", "trailing characters"},
      {R"({"type":"ping")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto event = streaming_event_from_json(c.text);
    ASSERT_FALSE(event) << c.text;
    EXPECT_NE(event.error().find(c.message), std::string::npos) << c.text << ": " << event.error();
  }
}

}  // namespace
}  // namespace zelvo_provider_types
