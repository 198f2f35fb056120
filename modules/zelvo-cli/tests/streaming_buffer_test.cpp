/*
 * Checks how markdown arriving in arbitrary chunks is released: push returns text up to the point
 * where a construct is still open, and flush returns what is held. The feed helper records each
 * push and the final flush, so the splitting rules fit in one table. Further tests cover long code
 * blocks, which are shortened while a callback receives the full code, then the real temp-file
 * saver, and the limits read from environment-style strings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo-cli/session/output/streaming_buffer.hpp"

using zelvo_cli::output::CodeBlockLimits;
using zelvo_cli::output::code_block_limits_from;
using zelvo_cli::output::StreamingBuffer;

namespace {

// What each push handed out ("" for nothing), and the flush at the end.
struct Outcome {
  std::vector<std::string> pieces;
  std::string flushed;
};

Outcome feed(StreamingBuffer& buffer, const std::vector<std::string>& chunks) {
  Outcome out;
  for (const auto& chunk : chunks) out.pieces.push_back(buffer.push(chunk).value_or(""));
  out.flushed = buffer.flush();
  return out;
}

// With no maximum a block is not shortened whatever its length, so these buffers need no saver.
StreamingBuffer untruncated() { return StreamingBuffer(CodeBlockLimits{std::nullopt, 20}, nullptr); }

std::string code_block(int lines, const std::string& fence = "```") {
  std::string out = fence + "rust\n";
  for (int i = 1; i <= lines; ++i) out += "line " + std::to_string(i) + "\n";
  return out + fence + "\n";
}

}  // namespace

TEST(StreamingBuffer, HandsOutWhatNoOpenConstructHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // One entry per chunk. In each case the pieces joined with flushed give back the joined
    // chunks, so text is delayed but not lost or changed.
    std::vector<std::string> pieces;
    std::string flushed;
  };
  // The scan is simpler than full markdown. The bullet in "* item" counts as an opening star that
  // "*x" closes, and the two underscores of snake_case_name open and close within the word. In the
  // case of the cut backticks, the held text begins with three backticks once "use " is out, so it
  // is read as an opening fence and waits for the flush.
  const std::vector<Case> cases = {
      {"plain text at once", {"Hello wor", "ld\n"}, {"Hello wor", "ld\n"}, ""},
      {"bold held until closed", {"Some **bol", "d** text"}, {"Some ", "**bold** text"}, ""},
      {"code block held to its closing fence",
       {"```rust\nfn main() {}\n", "```\n"},
       {"", "```rust\nfn main() {}\n```\n"},
       ""},
      {"four tildes closed only by four or more",
       {"~~~~\n```\ncode\n~~~\n", "~~~~~\nafter\n"},
       {"", "~~~~\n```\ncode\n~~~\n~~~~~\nafter\n"},
       ""},
      {"an empty line before a bare fence is ordinary",
       {"Para\n\n```\ncode\n```\n"},
       {"Para\n\n```\ncode\n```\n"},
       ""},
      {"closing fence with trailing spaces", {"```\nx\n```   \nmore"}, {"```\nx\n```   \nmore"}, ""},
      {"heading never cut inside", {"## Tit", "le\nNext"}, {"", "## Title\nNext"}, ""},
      {"table rows held to an empty line", {"| a |\n", "| b |\n", "\n"}, {"", "", "| a |\n| b |\n\n"}, ""},
      {"table rows held to a line of another kind", {"| a |\n| b |\n", "text"}, {"", "| a |\n| b |\ntext"}, ""},
      {"a heading keeps the table open", {"| a |\n# Notes\n", "#text"}, {"", "| a |\n# Notes\n#text"}, ""},
      {"a list bullet holds to the next single star",
       {"* item\n", "more *x"},
       {"", "* item\nmore *x"},
       ""},
      {"snake case toggles twice", {"snake_case_name\n"}, {"snake_case_name\n"}, ""},
      {"a bracket without its url holds to the end", {"see [1] here\n"}, {"see "}, "[1] here\n"},
      {"a link with its url", {"a [b](http://c) d"}, {"a [b](http://c) d"}, ""},
      {"an image with its url", {"![alt](x.png)\n"}, {"![alt](x.png)\n"}, ""},
      {"inline code closed only by a run of its length",
       {"x ``a`b", "`` y"},
       {"x ", "``a`b`` y"},
       ""},
      {"an escaped star opens nothing", {"2 \\* 3\n"}, {"2 \\* 3\n"}, ""},
      {"triple star opens both and closes both", {"***both***\n"}, {"***both***\n"}, ""},
      {"strikethrough", {"~~gone", "~~ ok"}, {"", "~~gone~~ ok"}, ""},
      {"backticks cut then taken for a fence",
       {"use ```x", "``` here\nheld\n"},
       {"use ", ""},
       "```x``` here\nheld\n"},
      {"an empty push", {""}, {""}, ""},
      {"multi-byte text is never split", {"h\xC3\xA9llo *w"}, {"h\xC3\xA9llo "}, "*w"},
  };
  for (const auto& c : cases) {
    // A new buffer for each case, so a construct left open in one can't change the split in the
    // next.
    auto buffer = untruncated();
    const auto out = feed(buffer, c.chunks);
    EXPECT_EQ(out.pieces, c.pieces) << c.name;
    EXPECT_EQ(out.flushed, c.flushed) << c.name;
  }
}

TEST(StreamingBuffer, HeldTextIsScannedFromItsLastLineOnly) {
  // A long open block, fed line by line, comes out whole once closed, whatever the chunking.
  auto buffer = untruncated();
  std::string expected = "```\n";
  EXPECT_FALSE(buffer.push("```\n"));
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "let x" + std::to_string(i) + " = 1;\n";
    expected += line;
    // Three characters at a time move the cuts around. The first line has 12 characters and takes
    // four pushes; from x10 on it has 13, and the fifth push is just the newline.
    for (std::size_t at = 0; at < line.size(); at += 3) EXPECT_FALSE(buffer.push(line.substr(at, 3)));
  }
  auto closed = buffer.push("```\n");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, expected + "```\n");
  EXPECT_EQ(buffer.flush(), "");
}

TEST(StreamingBuffer, LongBlocksAreShortenedAndSavedWhole) {
  std::vector<std::string> saved;
  // Records what it is asked to save and answers with a fixed path, so the notice can be compared
  // as text and no file is written.
  const auto saver = [&saved](std::string_view code) -> std::optional<std::string> {
    saved.emplace_back(code);
    return "/tmp/zelvo-abc123.txt";
  };

  StreamingBuffer exact(CodeBlockLimits{50, 20}, saver);
  // Shortening starts above the maximum, not at it: 50 lines with a limit of 50 pass unchanged and
  // nothing is saved.
  EXPECT_EQ(exact.push(code_block(50)), code_block(50));
  EXPECT_TRUE(saved.empty());

  StreamingBuffer longer(CodeBlockLimits{50, 20}, saver);
  std::string shown = "```rust\n";
  // The last shown line gets no newline here because the expected text below begins its notice
  // with one.
  for (int i = 1; i <= 20; ++i) shown += "line " + std::to_string(i) + (i < 20 ? "\n" : "");
  EXPECT_EQ(longer.push("Intro\n" + code_block(51) + "tail\n"),
            "Intro\n" + shown + "\n... (31 more lines \xE2\x86\x92 /tmp/zelvo-abc123.txt)\n```\ntail\n");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].starts_with("line 1\nline 2\n"));
  // The saved code has neither the fences nor the newline before the closing one.
  EXPECT_TRUE(saved[0].ends_with("line 51"));

  // Only the first block of a piece; a lower limit shows at most its own count.
  StreamingBuffer two(CodeBlockLimits{5, 20}, saver);
  const auto piece = two.push(code_block(6, "~~~") + code_block(6));
  ASSERT_TRUE(piece);
  // With 20 lines to show but a maximum of 5, the smaller number counts: five of the six lines
  // appear and one is left over.
  EXPECT_NE(piece->find("line 5\n... (1 more lines \xE2\x86\x92 "), std::string::npos) << *piece;
  EXPECT_NE(piece->find(code_block(6)), std::string::npos) << "the second block stays whole";

  // Without a saved file the notice has no path.
  StreamingBuffer unsaved(CodeBlockLimits{5, 2}, [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(unsaved.push(code_block(6)), "```rust\nline 1\nline 2\n... (4 more lines)\n```\n");

  // An indented closing fence closes the block for the scan, not for shortening.
  StreamingBuffer indented(CodeBlockLimits{5, 2}, saver);
  std::string block = code_block(8);
  // Searching from the end finds the closing fence; the opening one has the same marks.
  block.replace(block.rfind("```"), 3, "  ```");
  EXPECT_EQ(indented.push(block), block);

  // A flush hands out an open block unshortened.
  StreamingBuffer held(CodeBlockLimits{5, 2}, saver);
  std::string open = "```\n";
  for (int i = 0; i < 200; ++i) open += "x\n";
  EXPECT_FALSE(held.push(open));
  EXPECT_EQ(held.flush(), open);
}

TEST(StreamingBuffer, TheSavedFileHoldsTheCode) {
  const auto path = zelvo_cli::output::save_code_block_to_temp_file("a\nb");
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("zelvo-"), std::string::npos);
  EXPECT_TRUE(path->ends_with(".txt"));
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a\nb");
  // The file outlives the call that made it, so the test deletes it.
  std::remove(path->c_str());
}

TEST(CodeBlockLimits, ReadFromTheEnvironmentValues) {
  struct Case {
    std::optional<std::string_view> off, max, shown;
    std::optional<std::size_t> max_lines;
    std::size_t shown_lines;
  };
  // A number that is zero, negative or not fully numeric falls back to its default, 50 or 20, so
  // 12x is not read as 12, while a leading plus is accepted. TRUE and 1 in off remove the maximum
  // even when max is 10; yes does not, so 7 stands. The shown count is unaffected by off.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 50, 20},
      {std::nullopt, "0", std::nullopt, 50, 20},
      {std::nullopt, "abc", "", 50, 20},
      {std::nullopt, "", "0", 50, 20},
      {std::nullopt, "+10", "+3", 10, 3},
      {"TRUE", "10", std::nullopt, std::nullopt, 20},
      {"1", std::nullopt, std::nullopt, std::nullopt, 20},
      {"yes", "7", std::nullopt, 7, 20},
      {std::nullopt, "-5", "12x", 50, 20},
  };
  for (const auto& c : cases) {
    const auto limits = code_block_limits_from(c.off, c.max, c.shown);
    EXPECT_EQ(limits.max_lines, c.max_lines) << c.max.value_or("(unset)");
    EXPECT_EQ(limits.shown_lines, c.shown_lines) << c.shown.value_or("(unset)");
  }
}
