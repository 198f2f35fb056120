/*
 * Animates one terminal line from a background thread. A start paints the first frame itself and
 * launches the thread, which repaints every 80 ms until the running flag falls. A stop clears the
 * flag, wakes and joins the thread, and only then writes the last text. The mutex guards message,
 * frame and flag.
 */
#include "platform/terminal_spinner.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameTime = std::chrono::milliseconds(80);
// Back to the line's start, and the line cleared.
constexpr std::string_view kClearLine = "\r\x1b[2K";

}  // namespace

TerminalSpinner::TerminalSpinner(int fd) : fd_(fd) {}

TerminalSpinner::~TerminalSpinner() { stop({}); }

void TerminalSpinner::start(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  // While the thread runs, a second start only swaps the message, shown from the next frame on;
  // assigning over a joinable std::thread would terminate the process.
  if (running_) return;
  running_ = true;
  frame_ = 0;
  paint_locked();
  thread_ = std::thread([this] { animate(); });
}

void TerminalSpinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  if (running_) paint_locked();
}

void TerminalSpinner::stop(std::string_view final_message) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  // Joined without the lock held, since the thread must retake the mutex to leave its wait.
  if (thread_.joinable()) thread_.join();
  std::string last(kClearLine);
  if (!final_message.empty()) {
    last += final_message;
    last += '\n';
  }
  write_all(last);
}

void TerminalSpinner::animate() {
  std::unique_lock lock(mutex_);
  while (running_) {
    // True as soon as a stop is seen, even one made before the wait; false after a full frame
    // time.
    if (wake_.wait_for(lock, kFrameTime, [this] { return !running_; })) break;
    frame_ = (frame_ + 1) % kFrames.size();
    paint_locked();
  }
}

void TerminalSpinner::paint_locked() {
  std::string line(kClearLine);
  line += kFrames[frame_];
  line += ' ';
  line += message_;
  write_all(line);
}

void TerminalSpinner::write_all(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A terminal that takes nothing more (closed, or a failing write) only loses the animation.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform
