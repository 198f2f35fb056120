/*
 * Pins the exact text that stream events become and how a write to a descriptor reports failure.
 * The first test compares whole lines from stream_event_line, so key order, null handling and the
 * final newline are all fixed. The second drives write_piece over real pipes, so its errors come
 * from the operating system.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/stream_json.hpp"

using namespace zelvo_cli::output;

TEST(StreamJson, EachEventIsOneCompactLineWithItsKeysInOrder) {
  auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), "two\nlines");
  message.created = 1700000000;
  const auto line = stream_event_line(StreamMessageEvent{message});
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"type":"message","message":{)")) << *line;
  EXPECT_NE(line->find(R"("text":"two\nlines")"), std::string::npos) << *line;
  // The first newline is also the last character, so the one inside the text must have been
  // escaped.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one line";

  struct Case {
    StreamJsonEvent event;
    std::string line;
  };
  // Unset values differ by event: progress writes null for a missing total or message, while
  // complete writes null only for total_tokens and leaves the other unset fields out. In the last
  // case nothing stands between 5 and 0.25 for the unset fifth field.
  const Case cases[] = {
      {StreamNotificationEvent{"developer", LogNotification{"started"}},
       R"({"type":"notification","extension_id":"developer","log":{"message":"started"}})"},
      {StreamNotificationEvent{"x", ProgressNotification{0.5, std::nullopt, std::nullopt}},
       R"({"type":"notification","extension_id":"x","progress":{"progress":0.5,"total":null,"message":null}})"},
      {StreamNotificationEvent{"x", ProgressNotification{3, 10, "copying"}},
       R"({"type":"notification","extension_id":"x","progress":{"progress":3.0,"total":10.0,"message":"copying"}})"},
      {StreamErrorEvent{"the model failed"}, R"({"type":"error","error":"the model failed"})"},
      {StreamCompleteEvent{}, R"({"type":"complete","total_tokens":null})"},
      {StreamCompleteEvent{{42, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"complete","total_tokens":42})"},
      {StreamCompleteEvent{{42, 30, 12, 5, std::nullopt, 0.25}},
       R"({"type":"complete","total_tokens":42,"input_tokens":30,"output_tokens":12,"cache_read_input_tokens":5,"cost_usd":0.25})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_event_line(c.event), c.line + "\n");
}

TEST(StdoutWriter, ABrokenPipeIsIgnoredOrFatalAsAsked) {
  // Without this, writing to a pipe that has no reader would end the test process by signal
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_TRUE(write_piece(fds[1], "stdout", "text\n", BrokenPipe::Ignore));
  const auto fatal = write_piece(fds[1], "stdout", "text\n", BrokenPipe::Fatal);
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error(), "failed printing to stdout: Broken pipe");
  ::close(fds[1]);

  // Any other failure is fatal whichever way broken pipes go.
  const auto closed = write_piece(fds[1], "stderr", "x", BrokenPipe::Ignore);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "failed printing to stderr: Bad file descriptor");

  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(write_piece(fds[1], "stdout", "whole", BrokenPipe::Fatal));
  char buffer[16] = {};
  // The zeroed buffer supplies the terminator that the std::string below needs.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer), "whole");
  ::close(fds[0]);
  ::close(fds[1]);
}
