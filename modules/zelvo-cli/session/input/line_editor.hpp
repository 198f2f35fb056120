#pragma once

// The terminal chat's own line editor. `EditorCore` is the editing state machine: it takes one
// key event at a time (Emacs or Vi bindings, multi-line buffers, a kill ring, undo, history
// browsing and incremental search, a completion menu that cycles, key handlers that callers bind)
// and renders what changed as terminal bytes for a given width, redrawing only its own lines.
// `LineEditor` is the driver around it: it keeps the history and the bindings across lines and
// reads one line from a terminal in raw mode, with bracketed paste and redraws on resize, or a
// plain line when the input is no terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/raw_terminal.hpp"
#include "zelvo-cli/session/completion/completion_cache.hpp"

namespace zelvo_cli {

// One completion: `display` is listed, `replacement` takes the place of the line from the
// result's start offset to the cursor.
struct CompletionCandidate {
  std::string display;
  std::string replacement;
  bool operator==(const CompletionCandidate&) const = default;
};

struct CompletionResult {
  std::size_t start = 0;  // byte offset in the line
  std::vector<CompletionCandidate> candidates;
  bool operator==(const CompletionResult&) const = default;
};

// What the editor asks while the user types: completions on Tab, the hint shown after the cursor
// and how the hint looks.
class EditorHelper {
 public:
  virtual ~EditorHelper() = default;
  // An error text when completing failed; the editor then offers nothing.
  virtual std::expected<CompletionResult, std::string> complete(std::string_view line, std::size_t cursor) = 0;
  virtual std::optional<std::string> hint(std::string_view line) = 0;
  virtual std::string highlight_hint(std::string_view hint) const = 0;
};

// The editor's in-memory history, oldest entry first, at most `max_entries` of them.
class History {
 public:
  explicit History(std::size_t max_entries = 100) : max_entries_(max_entries == 0 ? 1 : max_entries) {}

  // False (nothing added) for an empty entry or one equal to the newest; the oldest entry goes
  // when the history is full.
  bool add(std::string entry);
  const std::deque<std::string>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }
  void clear() { entries_.clear(); }

  // The file form: a first line "#V2", then one entry per line with "\\" for a backslash and
  // "\n" for a line break. A file without that first line holds one plain entry per line.
  std::string to_file_text() const;
  static std::vector<std::string> parse_file_text(std::string_view text);

  // Replaces the entries with the file's (the newest max_entries of them); the history stays as
  // it was when the file cannot be read. The operating system's error text.
  std::expected<void, std::string> load(const std::filesystem::path& path);
  // Writes the file whole, readable by its owner only, through a temporary file renamed over it.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

 private:
  std::size_t max_entries_;
  std::deque<std::string> entries_;
};

// A key as bindings name it. For characters the shift state is part of the character itself.
struct KeyChord {
  platform::Key key = platform::Key::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  auto operator<=>(const KeyChord&) const = default;
};

KeyChord chord_of(const platform::KeyEvent& key);
KeyChord key_chord(platform::Key key);
KeyChord ctrl_chord(char32_t ch);

struct EditorView {
  std::string_view buffer;
  std::size_t cursor = 0;
};

// What a bound key handler asks the editor to do.
enum class KeyCommand : std::uint8_t {
  Default,        // what the key does without the binding
  Accept,         // the buffer is the line
  InsertText,     // insert `text` at the cursor
  InsertNewline,  // a line break at the cursor
  ClearBuffer,    // empty the whole buffer, all lines
  Interrupt,      // end the read as interrupted
  Refresh,        // draw again (the hint may have changed)
  Ignore,         // nothing
};

struct KeyOutcome {
  KeyCommand command = KeyCommand::Default;
  std::string text;
};

// Runs on the reading thread, inside the read.
using KeyHandler = std::function<KeyOutcome(const platform::KeyEvent& key, const EditorView& view)>;
using KeyBindings = std::map<KeyChord, KeyHandler>;

enum class EditStatus : std::uint8_t { Editing, Accepted, EndOfInput, Interrupted };

// The editing state of one line being read.
class EditorCore {
 public:
  EditorCore(EditMode mode, History& history, const KeyBindings& bindings, EditorHelper* helper);

  // A new line: the prompt, the initial text (cursor at its end), insert mode, a fresh screen.
  void start(std::string prompt, std::string initial = {});
  EditStatus handle(const platform::KeyEvent& key);

  // The bytes that bring the terminal up to date, drawn for `width` columns (and, for the
  // completion menu, `height` rows). The first render of a line starts at the cursor's column 0.
  std::string render(unsigned width, unsigned height = 24);
  // The last draw of the line: its text without hint or menu, the cursor after it, a line break.
  std::string finish(unsigned width);
  // Something else has written to the terminal (the process was suspended): the next render
  // starts afresh at the cursor's line.
  void forget_screen();
  // Ctrl+Z was pressed; the driver suspends the process and then calls forget_screen().
  bool take_suspend();

  const std::string& buffer() const { return buffer_; }
  std::size_t cursor() const { return cursor_; }
  EditStatus status() const { return status_; }
  bool vi_command_mode() const { return mode_ == EditMode::Vi && !vi_insert_; }
  bool searching() const { return search_.active; }
  bool menu_open() const { return menu_.open; }
  // The candidates the menu lists, and the chosen one (-1 before the first choice).
  const std::vector<CompletionCandidate>& menu_items() const { return menu_.items; }
  int menu_selected() const { return menu_.selected; }

 private:
  enum class LastCommand : std::uint8_t { Other, Insert, KillForward, KillBackward, Yank };

  struct Search {
    bool active = false;
    bool failed = false;
    bool forward = false;
    std::string query;
    std::size_t entry = 0;  // the matched entry (history size: none yet)
    std::string saved_buffer;
    std::size_t saved_cursor = 0;
  };

  struct Menu {
    bool open = false;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string original;
    std::vector<CompletionCandidate> items;
    int selected = -1;
  };

  // Editing primitives.
  void insert(std::string_view text, bool typed = false);
  void erase(std::size_t from, std::size_t to);
  void replace(std::size_t from, std::size_t to, std::string_view text);
  void kill(std::size_t from, std::size_t to, bool forward);
  void yank();
  void yank_pop();
  void push_undo(bool coalesce = false);
  void undo();
  void set_buffer(std::string text, std::size_t cursor);

  // Positions.
  std::size_t next_pos(std::size_t pos) const;
  std::size_t prev_pos(std::size_t pos) const;
  char32_t char_at(std::size_t pos) const;
  std::size_t line_start(std::size_t pos) const;
  std::size_t line_end(std::size_t pos) const;
  std::size_t emacs_word_left(std::size_t pos) const;
  std::size_t emacs_word_right(std::size_t pos) const;
  std::size_t blank_word_left(std::size_t pos) const;
  bool move_vertically(int direction);

  // History.
  void history_move(int direction);
  void history_jump(bool newest);

  // Key groups; the boolean ones tell whether they took the key.
  bool handle_search(const platform::KeyEvent& key);
  void start_search(bool forward);
  void search_step(bool older, bool next);
  std::string search_prompt() const;
  static std::size_t prev_pos_of(std::string_view text, std::size_t pos);
  bool handle_menu(const platform::KeyEvent& key);
  void choose_menu_item(int index);
  void close_menu();
  void complete();
  bool apply_binding(const platform::KeyEvent& key);
  bool handle_common(const platform::KeyEvent& key);
  void handle_emacs(const platform::KeyEvent& key);
  void handle_vi_insert(const platform::KeyEvent& key);
  void handle_vi_command(const platform::KeyEvent& key);
  void vi_enter_command_mode();
  void vi_clamp();
  std::optional<std::size_t> vi_motion(char32_t motion, unsigned count, bool& inclusive);
  std::optional<std::size_t> vi_find(char kind, char32_t target, unsigned count) const;
  void vi_operate(char op, std::size_t from, std::size_t to);
  void vi_line_operation(char op, unsigned count);
  void vi_put(bool after, unsigned count);
  void transpose();
  void accept();

  // Drawing.
  std::vector<std::string> menu_lines(unsigned width, unsigned height) const;

  EditMode mode_;
  History& history_;
  const KeyBindings& bindings_;
  EditorHelper* helper_;

  std::string prompt_;
  std::string buffer_;
  std::size_t cursor_ = 0;
  EditStatus status_ = EditStatus::Editing;
  LastCommand last_ = LastCommand::Other;

  std::vector<std::pair<std::string, std::size_t>> undo_;
  std::deque<std::string> kill_ring_;
  std::size_t yank_from_ = 0;
  std::size_t yank_to_ = 0;
  std::size_t yank_index_ = 0;

  std::size_t history_index_ = 0;
  std::string draft_;

  Search search_;
  Menu menu_;

  bool vi_insert_ = true;
  unsigned vi_count_ = 0;
  char vi_operator_ = 0;
  unsigned vi_operator_count_ = 0;
  char vi_pending_ = 0;  // 'r', 'f', 'F', 't' or 'T' waiting for its character
  char vi_last_find_ = 0;
  char32_t vi_last_find_char_ = 0;

  bool suspend_ = false;
  bool clear_screen_ = false;
  bool finishing_ = false;

  // What the last render left on the screen.
  bool fresh_ = true;
  unsigned drawn_width_ = 0;
  unsigned drawn_cursor_row_ = 0;
  unsigned drawn_cursor_col_ = 0;
  std::vector<unsigned> drawn_row_widths_;  // columns used by each drawn row, to follow a reflow
  bool drawn_extra_ = false;                // a hint or the menu was drawn
  bool drawn_cursor_at_end_ = false;
  unsigned drawn_end_col_ = 0;
  std::optional<std::string> echo_;  // the character this key appended at the end
  LastCommand this_ = LastCommand::Other;

 public:
  // The terminal now has `width` columns and has re-flowed what was drawn: the next render moves
  // up by as many rows as the drawn lines take at the new width.
  void resized(unsigned width);
};

struct LineEditorOptions {
  EditMode edit_mode = EditMode::Emacs;
  std::size_t max_history = 100;
  int input_fd = 0;
  int output_fd = 1;
};

enum class ReadOutcome : std::uint8_t { Line, EndOfInput, Interrupted };

struct LineRead {
  ReadOutcome outcome = ReadOutcome::Line;
  std::string text;
  bool operator==(const LineRead&) const = default;
};

// The session's line editor. Reads block; one read at a time.
class LineEditor {
 public:
  explicit LineEditor(LineEditorOptions options = {});

  EditMode edit_mode() const { return options_.edit_mode; }
  // How long an Escape waits for the rest of a key sequence.
  std::chrono::milliseconds sequence_timeout() const;

  void set_helper(std::shared_ptr<EditorHelper> helper) { helper_ = std::move(helper); }
  const std::shared_ptr<EditorHelper>& helper() const { return helper_; }

  // Binding a key again replaces its earlier handler.
  void bind_key(KeyChord chord, KeyHandler handler);
  void unbind_key(const KeyChord& chord) { bindings_.erase(chord); }
  const KeyBindings& bindings() const { return bindings_; }

  History& history() { return history_; }
  const History& history() const { return history_; }

  // One line. On a terminal (input and output both terminals) it is edited in raw mode with the
  // bindings, the helper and bracketed paste; otherwise one line is read as it comes, without a
  // prompt, its line break removed. The read's error text on failure.
  std::expected<LineRead, std::string> read_line(std::string_view prompt, std::string_view initial = {});

 private:
  std::expected<LineRead, std::string> read_plain_line();
  std::expected<LineRead, std::string> read_terminal_line(std::string_view prompt, std::string_view initial);

  LineEditorOptions options_;
  History history_;
  KeyBindings bindings_;
  std::shared_ptr<EditorHelper> helper_;
};

}  // namespace zelvo_cli
