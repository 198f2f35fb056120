/*
 * Paints a block of progress lines on a terminal and repaints it in place. ProgressBar handles
 * change their member's state under the area's mutex and mark the area dirty; a single background
 * thread wakes, advances steady spinners and draws when the frame interval allows. Drawing expands
 * each member's template, cuts the lines to the terminal width, and sends one text that first
 * erases the previous block. The thread starts with the first member added to a target that can
 * draw, and the area's destructor stops it before erasing what is left on screen.
 */
#include "platform/progress_bars.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/environment.hpp"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A repaint at most every 50 ms: 20 frames a second.
constexpr auto kMinFrameInterval = std::chrono::milliseconds(50);
// Returns to the first column and erases the whole line, so the cursor ends where new text should
// begin.
constexpr std::string_view kClearLine = "\r\x1b[2K";
constexpr std::string_view kCursorUp = "\x1b[1A";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kDefaultSpinnerFrames = "⠁⠂⠄⡀⢀⠠⠐⠈";
constexpr std::string_view kDefaultBarChars = "█░";
constexpr std::size_t kDefaultBarWidth = 20;
constexpr std::size_t kDefaultWideBarWidth = 40;

// --- UTF-8 ---------------------------------------------------------------------------------------

struct Decoded {
  char32_t code_point;  // U+FFFD for a byte that starts no valid sequence
  std::size_t size;
  bool valid;
};

// Decodes the sequence at `i`, which must lie inside the text. For C3 A9 the lead gives 3, and 3
// << 6 | 0x29 is U+00E9. A bad sequence uses up one byte only, so decoding resumes at the very
// next byte and loops over the text always advance.
Decoded decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + size > text.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values beyond
  // Unicode and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, size, true};
}

// One element per code point, not per visible character: a combining mark becomes an element of
// its own, and so does an invalid byte.
std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    chars.emplace_back(text.substr(i, d.size));
    i += d.size;
  }
  return chars;
}

struct Range {
  char32_t first, last;
};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
  // A linear scan, so the tables need not be sorted; both ends of a range belong to it.
  return std::any_of(std::begin(ranges), std::end(ranges), [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// Columns taken by one code point. An invalid byte counts as one column, as if shown by a
// replacement character; control characters count as none.
std::size_t char_width(char32_t cp, bool valid) {
  if (!valid) return 1;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (in_ranges(kZeroWidth, cp)) return 0;
  if (in_ranges(kWide, cp)) return 2;
  return 1;
}

// --- escape sequences ----------------------------------------------------------------------------

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The end of a control sequence whose parameters start at `i`: parameter bytes, intermediate
// bytes and one final byte (a broken sequence ends before the first byte that fits none).
std::size_t skip_csi(std::string_view text, std::size_t i) {
  while (i < text.size() && in(static_cast<unsigned char>(text[i]), 0x30, 0x3F)) ++i;
  while (i < text.size() && in(static_cast<unsigned char>(text[i]), 0x20, 0x2F)) ++i;
  if (i < text.size() && in(static_cast<unsigned char>(text[i]), 0x40, 0x7E)) ++i;
  return i;
}

// The end of a command string (OSC, DCS, SOS, PM, APC) whose body starts at `i`: after its BEL,
// ESC \ or C1 ST; an unterminated string runs to the end of the text.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x07) return i + 1;
    if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9C) return i + 2;
  }
  return text.size();
}

// The length of the escape sequence at `i`, 0 when none starts there.
std::size_t escape_length(std::string_view text, std::size_t i) {
  // Expects `i` inside the text. The result is at least 1 when a sequence starts here, so callers
  // can skip by it without stalling.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == 0x1B) {
    if (i + 1 >= text.size()) return 1;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next == '[') return skip_csi(text, i + 2) - i;
    // After ESC these five bytes open OSC, DCS, SOS, PM and APC, in that order; their bodies are
    // skipped together with the introducer.
    if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') return skip_string(text, i + 2) - i;
    // Intermediate bytes followed by a final one: ESC ( B has length 3.
    if (in(next, 0x20, 0x2F)) {
      std::size_t j = i + 1;
      while (j < text.size() && in(static_cast<unsigned char>(text[j]), 0x20, 0x2F)) ++j;
      if (j < text.size() && in(static_cast<unsigned char>(text[j]), 0x30, 0x7E)) ++j;
      return j - i;
    }
    if (in(next, 0x30, 0x7E)) return 2;
    // ESC before a byte that fits no sequence counts alone, so that byte, such as a newline, is
    // kept as text.
    return 1;
  }
  // The 8-bit introducers, as UTF-8 code points U+009B (CSI) and U+0090, U+0098, U+009D to U+009F.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next == 0x9B) return skip_csi(text, i + 2) - i;
    if (next == 0x90 || next == 0x98 || next == 0x9D || next == 0x9E || next == 0x9F) return skip_string(text, i + 2) - i;
  }
  return 0;
}

// --- templates -----------------------------------------------------------------------------------

enum class Align { Left, Center, Right };

// Without a width, text is not padded and a bar takes its default size.
struct Placeholder {
  std::string key;
  Align align = Align::Left;
  std::optional<std::size_t> width;
  std::string style;      // SGR codes, "" for none
  std::string alt_style;  // the part of a bar not yet done
};

// The literal stands before the placeholder; only text after the last placeholder makes a piece
// without one.
struct TemplatePiece {
  std::string literal;
  std::optional<Placeholder> placeholder;
};

// Turns dotted style names into SGR codes: "bold.on_red" gives "1;41", since red has index 1 and
// backgrounds start at 40. Unknown names add nothing.
std::string sgr_codes(std::string_view names) {
  std::string codes;
  auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  static constexpr std::array<std::string_view, 8> kColors = {"black", "red",     "green", "yellow",
                                                               "blue",  "magenta", "cyan",  "white"};
  while (!names.empty()) {
    const auto dot = names.find('.');
    const std::string_view name = names.substr(0, dot);
    names = dot == std::string_view::npos ? std::string_view{} : names.substr(dot + 1);
    if (name == "bold") {
      add("1");
    } else if (name == "dim") {
      add("2");
    } else if (name == "italic") {
      add("3");
    } else if (name == "underlined") {
      add("4");
    } else {
      const bool background = name.starts_with("on_");
      const std::string_view color = background ? name.substr(3) : name;
      for (std::size_t k = 0; k < kColors.size(); ++k) {
        if (kColors[k] == color) add(std::to_string((background ? 40 : 30) + k));
      }
    }
  }
  return codes;
}

// Reads key, alignment, width and styles in that fixed order. "bar:>8.cyan/blue" gives key "bar",
// right alignment, width 8, style "36" and alt_style "34". Anything left over that fits no part is
// ignored.
Placeholder parse_placeholder(std::string_view body) {
  Placeholder p;
  const auto colon = body.find(':');
  p.key = std::string(body.substr(0, colon));
  if (colon == std::string_view::npos) return p;
  std::string_view spec = body.substr(colon + 1);
  if (!spec.empty() && (spec[0] == '<' || spec[0] == '^' || spec[0] == '>')) {
    p.align = spec[0] == '<' ? Align::Left : spec[0] == '^' ? Align::Center : Align::Right;
    spec.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < spec.size() && spec[digits] >= '0' && spec[digits] <= '9') ++digits;
  if (digits > 0) {
    std::size_t width = 0;
    // Stops once the value reaches 10000, so a long run of digits cannot overflow: "123456"
    // becomes 12345. The remaining digits are still removed with the others.
    for (std::size_t k = 0; k < digits && width < 10000; ++k) width = width * 10 + static_cast<std::size_t>(spec[k] - '0');
    p.width = width;
    spec.remove_prefix(digits);
  }
  if (!spec.empty() && spec[0] == '.') {
    spec.remove_prefix(1);
    const auto slash = spec.find('/');
    p.style = sgr_codes(spec.substr(0, slash));
    if (slash != std::string_view::npos) p.alt_style = sgr_codes(spec.substr(slash + 1));
  }
  return p;
}

std::vector<TemplatePiece> parse_template(std::string_view text) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    // Doubled braces are tested before placeholders, so "{{pos}}" prints "{pos}" and is not
    // replaced.
    if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
      literal += text[i];
      i += 2;
      continue;
    }
    if (text[i] == '{') {
      const auto close = text.find('}', i + 1);
      // An opening brace with no closing one falls through and is kept as ordinary text.
      if (close != std::string_view::npos) {
        pieces.push_back({std::exchange(literal, {}), parse_placeholder(text.substr(i + 1, close - i - 1))});
        i = close + 1;
        continue;
      }
    }
    literal += text[i];
    ++i;
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
  return pieces;
}

// Ends every painted text with a reset so its style cannot reach the next piece. Empty text gets
// no codes at all.
std::string paint(std::string_view text, const std::string& codes, bool colors) {
  if (!colors || codes.empty() || text.empty()) return std::string(text);
  std::string out = "\x1b[" + codes + "m";
  out += text;
  out += kReset;
  return out;
}

// Fills up to the wanted width but never shortens. `text_width` is in columns, not bytes, and must
// be measured before colour codes are added.
std::string pad(std::string text, std::size_t text_width, const Placeholder& p) {
  if (!p.width || *p.width <= text_width) return text;
  const std::size_t fill = *p.width - text_width;
  switch (p.align) {
    case Align::Left: return text + std::string(fill, ' ');
    case Align::Right: return std::string(fill, ' ') + text;
    // An odd remainder goes to the right: width 8 with 3 columns of text gives 2 spaces before and
    // 3 after.
    case Align::Center: return std::string(fill / 2, ' ') + text + std::string(fill - fill / 2, ' ');
  }
  return text;
}

// Compact: "42s", "3m", "2h", "5d".
std::string compact_duration(std::chrono::seconds s) {
  // Units are cut, not rounded: 119 seconds gives "1m".
  const auto n = s.count();
  if (n < 60) return std::to_string(n) + "s";
  if (n < 3600) return std::to_string(n / 60) + "m";
  if (n < 86400) return std::to_string(n / 3600) + "h";
  return std::to_string(n / 86400) + "d";
}

// Hours do not wrap into days: 90061 seconds gives "25:01:01".
std::string precise_duration(std::chrono::seconds s) {
  const auto n = s.count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(n / 3600),
                static_cast<long long>(n / 60 % 60), static_cast<long long>(n % 60));
  return text;
}

}  // namespace

// --- public helpers ------------------------------------------------------------------------------

std::optional<std::size_t> terminal_columns(int fd) {
  winsize size{};
  // Some terminals report zero columns when the size is not known; that is treated as no answer,
  // and lines are then left uncut.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<std::size_t>(size.ws_col);
}

// Expects text without escape sequences: of "ESC [1m" only the ESC byte would count as zero, and
// the other three characters would add three columns.
std::size_t estimated_display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    width += char_width(d.code_point, d.valid);
    i += d.size;
  }
  return width;
}

// Removes whole sequences only; newlines and other control characters stay in the text.
std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = escape_length(text, i)) {
      i += n;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

std::expected<void, std::error_code> write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as EIO; retrying it could loop
    // forever.
    if (n <= 0) return std::unexpected(std::error_code(n < 0 ? errno : EIO, std::system_category()));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ProgressDrawTarget stderr_draw_target() {
  if (::isatty(STDERR_FILENO) != 1) return hidden_draw_target();
  const auto no_color = get_env("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colours on.
  ProgressDrawTarget target = fd_draw_target(STDERR_FILENO, !no_color || no_color->empty());
  // Queried again for each rendering, so a resized terminal is followed.
  target.columns = [] { return terminal_columns(STDERR_FILENO); };
  return target;
}

// The descriptor is captured but not owned: it must stay open as long as the target is written to.
// No column query is set, so lines are not cut unless the caller adds one.
ProgressDrawTarget fd_draw_target(int fd, bool colors) {
  ProgressDrawTarget target;
  target.write = [fd](std::string_view text) { return write_fd(fd, text); };
  target.colors = colors;
  return target;
}

// The empty write function is what makes a target hidden; AreaCore::draws() tests exactly that.
ProgressDrawTarget hidden_draw_target() { return ProgressDrawTarget{}; }

// --- styles --------------------------------------------------------------------------------------

ProgressStyle::ProgressStyle(std::string text)
    : template_(std::move(text)), frames_(split_chars(kDefaultSpinnerFrames)), bar_chars_(split_chars(kDefaultBarChars)) {}

ProgressStyle ProgressStyle::default_spinner() { return ProgressStyle("{spinner} {msg}"); }

ProgressStyle ProgressStyle::default_bar() { return ProgressStyle("{wide_bar} {pos}/{len}"); }

ProgressStyle ProgressStyle::with_template(std::string_view text) { return ProgressStyle(std::string(text)); }

ProgressStyle& ProgressStyle::tick_chars(std::string_view chars) {
  auto frames = split_chars(chars);
  // An empty list keeps the earlier frames. Rendering takes the counter modulo the number of
  // frames, so there must always be at least one.
  if (!frames.empty()) frames_ = std::move(frames);
  return *this;
}

// The first character fills the done part, the last the rest, and those between show a partly
// filled cell, larger first. Empty input is ignored because rendering needs a first and a last
// character.
ProgressStyle& ProgressStyle::progress_chars(std::string_view chars) {
  auto bar = split_chars(chars);
  if (!bar.empty()) bar_chars_ = std::move(bar);
  return *this;
}

// --- members and the area ------------------------------------------------------------------------

namespace detail {

// State of one member, shared by its handles and the area. Apart from the style, which stays
// fixed, it is read and changed under AreaCore's mutex once the member has been added.
struct BarState {
  explicit BarState(ProgressStyle s) : style(std::move(s)) {}
  ProgressStyle style;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;
  std::string message;
  std::size_t frame = 0;
  std::optional<std::chrono::milliseconds> steady;
  // Meaningful only while `steady` is set. It follows the real steady clock, whereas `started`
  // follows the area's own clock if one was given.
  SteadyClock::time_point next_tick;
  SteadyClock::time_point started;
};

// Shared by the area and its bar handles, so a handle may outlive the area. The mutex guards the
// changing fields, and functions ending in _locked expect the caller to hold it.
struct AreaCore {
  ProgressDrawTarget target;
  ProgressArea::Clock clock;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<BarState>> members;
  bool dirty = false;
  bool stopping = false;
  // Lines now on the screen, with the cursor at the end of the last one. erase_text relies on
  // this, so whatever draws or erases must keep it exact.
  std::size_t drawn = 0;
  std::size_t frames = 0;
  std::optional<SteadyClock::time_point> last_draw;
  std::thread ticker;

  bool draws() const { return static_cast<bool>(target.write); }

  void changed_locked() {
    dirty = true;
    wake.notify_all();
  }

  std::size_t measure(std::string_view plain) const {
    return target.measure ? target.measure(plain) : estimated_display_width(plain);
  }

  std::string render_member(const BarState& bar, SteadyClock::time_point now) const;
  std::string cut(std::string_view line, std::size_t columns) const;
  std::vector<std::string> lines_locked() const;
  std::string erase_text() const;
  void draw_locked();
  void run();
};

std::string AreaCore::render_member(const BarState& bar, SteadyClock::time_point now) const {
  const bool colors = target.colors;
  // A supplied clock may run behind the start time; the elapsed time is then zero rather than
  // negative.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::max(now - bar.started, SteadyClock::duration::zero()));
  // Without a length the bar stays empty; a length of 0 counts as complete, which also avoids
  // dividing by zero. A position past the length is held at 1.
  const double fraction = !bar.length ? 0.0
                          : *bar.length == 0
                              ? 1.0
                              : std::min(1.0, static_cast<double>(bar.position) / static_cast<double>(*bar.length));
  std::string out;
  for (const auto& piece : parse_template(bar.style.template_text())) {
    out += piece.literal;
    if (!piece.placeholder) continue;
    const Placeholder& p = *piece.placeholder;
    std::string plain;
    if (p.key == "bar" || p.key == "wide_bar") {
      const std::size_t width = p.width.value_or(p.key == "bar" ? kDefaultBarWidth : kDefaultWideBarWidth);
      const auto& chars = bar.style.bar_chars();
      // With characters "#=-." and width 10, 47 of 100 gives a fill of 4.7: four "#", then an edge
      // cell. Its 0.7 times 2 in-between characters gives step 1, so chars[2 - 1], "=", is taken,
      // and five "." follow. At 42 of 100 the step is 0 and the edge is "-".
      const double fill = fraction * static_cast<double>(width);
      const auto full = std::min(width, static_cast<std::size_t>(fill));
      std::string done, rest;
      for (std::size_t k = 0; k < full; ++k) done += chars.front();
      std::size_t used = full;
      if (chars.size() > 2 && full < width) {
        // The edge cell: the characters between the first and the last, larger first.
        const std::size_t between = chars.size() - 2;
        const auto step = std::min(between - 1, static_cast<std::size_t>((fill - static_cast<double>(full)) *
                                                                          static_cast<double>(between)));
        // The edge cell belongs to `rest`, so it is painted in alt_style.
        rest += chars[between - step];
        ++used;
      }
      for (std::size_t k = used; k < width; ++k) rest += chars.back();
      out += paint(done, p.style, colors);
      out += paint(rest, p.alt_style, colors);
      continue;
    }
    if (p.key == "spinner") {
      const auto& frames = bar.style.frames();
      plain = frames[bar.frame % frames.size()];
    } else if (p.key == "msg" || p.key == "wide_msg") {
      plain = bar.message;
    } else if (p.key == "pos") {
      plain = std::to_string(bar.position);
    } else if (p.key == "len") {
      plain = bar.length ? std::to_string(*bar.length) : "?";
    } else if (p.key == "percent") {
      // Cut, not rounded, so 2 of 3 gives 66 and 100 appears only once the fraction reaches 1.
      plain = std::to_string(static_cast<unsigned>(fraction * 100.0));
    } else if (p.key == "elapsed") {
      plain = compact_duration(elapsed);
    } else if (p.key == "elapsed_precise") {
      plain = precise_duration(elapsed);
    }
    // Measured before painting, as colour codes would distort the width. An unknown key leaves the
    // text empty but still fills its width with spaces.
    const std::size_t width = measure(plain);
    out += paint(pad(std::move(plain), width, p), p.style, colors);
  }
  return out;
}

// Copies characters while they fit and escape sequences at no cost in columns. A wide character is
// never split: with 5 columns and 4 used, a character of width 2 ends the line at 4.
std::string AreaCore::cut(std::string_view line, std::size_t columns) const {
  std::string out;
  std::size_t used = 0;
  bool styled = false;
  for (std::size_t i = 0; i < line.size();) {
    if (const std::size_t n = escape_length(line, i)) {
      out += line.substr(i, n);
      styled = true;
      i += n;
      continue;
    }
    const auto d = decode_at(line, i);
    const std::string_view ch = line.substr(i, d.size);
    const std::size_t width = measure(ch);
    if (used + width > columns) {
      // The cut may drop the sequence that would have ended a style, so a reset is added.
      if (styled) out += kReset;
      return out;
    }
    used += width;
    out += ch;
    i += d.size;
  }
  return out;
}

// Renders every member in the order added, without touching the screen. Each newline in the result
// starts another line, and a member with empty text still takes up one.
std::vector<std::string> AreaCore::lines_locked() const {
  const auto now = clock ? clock() : SteadyClock::now();
  const std::optional<std::size_t> columns = target.columns ? target.columns() : std::nullopt;
  std::vector<std::string> lines;
  for (const auto& member : members) {
    const std::string text = render_member(*member, now);
    std::string_view rest = text;
    while (true) {
      const auto newline = rest.find('\n');
      const std::string_view line = rest.substr(0, newline);
      // A line wider than the terminal would wrap onto a second row that `drawn` does not count,
      // and erasing would then leave remains behind.
      lines.push_back(columns ? cut(line, *columns) : std::string(line));
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  }
  return lines;
}

// From the end of the last drawn line up to the start of the first, each line cleared.
std::string AreaCore::erase_text() const {
  std::string text;
  for (std::size_t k = 0; k < drawn; ++k) {
    // The cursor already stands on the last line, so no move comes before the first clear. Three
    // lines give clear, up, clear, up, clear.
    if (k > 0) text += kCursorUp;
    text += kClearLine;
  }
  return text;
}

void AreaCore::draw_locked() {
  dirty = false;
  // Frame pacing uses the real clock even when the area was given its own, because the thread's
  // waits are measured by it.
  last_draw = SteadyClock::now();
  const auto lines = lines_locked();
  if (lines.empty() && drawn == 0) return;
  std::string frame = erase_text();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Newlines go between lines, not after the last, so the cursor stays on the line where
    // erase_text begins.
    if (k > 0) frame += '\n';
    frame += lines[k];
  }
  // A terminal that takes nothing more only loses the display.
  [[maybe_unused]] const auto written = target.write(frame);
  drawn = lines.size();
  ++frames;
}

// Body of the drawing thread. It holds the mutex except while waiting, and each round works out
// afresh the earliest moment at which something is due: a steady tick or a postponed frame.
void AreaCore::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    auto sooner = [&deadline](SteadyClock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    for (const auto& member : members) {
      if (!member->steady) continue;
      if (now >= member->next_tick) {
        ++member->frame;
        // Counted from now, not from the missed time, so a late wake-up causes one step instead of
        // a burst.
        member->next_tick = now + *member->steady;
        dirty = true;
      }
      sooner(member->next_tick);
    }
    if (dirty) {
      // The first frame is drawn at once. Later, with a frame at 100 ms and a change at 120 ms,
      // the repaint waits until 150 ms.
      const auto earliest = last_draw ? *last_draw + kMinFrameInterval : now;
      if (now >= earliest) {
        draw_locked();
      } else {
        sooner(earliest);
      }
    }
    const bool was_dirty = dirty;
    // With a frame already postponed, further changes must not end the wait, or the thread would
    // spin until the interval is over. They are picked up when that frame is drawn.
    auto woken = [&] { return stopping || (dirty && !was_dirty); };
    if (deadline) {
      wake.wait_until(lock, *deadline, woken);
    } else {
      // Reached only with nothing to draw and no steady member, so the thread sleeps until a
      // change or the stop.
      wake.wait(lock, [&] { return stopping || dirty; });
    }
  }
}

}  // namespace detail

ProgressBar::ProgressBar(std::shared_ptr<detail::AreaCore> core, std::shared_ptr<detail::BarState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(core_->mutex);
  state_->position = position;
  // Without a steady tick each update turns the spinner one step; with one, the thread alone sets
  // the pace here.
  if (!state_->steady) ++state_->frame;
  core_->changed_locked();
}

void ProgressBar::set_length(std::uint64_t length) {
  std::lock_guard lock(core_->mutex);
  state_->length = length;
  core_->changed_locked();
}

void ProgressBar::set_message(std::string message) {
  std::lock_guard lock(core_->mutex);
  state_->message = std::move(message);
  if (!state_->steady) ++state_->frame;
  core_->changed_locked();
}

void ProgressBar::tick() {
  std::lock_guard lock(core_->mutex);
  ++state_->frame;
  core_->changed_locked();
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  std::lock_guard lock(core_->mutex);
  // A zero or negative interval would make a tick due in every round and keep the thread busy, so
  // 1 ms is the least.
  state_->steady = std::max(interval, std::chrono::milliseconds(1));
  state_->next_tick = SteadyClock::now() + *state_->steady;
  // Wakes the thread, which may be waiting without a deadline and must now take the new tick into
  // account.
  core_->changed_locked();
}

void ProgressBar::disable_steady_tick() {
  std::lock_guard lock(core_->mutex);
  // No wake-up is needed: at its old deadline the thread finds no interval and skips the member.
  state_->steady.reset();
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(core_->mutex);
  return state_->position;
}

std::optional<std::uint64_t> ProgressBar::length() const {
  std::lock_guard lock(core_->mutex);
  return state_->length;
}

// Returns a copy, since the text may be replaced as soon as the lock is released.
std::string ProgressBar::message() const {
  std::lock_guard lock(core_->mutex);
  return state_->message;
}

std::optional<std::chrono::milliseconds> ProgressBar::steady_tick() const {
  std::lock_guard lock(core_->mutex);
  return state_->steady;
}

std::size_t ProgressBar::frame() const {
  std::lock_guard lock(core_->mutex);
  return state_->frame;
}

// The style never changes after the member is made.
const ProgressStyle& ProgressBar::style() const { return state_->style; }

ProgressArea::ProgressArea(ProgressDrawTarget target, Clock clock) : core_(std::make_shared<detail::AreaCore>()) {
  core_->target = std::move(target);
  core_->clock = std::move(clock);
}

ProgressArea::~ProgressArea() {
  {
    // The flag is set under the mutex so that the thread cannot miss it between its test and its
    // wait. The lock must be released before the join, because the thread needs it to finish.
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  if (core_->ticker.joinable()) core_->ticker.join();
  std::lock_guard lock(core_->mutex);
  // The thread is gone by now, so nothing can redraw after this erase. Handles that remain still
  // update their state, but no frame follows.
  if (core_->draws() && core_->drawn > 0) {
    [[maybe_unused]] const auto erased = core_->target.write(core_->erase_text());
    core_->drawn = 0;
  }
}

ProgressBar ProgressArea::add(ProgressStyle style, std::optional<std::uint64_t> length) {
  auto state = std::make_shared<detail::BarState>(std::move(style));
  state->length = length;
  state->started = core_->clock ? core_->clock() : SteadyClock::now();
  std::lock_guard lock(core_->mutex);
  core_->members.push_back(state);
  if (core_->draws() && !core_->ticker.joinable()) {
    // The raw pointer suffices because the destructor joins the thread before the area gives up
    // its share of the core. The new thread waits for the mutex until this call returns.
    core_->ticker = std::thread([core = core_.get()] { core->run(); });
  }
  core_->changed_locked();
  return ProgressBar(core_, std::move(state));
}

std::expected<void, std::error_code> ProgressArea::clear() {
  std::lock_guard lock(core_->mutex);
  // Drops a pending repaint so the block does not reappear by itself. The members stay, and the
  // next change or steady tick draws them again.
  core_->dirty = false;
  if (!core_->draws() || core_->drawn == 0) return {};
  const std::string text = core_->erase_text();
  // Reset even if the write then fails, so the next frame starts at the cursor without moving up.
  core_->drawn = 0;
  return core_->target.write(text);
}

// Works for a hidden target too, and leaves both the screen and a pending repaint as they are.
std::vector<std::string> ProgressArea::render_lines() const {
  std::lock_guard lock(core_->mutex);
  return core_->lines_locked();
}

std::size_t ProgressArea::drawn_lines() const {
  std::lock_guard lock(core_->mutex);
  return core_->drawn;
}

// Counts frames handed to the target, including those whose write failed; erasing through clear()
// adds none.
std::size_t ProgressArea::frames_drawn() const {
  std::lock_guard lock(core_->mutex);
  return core_->frames;
}

}  // namespace platform
