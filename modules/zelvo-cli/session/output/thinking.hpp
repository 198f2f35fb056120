#pragma once

// The spinner that shows while the agent works on a reply: a phrase (or "Thinking"), "...", and
// the dim hint "(Ctrl+C to interrupt)". It exists only when standard output is a terminal; each
// thread has one slot for it.

#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "zelvo-cli/session/output/console.hpp"

namespace platform {
class TerminalSpinner;
}

namespace zelvo_cli::output {

// The 208 phrases a spinner picks from.
std::span<const std::string_view> thinking_phrases();

// The spinner's message: with `random_messages` false "Thinking...", else a random phrase and
// "..."; then two spaces and the hint, dim.
std::string thinking_message(std::optional<bool> random_messages, const Painter& paint, std::mt19937& random);

// One slot: empty, or one running spinner.
class ThinkingIndicator {
 public:
  // `terminal`: whether the spinner's output is a terminal (nothing happens when it is not).
  ThinkingIndicator(int fd, bool terminal, Painter paint);
  ~ThinkingIndicator();

  // Starts a spinner (a running one is replaced) with a message built from the setting.
  void show(std::optional<bool> random_messages);
  // Stops the running spinner, clearing its line; nothing when none runs.
  void hide();
  // The running spinner's message, plain; nothing when none runs.
  void set_message(std::string text);
  bool running() const { return spinner_ != nullptr; }

 private:
  int fd_;
  bool terminal_;
  Painter paint_;
  std::mt19937 random_;
  std::unique_ptr<platform::TerminalSpinner> spinner_;
};

// This thread's slot on standard output, with RANDOM_THINKING_MESSAGES read from the
// configuration at each start.
void show_thinking();
void hide_thinking();
void set_indicator_message(std::string text);
// Whether this thread's slot holds a running spinner.
bool thinking_indicator_running();

}  // namespace zelvo_cli::output
