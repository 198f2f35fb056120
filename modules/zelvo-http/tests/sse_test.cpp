/*
 * Checks that the event-stream parser turns text into the same events however the text is cut into
 * chunks. A table pairs stream texts with the events expected from them, and each text is parsed
 * whole and in many chunkings through one helper that keeps a single parser for all chunks. Two
 * further tests feed a parser by hand to look at state that lasts between calls: a line end split
 * over two chunks, and the last event id and reconnection time.
 */
#include "zelvo-http/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/common/chunkings.hpp"

namespace zelvo_http {
namespace {

using namespace std::string_literals;

SseEvent ev(std::string event, std::string data, std::string id = "", std::optional<std::uint64_t> retry = {}) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

std::vector<SseEvent> parse(const std::vector<std::string_view>& chunks) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (auto chunk : chunks) parser.feed(chunk, out);
  return out;
}

struct SseCase {
  const char* name;
  // A `std::string` can hold a NUL, but the row that has one also needs the `s` suffix, or its
  // text would stop there.
  std::string text;
  std::vector<SseEvent> events;
};

const std::vector<SseCase>& cases() {
  // The literals are split after `\xBF` because a hex escape takes in all hex digits that follow,
  // and the "da" of "data" would count as such. A byte-order mark later in the stream becomes part
  // of the field name, so that line is ignored.
  static const std::vector<SseCase> kCases = {
      {"byte-order mark, then fields with and without a space after the colon",
       "\xEF\xBB\xBF" "data: one\ndata:two\ndata:  three\n\n",
       {ev("message", "one\ntwo\n three")}},
      {"CR, LF and CRLF line ends mixed",
       "event: a\rdata: x\r\n\ndata: y\r\rdata: z\n\r\n",
       {ev("a", "x"), ev("message", "y"), ev("message", "z")}},
      {"lines ended by CR alone long before the chunk's first LF, then LF alone",
       "data: a\rdata: b\r\rdata: c\r\r: note\revent: e\rdata: d\ndata: f\n\ndata: g\r\n\r\n",
       {ev("message", "a\nb"), ev("message", "c"), ev("e", "d\nf"), ev("message", "g")}},
      {"comments, unknown fields and a block without data are not events",
       ": keep-alive\nfoo: bar\nevent: ping\n\n:\ndata: real\n\n",
       {ev("message", "real")}},
      {"a field without colon; a bare data line gives an empty line of data",
       "data\n\ndata\ndata\n\nevent\ndata: x\n\n",
       {ev("message", ""), ev("message", "\n"), ev("message", "x")}},
      {"the id carries over, a NUL in an id is ignored, retry only when all digits",
       "id: 7\nretry: 1500\ndata: a\n\ndata: b\nretry: 12x\n\nid: bad\0id\nid\ndata: c\n\n"
       "retry: 99\ndata: d\n\n"s,
       {ev("message", "a", "7", 1500), ev("message", "b", "7"), ev("message", "c", ""),
        ev("message", "d", "", 99)}},
      {"an unfinished event at the end is dropped",
       "data: done\n\ndata: pending\n",
       {ev("message", "done")}},
      {"a byte-order mark only at the very start",
       "data: a\n\n\xEF\xBB\xBF" "data: b\n\n",
       {ev("message", "a")}},
      {"multi-byte text in data and event names",
       "event: \xC3\xA9t\xC3\xA9\ndata: \xE2\x82\xAC 5\n\n",
       {ev("\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5")}},
  };
  return kCases;
}

TEST(SseParserTest, ReadsEveryCaseWholeAndInEveryChunking) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> whole = {c.text};
    EXPECT_EQ(parse(whole), c.events);
    zelvo_testing::expect_same_for_every_chunking(c.text, parse);
  }
}

TEST(SseParserTest, ACarriageReturnAtAChunkEndIsOneLineEndWithTheLineFeedAfterIt) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("data: a\r").empty());
  // The LF completes the CRLF of the data line; only the next line end is the blank line.
  EXPECT_TRUE(parser.feed("\n").empty());
  // A lone CR ends the blank line, so the event is given out at once, without waiting to see
  // whether an LF follows.
  EXPECT_EQ(parser.feed("\r"), (std::vector<SseEvent>{ev("message", "a")}));
}

TEST(SseParserTest, KeepsTheLastEventIdAndReconnectionTime) {
  SseParser parser;
  parser.feed("id: 41\nretry: 250\n\n");  // no data: no event, but both are taken
  EXPECT_EQ(parser.last_event_id(), "41");
  EXPECT_EQ(parser.reconnection_time(), 250u);
  // The id 41 carries over to the later event, while the retry value of 250 does not appear on it.
  EXPECT_EQ(parser.feed("data: x\n\n"), (std::vector<SseEvent>{ev("message", "x", "41")}));
}

}  // namespace
}  // namespace zelvo_http
