#pragma once

// A line on a terminal that animates itself until it is stopped: a turning frame and a message,
// repainted from a thread of its own. The message can change while it turns.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

class TerminalSpinner {
 public:
  // Paints on the file descriptor (which stays the caller's).
  explicit TerminalSpinner(int fd);
  // Ends the animation and clears its line, if it still runs.
  ~TerminalSpinner();
  TerminalSpinner(const TerminalSpinner&) = delete;
  TerminalSpinner& operator=(const TerminalSpinner&) = delete;

  void start(std::string message);
  void set_message(std::string message);
  // Ends the animation and clears its line; a non-empty final message is written there with a
  // line break.
  void stop(std::string_view final_message);

 private:
  void animate();
  void paint_locked();
  void write_all(std::string_view text) const;

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string message_;
  std::size_t frame_ = 0;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace platform
