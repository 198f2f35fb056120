#pragma once

// Between the reader of a streamed reply and the Markdown renderer: collects the reply's text and,
// after every chunk, hands out the longest prefix that cuts no open construct (a code fence, a
// table, an emphasis, inline code or link still open), so that each piece renders on its own.
// Long fenced code blocks in the pieces are shortened, the whole block saved to a file first.
//
// One buffer serves one reply: `push` each streamed text, `flush` before other kinds of content
// and at the end of the reply. The buffer prints nothing and never fails.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_cli::output {

// How long a fenced code block may be before it is shortened in a piece.
struct CodeBlockLimits {
  // Absent: blocks are never shortened.
  std::optional<std::size_t> max_lines = 50;
  // Lines kept of a shortened block (at most max_lines).
  std::size_t shown_lines = 20;
};

// The process's limits, read from the environment once, at the first call:
// ZELVO_NO_CODE_TRUNCATION ("true" in any letter case, or "1") switches shortening off;
// ZELVO_MAX_CODE_BLOCK_LINES and ZELVO_TRUNCATED_SHOW_LINES are unsigned decimal numbers (a
// leading "+" allowed), 50 and 20 when unset, not a number, or 0.
const CodeBlockLimits& process_code_block_limits();

// The limits the given environment values mean (none: the variable is unset).
CodeBlockLimits code_block_limits_from(std::optional<std::string_view> no_truncation,
                                       std::optional<std::string_view> max_lines,
                                       std::optional<std::string_view> shown_lines);

// Saves a whole code block; the saved file's path as it is displayed, none when saving failed.
using CodeBlockSaver = std::function<std::optional<std::string>(std::string_view code)>;

// A new file "zelvo-XXXXXX.txt" (six random letters or digits) in the system temporary folder,
// holding the code; it is never deleted.
std::optional<std::string> save_code_block_to_temp_file(std::string_view code);

class StreamingBuffer {
 public:
  // With the process's limits and the temporary-file saver.
  StreamingBuffer();
  StreamingBuffer(CodeBlockLimits limits, CodeBlockSaver saver);

  // Adds the text; the piece that can be rendered now (its first fenced block shortened when it
  // is too long), or none while everything collected must wait.
  std::optional<std::string> push(std::string_view text);

  // Everything collected, unchanged; the buffer is empty afterwards.
  std::string flush();

 private:
  struct Flags {
    bool in_code_block = false;
    char fence_char = 0;
    std::size_t fence_len = 0;
    bool in_table = false;
    bool in_inline_code = false;
    std::size_t inline_code_len = 0;
    bool bold = false;
    bool italic = false;
    bool strikethrough = false;
    bool in_link_text = false;
    bool in_link_url = false;
    bool in_image_alt = false;

    bool inline_open() const;
  };

  // Scans from `scan_pos_` to the end; the offset at which the buffer may be cut, 0 for none.
  std::size_t scan();
  // One line [start, end) (`complete`: it ends with its line feed); moves `safe` forward.
  void scan_line(std::size_t start, std::size_t end, bool complete, std::size_t& safe);
  void scan_inline(std::size_t start, std::size_t end, bool complete, bool heading_line, std::size_t& safe);
  std::string shorten_code_block(std::string piece) const;

  CodeBlockLimits limits_;
  CodeBlockSaver saver_;
  std::string buffer_;
  std::size_t scan_pos_ = 0;
  // The flags that held at `scan_pos_`.
  Flags saved_;
  Flags flags_;
};

}  // namespace zelvo_cli::output
