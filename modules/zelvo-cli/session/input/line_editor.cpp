/*
 * Reads one line of input, either with Emacs or Vi editing on a terminal or byte by byte when
 * input or output is not one. LineEditor holds the options, key bindings and history, and each
 * terminal read builds an EditorCore on top of them. Key events go into handle(), which changes
 * the buffer, and render() returns the bytes that redraw it, so the core itself writes nothing to
 * the terminal. start() has to come before the first handle(), and the read loop stops once
 * status() leaves Editing. History also converts its entries to and from file text.
 */
#include "zelvo-cli/session/input/line_editor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "zelvo-common/unicode.hpp"

namespace zelvo_cli {

namespace {

// Each undo step is a full copy of the buffer, so the depth is capped; push_undo drops the oldest
// step beyond it.
constexpr std::size_t kMaxUndo = 200;
constexpr std::size_t kMaxKills = 32;

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// UTF-8 bytes after the first have the form 10xxxxxx, so the top two bits identify them: in C3 A9,
// A9 masked with C0 gives 80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the UTF-8 character that starts at `pos`, which must be inside `s`. The lead byte gives
// the length and the first bits, and each further byte adds six: E2 82 AC starts as 0x2, becomes
// 0x82, then 0x20AC. A stray continuation byte counts as one character with its own value.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* length = nullptr) {
  const auto c = static_cast<unsigned char>(s[pos]);
  std::size_t n = 1;
  char32_t value = c;
  if (c >= 0xC0 && c < 0xE0) {
    n = 2;
    value = c & 0x1FU;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3;
    value = c & 0x0FU;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4;
    value = c & 0x07U;
  }
  if (n > 1) {
    // A sequence cut off by the end of the text takes one byte as U+FFFD, so callers that advance
    // by `length` still progress and stay in bounds.
    if (pos + n > s.size()) {
      n = 1;
      value = 0xFFFD;
    } else {
      for (std::size_t i = 1; i < n; ++i) value = (value << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3FU);
    }
  }
  if (length) *length = n;
  return value;
}

// Finds the end by looking for the next byte that is not a continuation, the same boundary rule
// prev_pos uses backwards, so stepping right and then left returns to the same place. The result
// is at least 1, which keeps loops moving.
std::size_t char_length(std::string_view s, std::size_t pos) {
  std::size_t n = 1;
  while (pos + n < s.size() && is_continuation(s[pos + n])) ++n;
  return n;
}

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Vi's character classes: blanks, word characters, other punctuation.
int vi_class(char32_t c, bool big) {
  if (is_blank(c)) return 0;
  // For W, B and E only blanks separate words, so "foo.bar" is one word; without `big` it is three
  // runs: "foo", "." and "bar".
  if (big) return 1;
  // Everything from 0x80 up counts as a word character, so accented letters do not split a word.
  if (c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  return 2;
}

bool is_word_char(char32_t c) { return vi_class(c, false) == 1; }

// csi(3, 'A') gives ESC [ 3 A, three rows up. Terminals take a count of 0 as 1, so callers check
// for zero first.
std::string csi(unsigned n, char final_byte) { return "\x1b[" + std::to_string(n) + final_byte; }

// Narrows the first replacement against each of the others, byte by byte. `items` must not be
// empty.
std::string common_prefix(const std::vector<CompletionCandidate>& items) {
  std::string prefix = items.front().replacement;
  for (const auto& item : items) {
    std::size_t n = 0;
    while (n < prefix.size() && n < item.replacement.size() && prefix[n] == item.replacement[n]) ++n;
    prefix.resize(n);
  }
  while (!prefix.empty() && is_continuation(prefix.back())) prefix.pop_back();
  // The byte comparison may stop inside a UTF-8 sequence, so a non-ASCII character at the end is
  // removed whole rather than left split. C3 A9 and C3 A8 share only C3, which must not reach the
  // buffer.
  if (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0xC0) prefix.pop_back();
  return prefix;
}

// What one render lays out: rows of plain text with an optional dim tail (the hint), where the
// cursor goes and how wide each row is.
struct Row {
  std::string text;
  // Kept apart from the text so that render can pass it through the helper's highlight_hint.
  std::string hint;
  // Columns filled in this row; resized() uses it to work out how many rows the line takes at a
  // new width.
  unsigned width = 0;
};

// Repeats the terminal's own wrapping on paper, so that render knows on which row and column the
// cursor has to end. `width` must not be 0.
struct Layout {
  // One empty row from the start keeps rows.back() valid before anything is put.
  std::vector<Row> rows{Row{}};
  unsigned width = 80;
  unsigned col = 0;
  unsigned cursor_row = 0;
  unsigned cursor_col = 0;

  void newline() {
    rows.emplace_back();
    col = 0;
  }
  // Puts one character of `w` columns, wrapping first when it does not fit.
  void put(std::string_view bytes, unsigned w, bool hint) {
    // At column 79 of 80 a two-column character moves to the next row and the last column stays
    // empty. The `col > 0` test prevents a useless empty row when a character is wider than the
    // whole row.
    if (col + w > width && col > 0) newline();
    (hint ? rows.back().hint : rows.back().text) += bytes;
    col += w;
    rows.back().width = col;
  }
  // A position right after a full row is the start of the next.
  void settle() {
    // Terminals hold the cursor on the last column until another character comes, so with 80
    // columns a position of 80 cannot be moved to; it becomes column 0 of the next row.
    if (col >= width) newline();
  }
  // Has to run before the character under the cursor is put. The row that settle() may add is then
  // drawn like the others.
  void mark_cursor() {
    settle();
    cursor_row = static_cast<unsigned>(rows.size() - 1);
    cursor_col = col;
  }
  void put_text(std::string_view text, bool hint, unsigned indent) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 0;
      const char32_t c = decode_at(text, i, &n);
      put_char(text.substr(i, n), c, hint, indent);
      i += n;
    }
  }
  // `indent` is the number of blanks put after a line break, which lines up the following lines
  // under the text after the prompt.
  void put_char(std::string_view bytes, char32_t c, bool hint, unsigned indent) {
    if (c == '\n') {
      newline();
      // A prompt as wide as the terminal would otherwise fill a whole row with blanks after each
      // line break.
      if (indent < width)
        for (unsigned k = 0; k < indent; ++k) put(" ", 1, hint);
      return;
    }
    if (c == '\t') {
      // Tabs are turned into blanks up to the next multiple of eight, so their width is known: at
      // column 5 three blanks, at column 8 eight.
      const unsigned w = 8 - (col % 8);
      for (unsigned k = 0; k < w; ++k) put(" ", 1, hint);
      return;
    }
    // Control characters are shown in caret form, 0x01 as ^A, 0x1B as ^[ and 0x7F as ^?, because
    // sent raw they could move the cursor or start an escape sequence. The prompt comes through
    // here too, so colour codes in it are displayed, not applied.
    if (c < 0x20 || c == 0x7F) {
      const char shown[3] = {'^', static_cast<char>(c == 0x7F ? '?' : c + '@'), 0};
      put(std::string_view(shown, 2), 2, hint);
      return;
    }
    const auto w = static_cast<unsigned>(zelvo_common::display_width(bytes));
    // A character wider than the whole terminal cannot be placed on a row and is left out of the
    // drawing; the buffer keeps it.
    if (w > width) return;
    put(bytes, w, hint);
  }
};

}  // namespace

// --- history -------------------------------------------------------------------------------------

bool History::add(std::string entry) {
  if (entry.empty()) return false;
  // Only the newest entry is compared: adding a, b, a keeps all three, while a, a keeps one.
  if (!entries_.empty() && entries_.back() == entry) return false;
  entries_.push_back(std::move(entry));
  while (entries_.size() > max_entries_) entries_.pop_front();
  return true;
}

// Backslashes are doubled and line breaks become a backslash and an n, so that each entry, even a
// multi-line one, takes exactly one line below the header.
std::string History::to_file_text() const {
  std::string out = "#V2\n";
  for (const auto& entry : entries_) {
    for (const char c : entry) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    out += '\n';
  }
  return out;
}

// Splits the text into lines first, then unescapes them only if the first line is exactly "#V2".
// Any other file is taken as plain text with one entry per line and backslashes left alone. Empty
// entries are dropped in both cases.
std::vector<std::string> History::parse_file_text(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line break still counts; `pos` then goes past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  std::vector<std::string> entries;
  if (!lines.empty() && lines.front() == "#V2") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::string entry;
      for (std::size_t j = 0; j < line.size(); ++j) {
        // Both characters of an escape are consumed together, so two backslashes followed by n
        // give one backslash and the letter n, not a line break. Unknown escapes and a single
        // backslash at the end stay as written.
        if (line[j] == '\\' && j + 1 < line.size()) {
          if (line[j + 1] == '\\') {
            entry += '\\';
            ++j;
            continue;
          }
          if (line[j + 1] == 'n') {
            entry += '\n';
            ++j;
            continue;
          }
        }
        entry += line[j];
      }
      if (!entry.empty()) entries.push_back(std::move(entry));
    }
    return entries;
  }
  for (auto& line : lines)
    if (!line.empty()) entries.push_back(std::move(line));
  return entries;
}

// The entries in memory are replaced only after the whole file has been read, so a failed load
// leaves them as they were.
std::expected<void, std::string> History::load(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  // Opening a directory read-only succeeds, so it has to be turned down here with the matching
  // error.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto entries = parse_file_text(text);
  entries_.clear();
  // When the file holds more than the limit, the newest entries win: with 1200 entries and a limit
  // of 1000, loading starts at index 200.
  const std::size_t first = entries.size() > max_entries_ ? entries.size() - max_entries_ : 0;
  for (std::size_t i = first; i < entries.size(); ++i) entries_.push_back(std::move(entries[i]));
  return {};
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old history or the complete new one. It sits in the same directory because rename()
// does not work across file systems, and the process id keeps two processes from sharing it. Any
// failing step removes the temporary file and leaves the target alone.
std::expected<void, std::string> History::save(const std::filesystem::path& path) const {
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto written = platform::write_all(fd, to_file_text());
  // The data has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  // close() stands first in the condition so that it runs even after a failed write; its own error
  // counts only if there was none before.
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(os_error(errno));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// --- chords --------------------------------------------------------------------------------------

KeyChord chord_of(const platform::KeyEvent& key) {
  KeyChord chord;
  chord.key = key.key;
  chord.ch = key.key == platform::Key::Char ? key.ch : 0;
  chord.ctrl = key.ctrl;
  chord.alt = key.alt;
  // For a character the shift is already in `ch` ('A' against 'a'); keeping the flag as well would
  // make the binding lookup miss chords registered without it.
  chord.shift = key.key == platform::Key::Char ? false : key.shift;
  return chord;
}

KeyChord key_chord(platform::Key key) {
  KeyChord chord;
  chord.key = key;
  return chord;
}

KeyChord ctrl_chord(char32_t ch) {
  KeyChord chord;
  // Upper case is folded, so ctrl_chord('J') and ctrl_chord('j') name the same chord.
  chord.ch = (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch;
  chord.ctrl = true;
  return chord;
}

// --- editing core --------------------------------------------------------------------------------

EditorCore::EditorCore(EditMode mode, History& history, const KeyBindings& bindings, EditorHelper* helper)
    : mode_(mode), history_(history), bindings_(bindings), helper_(helper) {}

// Prepares the core for a new line and puts the cursor behind the initial text. It must run before
// handle() or render(), since both rely on the state reset here.
void EditorCore::start(std::string prompt, std::string initial) {
  prompt_ = std::move(prompt);
  buffer_ = std::move(initial);
  cursor_ = buffer_.size();
  status_ = EditStatus::Editing;
  last_ = LastCommand::Other;
  undo_.clear();
  // An index equal to the history's size means the user's own draft is shown, not an entry; the
  // history and search code rely on this.
  history_index_ = history_.size();
  draft_.clear();
  search_ = Search{};
  menu_ = Menu{};
  vi_insert_ = true;
  vi_count_ = 0;
  vi_operator_ = 0;
  vi_operator_count_ = 0;
  vi_pending_ = 0;
  suspend_ = false;
  clear_screen_ = false;
  finishing_ = false;
  // With nothing drawn yet, render must not move up over rows that belong to earlier output.
  fresh_ = true;
  drawn_row_widths_.clear();
  drawn_extra_ = false;
  echo_.reset();
}

// Offers the key to a running search, then to an open menu, then to the bound handlers and last to
// the mode's own keys; each stage returns false to pass it on. A printable key or Enter typed
// during a search therefore does not reach the bindings. Once the status has left Editing, keys
// change nothing.
EditStatus EditorCore::handle(const platform::KeyEvent& key) {
  if (status_ != EditStatus::Editing) return status_;
  echo_.reset();
  // Commands that care about repetition overwrite this, and it becomes `last_` after the key. That
  // is how the next key knows it continues a run of typing, kills or yanks.
  this_ = LastCommand::Other;
  bool done = false;
  if (search_.active) done = handle_search(key);
  if (!done && menu_.open) done = handle_menu(key);
  if (!done) done = apply_binding(key);
  if (!done) {
    // Tested before the modes, so a paste in Vi's command mode is inserted as text and not run as
    // commands.
    if (key.key == platform::Key::Paste) {
      insert(key.text);
    } else if (mode_ == EditMode::Emacs) {
      if (!handle_common(key)) handle_emacs(key);
    } else if (vi_insert_) {
      if (!handle_common(key)) handle_vi_insert(key);
    } else {
      handle_vi_command(key);
    }
  }
  last_ = this_;
  return status_;
}

// Reading the flag clears it, so one Ctrl+Z suspends once.
bool EditorCore::take_suspend() {
  const bool s = suspend_;
  suspend_ = false;
  return s;
}

// To be called when the cursor no longer stands in the last drawing; the next render then starts
// on the current row instead of moving up.
void EditorCore::forget_screen() {
  fresh_ = true;
  drawn_row_widths_.clear();
}

// Editing primitives.

void EditorCore::push_undo(bool coalesce) {
  // Must be called before the buffer changes. A run of typed characters keeps just the snapshot
  // from before its first one, so typing "abc" and undoing once removes all three.
  if (coalesce && last_ == LastCommand::Insert) return;
  undo_.emplace_back(buffer_, cursor_);
  if (undo_.size() > kMaxUndo) undo_.erase(undo_.begin());
}

// The restored step is dropped, so there is no redo and repeated calls go further back.
void EditorCore::undo() {
  if (undo_.empty()) return;
  buffer_ = std::move(undo_.back().first);
  cursor_ = std::min(undo_.back().second, buffer_.size());
  undo_.pop_back();
}

// `typed` is set for single keystrokes: they join one undo step and may be echoed. Pastes and
// yanks take a step of their own.
void EditorCore::insert(std::string_view text, bool typed) {
  if (text.empty()) return;
  push_undo(typed);
  const bool at_end = cursor_ == buffer_.size();
  buffer_.insert(cursor_, text);
  cursor_ += text.size();
  if (typed) {
    this_ = LastCommand::Insert;
    // Lets render send just this text instead of redrawing, which works only when nothing follows
    // the cursor.
    if (at_end) echo_ = std::string(text);
  }
}

void EditorCore::erase(std::size_t from, std::size_t to) {
  if (from >= to) return;
  push_undo();
  buffer_.erase(from, to - from);
  // A cursor behind the range moves left with its text, one inside falls to the start: erasing 2
  // to 5 takes a cursor at 7 to 4 and one at 3 to 2.
  if (cursor_ >= to)
    cursor_ -= to - from;
  else if (cursor_ > from)
    cursor_ = from;
}

void EditorCore::replace(std::size_t from, std::size_t to, std::string_view text) {
  push_undo();
  buffer_.replace(from, to - from, text);
  cursor_ = from + text.size();
}

// The cursor is cut to the length of the text, so npos means the end. No undo step is taken here;
// callers that want one push it first.
void EditorCore::set_buffer(std::string text, std::size_t cursor) {
  buffer_ = std::move(text);
  cursor_ = std::min(cursor, buffer_.size());
}

void EditorCore::kill(std::size_t from, std::size_t to, bool forward) {
  // An empty range leaves `this_` alone, so a kill that removes nothing ends the run and the next
  // one starts a new ring entry.
  if (from >= to) return;
  const std::string text = buffer_.substr(from, to - from);
  // Consecutive kills grow one entry in the order of the buffer: forward ones append, backward
  // ones go in front. Ctrl+W twice at the end of "one two" kills "two" and then "one ", and the
  // entry reads "one two".
  if ((last_ == LastCommand::KillForward || last_ == LastCommand::KillBackward) && !kill_ring_.empty()) {
    if (forward)
      kill_ring_.front() += text;
    else
      kill_ring_.front().insert(0, text);
  } else {
    kill_ring_.push_front(text);
    if (kill_ring_.size() > kMaxKills) kill_ring_.pop_back();
  }
  erase(from, to);
  this_ = forward ? LastCommand::KillForward : LastCommand::KillBackward;
}

void EditorCore::yank() {
  if (kill_ring_.empty()) return;
  // The range of the inserted text is remembered so that yank_pop can exchange it for another
  // entry.
  yank_from_ = cursor_;
  insert(kill_ring_.front());
  yank_to_ = cursor_;
  yank_index_ = 0;
  this_ = LastCommand::Yank;
}

// Valid only directly after a yank or another yank_pop, because any other command may have moved
// the remembered range. With the ring c, b, a, a yank inserts c and the pops give b, a and then c
// again.
void EditorCore::yank_pop() {
  if (last_ != LastCommand::Yank || kill_ring_.size() < 2) return;
  yank_index_ = (yank_index_ + 1) % kill_ring_.size();
  replace(yank_from_, yank_to_, kill_ring_[yank_index_]);
  yank_to_ = cursor_;
  this_ = LastCommand::Yank;
}

void EditorCore::transpose() {
  if (buffer_.empty() || cursor_ == 0) return;
  std::size_t at = cursor_;
  // At the end of the text the last two characters are swapped, "abc" to "acb"; elsewhere it is
  // the one before the cursor and the one under it.
  if (at == buffer_.size()) at = prev_pos(at);
  if (at == 0) return;
  const std::size_t before = prev_pos(at);
  const std::size_t after = next_pos(at);
  const std::string first = buffer_.substr(before, at - before);
  const std::string second = buffer_.substr(at, after - at);
  // Swapping with a line break would move a character onto another line.
  if (first == "\n" || second == "\n") return;
  replace(before, after, second + first);
}

void EditorCore::accept() {
  close_menu();
  status_ = EditStatus::Accepted;
}

// Positions.

std::size_t EditorCore::next_pos(std::size_t pos) const {
  if (pos >= buffer_.size()) return buffer_.size();
  return pos + char_length(buffer_, pos);
}

std::size_t EditorCore::prev_pos(std::size_t pos) const {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && is_continuation(buffer_[pos])) --pos;
  return pos;
}

char32_t EditorCore::char_at(std::size_t pos) const { return pos < buffer_.size() ? decode_at(buffer_, pos) : 0; }

// A line break at `pos` belongs to the line it ends, so the search starts one before it. In
// "ab\ncd" position 2 gives 0 and position 3 gives 3. Position 0 is handled apart because pos - 1
// would wrap around.
std::size_t EditorCore::line_start(std::size_t pos) const {
  const std::size_t nl = pos == 0 ? std::string::npos : buffer_.rfind('\n', pos - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

// Gives the position of the line break itself, or the buffer's size on the last line.
std::size_t EditorCore::line_end(std::size_t pos) const {
  const std::size_t nl = buffer_.find('\n', pos);
  return nl == std::string::npos ? buffer_.size() : nl;
}

// Skips separators first, then the word, and lands on its first character: in "foo, bar" from the
// end to 5, then to 0.
std::size_t EditorCore::emacs_word_left(std::size_t pos) const {
  while (pos > 0 && !is_word_char(char_at(prev_pos(pos)))) pos = prev_pos(pos);
  while (pos > 0 && is_word_char(char_at(prev_pos(pos)))) pos = prev_pos(pos);
  return pos;
}

std::size_t EditorCore::emacs_word_right(std::size_t pos) const {
  while (pos < buffer_.size() && !is_word_char(char_at(pos))) pos = next_pos(pos);
  while (pos < buffer_.size() && is_word_char(char_at(pos))) pos = next_pos(pos);
  return pos;
}

// Only blanks separate here, so Ctrl+W takes a path such as "a/b.c" in one go.
std::size_t EditorCore::blank_word_left(std::size_t pos) const {
  while (pos > 0 && is_blank(char_at(prev_pos(pos)))) pos = prev_pos(pos);
  while (pos > 0 && !is_blank(char_at(prev_pos(pos)))) pos = prev_pos(pos);
  return pos;
}

// Moves between the buffer's own lines, not the wrapped rows on screen. It returns false when
// there is no line in that direction, which callers use to go through the history instead.
bool EditorCore::move_vertically(int direction) {
  const std::size_t start = line_start(cursor_);
  // Measured in display columns, not bytes, so the cursor keeps its place above or below wide
  // characters.
  const std::size_t column = zelvo_common::display_width(std::string_view(buffer_).substr(start, cursor_ - start));
  std::size_t target_start = 0;
  if (direction < 0) {
    if (start == 0) return false;
    // start - 1 is the line break that ends the line above, so its line_start is where that line
    // begins.
    target_start = line_start(start - 1);
  } else {
    const std::size_t end = line_end(cursor_);
    if (end >= buffer_.size()) return false;
    target_start = end + 1;
  }
  const std::size_t target_end = line_end(target_start);
  std::size_t pos = target_start;
  std::size_t used = 0;
  while (pos < target_end) {
    const std::size_t next = next_pos(pos);
    const std::size_t w = zelvo_common::display_width(std::string_view(buffer_).substr(pos, next - pos));
    // Stops before a character that would pass the wanted column; a shorter line leaves the cursor
    // at its end.
    if (used + w > column) break;
    used += w;
    pos = next;
  }
  cursor_ = pos;
  return true;
}

// History.

void EditorCore::history_move(int direction) {
  const auto& entries = history_.entries();
  if (history_index_ > entries.size()) history_index_ = entries.size();
  if (direction < 0) {
    if (history_index_ == 0) return;
    // Leaving the draft saves it, and coming back down past the newest entry restores it. Changes
    // made to a recalled entry are lost when moving on.
    if (history_index_ == entries.size()) draft_ = buffer_;
    --history_index_;
    set_buffer(entries[history_index_], std::string::npos);
  } else {
    if (history_index_ >= entries.size()) return;
    ++history_index_;
    set_buffer(history_index_ == entries.size() ? draft_ : entries[history_index_], std::string::npos);
  }
  // The snapshots belong to the text just left; undoing into them would put it in place of the
  // entry now shown.
  undo_.clear();
}

// `newest` goes back to the draft, not to the last entry; the other direction goes to the oldest
// entry.
void EditorCore::history_jump(bool newest) {
  const auto& entries = history_.entries();
  if (entries.empty()) return;
  if (newest) {
    if (history_index_ >= entries.size()) return;
    history_index_ = entries.size();
    set_buffer(draft_, std::string::npos);
  } else {
    if (history_index_ == entries.size()) draft_ = buffer_;
    history_index_ = 0;
    set_buffer(entries.front(), std::string::npos);
  }
  undo_.clear();
}

// Incremental search.

void EditorCore::start_search(bool forward) {
  close_menu();
  search_ = Search{};
  search_.active = true;
  search_.forward = forward;
  // The history's size stands for "no match yet". The saved text and cursor are what a cancelled
  // search returns to.
  search_.entry = history_.size();
  search_.saved_buffer = buffer_;
  search_.saved_cursor = cursor_;
}

// Looks for the query from the current match on. `next` steps off that match first, for a repeated
// Ctrl+R or Ctrl+S; without it a longer query may still match the same entry. On failure the
// buffer keeps the last match. With "make", "ls", "make test" and the query "make", the search
// finds index 2, then 0, then fails.
void EditorCore::search_step(bool older, bool next) {
  const auto& entries = history_.entries();
  if (search_.query.empty() || entries.empty()) {
    search_.failed = false;
    return;
  }
  // Signed, so that the index can go below 0 and end the loop.
  const auto n = static_cast<long>(entries.size());
  long i = static_cast<long>(search_.entry);
  if (i >= n) {
    // Nothing is newer than the draft, so a forward search from there begins at n, skips the loop
    // and reports a failure.
    i = older ? n - 1 : n;
  } else if (next) {
    i += older ? -1 : 1;
  }
  for (; i >= 0 && i < n; i += older ? -1 : 1) {
    const auto found = entries[static_cast<std::size_t>(i)].find(search_.query);
    if (found != std::string::npos) {
      search_.entry = static_cast<std::size_t>(i);
      search_.failed = false;
      set_buffer(entries[search_.entry], found);
      return;
    }
  }
  search_.failed = true;
}

std::string EditorCore::search_prompt() const {
  std::string text = "(";
  if (search_.failed) text += "failed ";
  text += search_.forward ? "i-search)`" : "reverse-i-search)`";
  return text + search_.query + "': ";
}

// Returns true when the key was used up by the search. Any other key ends the search with the
// match kept and is passed on, so Left moves from the place where the match was found.
bool EditorCore::handle_search(const platform::KeyEvent& key) {
  using platform::Key;
  const auto end_search = [this] {
    search_.active = false;
    if (search_.entry < history_.size()) {
      // The draft is saved only if the user was not already on a history entry; otherwise the
      // earlier draft would be overwritten.
      if (history_index_ >= history_.size()) draft_ = search_.saved_buffer;
      history_index_ = search_.entry;
    }
  };
  if (key.key == Key::Char && !key.ctrl && !key.alt && key.ch >= 0x20) {
    search_.query += key.text;
    search_step(!search_.forward, false);
    return true;
  }
  if (key.key == Key::Backspace) {
    if (!search_.query.empty()) {
      // A shorter query may match newer entries again, so the search starts over from the newest
      // with the original text put back first. An empty query thus shows the original.
      search_.query.erase(prev_pos_of(search_.query, search_.query.size()));
      search_.entry = history_.size();
      set_buffer(search_.saved_buffer, search_.saved_cursor);
      search_step(true, false);
    }
    return true;
  }
  if (key.key == Key::Char && key.ctrl && (key.ch == 'r' || key.ch == 's')) {
    search_.forward = key.ch == 's';
    search_step(!search_.forward, true);
    return true;
  }
  if ((key.key == Key::Char && key.ctrl && key.ch == 'g') || key.key == Key::Escape) {
    search_.active = false;
    set_buffer(search_.saved_buffer, search_.saved_cursor);
    return true;
  }
  end_search();
  // Enter sends the match at once, without a second press.
  if (key.key == Key::Enter) {
    accept();
    return true;
  }
  return false;
}

std::size_t EditorCore::prev_pos_of(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

// Completion menu.

void EditorCore::complete() {
  if (helper_ == nullptr) return;
  auto result = helper_->complete(buffer_, cursor_);
  if (!result || result->candidates.empty()) return;
  // Guards against a start behind the cursor, which would make the replaced range negative.
  const std::size_t start = std::min(result->start, cursor_);
  if (result->candidates.size() == 1) {
    replace(start, cursor_, result->candidates.front().replacement);
    return;
  }
  const std::string prefix = common_prefix(result->candidates);
  // The shared part is inserted only if it adds something: "/pr" with "/prompt" and "/prompts"
  // becomes "/prompt", and the menu offers the rest.
  if (prefix.size() > cursor_ - start) replace(start, cursor_, prefix);
  menu_.open = true;
  menu_.start = start;
  menu_.end = cursor_;
  // Taken after the prefix has been inserted, so Escape in the menu goes back to the prefix and
  // not to what was typed.
  menu_.original = buffer_.substr(start, cursor_ - start);
  menu_.items = std::move(result->candidates);
  menu_.selected = -1;
}

// Replaces what the previous choice put in; `menu_.end` follows the new length so that the next
// choice replaces exactly this one. `index` must be valid. The undo step is taken by handle_menu.
void EditorCore::choose_menu_item(int index) {
  const auto& item = menu_.items[static_cast<std::size_t>(index)];
  buffer_.replace(menu_.start, menu_.end - menu_.start, item.replacement);
  menu_.end = menu_.start + item.replacement.size();
  cursor_ = menu_.end;
  menu_.selected = index;
}

void EditorCore::close_menu() { menu_ = Menu{}; }

// Returns false for keys the menu does not use, after closing it, so that they act on the line as
// it stands.
bool EditorCore::handle_menu(const platform::KeyEvent& key) {
  using platform::Key;
  const int n = static_cast<int>(menu_.items.size());
  if ((key.key == Key::Tab && !key.shift) || key.key == Key::Down) {
    // Only the first choice takes an undo step, so one undo reverts the whole walk through the
    // menu.
    if (menu_.selected < 0) push_undo();
    choose_menu_item((menu_.selected + 1) % n);
    return true;
  }
  if ((key.key == Key::Tab && key.shift) || key.key == Key::Up) {
    if (menu_.selected < 0) push_undo();
    // From the first item, or with none chosen, it goes round to the last.
    choose_menu_item(menu_.selected <= 0 ? n - 1 : menu_.selected - 1);
    return true;
  }
  if (key.key == Key::Escape || (key.key == Key::Char && key.ctrl && key.ch == 'g')) {
    buffer_.replace(menu_.start, menu_.end - menu_.start, menu_.original);
    cursor_ = menu_.start + menu_.original.size();
    close_menu();
    return true;
  }
  // With an item chosen, Enter only confirms it and the line stays open. With none chosen, the key
  // falls through and is handled as a normal Enter.
  if (key.key == Key::Enter && menu_.selected >= 0) {
    close_menu();
    return true;
  }
  close_menu();
  return false;
}

bool EditorCore::apply_binding(const platform::KeyEvent& key) {
  const auto found = bindings_.find(chord_of(key));
  // A chord bound to an empty handler behaves as if it were not bound.
  if (found == bindings_.end() || !found->second) return false;
  const KeyOutcome outcome = found->second(key, EditorView{buffer_, cursor_});
  switch (outcome.command) {
    case KeyCommand::Default: return false;
    case KeyCommand::Accept: accept(); return true;
    case KeyCommand::InsertText: insert(outcome.text); return true;
    case KeyCommand::InsertNewline: insert("\n"); return true;
    case KeyCommand::ClearBuffer:
      close_menu();
      // The cleared text can be brought back with undo, and the history position returns to the
      // draft.
      push_undo();
      set_buffer({}, 0);
      history_index_ = history_.size();
      return true;
    case KeyCommand::Interrupt: status_ = EditStatus::Interrupted; return true;
    case KeyCommand::Refresh:
    // Nothing to do here: the read loop renders after the key, and that asks the helper for the
    // hint again.
    case KeyCommand::Ignore: return true;
  }
  return false;
}

// Keys that mean the same in Emacs mode and Vi's insert mode.
bool EditorCore::handle_common(const platform::KeyEvent& key) {
  using platform::Key;
  switch (key.key) {
    case Key::Enter:
      // Alt+Enter breaks the line instead of sending it.
      if (key.alt) {
        insert("\n");
      } else {
        accept();
      }
      return true;
    case Key::Tab:
      if (!key.shift) complete();
      return true;
    case Key::Backspace:
      if (key.alt || key.ctrl)
        kill(emacs_word_left(cursor_), cursor_, false);
      else
        erase(prev_pos(cursor_), cursor_);
      return true;
    case Key::Delete:
      if (key.alt || key.ctrl)
        kill(cursor_, emacs_word_right(cursor_), true);
      else
        erase(cursor_, next_pos(cursor_));
      return true;
    case Key::Left: cursor_ = (key.ctrl || key.alt) ? emacs_word_left(cursor_) : prev_pos(cursor_); return true;
    case Key::Right: cursor_ = (key.ctrl || key.alt) ? emacs_word_right(cursor_) : next_pos(cursor_); return true;
    case Key::Home: cursor_ = key.ctrl ? 0 : line_start(cursor_); return true;
    case Key::End: cursor_ = key.ctrl ? buffer_.size() : line_end(cursor_); return true;
    case Key::Up:
      // In a text of several lines Up moves inside it first and reaches the history only from the
      // first line; Down does the same from the last.
      if (!move_vertically(-1)) history_move(-1);
      return true;
    case Key::Down:
      if (!move_vertically(1)) history_move(1);
      return true;
    case Key::PageUp: history_jump(false); return true;
    case Key::PageDown: history_jump(true); return true;
    case Key::Paste: insert(key.text); return true;
    case Key::Insert:
    case Key::Unknown: return true;
    // Left to the mode's own handler, since Vi's insert mode uses it to change mode.
    case Key::Escape: return false;
    case Key::Char: break;
  }
  if (!key.ctrl && !key.alt) {
    if (key.ch < 0x20) return true;
    insert(key.text, true);
    return true;
  }
  // Alt with a character is passed on; in Emacs mode handle_emacs takes it.
  if (!key.ctrl) return false;
  switch (key.ch) {
    case 'a': cursor_ = line_start(cursor_); return true;
    case 'e': cursor_ = line_end(cursor_); return true;
    case 'b': cursor_ = prev_pos(cursor_); return true;
    case 'f': cursor_ = next_pos(cursor_); return true;
    case 'p':
      if (!move_vertically(-1)) history_move(-1);
      return true;
    case 'n':
      if (!move_vertically(1)) history_move(1);
      return true;
    case 'c': status_ = EditStatus::Interrupted; return true;
    case 'd':
      // Ctrl+D ends the input only on an empty line; with text it deletes under the cursor.
      if (buffer_.empty())
        status_ = EditStatus::EndOfInput;
      else
        erase(cursor_, next_pos(cursor_));
      return true;
    case 'h': erase(prev_pos(cursor_), cursor_); return true;
    // Bindings run earlier, so a handler on Ctrl+J can replace this.
    case 'j': accept(); return true;
    case 'k': {
      const std::size_t end = line_end(cursor_);
      // At the end of a line the line break itself is killed, which joins the next line: "ab\ncd"
      // at 2 becomes "abcd".
      kill(cursor_, end == cursor_ && end < buffer_.size() ? end + 1 : end, true);
      return true;
    }
    case 'u': kill(line_start(cursor_), cursor_, false); return true;
    case 'w': kill(blank_word_left(cursor_), cursor_, false); return true;
    case 'y': yank(); return true;
    case 't': transpose(); return true;
    // This key and Ctrl+Z only set a flag; render clears the screen and the read loop does the
    // suspending.
    case 'l': clear_screen_ = true; return true;
    case 'z': suspend_ = true; return true;
    case 'r': start_search(false); return true;
    case 's': start_search(true); return true;
    case '_': undo(); return true;
    default: return true;
  }
}

void EditorCore::handle_emacs(const platform::KeyEvent& key) {
  using platform::Key;
  if (key.key != Key::Char || !key.alt || key.ctrl) return;
  switch (key.ch) {
    case 'b': cursor_ = emacs_word_left(cursor_); break;
    case 'f': cursor_ = emacs_word_right(cursor_); break;
    case 'd': kill(cursor_, emacs_word_right(cursor_), true); break;
    case 'y': yank_pop(); break;
    case '<': history_jump(false); break;
    case '>': history_jump(true); break;
    case 'u':
    case 'l':
    case 'c': {
      std::size_t from = cursor_;
      while (from < buffer_.size() && !is_word_char(char_at(from))) from = next_pos(from);
      // The change runs from the cursor through the end of the next word and leaves the cursor
      // behind it: Alt+C at 3 in "foo bar" gives "foo Bar" with the cursor at 7.
      const std::size_t to = emacs_word_right(from);
      std::string word = buffer_.substr(from, to - from);
      bool first = true;
      for (char& ch : word) {
        // Bytes of multi-byte characters stay untouched; changing them one by one would break the
        // UTF-8.
        if (static_cast<unsigned char>(ch) >= 0x80) continue;
        const bool upper = key.ch == 'u' || (key.ch == 'c' && first);
        ch = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(ch))
                                     : std::tolower(static_cast<unsigned char>(ch)));
        first = false;
      }
      replace(from, to, word);
      break;
    }
    default: break;
  }
}

void EditorCore::handle_vi_insert(const platform::KeyEvent& key) {
  if (key.key == platform::Key::Escape) vi_enter_command_mode();
}

void EditorCore::vi_enter_command_mode() {
  vi_insert_ = false;
  vi_count_ = 0;
  vi_operator_ = 0;
  vi_pending_ = 0;
  // In command mode the cursor stands on a character, not behind it, so leaving insert mode steps
  // one left, but not onto the line above.
  if (cursor_ > line_start(cursor_)) cursor_ = prev_pos(cursor_);
  vi_clamp();
}

// Keeps the command-mode cursor off the position behind the last character, so 3 in "abc" becomes
// 2; on an empty line it stays. It does nothing in insert mode, which lets commands such as A
// leave the cursor at the line's end.
void EditorCore::vi_clamp() {
  if (vi_insert_ || mode_ != EditMode::Vi) return;
  const std::size_t start = line_start(cursor_);
  if (cursor_ >= line_end(cursor_) && cursor_ > start) cursor_ = prev_pos(line_end(cursor_));
}

// Searches the cursor's line only, starting beside the cursor, and needs all `count` matches or
// gives none. In "a,b,c" from 0, the second "," is at 3 for f, and t stops before it at 2.
std::optional<std::size_t> EditorCore::vi_find(char kind, char32_t target, unsigned count) const {
  const std::size_t start = line_start(cursor_);
  const std::size_t end = line_end(cursor_);
  std::size_t pos = cursor_;
  const bool forward = kind == 'f' || kind == 't';
  for (unsigned n = 0; n < count; ++n) {
    std::size_t probe = pos;
    bool found = false;
    while (forward ? next_pos(probe) < end : probe > start) {
      probe = forward ? next_pos(probe) : prev_pos(probe);
      if (char_at(probe) == target) {
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    pos = probe;
  }
  if (kind == 't') pos = prev_pos(pos);
  if (kind == 'T') pos = next_pos(pos);
  return pos;
}

// Computes where a motion leads without moving the cursor, so the same code serves plain moves and
// operators. No value means the key is not a motion. `inclusive` tells an operator to take the
// character at the target as well.
std::optional<std::size_t> EditorCore::vi_motion(char32_t motion, unsigned count, bool& inclusive) {
  inclusive = false;
  const bool big = motion == 'W' || motion == 'B' || motion == 'E';
  std::size_t pos = cursor_;
  const std::size_t size = buffer_.size();
  switch (motion) {
    case 'h':
      for (unsigned n = 0; n < count && pos > line_start(cursor_); ++n) pos = prev_pos(pos);
      return pos;
    case 'l':
      for (unsigned n = 0; n < count && pos < line_end(cursor_); ++n) pos = next_pos(pos);
      return pos;
    case '0': return line_start(cursor_);
    case '^': {
      pos = line_start(cursor_);
      while (pos < line_end(cursor_) && is_blank(char_at(pos))) pos = next_pos(pos);
      return pos;
    }
    case '$': return line_end(cursor_);
    case 'w':
    case 'W':
      for (unsigned n = 0; n < count && pos < size; ++n) {
        // Leaves the current run of one class, then the blanks after it: in "foo.bar baz" w goes
        // from 0 to 3, 4 and 8.
        const int cls = vi_class(char_at(pos), big);
        if (cls != 0)
          while (pos < size && vi_class(char_at(pos), big) == cls) pos = next_pos(pos);
        while (pos < size && vi_class(char_at(pos), big) == 0) pos = next_pos(pos);
      }
      return pos;
    case 'e':
    case 'E':
      inclusive = true;
      for (unsigned n = 0; n < count && pos < size; ++n) {
        // Steps once before looking, so that a repeated e leaves the word end it stands on: in
        // "foo bar" from 0 to 2, then to 6.
        pos = next_pos(pos);
        while (pos < size && vi_class(char_at(pos), big) == 0) pos = next_pos(pos);
        if (pos >= size) break;
        const int cls = vi_class(char_at(pos), big);
        while (next_pos(pos) < size && vi_class(char_at(next_pos(pos)), big) == cls) pos = next_pos(pos);
      }
      return pos >= size ? (size == 0 ? 0 : prev_pos(size)) : pos;
    case 'b':
    case 'B':
      for (unsigned n = 0; n < count && pos > 0; ++n) {
        pos = prev_pos(pos);
        while (pos > 0 && vi_class(char_at(pos), big) == 0) pos = prev_pos(pos);
        const int cls = vi_class(char_at(pos), big);
        while (pos > 0 && vi_class(char_at(prev_pos(pos)), big) == cls) pos = prev_pos(pos);
      }
      return pos;
    default: return std::nullopt;
  }
}

void EditorCore::vi_operate(char op, std::size_t from, std::size_t to) {
  if (op == 'y') {
    if (from < to) kill_ring_.push_front(buffer_.substr(from, to - from));
    cursor_ = from;
  } else {
    // Keeps this kill from joining the previous one, so p after two deletions puts back just the
    // last.
    last_ = LastCommand::Other;
    kill(from, to, true);
    cursor_ = from;
    if (op == 'c') vi_insert_ = true;
  }
}

// Works on `count` whole lines from the cursor's line down, stopping at the last one; it serves
// dd, cc, yy and S.
void EditorCore::vi_line_operation(char op, unsigned count) {
  const std::size_t from = line_start(cursor_);
  std::size_t to = line_end(cursor_);
  for (unsigned n = 1; n < count && to < buffer_.size(); ++n) to = line_end(to + 1);
  // Changing keeps the line break, so an empty line is left to type on.
  if (op == 'c') {
    vi_operate('c', from, to);
    return;
  }
  std::size_t cut_from = from;
  // A deleted line takes one break with it so that no empty line stays: in "a\nb\nc", dd on b
  // removes "b\n" and on c removes "\nc".
  std::size_t cut_to = to;
  if (cut_to < buffer_.size())
    ++cut_to;  // the line break after the lines
  else if (cut_from > 0)
    --cut_from;  // the last line goes with the break before it
  if (op == 'y') {
    kill_ring_.push_front(buffer_.substr(cut_from, cut_to - cut_from));
    return;
  }
  last_ = LastCommand::Other;
  kill(cut_from, cut_to, true);
  cursor_ = std::min(cut_from, buffer_.size());
  cursor_ = line_start(cursor_);
}

void EditorCore::vi_put(bool after, unsigned count) {
  if (kill_ring_.empty()) return;
  // Not done on an empty line, where the step would cross into the next one.
  if (after && !buffer_.empty() && cursor_ < line_end(cursor_)) cursor_ = next_pos(cursor_);
  std::string text;
  for (unsigned n = 0; n < count; ++n) text += kill_ring_.front();
  insert(text);
  // The cursor ends on the last character put, not behind it.
  cursor_ = prev_pos(cursor_);
}

// A key is tried in a fixed order: argument of a waiting f, F, t, T or r, then digit of a count,
// then motion for a waiting operator, then motion, then command. Keys that are not plain
// characters cancel whatever is waiting and, apart from Escape and Backspace, act as in insert
// mode.
void EditorCore::handle_vi_command(const platform::KeyEvent& key) {
  using platform::Key;
  if (key.key != Key::Char || key.ctrl || key.alt) {
    vi_pending_ = 0;
    vi_operator_ = 0;
    vi_count_ = 0;
    if (key.key == Key::Escape) return;
    if (key.key == Key::Backspace) {
      cursor_ = cursor_ > line_start(cursor_) ? prev_pos(cursor_) : cursor_;
      return;
    }
    handle_common(key);
    vi_clamp();
    return;
  }
  const char32_t ch = key.ch;
  // 0 stands for no count typed, which runs a command once.
  const unsigned count = std::max(1U, vi_count_);

  // Comes before the digit test, so that f followed by 3 looks for the character 3.
  if (vi_pending_ != 0) {
    const char pending = vi_pending_;
    vi_pending_ = 0;
    if (pending == 'r') {
      std::size_t end = cursor_;
      unsigned n = 0;
      while (n < count && end < line_end(cursor_)) end = next_pos(end), ++n;
      // Replaces only when the line has enough characters left: 5r on "abc" changes nothing.
      if (n == count) {
        std::string text;
        for (unsigned k = 0; k < count; ++k) text += key.text;
        replace(cursor_, end, text);
        cursor_ = prev_pos(cursor_);
      }
    } else {
      vi_last_find_ = pending;
      vi_last_find_char_ = ch;
      const auto target = vi_find(pending, ch, count);
      if (target) {
        if (vi_operator_ != 0) {
          // A forward find includes its target: dt, at the start of "ab,c" has target 1, removes 0
          // to 2 and leaves ",c". A backward one ends before the cursor.
          const bool forward = pending == 'f' || pending == 't';
          if (forward)
            vi_operate(vi_operator_, cursor_, next_pos(*target));
          else
            vi_operate(vi_operator_, *target, cursor_);
        } else {
          cursor_ = *target;
        }
      }
    }
    vi_operator_ = 0;
    vi_count_ = 0;
    vi_clamp();
    return;
  }

  // A 0 belongs to a count only after another digit; alone it is the motion to the line's start.
  if ((ch >= '1' && ch <= '9') || (ch == '0' && vi_count_ > 0)) {
    vi_count_ = vi_count_ * 10 + static_cast<unsigned>(ch - '0');
    return;
  }

  if (vi_operator_ != 0) {
    const char op = vi_operator_;
    // Counts before the operator and before the motion multiply: 2d3w deletes six words.
    const unsigned total = count * std::max(1U, vi_operator_count_);
    if (ch == 'f' || ch == 'F' || ch == 't' || ch == 'T') {
      vi_pending_ = static_cast<char>(ch);
      // The product is stored for the find that follows, which uses it as it is and does not
      // multiply again.
      vi_count_ = total;
      return;
    }
    // Cleared before the motion is tried, so a key that is no motion cancels the operator.
    vi_operator_ = 0;
    vi_count_ = 0;
    if (ch == static_cast<char32_t>(op)) {
      vi_line_operation(op, total);
    } else {
      // `cw` changes to the end of the word, as `ce` does.
      const char32_t motion = (op == 'c' && ch == 'w') ? 'e' : (op == 'c' && ch == 'W') ? 'E' : ch;
      bool inclusive = false;
      const auto target = vi_motion(motion, total, inclusive);
      if (target) {
        std::size_t from = std::min(cursor_, *target);
        std::size_t to = std::max(cursor_, *target);
        // With de at the start of "foo bar" the target is 2, and the range has to reach 3 to
        // remove all of "foo".
        if (inclusive) to = next_pos(to);
        vi_operate(op, from, to);
      }
    }
    vi_clamp();
    return;
  }
  vi_count_ = 0;

  bool inclusive = false;
  if (auto target = vi_motion(ch, count, inclusive)) {
    cursor_ = *target;
    vi_clamp();
    return;
  }
  switch (ch) {
    case 'f':
    case 'F':
    case 't':
    case 'T':
    case 'r':
      vi_pending_ = static_cast<char>(ch);
      vi_count_ = count;
      return;
    case ';':
    case ',':
      if (vi_last_find_ != 0) {
        char kind = vi_last_find_;
        // A comma repeats the last find in the opposite direction.
        if (ch == ',') kind = kind == 'f' ? 'F' : kind == 'F' ? 'f' : kind == 't' ? 'T' : 't';
        if (auto target = vi_find(kind, vi_last_find_char_, count)) cursor_ = *target;
      }
      break;
    case 'i': vi_insert_ = true; break;
    case 'a':
      if (cursor_ < line_end(cursor_)) cursor_ = next_pos(cursor_);
      vi_insert_ = true;
      break;
    case 'I': {
      bool unused = false;
      // Dereferenced without a test because '^' gives a value even on an empty line.
      cursor_ = *vi_motion('^', 1, unused);
      vi_insert_ = true;
      break;
    }
    case 'A':
      cursor_ = line_end(cursor_);
      vi_insert_ = true;
      break;
    case 'o':
      cursor_ = line_end(cursor_);
      insert("\n");
      vi_insert_ = true;
      break;
    case 'O':
      cursor_ = line_start(cursor_);
      insert("\n");
      // The break went in before the line, so one step back is the new empty line above it.
      cursor_ = prev_pos(cursor_);
      vi_insert_ = true;
      break;
    case 'x': {
      std::size_t end = cursor_;
      for (unsigned n = 0; n < count && end < line_end(cursor_); ++n) end = next_pos(end);
      // Keeps repeated x from collecting in one kill entry; each press makes its own.
      last_ = LastCommand::Other;
      kill(cursor_, end, true);
      break;
    }
    case 'X': {
      std::size_t from = cursor_;
      for (unsigned n = 0; n < count && from > line_start(cursor_); ++n) from = prev_pos(from);
      last_ = LastCommand::Other;
      kill(from, cursor_, false);
      break;
    }
    case 's': {
      std::size_t end = cursor_;
      for (unsigned n = 0; n < count && end < line_end(cursor_); ++n) end = next_pos(end);
      vi_operate('c', cursor_, end);
      break;
    }
    case 'S': vi_line_operation('c', count); break;
    case 'D': vi_operate('d', cursor_, line_end(cursor_)); break;
    case 'C': vi_operate('c', cursor_, line_end(cursor_)); break;
    case 'd':
    case 'c':
    case 'y':
      vi_operator_ = static_cast<char>(ch);
      // Kept apart from `vi_count_`, which is 0 again by now and can take the motion's own count.
      vi_operator_count_ = count;
      return;
    case 'p': vi_put(true, count); break;
    case 'P': vi_put(false, count); break;
    case 'u': undo(); break;
    case 'k':
    case '-':
      if (!move_vertically(-1)) history_move(-1);
      break;
    case 'j':
    case '+':
      if (!move_vertically(1)) history_move(1);
      break;
    case 'G': history_jump(true); break;
    case '~': {
      std::size_t end = cursor_;
      for (unsigned n = 0; n < count && end < line_end(cursor_); ++n) end = next_pos(end);
      std::string text = buffer_.substr(cursor_, end - cursor_);
      for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::islower(u))
          c = static_cast<char>(std::toupper(u));
        else if (std::isupper(u))
          c = static_cast<char>(std::tolower(u));
      }
      const std::size_t at = cursor_;
      replace(at, end, text);
      break;
    }
    case '/':
    case '?': start_search(false); break;
    default: break;
  }
  vi_clamp();
}

// Drawing.

std::vector<std::string> EditorCore::menu_lines(unsigned width, unsigned height) const {
  std::vector<std::string> lines;
  if (!menu_.open || menu_.items.empty() || width == 0) return lines;
  unsigned column = 0;
  for (const auto& item : menu_.items)
    column = std::max(column, static_cast<unsigned>(zelvo_common::display_width(item.display)));
  column += 2;
  // Two blanks separate the columns: at width 80 with a widest item of 18 columns, each takes 20
  // and four fit.
  const unsigned columns = std::max(1U, width / std::max(1U, column));
  const std::size_t n = menu_.items.size();
  const std::size_t rows = (n + columns - 1) / columns;
  // Leaves three rows of the terminal for the line being edited and the note below: height 24
  // allows 21 menu rows, and a height of 4 or less allows one.
  const std::size_t max_rows = std::max<std::size_t>(1, height > 4 ? height - 3 : 1);
  const std::size_t shown = std::min(rows, max_rows);
  for (std::size_t r = 0; r < shown; ++r) {
    std::string line;
    unsigned used = 0;
    for (unsigned c = 0; c < columns; ++c) {
      const std::size_t index = r * columns + c;
      if (index >= n) break;
      std::string text = menu_.items[index].display;
      unsigned w = static_cast<unsigned>(zelvo_common::display_width(text));
      if (w > width - used) {
        // Cut what does not fit, a character at a time.
        while (!text.empty() && w > width - used) {
          std::size_t cut = text.size() - 1;
          while (cut > 0 && is_continuation(text[cut])) --cut;
          text.erase(cut);
          w = static_cast<unsigned>(zelvo_common::display_width(text));
        }
      }
      const bool selected = static_cast<int>(index) == menu_.selected;
      line += selected ? "\x1b[7m" + text + "\x1b[0m" : text;
      used += w;
      // Padding goes in only before another item, and only while it fits, so that a row does not
      // run over the width and wrap.
      if (c + 1 < columns && index + 1 < n && used + (column - w) <= width) {
        line += std::string(column - w, ' ');
        used += column - w;
      }
    }
    lines.push_back(std::move(line));
  }
  if (shown < rows) {
    // The rows shown are full ones when any are left out: 100 items in 4 columns with 21 rows
    // shown leave 16.
    std::string more = "... " + std::to_string(n - shown * columns) + " more";
    if (more.size() > width) more.resize(width);
    lines.push_back(std::move(more));
  }
  return lines;
}

// Works out where the cursor landed after the terminal rewrapped the rows, so the next render
// moves up far enough. A row of 100 columns above the cursor takes two rows at width 80, and a
// cursor at column 90 is one further down, so it stands on row 3. An empty row still counts as
// one.
void EditorCore::resized(unsigned width) {
  if (fresh_ || width == 0) return;
  unsigned row = 0;
  for (std::size_t i = 0; i < drawn_cursor_row_ && i < drawn_row_widths_.size(); ++i)
    row += std::max(1U, (drawn_row_widths_[i] + width - 1) / width);
  row += drawn_cursor_col_ / width;
  drawn_cursor_row_ = row;
  drawn_width_ = width;
  drawn_extra_ = true;  // no shortcut until a full draw
}

// Returns the bytes that bring the terminal up to date: one echoed character when that is enough,
// else a redraw from the first row of the last drawing. The caller has to write all of them,
// because the drawn_ fields are updated as if they were already on screen.
std::string EditorCore::render(unsigned width, unsigned height) {
  if (width == 0) width = 80;
  std::optional<std::string> hint;
  if (!finishing_ && !search_.active && helper_ != nullptr) hint = helper_->hint(buffer_);
  if (hint && hint->empty()) hint.reset();
  const bool extra = hint.has_value() || menu_.open;

  // A character typed at the end of a line drawn as it stands is only echoed.
  if (echo_ && !fresh_ && !clear_screen_ && !finishing_ && !extra && !drawn_extra_ && !search_.active &&
      drawn_width_ == width && drawn_cursor_at_end_ && cursor_ == buffer_.size()) {
    const char32_t c = decode_at(*echo_, 0);
    const auto w = static_cast<unsigned>(zelvo_common::display_width(*echo_));
    // The last column is left to the full draw, which handles the wrap: at width 80 a character
    // ending at 79 is echoed, one ending at 80 is not. Characters of no width are redrawn as well.
    if (c >= 0x20 && c != 0x7F && w > 0 && drawn_end_col_ + w < width) {
      std::string out = *echo_;
      echo_.reset();
      drawn_end_col_ += w;
      drawn_cursor_col_ += w;
      if (!drawn_row_widths_.empty()) drawn_row_widths_.back() = drawn_end_col_;
      return out;
    }
  }
  echo_.reset();

  Layout layout;
  layout.width = width;
  const std::string prompt = search_.active ? search_prompt() : prompt_;
  layout.put_text(prompt, false, 0);
  // Measured on the normal prompt even while the search prompt is shown.
  const auto indent = static_cast<unsigned>(zelvo_common::display_width(prompt_));
  const std::size_t cursor = finishing_ ? buffer_.size() : cursor_;
  for (std::size_t i = 0; i < buffer_.size();) {
    if (i == cursor) layout.mark_cursor();
    std::size_t n = 0;
    const char32_t c = decode_at(buffer_, i, &n);
    layout.put_char(std::string_view(buffer_).substr(i, n), c, false, indent);
    i += n;
  }
  // Marks a cursor at the end before the hint is laid out, so the hint appears after it.
  if (cursor >= buffer_.size()) layout.mark_cursor();
  const unsigned end_col = layout.col;
  const auto end_row = static_cast<unsigned>(layout.rows.size() - 1);
  if (hint) layout.put_text(*hint, true, 0);

  std::string out;
  if (clear_screen_) {
    // Home and erase replace the move upwards, since the old rows are gone.
    out += "\x1b[H\x1b[2J";
    clear_screen_ = false;
  } else if (!fresh_ && drawn_cursor_row_ > 0) {
    out += csi(drawn_cursor_row_, 'A');
  }
  out += "\r\x1b[J";
  drawn_row_widths_.clear();
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    // The carriage return is sent too, so each row starts in the first column whether or not the
    // terminal translates line feeds.
    if (r > 0) out += "\r\n";
    out += layout.rows[r].text;
    if (!layout.rows[r].hint.empty())
      out += helper_ != nullptr ? helper_->highlight_hint(layout.rows[r].hint) : layout.rows[r].hint;
    drawn_row_widths_.push_back(layout.rows[r].width);
  }
  auto last_row = static_cast<unsigned>(layout.rows.size() - 1);
  if (!finishing_) {
    for (auto& line : menu_lines(width, height)) {
      out += "\r\n";
      out += line;
      drawn_row_widths_.push_back(static_cast<unsigned>(zelvo_common::display_width(line)));
      ++last_row;
    }
  }
  // The drawing ends on the last row of hint or menu; from there the cursor goes up to its own
  // row, then right to its column.
  if (last_row > layout.cursor_row) out += csi(last_row - layout.cursor_row, 'A');
  out += '\r';
  if (layout.cursor_col > 0) out += csi(layout.cursor_col, 'C');

  fresh_ = false;
  drawn_width_ = width;
  drawn_cursor_row_ = layout.cursor_row;
  drawn_cursor_col_ = layout.cursor_col;
  drawn_extra_ = extra;
  drawn_cursor_at_end_ = cursor >= buffer_.size() && layout.cursor_row == end_row;
  drawn_end_col_ = end_col;
  return out;
}

// Draws the line a last time without hint, menu or search prompt, with the cursor behind the text,
// and adds a line break so that later output starts on a fresh row. The buffer and the status
// stay, so both can still be read afterwards.
std::string EditorCore::finish(unsigned width) {
  finishing_ = true;
  close_menu();
  search_.active = false;
  echo_.reset();
  std::string out = render(width);
  out += "\r\n";
  finishing_ = false;
  forget_screen();
  return out;
}

// --- the driver ----------------------------------------------------------------------------------

LineEditor::LineEditor(LineEditorOptions options) : options_(options), history_(options.max_history) {}

std::chrono::milliseconds LineEditor::sequence_timeout() const {
  return options_.edit_mode == EditMode::Vi ? std::chrono::milliseconds(500) : std::chrono::milliseconds(50);
}

// A second handler for the same chord replaces the first.
void LineEditor::bind_key(KeyChord chord, KeyHandler handler) { bindings_[chord] = std::move(handler); }

std::expected<LineRead, std::string> LineEditor::read_line(std::string_view prompt, std::string_view initial) {
  // Both ends have to be terminals. Otherwise the plain read is used, which shows no prompt and
  // ignores the initial text.
  if (platform::is_terminal(options_.input_fd) && platform::is_terminal(options_.output_fd))
    return read_terminal_line(prompt, initial);
  return read_plain_line();
}

std::expected<LineRead, std::string> LineEditor::read_plain_line() {
  // One byte at a time, so that nothing after the line is taken from the descriptor.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(options_.input_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      // Text before the end of input without a line break is still returned as a line; a following
      // read then reports the end.
      if (line.empty()) return LineRead{ReadOutcome::EndOfInput, {}};
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead{ReadOutcome::Line, std::move(line)};
}

std::expected<LineRead, std::string> LineEditor::read_terminal_line(std::string_view prompt, std::string_view initial) {
  auto raw = platform::RawMode::enter(options_.input_fd);
  if (!raw) return std::unexpected(raw.error());
  const int out_fd = options_.output_fd;
  (void)platform::set_bracketed_paste(out_fd, true);
  // Falls back to 80 by 24 when the terminal does not tell its size.
  const auto size = [&] { return platform::window_size(out_fd).value_or(platform::WindowSize{80, 24}); };

  platform::KeyReaderOptions reader_options;
  reader_options.sequence_timeout = sequence_timeout();
  reader_options.wake_fd = platform::resize_notifier();
  platform::KeyReader reader(options_.input_fd, reader_options);
  reader.translate_typed_ahead(raw->typed_ahead());
  (void)platform::take_resize();

  EditorCore core(options_.edit_mode, history_, bindings_, helper_.get());
  core.start(std::string(prompt), std::string(initial));
  auto current = size();

  // Has to run on the ways out of this function once the terminal is set up, or the shell would be
  // left with bracketed paste on.
  const auto end_terminal = [&] {
    (void)platform::set_bracketed_paste(out_fd, false);
    (void)raw->restore();
  };

  if (auto w = platform::write_all(out_fd, core.render(current.columns, current.rows)); !w) {
    end_terminal();
    return std::unexpected(w.error());
  }
  for (;;) {
    auto read = reader.read();
    if (!read) {
      (void)platform::write_all(out_fd, core.finish(current.columns));
      end_terminal();
      return std::unexpected(read.error());
    }
    if (read->status == platform::ReadStatus::Resized) {
      (void)platform::take_resize();
      current = size();
      // Must come before the next render, which moves up by the cursor row corrected here.
      core.resized(current.columns);
    } else if (read->status == platform::ReadStatus::EndOfInput) {
      (void)platform::write_all(out_fd, core.finish(current.columns));
      end_terminal();
      // Text typed but not sent is dropped when the input closes.
      return LineRead{ReadOutcome::EndOfInput, {}};
    } else if (read->status == platform::ReadStatus::Key) {
      core.handle(read->key);
    }
    // The line is finished and the terminal put back before SIGTSTP stops the process, because the
    // shell uses the terminal meanwhile. raise() returns once the process is continued; raw mode
    // and bracketed paste are then set again, and the size is read anew since it may have changed.
    if (core.take_suspend()) {
      (void)platform::write_all(out_fd, core.finish(current.columns));
      (void)platform::set_bracketed_paste(out_fd, false);
      (void)raw->restore();
      ::raise(SIGTSTP);
      raw = platform::RawMode::enter(options_.input_fd);
      if (!raw) return std::unexpected(raw.error());
      (void)platform::set_bracketed_paste(out_fd, true);
      core.forget_screen();
      current = size();
    }
    // Leaves before another render, because finish() below draws the final state.
    if (core.status() != EditStatus::Editing) break;
    if (auto w = platform::write_all(out_fd, core.render(current.columns, current.rows)); !w) {
      end_terminal();
      return std::unexpected(w.error());
    }
  }
  const auto written = platform::write_all(out_fd, core.finish(current.columns));
  // The terminal is restored before a failed write is reported.
  end_terminal();
  if (!written) return std::unexpected(written.error());
  switch (core.status()) {
    case EditStatus::Accepted: return LineRead{ReadOutcome::Line, core.buffer()};
    case EditStatus::EndOfInput: return LineRead{ReadOutcome::EndOfInput, {}};
    default: return LineRead{ReadOutcome::Interrupted, {}};
  }
}

}  // namespace zelvo_cli
