#pragma once

// The terminal underneath our own line editor: raw input mode over a terminal descriptor (the
// previous settings come back on destruction), the terminal's bracketed-paste mode, its window
// size, a notification of window resizes, and a reader that turns the bytes a terminal sends into
// key events.

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool is_terminal(int fd);

// Raw input on a terminal for as long as the guard lives: no line editing, no echo, no signal
// keys (Ctrl+C, Ctrl+Z and Ctrl+\ arrive as bytes), no flow control, carriage return not turned
// into a line feed, every byte delivered at once. Output processing is left alone, so that text
// printed by others while the guard lives still looks as usual. Input typed ahead is kept.
class RawMode {
 public:
  // Fails with the operating system's error text (for a descriptor that is no terminal too).
  static std::expected<RawMode, std::string> enter(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the saved settings back now; the destructor then does nothing.
  std::expected<void, std::string> restore();
  bool active() const { return active_; }
  int fd() const { return fd_; }
  // How many bytes were waiting when raw mode began, typed while the terminal still turned Enter
  // into a line feed: among them a line feed is Enter (see KeyReader::translate_typed_ahead).
  std::size_t typed_ahead() const { return typed_ahead_; }

 private:
  RawMode(int fd, const termios& saved, std::size_t typed_ahead)
      : fd_(fd), saved_(saved), active_(true), typed_ahead_(typed_ahead) {}

  int fd_ = -1;
  termios saved_{};
  bool active_ = false;
  std::size_t typed_ahead_ = 0;
};

inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";

// Asks the terminal to mark pasted text (or to stop doing so). The write's error text on failure.
std::expected<void, std::string> set_bracketed_paste(int fd, bool on);

struct WindowSize {
  unsigned columns = 0;
  unsigned rows = 0;
  bool operator==(const WindowSize&) const = default;
};

// The terminal's size; none when `fd` is no terminal or the size is unknown (zero).
std::optional<WindowSize> window_size(int fd);

// A descriptor that becomes readable after every window resize (SIGWINCH) of the process, so that
// a thread waiting for keys can wait for resizes too. The signal handler is installed on the first
// call and chains to one that was there before. -1 when the pipe cannot be made.
int resize_notifier();
// Empties the notifier; true when a resize happened since the last call.
bool take_resize();

enum class Key : std::uint8_t {
  Char,  // `ch`; Ctrl+letter arrives as the lower-case letter with `ctrl`
  Enter,
  Tab,
  Backspace,
  Delete,
  Insert,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Paste,    // a bracketed paste, whole, in `text`
  Unknown,  // a sequence the decoder does not know (function keys and the like)
};

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  // Key::Char: the character's UTF-8 bytes; Key::Paste: the pasted text, line breaks as line feeds.
  std::string text;
  bool operator==(const KeyEvent&) const = default;
};

KeyEvent char_key(char32_t ch);
KeyEvent ctrl_key(char ch);
KeyEvent alt_key(char32_t ch);
KeyEvent special_key(Key key);

// Turns the bytes of a terminal into key events: UTF-8 characters (a byte that starts or
// continues no valid sequence is U+FFFD), control characters as Ctrl+letter, the CSI and SS3
// sequences of the cursor and editing keys with their modifiers, Escape followed by a key as
// Alt+key, and bracketed pastes as one event. Bytes that may still grow into a longer sequence
// stay pending until more bytes come or `flush` is called.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete event, if the fed bytes hold one.
  std::optional<KeyEvent> next();
  // Bytes wait that may begin a longer sequence (a lone Escape, half a character, an open paste).
  bool pending() const { return !buffer_.empty() || in_paste_; }
  bool in_paste() const { return in_paste_; }
  // The pending bytes read as they stand once no more are coming: a lone Escape is the Escape
  // key, half a character is U+FFFD. An open paste stays open.
  std::optional<KeyEvent> flush();

 private:
  std::optional<KeyEvent> decode(bool final);
  std::optional<KeyEvent> take_paste();

  std::string buffer_;
  std::string paste_;
  bool in_paste_ = false;
};

struct KeyReaderOptions {
  // How long an Escape (or half a character) waits for the rest of its sequence; none: until the
  // next byte, so that Escape and a key typed later are Alt+key.
  std::optional<std::chrono::milliseconds> sequence_timeout = std::chrono::milliseconds(50);
  // A descriptor whose readability ends the wait with Resized (resize_notifier()); -1 for none.
  int wake_fd = -1;
};

enum class ReadStatus : std::uint8_t { Key, TimedOut, Resized, EndOfInput };

struct KeyRead {
  ReadStatus status = ReadStatus::Key;
  KeyEvent key;
};

// Reads key events from a descriptor (a terminal in raw mode, or any other descriptor).
class KeyReader {
 public:
  explicit KeyReader(int fd, KeyReaderOptions options = {}) : fd_(fd), options_(options) {}

  // The next key; TimedOut when none is complete within `timeout` (none: wait without limit),
  // Resized when the wake descriptor became readable first (it is not drained here), EndOfInput
  // when the descriptor is closed and no pending byte is left. The read's error text on failure.
  std::expected<KeyRead, std::string> read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  void set_sequence_timeout(std::optional<std::chrono::milliseconds> timeout) { options_.sequence_timeout = timeout; }

  // The next `count` bytes were typed before raw mode began (RawMode::typed_ahead): a line feed
  // among them is read as the carriage return that Enter sent.
  void translate_typed_ahead(std::size_t count) { typed_ahead_ = count; }

 private:
  int fd_;
  KeyReaderOptions options_;
  std::size_t typed_ahead_ = 0;
  KeyDecoder decoder_;
  bool ended_ = false;
};

// Every CR LF and every lone CR as one LF, as pasted text is kept.
std::string normalize_line_breaks(std::string_view text);

// Writes the whole text, going on after interrupted writes; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view text);

}  // namespace platform
