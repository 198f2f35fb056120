/*
 * Points a spinner at the write end of a pipe and checks the exact bytes it paints, so no real
 * terminal is needed. Each test drains the pipe and looks at how the text begins, what it contains
 * or how it ends. In these strings, \r\x1b[2K returns to the first column and erases the line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/terminal_spinner.hpp"

namespace {

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  std::string drain() const {
    std::string out;
    char buffer[4096];
    // The read end is non-blocking, so an empty pipe gives -1 and ends the loop; a blocking read
    // would hang while the write end is open.
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

}  // namespace

TEST(TerminalSpinner, TurnsUntilStoppedAndLeavesItsLineClear) {
  // Declared before the spinner, so it is destroyed after it and the descriptor outlives the
  // spinner.
  Pipe pipe;
  platform::TerminalSpinner spinner(pipe.write_end);
  spinner.start("Working on it...");
  // The second frame, however slowly the machine runs.
  std::string painted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (painted.find("\xE2\xA0\x99 Working on it...") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    painted += pipe.drain();
  }
  spinner.set_message("Reading the files");
  spinner.stop("");
  painted += pipe.drain();
  EXPECT_TRUE(painted.starts_with("\r\x1b[2K\xE2\xA0\x8B Working on it...")) << painted;
  EXPECT_NE(painted.find("\xE2\xA0\x99 Working on it..."), std::string::npos) << "the frame turns";
  EXPECT_NE(painted.find(" Reading the files"), std::string::npos);
  EXPECT_TRUE(painted.ends_with("\r\x1b[2K")) << painted;

  // Stopped, it paints nothing more; a second stop does nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  spinner.stop("");
  EXPECT_EQ(pipe.drain(), "");
}

TEST(TerminalSpinner, AFinalMessageTakesTheLineAndDroppingItStopsIt) {
  Pipe pipe;
  {
    platform::TerminalSpinner spinner(pipe.write_end);
    spinner.start("a");
    spinner.stop("done");
    EXPECT_TRUE(pipe.drain().ends_with("\r\x1b[2Kdone\n"));
    spinner.start("again");
  }
  // No stop call followed the second start, so the destructor has to clear the line.
  EXPECT_TRUE(pipe.drain().ends_with("\r\x1b[2K"));
}
