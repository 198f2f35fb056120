#pragma once

// Questions asked in the terminal: pick one item, pick any number of items, yes or no, a line of
// text. Every call blocks until the user answers, so callers run them on blocking threads. The
// prompts are line based: the question and its numbered items are written, then one line is
// read; an answer that does not fit is asked for again. No terminal, the end of the input or an
// interrupt (Ctrl+C) end the prompt with an error text.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct PromptItem {
  std::string value;  // what the prompt gives back when the item is chosen
  std::string label;
  std::string hint;  // shown after the label when not empty
};

inline constexpr std::string_view kPromptInterrupted = "interrupted";
inline constexpr std::string_view kPromptEndOfInput = "end of input";

class TerminalPrompts {
 public:
  virtual ~TerminalPrompts() = default;
  // The chosen item's value; error text when the prompt cannot be shown or is interrupted.
  virtual std::expected<std::string, std::string> select(std::string title, std::vector<PromptItem> items) = 0;
  // As `select`, with the item at `initial` preset: an empty answer chooses it. Prompts that
  // cannot preset an answer ask as `select` does; an `initial` beyond the items presets none.
  virtual std::expected<std::string, std::string> select_with_default(std::string title, std::vector<PromptItem> items,
                                                                      std::size_t initial) {
    (void)initial;
    return select(std::move(title), std::move(items));
  }
  // The chosen items' values in the order of the items, each once; an empty answer chooses none.
  virtual std::expected<std::vector<std::string>, std::string> multiselect(std::string title,
                                                                           std::vector<PromptItem> items) = 0;
  // y, yes, n or no in any letter case; an empty answer is `initial`.
  virtual std::expected<bool, std::string> confirm(std::string question, bool initial) = 0;
  // The line as typed, without its line break.
  virtual std::expected<std::string, std::string> input(std::string question) = 0;
};

// Prompts that write to `out` and read answers from `in`, one line each. A line holding the
// byte 0x03 (Ctrl+C) is an interrupt. Both streams must outlive the prompts.
std::shared_ptr<TerminalPrompts> stream_prompts(std::istream& in, std::ostream& out);

// Prompts on two file descriptors, which stay open and owned by the caller. When `in` is a
// terminal, each answer is read with the terminal's own echo and signal keys switched off and
// edited here (backspace, Ctrl+U), so that Ctrl+C ends the prompt with "interrupted" instead
// of the process; the terminal's settings are restored afterwards.
std::shared_ptr<TerminalPrompts> fd_prompts(int in, int out);

// The process's prompts, on the controlling terminal (/dev/tty), opened for each prompt: without
// one, a prompt fails with the operating system's error text.
std::shared_ptr<TerminalPrompts> terminal_prompts();

}  // namespace platform
