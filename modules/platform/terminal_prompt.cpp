/*
 * Asks questions line by line, over streams or descriptors, and checks the typed answers.
 * LinePrompts holds the dialogues: each one takes the mutex, gets a fresh channel from `open_`,
 * writes the question and reads the answer, asking again where the answer must fit a choice.
 * StreamChannel works on iostreams; FdChannel works on descriptors and, on a terminal, does the
 * echo and line editing itself. A channel's error, the end of the input or Ctrl+C ends the prompt
 * and goes back to the caller as its error text.
 */
#include "platform/terminal_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

namespace platform {
namespace {

std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

constexpr char kCtrlC = '\x03';
constexpr char kCtrlD = '\x04';
constexpr char kCtrlU = '\x15';
constexpr char kEscape = '\x1b';
constexpr char kBackspace = '\x08';
constexpr char kDelete = '\x7f';

// Where one prompt writes its question and reads its answer.
class PromptChannel {
 public:
  virtual ~PromptChannel() = default;
  virtual std::expected<void, std::string> write(std::string_view text) = 0;
  // One line without its line break.
  virtual std::expected<std::string, std::string> read_line() = 0;
};

class StreamChannel final : public PromptChannel {
 public:
  StreamChannel(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  std::expected<void, std::string> write(std::string_view text) override {
    out_ << text;
    // The question has no line break at its end, so without the flush it might not show before the
    // read blocks.
    out_.flush();
    if (!out_) return std::unexpected(std::string("cannot write the prompt"));
    return {};
  }

  std::expected<std::string, std::string> read_line() override {
    std::string line;
    // A last line without a line break still counts; getline fails only when nothing at all could
    // be read.
    if (!std::getline(in_, line)) return std::unexpected(std::string(kPromptEndOfInput));
    // A Ctrl+C anywhere in the line discards the whole answer.
    if (line.find(kCtrlC) != std::string::npos) return std::unexpected(std::string(kPromptInterrupted));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  std::istream& in_;
  std::ostream& out_;
};

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // A write may take only part of the text; the rest goes out in the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The terminal's settings while an answer is typed: no line discipline, no echo, no signal keys;
// restored when the line is read, however the reading ends.
class RawModeGuard {
 public:
  explicit RawModeGuard(int fd) : fd_(fd) {
    // When the settings cannot be read or changed the guard stays inactive, and read_line falls
    // back to the plain reading.
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    // Input translation is left alone, so Enter can arrive as a carriage return or a line feed;
    // read_edited_line takes both.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawModeGuard() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

class FdChannel final : public PromptChannel {
 public:
  // `owned` is closed with the channel (the controlling terminal); otherwise nothing is.
  FdChannel(int in, int out, bool owned) : in_(in), out_(out), owned_(owned) {}
  ~FdChannel() override {
    // Closing `in_` is enough: the one owning channel, made in terminal_prompts, has the same
    // descriptor for both directions.
    if (owned_) ::close(in_);
  }
  FdChannel(const FdChannel&) = delete;
  FdChannel& operator=(const FdChannel&) = delete;

  std::expected<void, std::string> write(std::string_view text) override { return write_all(out_, text); }

  std::expected<std::string, std::string> read_line() override {
    if (::isatty(in_) == 1) {
      // The guard lives until the line has been read, so the settings come back on success and on
      // each error alike.
      RawModeGuard raw(in_);
      if (raw.active()) return read_edited_line();
    }
    return read_plain_line();
  }

 private:
  // A byte, none at the end of the input.
  std::expected<std::optional<char>, std::string> read_byte() {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(in_, &c, 1);
      // Three results in two layers: an error outside, and inside either a byte or nothing for the
      // end of the input. An interrupted read is simply repeated.
      if (n == 1) return c;
      if (n == 0) return std::nullopt;
      if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
  }

  // Byte by byte, so that nothing after the line is taken from a shared input.
  std::expected<std::string, std::string> read_plain_line() {
    std::string line;
    for (;;) {
      auto byte = read_byte();
      if (!byte) return std::unexpected(std::move(byte.error()));
      if (!*byte) {
        // The end of the input after some text closes that line; only with nothing read is it
        // reported. So "yes" without a line break is still an answer.
        if (line.empty()) return std::unexpected(std::string(kPromptEndOfInput));
        break;
      }
      if (**byte == '\n') break;
      if (**byte == kCtrlC) return std::unexpected(std::string(kPromptInterrupted));
      line.push_back(**byte);
    }
    // Drops the carriage return of a CR LF line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // The terminal's line editing done here, since its own is switched off with its signal keys.
  std::expected<std::string, std::string> read_edited_line() {
    std::string line;
    for (;;) {
      auto byte = read_byte();
      if (!byte) return std::unexpected(std::move(byte.error()));
      // Unlike in read_plain_line, a line begun but not ended by Enter is discarded here.
      if (!*byte) return std::unexpected(std::string(kPromptEndOfInput));
      const char c = **byte;
      if (c == '\r' || c == '\n') {
        // Echo is off, so the line break that Enter would show has to be written here.
        if (auto w = write_all(out_, "\r\n"); !w) return std::unexpected(std::move(w.error()));
        return line;
      }
      if (c == kCtrlC) {
        (void)write_all(out_, "^C\r\n");
        return std::unexpected(std::string(kPromptInterrupted));
      }
      if (c == kCtrlD) {
        // Ctrl+D ends the input only on an empty line; with text typed it is ignored.
        if (!line.empty()) continue;
        (void)write_all(out_, "\r\n");
        return std::unexpected(std::string(kPromptEndOfInput));
      }
      // Terminals differ in which of the two bytes their Backspace key sends.
      if (c == kDelete || c == kBackspace) {
        if (line.empty()) continue;
        // One whole character: its continuation bytes, then its lead byte.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0U) == 0x80U) line.pop_back();
        // For "é", C3 A9, the loop above removes A9 and this line removes C3. The screen is then
        // rubbed out by one position: back, blank, back.
        if (!line.empty()) line.pop_back();
        (void)write_all(out_, "\b \b");
        continue;
      }
      if (c == kCtrlU) {
        // Rubs out one position per character, not per byte, and has to run before the line is
        // cleared, since it counts the characters in it.
        for (std::size_t i = 0; i < count_chars(line); ++i) (void)write_all(out_, "\b \b");
        line.clear();
        continue;
      }
      if (c == kEscape) {
        if (auto skipped = skip_escape_sequence(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      // Must come after the tests above, which pick out the control keys that do something. The
      // cast matters where char is signed: bytes of non-ASCII characters would be negative and be
      // dropped.
      if (static_cast<unsigned char>(c) < 0x20) continue;  // other control keys do nothing
      line.push_back(c);
      // Echoes each byte as it comes; a character of several bytes is complete on the screen with
      // its last one.
      if (auto w = write_all(out_, std::string_view(&c, 1)); !w) return std::unexpected(std::move(w.error()));
    }
  }

  static std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes: "aé" has 3 bytes and gives 2.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    return n;
  }

  // Arrow and function keys arrive as ESC [ ... final or ESC O final; they are dropped whole.
  std::expected<void, std::string> skip_escape_sequence() {
    auto next = read_byte();
    if (!next) return std::unexpected(std::move(next.error()));
    // Escape followed by another byte is no longer sequence; both are dropped, so Alt+x types
    // nothing.
    if (!*next || (**next != '[' && **next != 'O')) return {};
    for (;;) {
      auto byte = read_byte();
      if (!byte) return std::unexpected(std::move(byte.error()));
      if (!*byte) return {};
      const auto b = static_cast<unsigned char>(**byte);
      // The final byte lies in 0x40 to 0x7E. For "ESC [ 3 ~" the '3' is passed over and '~' ends
      // it.
      if (b >= 0x40 && b <= 0x7E) return {};
    }
  }

  int in_;
  int out_;
  bool owned_;
};

using ChannelResult = std::expected<std::unique_ptr<PromptChannel>, std::string>;

// The result points into `text`, which must outlive it. A text of blanks alone gives an empty
// view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number from 1 to `count`, the whole of `text`; its index.
std::optional<std::size_t> item_index(std::string_view text, std::size_t count) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // With 5 items "3" gives 2, while "0", "6", "2x", an empty text and a number too large for
  // size_t give none. The test for n < 1 also keeps n - 1 from wrapping round.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > count) return std::nullopt;
  return n - 1;
}

std::string item_list(std::string_view title, const std::vector<PromptItem>& items) {
  std::string text(title);
  text += '\n';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A line reads "  1) label  (hint)"; the numbers shown start at 1, and item_index turns them
    // back into indexes.
    text += "  " + std::to_string(i + 1) + ") " + items[i].label;
    if (!items[i].hint.empty()) text += "  (" + items[i].hint + ")";
    text += '\n';
  }
  return text;
}

// The line-based prompts over channels that `open` makes, one channel per prompt; one prompt at
// a time.
class LinePrompts final : public TerminalPrompts {
 public:
  explicit LinePrompts(std::function<ChannelResult()> open) : open_(std::move(open)) {}

  std::expected<std::string, std::string> select(std::string title, std::vector<PromptItem> items) override {
    // Without a preset an empty answer is not accepted and the question comes again.
    return ask_one(title, std::move(items), std::nullopt);
  }

  std::expected<std::string, std::string> select_with_default(std::string title, std::vector<PromptItem> items,
                                                              std::size_t initial) override {
    std::optional<std::size_t> preset;
    // A default beyond the list is not an error: the prompt then behaves as one without a default.
    if (initial < items.size()) preset = initial;
    return ask_one(title, std::move(items), preset);
  }

  std::expected<std::vector<std::string>, std::string> multiselect(std::string title,
                                                                   std::vector<PromptItem> items) override {
    // Held for the whole dialogue, the wait for the answer included, so that prompts from several
    // threads do not mix.
    std::scoped_lock lock(mutex_);
    auto channel = open_();
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto& io = **channel;
    if (auto w = io.write(item_list(title, items)); !w) return std::unexpected(std::move(w.error()));
    // With nothing to choose from, the title is still shown but no answer is read.
    if (items.empty()) return std::vector<std::string>{};
    const std::string range = std::to_string(items.size());
    for (;;) {
      if (auto w = io.write("Choose any of 1-" + range + ", separated by blanks or commas (empty for none): "); !w) {
        return std::unexpected(std::move(w.error()));
      }
      auto line = io.read_line();
      if (!line) return std::unexpected(std::move(line.error()));
      // An empty answer names no wrong item, so it passes and gives an empty list.
      if (auto chosen = chosen_items(*line, items.size())) {
        std::vector<std::string> values;
        // Goes through the items, not the answer, so values come in list order and once each: "3 1
        // 3" gives the first and the third.
        for (std::size_t i = 0; i < items.size(); ++i) {
          if ((*chosen)[i]) values.push_back(std::move(items[i].value));
        }
        return values;
      }
      if (auto w = io.write("Please enter numbers from 1 to " + range + ", separated by blanks or commas.\n"); !w) {
        return std::unexpected(std::move(w.error()));
      }
    }
  }

  std::expected<bool, std::string> confirm(std::string question, bool initial) override {
    std::scoped_lock lock(mutex_);
    auto channel = open_();
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto& io = **channel;
    const std::string ask = question + (initial ? " [Y/n] " : " [y/N] ");
    for (;;) {
      if (auto w = io.write(ask); !w) return std::unexpected(std::move(w.error()));
      auto line = io.read_line();
      if (!line) return std::unexpected(std::move(line.error()));
      const std::string answer = ascii_lower(trim_blanks(*line));
      // Enter alone takes the default, the one shown in capitals.
      if (answer.empty()) return initial;
      if (answer == "y" || answer == "yes") return true;
      if (answer == "n" || answer == "no") return false;
      if (auto w = io.write("Please answer y or n.\n"); !w) return std::unexpected(std::move(w.error()));
    }
  }

  std::expected<std::string, std::string> input(std::string question) override {
    std::scoped_lock lock(mutex_);
    auto channel = open_();
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto& io = **channel;
    if (auto w = io.write(question + " "); !w) return std::unexpected(std::move(w.error()));
    // The line is returned as typed, blanks included, and may be empty.
    return io.read_line();
  }

 private:
  // One item by its number; with `preset`, an empty answer chooses that item and the question
  // shows its number.
  std::expected<std::string, std::string> ask_one(std::string_view title, std::vector<PromptItem> items,
                                                  std::optional<std::size_t> preset) {
    std::scoped_lock lock(mutex_);
    // Checked before a channel is opened, so nothing is written for an empty list.
    if (items.empty()) return std::unexpected(std::string("there is nothing to choose from"));
    auto channel = open_();
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto& io = **channel;
    if (auto w = io.write(item_list(title, items)); !w) return std::unexpected(std::move(w.error()));
    const std::string range = std::to_string(items.size());
    // With 4 items and a preset of 1 this reads "Choose 1-4 [2]: ", the index shown as the item's
    // number.
    const std::string ask =
        "Choose 1-" + range + (preset ? " [" + std::to_string(*preset + 1) + "]" : std::string()) + ": ";
    for (;;) {
      if (auto w = io.write(ask); !w) return std::unexpected(std::move(w.error()));
      auto line = io.read_line();
      if (!line) return std::unexpected(std::move(line.error()));
      const auto answer = trim_blanks(*line);
      // `items` is this call's own copy, so the chosen value can be moved out of it.
      if (answer.empty() && preset) return std::move(items[*preset].value);
      if (auto index = item_index(answer, items.size())) return std::move(items[*index].value);
      if (auto w = io.write("Please enter a number from 1 to " + range + ".\n"); !w) {
        return std::unexpected(std::move(w.error()));
      }
    }
  }

  // Which items the answer names; none when a piece of it names no item.
  static std::optional<std::vector<bool>> chosen_items(std::string_view answer, std::size_t count) {
    std::vector<bool> chosen(count, false);
    std::size_t i = 0;
    while (i < answer.size()) {
      const auto start = answer.find_first_not_of(" \t\r,", i);
      // Only separators are left, as after a trailing comma.
      if (start == std::string_view::npos) break;
      auto end = answer.find_first_of(" \t\r,", start);
      if (end == std::string_view::npos) end = answer.size();
      const auto index = item_index(answer.substr(start, end - start), count);
      // One wrong piece rejects the whole answer, so the user is asked again rather than given
      // part of the choice. With 4 items "1, 3" marks the first and third, and "1, 9" gives none.
      if (!index) return std::nullopt;
      chosen[*index] = true;
      i = end;
    }
    return chosen;
  }

  std::function<ChannelResult()> open_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<TerminalPrompts> stream_prompts(std::istream& in, std::ostream& out) {
  // The streams are held by reference, so both must outlive the returned prompts.
  return std::make_shared<LinePrompts>(
      [&in, &out]() -> ChannelResult { return std::make_unique<StreamChannel>(in, out); });
}

std::shared_ptr<TerminalPrompts> fd_prompts(int in, int out) {
  // The descriptors remain the caller's: no channel closes them, and they must stay open as long
  // as prompts are asked.
  return std::make_shared<LinePrompts>(
      [in, out]() -> ChannelResult { return std::make_unique<FdChannel>(in, out, false); });
}

std::shared_ptr<TerminalPrompts> terminal_prompts() {
  // One object for the process, so all callers share its mutex and take turns at the terminal.
  static const std::shared_ptr<TerminalPrompts> prompts = std::make_shared<LinePrompts>([]() -> ChannelResult {
    // /dev/tty is the controlling terminal even when the standard streams are redirected. It is
    // opened anew for each prompt, so a failure ends that prompt only.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return std::make_unique<FdChannel>(fd, fd, true);
  });
  return prompts;
}

}  // namespace platform
