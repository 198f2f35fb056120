/*
 * Switches a terminal to raw input and turns the bytes it sends into key events. KeyReader::read
 * polls the descriptor and feeds what it reads to KeyDecoder, whose decode loop hands the buffer's
 * front to parse; that picks parse_plain, parse_csi or parse_ss3 and reports how many bytes to
 * drop. Unfinished input stays buffered until more bytes come or a flush forces a reading. Resizes
 * take another path: a signal handler writes to a process-wide pipe, whose read end can serve as
 * the reader's wake descriptor and which take_resize empties.
 */
#include "platform/raw_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Needs a valid code point, as nothing is checked here; parse_plain refuses bad sequences before
// it builds one. U+20AC takes the three-byte branch: E0|2, 80|02, 80|2C, so E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// What one parse of the buffer's front gave.
struct Parsed {
  enum class Kind : std::uint8_t { Incomplete, Event, PasteStart };
  Kind kind = Kind::Incomplete;
  // Bytes that decode erases from the front of the buffer. It is at least 1 for Event and
  // PasteStart, so that decoding moves on, and 0 for Incomplete, where the bytes must stay.
  std::size_t used = 0;
  KeyEvent event;
};

Parsed incomplete() { return Parsed{}; }
Parsed event(std::size_t used, KeyEvent e) { return Parsed{Parsed::Kind::Event, used, std::move(e)}; }

KeyEvent with_modifiers(KeyEvent e, unsigned xterm_modifier) {
  // xterm's modifier parameter is 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl, 8 Meta.
  if (xterm_modifier >= 2) {
    // "ESC [ 1 ; 6 A" carries 6, so the bits are 5: Shift and Ctrl. A missing parameter is 0 and
    // changes nothing. Meta is folded into Alt.
    const unsigned bits = xterm_modifier - 1;
    e.shift = e.shift || (bits & 1U) != 0;
    e.alt = e.alt || (bits & 2U) != 0 || (bits & 8U) != 0;
    e.ctrl = e.ctrl || (bits & 4U) != 0;
  }
  return e;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One character of UTF-8 at the front of `b`, or a control key.
Parsed parse_plain(std::string_view b, bool final) {
  const auto c = static_cast<unsigned char>(b[0]);
  // The keys with names of their own must be taken out before the general control range below,
  // which would make Tab Ctrl+i and Enter Ctrl+m.
  switch (c) {
    case 0x0D: return event(1, special_key(Key::Enter));
    case 0x09: return event(1, special_key(Key::Tab));
    case 0x7F:
    case 0x08: return event(1, special_key(Key::Backspace));
    case 0x00: return event(1, ctrl_key(' '));
    case 0x1C: return event(1, ctrl_key('\\'));
    case 0x1D: return event(1, ctrl_key(']'));
    case 0x1E: return event(1, ctrl_key('^'));
    case 0x1F: return event(1, ctrl_key('_'));
    default: break;
  }
  // 0x01 becomes Ctrl+a and a line feed, 0x0A, becomes Ctrl+j rather than Enter. Escape does not
  // get here, since parse handles it first.
  if (c < 0x20) return event(1, ctrl_key(static_cast<char>('a' + c - 1)));
  if (c < 0x80) return event(1, char_key(c));

  std::size_t length = 0;
  char32_t value = 0;
  // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF, so these bytes
  // fall to the last branch, like a stray continuation byte: each is one U+FFFD.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1FU;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0FU;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07U;
  } else {
    return event(1, char_key(0xFFFD));
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The character is cut off at the end of the buffer. It waits for more bytes, unless none are
    // expected: then all that is left becomes a single U+FFFD.
    if (i >= b.size()) return final ? event(b.size(), char_key(0xFFFD)) : incomplete();
    const auto next = static_cast<unsigned char>(b[i]);
    bool ok = is_continuation(next);
    if (ok && i == 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are refused at the second byte.
      if (c == 0xE0) ok = next >= 0xA0;
      if (c == 0xED) ok = next <= 0x9F;
      if (c == 0xF0) ok = next >= 0x90;
      if (c == 0xF4) ok = next <= 0x8F;
    }
    // Only the bytes before the offending one are used up, so that one is parsed afresh: E2 41
    // gives U+FFFD and then 'A'.
    if (!ok) return event(i, char_key(0xFFFD));
    value = (value << 6) | (next & 0x3FU);
  }
  return event(length, char_key(value));
}

// A CSI sequence "ESC [ params final" at the front of `b`.
Parsed parse_csi(std::string_view b) {
  // Starts behind "ESC [" and looks for the final byte, 0x40 to 0x7E. The offending byte of a
  // malformed sequence is not counted in `used`, so an Escape that interrupts one still begins its
  // own sequence.
  std::size_t j = 2;
  while (j < b.size()) {
    const auto c = static_cast<unsigned char>(b[j]);
    if (c >= 0x40 && c <= 0x7E) break;
    // A byte that belongs to no sequence ends a malformed one, which is dropped.
    if (c < 0x20 || c > 0x3F) return event(j, special_key(Key::Unknown));
    ++j;
  }
  // A sequence without a final byte waits for more, but only up to 32 bytes; beyond that it is
  // dropped, so that an endless run of parameters cannot hold back the keys after it.
  if (j >= b.size()) return b.size() > 32 ? event(b.size(), special_key(Key::Unknown)) : incomplete();
  const char final_byte = b[j];
  const std::string_view params = b.substr(2, j - 2);
  // Only the first two parameters are kept, the key number and the modifier; later ones are
  // counted and skipped. "ESC [ 3 ; 5 ~" gives 3 and 5: Delete with Ctrl.
  unsigned numbers[2] = {0, 0};
  std::size_t count = 0;
  for (const char p : params) {
    if (p >= '0' && p <= '9') {
      if (count < 2) numbers[count] = numbers[count] * 10 + static_cast<unsigned>(p - '0');
    } else if (p == ';') {
      ++count;
    } else {
      // Private markers such as '?' or '<' end up here. The sequence is used up through its final
      // byte, so none of it leaks out as typed characters.
      return event(j + 1, special_key(Key::Unknown));
    }
  }
  const std::size_t used = j + 1;
  const unsigned modifier = numbers[1];
  switch (final_byte) {
    case 'A': return event(used, with_modifiers(special_key(Key::Up), modifier));
    case 'B': return event(used, with_modifiers(special_key(Key::Down), modifier));
    case 'C': return event(used, with_modifiers(special_key(Key::Right), modifier));
    case 'D': return event(used, with_modifiers(special_key(Key::Left), modifier));
    case 'H': return event(used, with_modifiers(special_key(Key::Home), modifier));
    case 'F': return event(used, with_modifiers(special_key(Key::End), modifier));
    // Shift+Tab has a sequence of its own, which carries no modifier parameter, so Shift is set by
    // hand.
    case 'Z': {
      KeyEvent tab = special_key(Key::Tab);
      tab.shift = true;
      return event(used, tab);
    }
    case '~': {
      Key key = Key::Unknown;
      // Terminals differ in their numbers for Home and End, hence two for each.
      switch (numbers[0]) {
        case 1:
        case 7: key = Key::Home; break;
        case 2: key = Key::Insert; break;
        case 3: key = Key::Delete; break;
        case 4:
        case 8: key = Key::End; break;
        case 5: key = Key::PageUp; break;
        case 6: key = Key::PageDown; break;
        // Only the start marker is used up; decode then switches to take_paste for what follows.
        case 200: return Parsed{Parsed::Kind::PasteStart, used, {}};
        default: break;
      }
      return event(used, with_modifiers(special_key(key), modifier));
    }
    default: return event(used, special_key(Key::Unknown));
  }
}

// "ESC O x": the cursor keys of the application keypad.
Parsed parse_ss3(std::string_view b) {
  // The caller has made sure of three bytes. The lower-case finals are the arrows with Ctrl held,
  // as some terminals send them.
  KeyEvent e;
  switch (b[2]) {
    case 'A': e = special_key(Key::Up); break;
    case 'B': e = special_key(Key::Down); break;
    case 'C': e = special_key(Key::Right); break;
    case 'D': e = special_key(Key::Left); break;
    case 'H': e = special_key(Key::Home); break;
    case 'F': e = special_key(Key::End); break;
    case 'M': e = special_key(Key::Enter); break;
    case 'a': e = special_key(Key::Up), e.ctrl = true; break;
    case 'b': e = special_key(Key::Down), e.ctrl = true; break;
    case 'c': e = special_key(Key::Right), e.ctrl = true; break;
    case 'd': e = special_key(Key::Left), e.ctrl = true; break;
    default: e = special_key(Key::Unknown); break;
  }
  return event(3, e);
}

// Needs at least one byte. `final` means that no more bytes are expected: what would otherwise be
// Incomplete is then settled, mostly as a lone Escape that uses one byte and leaves the rest to be
// parsed as keys of their own. So a flushed "ESC [" is Escape, then '['.
Parsed parse(std::string_view b, bool final) {
  if (b[0] != kEsc) return parse_plain(b, final);
  const Parsed lone_escape = event(1, special_key(Key::Escape));
  if (b.size() == 1) return final ? lone_escape : incomplete();
  if (b[1] == '[') {
    Parsed csi = parse_csi(b);
    if (csi.kind == Parsed::Kind::Incomplete && final) return lone_escape;
    return csi;
  }
  if (b[1] == 'O') {
    if (b.size() < 3) return final ? lone_escape : incomplete();
    return parse_ss3(b);
  }
  if (b[1] == kEsc) {
    // Some terminals send Alt+arrow as Escape before the arrow's own sequence.
    if (b.size() == 2) return final ? lone_escape : incomplete();
    // Two Escapes before anything but '[' or 'O' are not an Alt+arrow: the first stands alone and
    // the second is parsed again with what follows it.
    if (b[2] != '[' && b[2] != 'O') return lone_escape;
    // The rest begins with Escape and '[' or 'O', so the recursion goes one level deep.
    Parsed inner = parse(b.substr(1), final);
    if (inner.kind == Parsed::Kind::Incomplete) return final ? lone_escape : inner;
    // A paste marker cannot carry Alt. The Escape is delivered first and the marker is met again
    // on the next parse.
    if (inner.kind != Parsed::Kind::Event) return lone_escape;
    inner.event.alt = true;
    inner.used += 1;
    return inner;
  }
  Parsed inner = parse_plain(b.substr(1), final);
  if (inner.kind == Parsed::Kind::Incomplete) return final ? lone_escape : inner;
  // Escape and a key in one go are Alt+key; the extra byte in `used` is the Escape itself. "ESC x"
  // uses 2 bytes.
  inner.event.alt = true;
  inner.used += 1;
  return inner;
}

// The resize notifier's pipe and the handler it replaced.
int resize_pipe[2] = {-1, -1};
struct sigaction previous_winch {};

// Runs in signal context, so it keeps to write, which is allowed there, and puts errno back for
// the code it interrupted. The pipe does not block: when it is full the byte is lost, which does
// no harm, since the bytes already in it report the resize.
void on_winch(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (resize_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(resize_pipe[1], &byte, 1);
  }
  // SA_SIGINFO tells which of the two handler forms the earlier action holds; the default and
  // ignore values are not functions and must not be called.
  if ((previous_winch.sa_flags & SA_SIGINFO) != 0) {
    if (previous_winch.sa_sigaction != nullptr) previous_winch.sa_sigaction(sig, info, context);
  } else if (previous_winch.sa_handler != SIG_DFL && previous_winch.sa_handler != SIG_IGN &&
             previous_winch.sa_handler != nullptr) {
    previous_winch.sa_handler(sig);
  }
  errno = saved_errno;
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a\r\nb\rc" becomes "a\nb\nc": the line feed after a carriage return is skipped, so the pair
    // counts once.
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<RawMode, std::string> RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(os_error(errno));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns as soon as one byte is there, with no timer of its own; the waiting is done by
  // poll in KeyReader::read.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSADRAIN lets pending output finish under the old settings and, unlike TCSAFLUSH, does not
  // throw away unread input.
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) return std::unexpected(os_error(errno));
  // Bytes typed while line editing and carriage-return translation were on are still queued, an
  // Enter among them already turned into a line feed.
  std::size_t typed_ahead = 0;
  // Without ICRNL the terminal had not changed Enter, so nothing needs translating and the count
  // stays 0. It also stays 0 when the queue cannot be measured.
  if ((saved.c_iflag & ICRNL) != 0) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) typed_ahead = static_cast<std::size_t>(queued);
  }
  return RawMode(fd, saved, typed_ahead);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), active_(other.active_), typed_ahead_(other.typed_ahead_) {
  // Just one guard may put the settings back, so the source is disarmed.
  other.active_ = false;
}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  // The terminal held so far is restored before its descriptor and settings are overwritten;
  // otherwise it would stay raw.
  if (this != &other) {
    (void)restore();
    fd_ = other.fd_;
    saved_ = other.saved_;
    active_ = other.active_;
    typed_ahead_ = other.typed_ahead_;
    other.active_ = false;
  }
  return *this;
}

RawMode::~RawMode() { (void)restore(); }

std::expected<void, std::string> RawMode::restore() {
  if (!active_) return {};
  // Cleared before the attempt, so a failed restore is reported once and not tried again by the
  // destructor.
  active_ = false;
  if (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A write may take only part of the text; the next round goes on behind it.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> set_bracketed_paste(int fd, bool on) {
  return write_all(fd, on ? kBracketedPasteOn : kBracketedPasteOff);
}

std::optional<WindowSize> window_size(int fd) {
  winsize size{};
  // Zero columns count as an unknown size; zero rows are passed on as they are.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return WindowSize{size.ws_col, size.ws_row};
}

int resize_notifier() {
  static std::once_flag once;
  // Runs once for the process. If the pipe cannot be made, that is not tried again and each later
  // call returns -1 too.
  std::call_once(once, [] {
    int fds[2];
    // Non-blocking at both ends: the signal handler must not hang on a full pipe, and take_resize
    // reads until nothing is left.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The pipe has to be in place before the handler is installed, since the handler writes to it.
    resize_pipe[0] = fds[0];
    resize_pipe[1] = fds[1];
    struct sigaction action {};
    action.sa_sigaction = on_winch;
    // SA_RESTART lets interrupted reads and writes elsewhere resume. poll is not resumed by it, so
    // KeyReader::read handles EINTR itself.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, &previous_winch);
  });
  return resize_pipe[0];
}

bool take_resize() {
  // Installs the notifier if nobody has yet. Several resizes since the last call collapse into one
  // true.
  const int fd = resize_notifier();
  if (fd < 0) return false;
  bool any = false;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) any = true;
  return any;
}

KeyEvent char_key(char32_t ch) {
  KeyEvent e;
  e.key = Key::Char;
  e.ch = ch;
  append_utf8(e.text, ch);
  return e;
}

KeyEvent ctrl_key(char ch) {
  KeyEvent e;
  e.key = Key::Char;
  // Going through unsigned char keeps a negative char from turning into a huge code point. `text`
  // stays empty, unlike in char_key.
  e.ch = static_cast<unsigned char>(ch);
  e.ctrl = true;
  return e;
}

KeyEvent alt_key(char32_t ch) {
  KeyEvent e = char_key(ch);
  e.alt = true;
  return e;
}

KeyEvent special_key(Key key) {
  KeyEvent e;
  e.key = key;
  return e;
}

void KeyDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<KeyEvent> KeyDecoder::next() { return decode(false); }

std::optional<KeyEvent> KeyDecoder::flush() { return decode(true); }

std::optional<KeyEvent> KeyDecoder::take_paste() {
  const auto end = buffer_.find(kPasteEnd);
  if (end == std::string::npos) {
    // Keep a tail that may be the start of the end marker; the rest belongs to the paste.
    std::size_t keep = 0;
    // Tries the longest tail first, at most 5 bytes as the marker has 6. With "abc\x1b[20"
    // buffered, 4 bytes stay and "abc" moves to the paste, so a marker split between two reads is
    // still found.
    for (std::size_t n = std::min(buffer_.size(), kPasteEnd.size() - 1); n > 0; --n) {
      if (std::string_view(buffer_).substr(buffer_.size() - n) == kPasteEnd.substr(0, n)) {
        keep = n;
        break;
      }
    }
    paste_.append(buffer_, 0, buffer_.size() - keep);
    buffer_.erase(0, buffer_.size() - keep);
    return std::nullopt;
  }
  paste_.append(buffer_, 0, end);
  buffer_.erase(0, end + kPasteEnd.size());
  in_paste_ = false;
  KeyEvent e = special_key(Key::Paste);
  // Line breaks are converted on the whole paste, not piece by piece, so a CR LF split between two
  // reads still becomes one line feed.
  e.text = normalize_line_breaks(paste_);
  paste_.clear();
  return e;
}

std::optional<KeyEvent> KeyDecoder::decode(bool final) {
  for (;;) {
    // While a paste is open its bytes must not be parsed as keys, and `final` has no effect.
    if (in_paste_) return take_paste();
    if (buffer_.empty()) return std::nullopt;
    Parsed parsed = parse(buffer_, final);
    if (parsed.kind == Parsed::Kind::Incomplete) return std::nullopt;
    buffer_.erase(0, parsed.used);
    // The start marker yields no event itself, so the loop goes on with the bytes behind it.
    if (parsed.kind == Parsed::Kind::PasteStart) {
      in_paste_ = true;
      paste_.clear();
      continue;
    }
    return std::move(parsed.event);
  }
}

std::expected<KeyRead, std::string> KeyReader::read(std::optional<std::chrono::milliseconds> timeout) {
  using clock = std::chrono::steady_clock;
  // A fixed point in time, so that signals and partial sequences, which send the loop round again,
  // do not lengthen the caller's timeout.
  const auto deadline = timeout ? std::optional(clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // One read can bring several keys; those already buffered are handed out before the descriptor
    // is waited on.
    if (auto e = decoder_.next()) return KeyRead{ReadStatus::Key, std::move(*e)};
    if (ended_) {
      // A paste cut off by the end of input is kept as far as it came.
      if (decoder_.in_paste()) decoder_.feed(kPasteEnd);
      // Each call hands out one leftover event, and EndOfInput follows once the buffer is empty.
      // The descriptor is not read again after its end.
      if (auto e = decoder_.flush()) return KeyRead{ReadStatus::Key, std::move(*e)};
      return KeyRead{ReadStatus::EndOfInput, {}};
    }

    int wait_ms = -1;
    bool sequence_wait = false;
    // The short wait applies to half a sequence only. An open paste may pause for longer without
    // being cut.
    if (decoder_.pending() && !decoder_.in_paste() && options_.sequence_timeout) {
      wait_ms = static_cast<int>(options_.sequence_timeout->count());
      sequence_wait = true;
    }
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      // A deadline already past must become 0, because poll takes a negative value as no limit.
      const int left_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      // The shorter wait wins and decides what its end means. With 50 ms for the sequence and 20
      // left, the call waits 20 and returns TimedOut, the bytes still pending; with 80 left it
      // waits 50 and flushes.
      if (wait_ms < 0 || left_ms < wait_ms) {
        wait_ms = left_ms;
        sequence_wait = false;
      }
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {options_.wake_fd, POLLIN, 0}};
    const nfds_t count = options_.wake_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (ready == 0) {
      if (sequence_wait) {
        if (auto e = decoder_.flush()) return KeyRead{ReadStatus::Key, std::move(*e)};
        continue;
      }
      return KeyRead{ReadStatus::TimedOut, {}};
    }
    // A resize goes before input that is ready at the same time; those bytes stay unread for the
    // next call.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return KeyRead{ReadStatus::Resized, {}};
    // Any event counts, not only POLLIN: a hang-up or an error is then reported by the read
    // itself.
    if (fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        // The count may span several reads. With 5 bytes typed ahead and 3 read now, all 3 are
        // translated and 2 remain for the next read.
        const std::size_t translated = std::min(typed_ahead_, static_cast<std::size_t>(n));
        std::replace(buffer, buffer + translated, '\n', '\r');
        typed_ahead_ -= translated;
        decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        ended_ = true;
      } else if (errno == EIO) {
        // The other side of a pseudo-terminal has gone.
        ended_ = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(os_error(errno));
      }
    }
  }
}

}  // namespace platform
