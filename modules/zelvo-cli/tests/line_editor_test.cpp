/*
 * Tests the line editor at three levels: its key-driven core without a terminal, the history with
 * its file, and whole reads over a pseudo-terminal or a pipe. Core tests send key events through a
 * small harness and check buffer, cursor and status. Drawing tests feed the rendered bytes into a
 * model of a screen, in the order they were made, because a redraw starts from where the last one
 * left the cursor. Completions and hints come from a scripted helper. Terminal reads run on a
 * second thread while the test types and drains the output.
 */
#include "zelvo-cli/session/input/line_editor.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zelvo_cli {
namespace {

using platform::alt_key;
using platform::char_key;
using platform::ctrl_key;
using platform::Key;
using platform::KeyEvent;
using platform::special_key;

// The whole text travels in one event, so line breaks inside it are not Enter keys.
KeyEvent paste(std::string text) {
  KeyEvent e = special_key(Key::Paste);
  e.text = std::move(text);
  return e;
}

KeyEvent shifted(KeyEvent e) {
  e.shift = true;
  return e;
}

// A terminal screen that understands what the editor writes: text, CR, LF, cursor up and right,
// clearing to the end of the screen, clearing the screen, and colours (ignored). Wraps like a
// terminal at `width` columns.
struct Screen {
  // The model grows downwards and does not scroll, so tests can compare absolute row numbers.
  explicit Screen(unsigned w) : width(w) {}
  unsigned width;
  std::vector<std::u32string> rows{U""};
  unsigned row = 0;
  unsigned col = 0;
  // Set after a character lands in the last column. The cursor then stays on that column, and the
  // move to the next row waits for the next character. Without this, a line that exactly fills the
  // width would seem to have wrapped already.
  bool pending_wrap = false;

  void ensure_row() {
    while (rows.size() <= row) rows.emplace_back();
  }
  void put(char32_t c) {
    if (pending_wrap) {
      ++row;
      col = 0;
      pending_wrap = false;
    }
    ensure_row();
    auto& r = rows[row];
    // A cursor move to the right can leave a gap behind the end of the row; it is filled with
    // blanks so that the character lands in its own column.
    if (r.size() < col) r.resize(col, U' ');
    if (r.size() == col)
      r.push_back(c);
    else
      r[col] = c;
    // At width 10 the tenth character is put at column 9 and col stays 9 with the wrap pending;
    // the eleventh goes to column 0 of the next row.
    if (col + 1 == width)
      pending_wrap = true;
    else
      ++col;
  }
  // Applies the bytes one unit at a time: CR, LF, an escape sequence or one UTF-8 character. No
  // state is kept for a sequence cut in two, so a call has to be given whole sequences.
  void feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b == '\r') {
        col = 0;
        pending_wrap = false;
        ++i;
      } else if (b == '\n') {
        // A line feed moves down and keeps the column, as on a terminal in raw mode; going to the
        // start of the line takes a CR as well.
        ++row;
        pending_wrap = false;
        ensure_row();
        ++i;
      } else if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        // Collects the parameters up to the final byte, which lies between 0x40 and 0x7e and names
        // the command.
        std::size_t j = i + 2;
        std::string params;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) params += bytes[j++];
        const char final_byte = bytes[j];
        // A missing number counts as 1, so a bare cursor-up moves one row. Private modes such as
        // bracketed paste start with '?', which is no number, and must not reach stoul.
        const unsigned n = params.empty() || params[0] == '?' ? 1 : static_cast<unsigned>(std::stoul(params));
        pending_wrap = false;
        switch (final_byte) {
          case 'A': row = row >= n ? row - n : 0; break;
          case 'C': col = std::min(width - 1, col + n); break;
          case 'J':
            if (params == "2") {
              rows.assign(1, U"");
            } else {
              // Cuts the row at the cursor and drops the rows below it. The min matters because
              // resize would otherwise lengthen a row that ends before the cursor. Tests rely on
              // the dropped rows when they check rows.size() after a redraw.
              ensure_row();
              rows[row].resize(std::min<std::size_t>(rows[row].size(), col));
              rows.resize(row + 1);
            }
            break;
          case 'H': row = 0, col = 0; break;
          default: break;
        }
        i = j + 1;
      } else {
        // Decodes UTF-8: the first byte gives the length and the top bits, and each further byte
        // adds six. For é, the bytes C3 A9 give 3 shifted left by six plus 0x29, which is 0xE9.
        std::size_t n = 1;
        char32_t c = b;
        if (b >= 0xF0)
          n = 4, c = b & 0x07U;
        else if (b >= 0xE0)
          n = 3, c = b & 0x0FU;
        else if (b >= 0xC0)
          n = 2, c = b & 0x1FU;
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3FU);
        // Each code point fills one cell here, wide ones too. Rows with wide characters therefore
        // come out as expected when the editor breaks the lines and places the cursor itself.
        put(c);
        i += n;
      }
    }
  }
  // Turns a row back into UTF-8 for comparison. A row that does not exist reads as an empty
  // string, so checking the text alone does not prove that the row is there.
  std::string line(std::size_t r) const {
    std::string out;
    if (r >= rows.size()) return out;
    for (const char32_t c : rows[r]) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
};

// Answers completion and hint requests from fields that a test fills in, so the results depend on
// no real command list.
class FakeHelper : public EditorHelper {
 public:
  std::expected<CompletionResult, std::string> complete(std::string_view line, std::size_t cursor) override {
    // Counted before the failure is returned, so a test can tell a failed request from one that
    // was not made.
    ++completions;
    if (fail) return std::unexpected(std::string("listing failed"));
    CompletionResult out;
    // Without a match the list stays empty and start stays at the cursor. With a match the
    // replacement covers the line from its beginning: "/mo" is replaced by "/mode ", not extended
    // by it.
    out.start = cursor;
    for (const auto& c : candidates) {
      if (c.replacement.starts_with(line.substr(0, cursor))) {
        out.start = 0;
        out.candidates.push_back(c);
      }
    }
    return out;
  }
  std::optional<std::string> hint(std::string_view line) override {
    if (line.empty() && !hint_text.empty()) return hint_text;
    return std::nullopt;
  }
  // The dim and reset codes take no columns on the screen; the hint test looks for exactly these
  // bytes.
  std::string highlight_hint(std::string_view hint) const override { return "\x1b[2m" + std::string(hint) + "\x1b[0m"; }

  // In each candidate the first string is shown in the menu and the second is put into the line,
  // which is why the second ones end in a blank.
  std::vector<CompletionCandidate> candidates;
  std::string hint_text;
  bool fail = false;
  int completions = 0;
};

// Holds a core together with what it works on. The core sees changes that a test makes to the
// history, the bindings or the helper after construction.
struct Editor {
  explicit Editor(EditMode mode = EditMode::Emacs, std::size_t max_history = 100)
      : history(max_history), core(mode, history, bindings, &helper) {
    core.start("> ");
  }
  // Returns the status after the last key, or the current one for an empty list.
  EditStatus keys(std::initializer_list<KeyEvent> events) {
    EditStatus status = core.status();
    for (const auto& e : events) status = core.handle(e);
    return status;
  }
  // Text with a line break is sent as a single paste. Other text becomes one key per character, so
  // in Vi command mode the same call types commands.
  EditStatus type(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return core.handle(paste(std::string(text)));
    EditStatus status = core.status();
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      KeyEvent e = special_key(Key::Char);
      e.text = std::string(text.substr(i, n));
      char32_t c = static_cast<unsigned char>(text[i]);
      // Puts the code point together from its bytes: "€" is E2 82 AC, which gives 0x2000 + 0x80 +
      // 0x2C = 0x20AC.
      if (n == 2) c = ((c & 0x1FU) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3FU);
      if (n == 3)
        c = ((c & 0x0FU) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3FU) << 6) |
            (static_cast<unsigned char>(text[i + 2]) & 0x3FU);
      e = char_key(c);
      status = core.handle(e);
      i += n;
    }
    return status;
  }
  // Members are built in the order of their declaration, so these three have to stay above core,
  // whose constructor is given them.
  History history;
  KeyBindings bindings;
  FakeHelper helper;
  EditorCore core;
};

// --- Emacs editing --------------------------------------------------------------------------------

TEST(EditorCoreTest, EmacsMovesAndEdits) {
  // cursor is a byte offset, not a character count: in "éa€" the place after the a is 3, two bytes
  // for é and one for a.
  struct Case {
    const char* name;
    std::string typed;
    std::vector<KeyEvent> keys;
    std::string buffer;
    std::size_t cursor;
  };
  // Two Ctrl+W in a row cut "three" and then "two " but form one kill, so a single Ctrl+Y brings
  // back "two three". One undo takes away the whole typed run "abc", not just its last letter.
  const std::vector<Case> cases = {
      {"start of line and insert", "hello", {ctrl_key('a'), char_key('x')}, "xhello", 1},
      {"back a character and delete", "abc", {ctrl_key('b'), ctrl_key('d')}, "ab", 2},
      {"backspace", "abc", {special_key(Key::Backspace)}, "ab", 2},
      {"word back, kill to end", "one two three", {alt_key('b'), ctrl_key('k')}, "one two ", 8},
      {"kill word forward", "one two", {ctrl_key('a'), alt_key('d')}, " two", 0},
      {"kill to line start", "one two", {ctrl_key('b'), ctrl_key('u')}, "o", 0},
      {"kill words back are joined", "one two three", {ctrl_key('w'), ctrl_key('w'), ctrl_key('y')}, "one two three", 13},
      {"transpose at the end", "ab", {ctrl_key('t')}, "ba", 2},
      {"undo a typed run", "abc", {ctrl_key('_')}, "", 0},
      {"upper-case a word", "one two", {ctrl_key('a'), alt_key('u')}, "ONE two", 3},
      {"delete at the end does nothing", "x", {special_key(Key::Delete)}, "x", 1},
      {"multi-byte backspace", "é€", {special_key(Key::Backspace)}, "é", 2},
      {"multi-byte left then insert", "é€", {special_key(Key::Left), char_key('a')}, "éa€", 3},
      {"alt enter adds a line", "a", {[] {
                                        // Plain Enter would accept the line; with alt set it adds
                                        // a line break and editing goes on.
                                        KeyEvent e = special_key(Key::Enter);
                                        e.alt = true;
                                        return e;
                                      }(),
                                      char_key('b')},
       "a\nb", 3},
  };
  for (const auto& c : cases) {
    Editor editor;
    editor.type(c.typed);
    for (const auto& k : c.keys) editor.core.handle(k);
    EXPECT_EQ(editor.core.buffer(), c.buffer) << c.name;
    EXPECT_EQ(editor.core.cursor(), c.cursor) << c.name;
    EXPECT_EQ(editor.core.status(), EditStatus::Editing) << c.name;
  }
}

// The typing between the two Ctrl+U keeps the kills apart. Ctrl+Y inserts the newest, "second",
// and Alt+Y replaces it with the one before, "first".
TEST(EditorCoreTest, YankPopCyclesThroughEarlierKills) {
  Editor editor;
  editor.type("first");
  editor.keys({ctrl_key('u')});
  editor.type("second");
  editor.keys({ctrl_key('u'), ctrl_key('y')});
  EXPECT_EQ(editor.core.buffer(), "second");
  editor.keys({alt_key('y')});
  EXPECT_EQ(editor.core.buffer(), "first");
  // A yank-pop that does not follow a yank does nothing.
  editor.type("!");
  editor.keys({alt_key('y')});
  EXPECT_EQ(editor.core.buffer(), "first!");
}

TEST(EditorCoreTest, EndingKeys) {
  {
    Editor editor;
    // Ctrl+D ends the input because the line is empty; with text behind the cursor it deletes a
    // character instead.
    EXPECT_EQ(editor.keys({ctrl_key('d')}), EditStatus::EndOfInput);
  }
  {
    Editor editor;
    editor.type("abc");
    // Without a bound handler Ctrl+C interrupts even while the line has text.
    EXPECT_EQ(editor.keys({ctrl_key('c')}), EditStatus::Interrupted);
  }
  {
    Editor editor;
    editor.type("line one");
    editor.keys({paste("\nline two")});
    EXPECT_EQ(editor.keys({special_key(Key::Enter)}), EditStatus::Accepted);
    EXPECT_EQ(editor.core.buffer(), "line one\nline two");
    // Keys after the end change nothing.
    editor.keys({char_key('x')});
    EXPECT_EQ(editor.core.buffer(), "line one\nline two");
  }
  {
    Editor editor;
    editor.type("x");
    editor.keys({ctrl_key('z')});
    // Asking also clears the request, so one Ctrl+Z cannot suspend twice.
    EXPECT_TRUE(editor.core.take_suspend());
    EXPECT_FALSE(editor.core.take_suspend());
  }
}

// --- history ----------------------------------------------------------------------------------------

TEST(HistoryTest, AddSkipsEmptyAndRepeatedEntriesAndKeepsTheNewest) {
  // Only a repeat of the latest entry is refused: the a after b is taken. That makes a, b, a, c,
  // and the limit of three drops the oldest.
  History history(3);
  EXPECT_FALSE(history.add(""));
  EXPECT_TRUE(history.add("a"));
  EXPECT_FALSE(history.add("a"));
  EXPECT_TRUE(history.add("b"));
  EXPECT_TRUE(history.add("a"));
  EXPECT_TRUE(history.add("c"));
  EXPECT_EQ(std::vector<std::string>(history.entries().begin(), history.entries().end()),
            (std::vector<std::string>{"b", "a", "c"}));
}

// Leaving the typed line for the history keeps it behind the newest entry, and Down past that
// entry brings it back.
TEST(EditorCoreTest, UpAndDownBrowseHistoryAndKeepTheDraft) {
  Editor editor;
  editor.history.add("first");
  editor.history.add("second");
  editor.core.start("> ");
  editor.type("draft");
  editor.keys({special_key(Key::Up)});
  EXPECT_EQ(editor.core.buffer(), "second");
  // The second Up finds no older entry and stays on "first".
  editor.keys({special_key(Key::Up), special_key(Key::Up)});
  EXPECT_EQ(editor.core.buffer(), "first");
  editor.keys({special_key(Key::Down)});
  EXPECT_EQ(editor.core.buffer(), "second");
  editor.keys({special_key(Key::Down)});
  EXPECT_EQ(editor.core.buffer(), "draft");
  editor.keys({special_key(Key::Down)});
  EXPECT_EQ(editor.core.buffer(), "draft");
}

TEST(EditorCoreTest, UpInAMultiLineBufferMovesBetweenLinesFirst) {
  Editor editor;
  editor.history.add("older");
  editor.core.start("> ");
  // After the paste the cursor is at the end of "xy", column 2 of the second line. The first Up
  // therefore goes to offset 2, and the second, now on the top line, leaves for the history.
  editor.keys({paste("abcdef\nxy")});
  editor.keys({special_key(Key::Up)});
  EXPECT_EQ(editor.core.buffer(), "abcdef\nxy");
  EXPECT_EQ(editor.core.cursor(), 2U);  // the same column on the line above
  editor.keys({special_key(Key::Up)});
  EXPECT_EQ(editor.core.buffer(), "older");
}

TEST(EditorCoreTest, ReverseSearchFindsOlderMatchesAndEscapeRestores) {
  Editor editor;
  for (const char* entry : {"git status", "ls -la", "git commit", "make"}) editor.history.add(entry);
  editor.core.start("> ");
  editor.type("draft");
  editor.keys({ctrl_key('r')});
  ASSERT_TRUE(editor.core.searching());
  // While searching, typed characters extend the pattern, and the buffer shows the newest entry
  // that contains it. "make" is newer than "git commit" but does not match.
  editor.type("git");
  EXPECT_EQ(editor.core.buffer(), "git commit");
  editor.keys({ctrl_key('r')});
  EXPECT_EQ(editor.core.buffer(), "git status");
  editor.keys({ctrl_key('r')});  // no older match: it stays, marked failed
  EXPECT_EQ(editor.core.buffer(), "git status");
  Screen screen(80);
  screen.feed(editor.core.render(80));
  EXPECT_EQ(screen.line(0), "(failed reverse-i-search)`git': git status");
  editor.keys({special_key(Key::Escape)});
  EXPECT_FALSE(editor.core.searching());
  EXPECT_EQ(editor.core.buffer(), "draft");
}

TEST(EditorCoreTest, SearchEndsOnOtherKeysAndEnterAcceptsTheMatch) {
  Editor editor;
  for (const char* entry : {"alpha one", "beta two"}) editor.history.add(entry);
  editor.core.start("> ");
  editor.keys({ctrl_key('r')});
  editor.type("alp");
  editor.keys({ctrl_key('e')});  // ends the search and moves to the end
  EXPECT_FALSE(editor.core.searching());
  EXPECT_EQ(editor.core.buffer(), "alpha one");
  EXPECT_EQ(editor.core.cursor(), 9U);
  editor.keys({special_key(Key::Down)});  // browsing goes on from the match
  EXPECT_EQ(editor.core.buffer(), "beta two");

  // Enter in a search accepts the match at once, without a second Enter. The pattern may lie
  // inside an entry: "tes" finds "run tests".
  Editor second;
  second.history.add("run tests");
  second.core.start("> ");
  second.keys({ctrl_key('r')});
  second.type("tes");
  EXPECT_EQ(second.keys({special_key(Key::Enter)}), EditStatus::Accepted);
  EXPECT_EQ(second.core.buffer(), "run tests");
}

// --- Vi ---------------------------------------------------------------------------------------------

TEST(EditorCoreTest, ViCommands) {
  // insert is the mode expected after the last command. Commands that change text, such as cw, cc
  // and C, end in insert mode; plain deletes stay in command mode.
  struct Case {
    std::string typed;
    std::string commands;  // typed after Escape
    std::string buffer;
    std::size_t cursor;
    bool insert;
  };
  // Escape steps back one place, from 11 to 10 in "hello world". A leading 0 goes to the line
  // start, so "02dw" is that move and then a delete of two words. In "a,b,c", "f," goes to offset
  // 1, ";" repeats the search to offset 3, and x deletes that comma. cw on "two" leaves the blank
  // after it, which gives "one X three".
  const std::vector<Case> cases = {
      {"hello world", "", "hello world", 10, false},
      {"hello world", "0dw", "world", 0, false},
      {"one two three", "02dw", "three", 0, false},
      {"one two three", "0wcwX", "one X three", 5, true},
      {"hello", "0x", "ello", 0, false},
      {"hello", "03x", "lo", 0, false},
      {"hello", "dd", "", 0, false},
      {"a,b,c", "0f,D", "a", 0, false},
      {"a,b,c", "0dt,", ",b,c", 0, false},
      {"a,b,c", "0f,;x", "a,bc", 3, false},
      {"abc", "0rX", "Xbc", 0, false},
      {"abc", "0ywP", "abcabc", 2, false},
      {"abc", "0xp", "bac", 1, false},
      {"abc", "0xu", "abc", 0, false},
      {"abc", "0A!", "abc!", 4, true},
      {"  abc", "0I!", "  !abc", 3, true},
      {"abc", "0~~", "ABc", 2, false},
      {"one two", "bcc", "", 0, true},
      {"foo.bar baz", "0eD", "fo", 1, false},
      {"foo.bar baz", "0EC", "foo.ba", 6, true},
      {"one\ntwo", "dd", "one", 0, false},
  };
  for (const auto& c : cases) {
    Editor editor(EditMode::Vi);
    editor.type(c.typed);
    editor.keys({special_key(Key::Escape)});
    editor.type(c.commands);
    EXPECT_EQ(editor.core.buffer(), c.buffer) << c.typed << " / " << c.commands;
    EXPECT_EQ(editor.core.cursor(), c.cursor) << c.typed << " / " << c.commands;
    EXPECT_EQ(!editor.core.vi_command_mode(), c.insert) << c.typed << " / " << c.commands;
  }
}

// In command mode k stands in for Up, and Enter accepts the line without going back to insert
// mode.
TEST(EditorCoreTest, ViHistoryAndAccept) {
  Editor editor(EditMode::Vi);
  editor.history.add("previous");
  editor.core.start("> ");
  editor.keys({special_key(Key::Escape)});
  editor.type("k");
  EXPECT_EQ(editor.core.buffer(), "previous");
  EXPECT_EQ(editor.keys({special_key(Key::Enter)}), EditStatus::Accepted);
}

// --- completion menu ---------------------------------------------------------------------------------

TEST(EditorCoreTest, TabInsertsTheCommonPartThenCyclesAndEscapeRestores) {
  Editor editor;
  // "/mode " and "/model " share "/mode", which the first Tab inserts. Nothing is selected yet, so
  // menu_selected is -1; the next Tab takes the first candidate.
  editor.helper.candidates = {{"/mode", "/mode "}, {"/model", "/model "}};
  editor.type("/mo");
  editor.keys({special_key(Key::Tab)});
  EXPECT_TRUE(editor.core.menu_open());
  EXPECT_EQ(editor.core.buffer(), "/mode");
  EXPECT_EQ(editor.core.menu_selected(), -1);
  editor.keys({special_key(Key::Tab)});
  EXPECT_EQ(editor.core.buffer(), "/mode ");
  editor.keys({special_key(Key::Tab)});
  EXPECT_EQ(editor.core.buffer(), "/model ");
  editor.keys({shifted(special_key(Key::Tab))});
  EXPECT_EQ(editor.core.buffer(), "/mode ");
  // Escape goes back to the text the menu opened with, "/mode", not to the "/mo" that was typed.
  editor.keys({special_key(Key::Escape)});
  EXPECT_FALSE(editor.core.menu_open());
  EXPECT_EQ(editor.core.buffer(), "/mode");
}

TEST(EditorCoreTest, MenuChoiceWithEnterKeepsEditingAndTypingClosesTheMenu) {
  Editor editor;
  editor.helper.candidates = {{"/mode", "/mode "}, {"/model", "/model "}};
  editor.type("/mo");
  // The first Tab inserts the common part, the second chooses "/mode " and the third "/model ".
  editor.keys({special_key(Key::Tab), special_key(Key::Tab), special_key(Key::Tab)});
  // With a choice made in the menu, Enter closes the menu and keeps the choice; it takes another
  // Enter to send the line.
  EXPECT_EQ(editor.keys({special_key(Key::Enter)}), EditStatus::Editing);
  EXPECT_FALSE(editor.core.menu_open());
  EXPECT_EQ(editor.core.buffer(), "/model ");

  Editor typing;
  typing.helper.candidates = {{"/mode", "/mode "}, {"/model", "/model "}};
  typing.type("/mo");
  typing.keys({special_key(Key::Tab)});
  typing.type("l");
  EXPECT_FALSE(typing.core.menu_open());
  EXPECT_EQ(typing.core.buffer(), "/model");
}

TEST(EditorCoreTest, OneCandidateIsTakenAndAFailureOffersNothing) {
  Editor editor;
  editor.helper.candidates = {{"/help", "/help "}};
  editor.type("/he");
  editor.keys({special_key(Key::Tab)});
  EXPECT_FALSE(editor.core.menu_open());
  EXPECT_EQ(editor.core.buffer(), "/help ");

  Editor failing;
  failing.helper.fail = true;
  failing.type("abc");
  failing.keys({special_key(Key::Tab)});
  // The helper was asked and failed; its error shows up neither in the buffer nor as a menu.
  EXPECT_EQ(failing.helper.completions, 1);
  EXPECT_EQ(failing.core.buffer(), "abc");
  EXPECT_FALSE(failing.core.menu_open());
}

TEST(EditorCoreTest, MenuIsDrawnBelowTheLineAndGoesAwayAfterwards) {
  Editor editor;
  editor.helper.candidates = {{"/mode", "/mode "}, {"/model", "/model "}};
  Screen screen(40);
  editor.type("/mo");
  editor.keys({special_key(Key::Tab), special_key(Key::Tab)});
  screen.feed(editor.core.render(40));
  EXPECT_EQ(screen.line(0), "> /mode ");
  // "/mode" is padded to 8 columns, two more than the widest entry, "/model".
  EXPECT_EQ(screen.line(1), "/mode   /model");
  // Drawing the menu must put the cursor back into the line: 2 columns of prompt and 6 of "/mode "
  // give column 8.
  EXPECT_EQ(screen.row, 0U);
  EXPECT_EQ(screen.col, 8U);
  editor.type("x");
  screen.feed(editor.core.render(40));
  EXPECT_EQ(screen.line(0), "> /mode x");
  // One row is left, which proves that the menu was erased and not just written over.
  EXPECT_EQ(screen.rows.size(), 1U);
}

// --- bindings and paste ------------------------------------------------------------------------------

TEST(EditorCoreTest, BoundHandlersReplaceTheKeysMeaning) {
  Editor editor;
  std::string seen;
  // The handler runs before the key takes effect, so it sees the buffer without the line break
  // that its own answer then adds.
  editor.bindings[key_chord(Key::Enter)] = [&](const KeyEvent&, const EditorView& view) {
    seen = std::string(view.buffer);
    return KeyOutcome{view.buffer.ends_with("\\") ? KeyCommand::InsertNewline : KeyCommand::Accept, {}};
  };
  editor.bindings[ctrl_chord('c')] = [](const KeyEvent&, const EditorView& view) {
    return KeyOutcome{view.buffer.empty() ? KeyCommand::Interrupt : KeyCommand::ClearBuffer, {}};
  };
  // A default outcome hands the key back to its built-in meaning. That is how "plain" is pasted as
  // it is, while a paste of several lines is replaced by other text.
  editor.bindings[key_chord(Key::Paste)] = [](const KeyEvent& key, const EditorView&) {
    if (key.text.find('\n') == std::string::npos) return KeyOutcome{};
    return KeyOutcome{KeyCommand::InsertText, "[Pasted]"};
  };
  editor.bindings[ctrl_chord('x')] = [](const KeyEvent&, const EditorView&) { return KeyOutcome{}; };

  editor.type("a\\");
  EXPECT_EQ(editor.keys({special_key(Key::Enter)}), EditStatus::Editing);
  EXPECT_EQ(editor.core.buffer(), "a\\\n");
  EXPECT_EQ(seen, "a\\");
  editor.keys({paste("one\ntwo"), paste("plain")});
  EXPECT_EQ(editor.core.buffer(), "a\\\n[Pasted]plain");
  editor.keys({ctrl_key('x')});  // Default: the key's own meaning, which is none
  editor.keys({ctrl_key('c')});
  EXPECT_EQ(editor.core.buffer(), "");
  EXPECT_EQ(editor.keys({ctrl_key('c')}), EditStatus::Interrupted);
}

// --- drawing -----------------------------------------------------------------------------------------

TEST(EditorCoreTest, RenderWrapsAtNarrowWidthsAndPlacesTheCursor) {
  struct Case {
    unsigned width;
    std::string typed;
    std::vector<KeyEvent> keys;
    std::vector<std::string> rows;
    unsigned cursor_row;
    unsigned cursor_col;
  };
  // "> abcdefgh" fills 10 columns exactly, so the cursor belongs at the start of the next row. At
  // width 5 the prompt leaves room for "abc", and three steps to the right end on the d at column
  // 0 of row 1. Lines after a break are indented by the width of the prompt, so "cd" ends at
  // column 4.
  const std::vector<Case> cases = {
      {10, "abcdefgh", {}, {"> abcdefgh"}, 1, 0},
      {10, "abcdefghi", {}, {"> abcdefgh", "i"}, 1, 1},
      {5, "abcdefghij", {ctrl_key('a')}, {"> abc", "defgh", "ij"}, 0, 2},
      {5, "abcdefghij", {ctrl_key('a'), ctrl_key('f'), ctrl_key('f'), ctrl_key('f')}, {"> abc", "defgh", "ij"}, 1, 0},
      {6, "ab", {paste("\ncd")}, {"> ab", "  cd"}, 1, 4},
      {6, "界界界", {}, {"> 界界", "界"}, 1, 2},  // a wide character that does not fit goes down
  };
  for (const auto& c : cases) {
    Editor editor;
    Screen screen(c.width);
    editor.type(c.typed);
    for (const auto& k : c.keys) editor.core.handle(k);
    screen.feed(editor.core.render(c.width));
    // A cursor waiting on a fresh row leaves an empty one at the end; such rows are dropped below
    // when there are more than the case expects.
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < screen.rows.size(); ++r) rows.push_back(screen.line(r));
    while (!rows.empty() && rows.back().empty() && rows.size() > c.rows.size()) rows.pop_back();
    EXPECT_EQ(rows, c.rows) << c.typed << " at " << c.width;
    EXPECT_EQ(screen.row, c.cursor_row) << c.typed << " at " << c.width;
    EXPECT_EQ(screen.col, c.cursor_col) << c.typed << " at " << c.width;
  }
}

TEST(EditorCoreTest, RedrawsLeaveWhatWasPrintedBeforeAlone) {
  Editor editor;
  Screen screen(8);
  screen.feed("older output\r\nmore\r\n");
  // "older output" takes two rows at width 8 and "more" a third, so the prompt starts at row 3. A
  // redraw that goes up too far would overwrite these rows.
  const unsigned first_row = screen.row;
  // Every key is drawn; lines grow, wrap, shrink and break.
  screen.feed(editor.core.render(8));
  editor.type("a long line that wraps");
  screen.feed(editor.core.render(8));
  // The text has 22 characters, so ten steps left stop at offset 12, and Ctrl+K leaves "a long
  // line ", two rows with the prompt.
  for (int i = 0; i < 10; ++i) editor.keys({special_key(Key::Left)});
  screen.feed(editor.core.render(8));
  editor.keys({ctrl_key('k')});
  screen.feed(editor.core.render(8));
  editor.keys({paste("\nx")});
  screen.feed(editor.core.render(8));
  EXPECT_EQ(screen.line(0), "older ou");
  EXPECT_EQ(screen.line(1), "tput");
  EXPECT_EQ(screen.line(2), "more");
  EXPECT_EQ(screen.line(first_row), "> a long");
  EXPECT_EQ(screen.line(first_row + 1), " line ");
  EXPECT_EQ(screen.line(first_row + 2), "  x");
  EXPECT_EQ(screen.rows.size(), first_row + 3);
  // Finishing leaves the cursor at the start of a new row below the text, where later output can
  // begin.
  screen.feed(editor.core.finish(8));
  EXPECT_EQ(screen.row, first_row + 3);
  EXPECT_EQ(screen.col, 0U);
}

TEST(EditorCoreTest, TypingAtTheEndEchoesOnlyTheCharacter) {
  Editor editor;
  Screen screen(80);
  screen.feed(editor.core.render(80));
  editor.type("a");
  screen.feed(editor.core.render(80));
  editor.type("b");
  const std::string echoed = editor.core.render(80);
  // Compared byte for byte: no cursor moves or clearing may come with the character.
  EXPECT_EQ(echoed, "b");
  screen.feed(echoed);
  editor.keys({special_key(Key::Left)});
  screen.feed(editor.core.render(80));
  editor.type("x");  // not at the end: a full draw
  const std::string drawn = editor.core.render(80);
  EXPECT_NE(drawn, "x");
  screen.feed(drawn);
  EXPECT_EQ(screen.line(0), "> axb");
  EXPECT_EQ(screen.col, 4U);
}

TEST(EditorCoreTest, HintShowsDimOnAnEmptyLineAndNotInTheFinalLine) {
  Editor editor;
  editor.helper.hint_text = "Enter to send";
  Screen screen(80);
  const std::string first = editor.core.render(80);
  EXPECT_NE(first.find("\x1b[2mEnter to send\x1b[0m"), std::string::npos);
  screen.feed(first);
  EXPECT_EQ(screen.line(0), "> Enter to send");
  EXPECT_EQ(screen.col, 2U);  // the cursor stays before the hint
  editor.type("h");
  screen.feed(editor.core.render(80));
  EXPECT_EQ(screen.line(0), "> h");
  // Erasing the h brings the hint back, so finish has a hint on the screen to remove.
  editor.keys({special_key(Key::Backspace)});
  screen.feed(editor.core.render(80));
  screen.feed(editor.core.finish(80));
  EXPECT_EQ(screen.line(0), "> ");
}

TEST(EditorCoreTest, ResizeRedrawsFromTheStartOfTheReflowedLines) {
  Editor editor;
  Screen wide(20);
  wide.feed("above\r\n");
  editor.type("0123456789abcdefghijklmno");  // 27 columns with the prompt: two rows at 20
  wide.feed(editor.core.render(20));
  // The terminal becomes 10 wide and re-flows the two rows into three plus one.
  Screen narrow(10);
  narrow.feed("above\r\n");
  narrow.feed("> 01234567" "89abcdefgh" "\r\nijklmno");
  // The width has to be told before the next draw. At 20 columns the cursor was one row below the
  // prompt, at 10 it is two; going up by the old count would leave a stray prompt row behind.
  editor.core.resized(10);
  narrow.feed(editor.core.render(10));
  EXPECT_EQ(narrow.line(0), "above");
  EXPECT_EQ(narrow.line(1), "> 01234567");
  EXPECT_EQ(narrow.line(3), "ijklmno");
  EXPECT_EQ(narrow.rows.size(), 4U);
}

// --- history file ------------------------------------------------------------------------------------

TEST(HistoryFileTest, RoundTripKeepsBackslashesAndLineBreaks) {
  zelvo_testing::TempDir dir;
  History history;
  // The entries mix real line breaks with a backslash followed by n. If backslashes were not
  // escaped when saving, the path ending in \n would come back with a line break.
  const std::vector<std::string> entries = {"plain", "C:\\path\\n", "two\nlines", "ends with \\", "\\\\n", "ünï"};
  for (const auto& e : entries) history.add(e);
  const auto path = dir.path() / "history.txt";
  ASSERT_TRUE(history.save(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file holds what the user typed, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#V2");

  History loaded;
  ASSERT_TRUE(loaded.load(path));
  EXPECT_EQ(std::vector<std::string>(loaded.entries().begin(), loaded.entries().end()), entries);
}

TEST(HistoryFileTest, PlainFilesAndLimits) {
  EXPECT_EQ(History::parse_file_text("one\r\ntwo\n\nthree"), (std::vector<std::string>{"one", "two", "three"}));
  // Without the #V2 header nothing is unescaped: the backslash and the n stay two characters.
  EXPECT_EQ(History::parse_file_text("one\\ntwo\n"), (std::vector<std::string>{"one\\ntwo"}));
  zelvo_testing::TempDir dir;
  const auto path = dir.write("h.txt", "#V2\na\nb\nc\nd\n");
  // Loading obeys the limit too and keeps the end of the file, the newest entries.
  History small(2);
  ASSERT_TRUE(small.load(path));
  EXPECT_EQ(std::vector<std::string>(small.entries().begin(), small.entries().end()),
            (std::vector<std::string>{"c", "d"}));
}

TEST(HistoryFileTest, FailedLoadKeepsTheEntriesAndFailedSaveLeavesNoFile) {
  zelvo_testing::TempDir dir;
  History history;
  history.add("kept");
  auto missing = history.load(dir.path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(history.load(dir.path()));  // a directory
  EXPECT_EQ(history.size(), 1U);
  // Saving does not create a missing directory; it fails.
  EXPECT_FALSE(history.save(dir.path() / "no-dir" / "history.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-dir"));
}

// --- speed -------------------------------------------------------------------------------------------

TEST(EditorCoreTest, KeysStayCheapWithALongHistory) {
  Editor editor(EditMode::Emacs, 10000);
  // The number makes the entries differ, so none is refused as a repeat and the history really
  // reaches 10000.
  for (int i = 0; i < 10000; ++i) editor.history.add("entry number " + std::to_string(i) + " with some text");
  editor.helper.hint_text = "hint";
  editor.core.start("> ");
  (void)editor.core.render(120);
  const std::string text = "a fairly ordinary message that the user types at an ordinary pace ";
  const auto begin = std::chrono::steady_clock::now();
  int keys = 0;
  for (int round = 0; round < 20; ++round) {
    for (const char c : text) {
      editor.core.handle(char_key(static_cast<unsigned char>(c)));
      (void)editor.core.render(120);
      ++keys;
    }
    // Ctrl+A and Ctrl+K empty the line, so each round starts afresh and the text does not grow
    // from round to round.
    editor.core.handle(ctrl_key('a'));
    (void)editor.core.render(120);
    editor.core.handle(ctrl_key('k'));
    (void)editor.core.render(120);
    keys += 2;
  }
  // An average over handling and drawing, 1360 keys in all, so a single slow key does not fail the
  // test.
  const auto mean = (std::chrono::steady_clock::now() - begin) / keys;
  EXPECT_LT(mean, std::chrono::milliseconds(1));
}

// --- reading from a terminal ---------------------------------------------------------------------

// A line read on the terminal side of a pseudo-terminal while the test types on the other.
class TerminalReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The openpty call was given no size, and the editor needs a width to wrap its lines.
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 10;
    ::ioctl(master, TIOCSWINSZ, &size);
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }

  // Reads on a second thread, because read_line blocks until keys arrive. The editor is captured
  // by reference and has to outlive the future.
  std::future<std::expected<LineRead, std::string>> start(LineEditor& editor) {
    return std::async(std::launch::async, [&editor] { return editor.read_line("> "); });
  }
  // Takes what the editor wrote so far.
  void drain() {
    pollfd fd{master, POLLIN, 0};
    // Returns once nothing has arrived for 20 milliseconds; that is a pause in the output, not
    // proof that the editor is done.
    while (::poll(&fd, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // What the editor wrote until `needle` shows, or the time is up.
  bool wait_for(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches everything gathered so far, so a prompt from an earlier read would match too. Tests
    // clear output before they start another read.
    while (output.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      drain();
    }
    return true;
  }
  void send(std::string_view bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  LineEditor make_editor() {
    LineEditorOptions options;
    options.input_fd = slave;
    options.output_fd = slave;
    return LineEditor(options);
  }
  std::expected<LineRead, std::string> finish(std::future<std::expected<LineRead, std::string>>& pending) {
    // Keep draining what the editor writes, so that it never blocks on a full terminal.
    while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) drain();
    auto result = pending.get();
    // Picks up what was written just before the read returned, such as the sequence that turns
    // bracketed paste off.
    drain();
    return result;
  }

  int master = -1;
  int slave = -1;
  std::string output;
};

TEST_F(TerminalReadTest, ReadsALineInRawModeWithBracketedPasteAndRestoresTheTerminal) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  LineEditor editor = make_editor();
  auto pending = start(editor);
  // A visible prompt shows that the read is under way, so the settings fetched next are those it
  // works with.
  ASSERT_TRUE(wait_for("> "));
  EXPECT_NE(output.find(platform::kBracketedPasteOn), std::string::npos) << testing::PrintToString(output);
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0U);

  // The \r\n inside the paste markers becomes one line break and does not send the line; the \r at
  // the end is Enter.
  send("say \x1b[200~one\r\ntwo\x1b[201~!\r");
  auto read = finish(pending);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (LineRead{ReadOutcome::Line, "say one\ntwo!"}));
  EXPECT_NE(output.find(platform::kBracketedPasteOff), std::string::npos);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(TerminalReadTest, CtrlCInterruptsAndCtrlDOnAnEmptyLineEndsTheInput) {
  LineEditor editor = make_editor();
  editor.history().add("earlier");
  {
    auto pending = start(editor);
    ASSERT_TRUE(wait_for("> "));
    // With ISIG off the terminal raises no signal for this byte; the editor gets it as an ordinary
    // key.
    send("abc\x03");
    auto read = finish(pending);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->outcome, ReadOutcome::Interrupted);
  }
  {
    output.clear();
    auto pending = start(editor);
    ASSERT_TRUE(wait_for("> "));
    send("x\x7f\x04");  // typed and erased: the line is empty again
    auto read = finish(pending);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->outcome, ReadOutcome::EndOfInput);
  }
  {
    output.clear();
    auto pending = start(editor);
    ASSERT_TRUE(wait_for("> "));
    // Escape [ A is the Up key. It brings "earlier", so the interrupted "abc" was not put into the
    // history.
    send("\x1b[A\r");  // the history is kept between reads
    auto read = finish(pending);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (LineRead{ReadOutcome::Line, "earlier"}));
  }
}

TEST(LineEditorTest, InputThatIsNoTerminalIsReadLineByLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The last line has no line break and still counts as a line; the end of input is reported by
  // the read after it. The \r before a break is removed.
  const std::string text = "first\r\nsecond\nlast";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  LineEditorOptions options;
  options.input_fd = fds[0];
  LineEditor editor(options);
  EXPECT_EQ(editor.read_line("> "), (LineRead{ReadOutcome::Line, "first"}));
  EXPECT_EQ(editor.read_line("> "), (LineRead{ReadOutcome::Line, "second"}));
  EXPECT_EQ(editor.read_line("> "), (LineRead{ReadOutcome::Line, "last"}));
  EXPECT_EQ(editor.read_line("> "), (LineRead{ReadOutcome::EndOfInput, ""}));
  ::close(fds[0]);
}

}  // namespace
}  // namespace zelvo_cli
