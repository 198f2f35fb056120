/*
 * Cuts a streamed Markdown reply into pieces that leave no construct open. push appends a chunk,
 * scan walks the buffer line by line through scan_line and scan_inline, and the last offset where
 * nothing is open becomes the cut; the piece before it passes through shorten_code_block and the
 * rest waits. flags_ holds what is open during a scan, while saved_ and scan_pos_ record the state
 * at the start of the last line, so that a later push reads that line again but not the ones
 * before it. The buffer takes no lock.
 */
#include "zelvo-cli/session/output/streaming_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo_cli::output {

namespace {

constexpr std::size_t kDefaultMaxLines = 50;
constexpr std::size_t kDefaultShownLines = 20;

// An unsigned decimal number, "+" allowed in front; none for anything else and for 0.
std::optional<std::size_t> positive_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars accepts no plus sign, so one is removed by hand; "++5" still fails at the second.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects trailing text such as "12x", and a number too large for size_t comes
  // back as an error.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// The code point at `i` and its length (1 for a byte that starts no valid sequence).
std::size_t char_size_at(std::string_view text, std::size_t i) {
  return std::max<std::size_t>(1, zelvo_common::decode_char_at(text, i).size);
}

// Past the Unicode white space at `i`, stopping at a line feed and at `end`.
std::size_t skip_white_space(std::string_view text, std::size_t i, std::size_t end) {
  // A line feed is white space too, so it is tested for first; otherwise the scan would run on
  // into the next line.
  while (i < end && text[i] != '\n') {
    const auto decoded = zelvo_common::decode_char_at(text, i);
    if (decoded.code_point < 0 || !zelvo_common::is_white_space_char(static_cast<char32_t>(decoded.code_point))) break;
    i += std::max<std::size_t>(1, decoded.size);
  }
  return i;
}

// Whether only white space lies between `i` and the end of the line (or `end`).
bool only_white_space_to_line_end(std::string_view text, std::size_t i, std::size_t end) {
  i = skip_white_space(text, i, end);
  return i >= end || text[i] == '\n';
}

std::size_t run_length(std::string_view text, std::size_t i, std::size_t end, char c) {
  std::size_t n = 0;
  while (i + n < end && text[i + n] == c) ++n;
  return n;
}

// Characters that end a run of plain text in the inline token pattern.
bool is_markup_char(char c) {
  switch (c) {
    case '\\': case '*': case '_': case '`': case '~': case '[': case ']': case '!': case '(': case ')':
      return true;
    default:
      return false;
  }
}

enum class Token { Escape, Backticks, Single, Double, Triple, Tildes, ImageOpen, LinkMiddle, LinkOpen, LinkClose,
                   CloseParen, Text, Other };

// The size is at least 1, which keeps the loop in scan_inline moving.
struct Lexed {
  Token token;
  std::size_t size;
};

// The token at `i` of [i, end), as the pattern
//   (\\.|`+|\*\*\*|\*\*|\*|___|__|_|~~|\!\[|\]\(|\[|\]|\)|[^\\\*_`~\[\]!()]+|.)
// cuts it: the first matching alternative wins.
Lexed lex(std::string_view text, std::size_t i, std::size_t end) {
  const char c = text[i];
  const auto next_is = [&](char d) { return i + 1 < end && text[i + 1] == d; };
  switch (c) {
    case '\\':
      // The escaped character is taken whole, even when it is several bytes long, so an escaped
      // asterisk opens no emphasis.
      if (i + 1 < end && text[i + 1] != '\n') return {Token::Escape, 1 + char_size_at(text, i + 1)};
      return {Token::Other, 1};
    case '`':
      return {Token::Backticks, run_length(text, i, end, '`')};
    case '*':
    case '_': {
      // Longer runs are split: five asterisks give a Triple and then a Double.
      const std::size_t run = std::min<std::size_t>(run_length(text, i, end, c), 3);
      return {run == 3 ? Token::Triple : run == 2 ? Token::Double : Token::Single, run};
    }
    case '~':
      return next_is('~') ? Lexed{Token::Tildes, 2} : Lexed{Token::Other, 1};
    case '!':
      return next_is('[') ? Lexed{Token::ImageOpen, 2} : Lexed{Token::Other, 1};
    case ']':
      return next_is('(') ? Lexed{Token::LinkMiddle, 2} : Lexed{Token::LinkClose, 1};
    case '[':
      return {Token::LinkOpen, 1};
    case ')':
      return {Token::CloseParen, 1};
    case '(':
      return {Token::Other, 1};
    default: {
      // Comparing single bytes is enough, since no byte of a multi-byte UTF-8 character equals one
      // of the ASCII markup characters.
      std::size_t n = 1;
      while (i + n < end && !is_markup_char(text[i + n])) ++n;
      return {Token::Text, n};
    }
  }
}

// The first occurrence of a three-character fence of `c`, or npos.
std::size_t find_fence(std::string_view text, char c) {
  const char fence[] = {c, c, c};
  return text.find(std::string_view(fence, 3));
}

}  // namespace

// Each number falls back on its own: "+30" gives 30, while "0", "-5" or no value gives the
// default. With shortening switched off, max_lines stays absent whatever its own value says.
CodeBlockLimits code_block_limits_from(std::optional<std::string_view> no_truncation,
                                       std::optional<std::string_view> max_lines,
                                       std::optional<std::string_view> shown_lines) {
  CodeBlockLimits limits;
  const bool off = no_truncation && (zelvo_common::equal_ignoring_ascii_case(*no_truncation, "true") || *no_truncation == "1");
  limits.max_lines = off ? std::nullopt : std::optional<std::size_t>(positive_count(max_lines).value_or(kDefaultMaxLines));
  limits.shown_lines = positive_count(shown_lines).value_or(kDefaultShownLines);
  return limits;
}

const CodeBlockLimits& process_code_block_limits() {
  // Initialized once, even when several threads make the first call together. The views point into
  // the three local strings, which live until the limits are built; the limits themselves keep
  // only numbers.
  static const CodeBlockLimits limits = [] {
    const auto no_truncation = platform::get_env("ZELVO_NO_CODE_TRUNCATION");
    const auto max_lines = platform::get_env("ZELVO_MAX_CODE_BLOCK_LINES");
    const auto shown_lines = platform::get_env("ZELVO_TRUNCATED_SHOW_LINES");
    const auto view = [](const std::optional<std::string>& value) {
      return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    return code_block_limits_from(view(no_truncation), view(max_lines), view(shown_lines));
  }();
  return limits;
}

std::optional<std::string> save_code_block_to_temp_file(std::string_view code) {
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string name = (folder / "zelvo-XXXXXX.txt").string();
  // mkstemps fills in the six X characters in place, so it needs a writable buffer with a
  // terminating zero. The 4 passed to it is the length of ".txt", the part after them that must
  // stay as it is.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return std::nullopt;
  const std::string saved(path.data());
  std::size_t written = 0;
  while (written < code.size()) {
    const ssize_t n = ::write(fd, code.data() + written, code.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close can report an error that write did not, so the file counts as saved only when both
  // succeed; otherwise the incomplete file is removed.
  const bool closed = ::close(fd) == 0;
  if (written < code.size() || !closed) {
    ::unlink(saved.c_str());
    return std::nullopt;
  }
  // Converted only for the returned text; the unlink above needs the path's own bytes.
  return zelvo_common::to_valid_utf8(saved);
}

// in_code_block and in_table are left out because scan_line and scan_inline deal with them
// separately.
bool StreamingBuffer::Flags::inline_open() const {
  return in_inline_code || bold || italic || strikethrough || in_link_text || in_link_url || in_image_alt;
}

StreamingBuffer::StreamingBuffer() : StreamingBuffer(process_code_block_limits(), save_code_block_to_temp_file) {}

StreamingBuffer::StreamingBuffer(CodeBlockLimits limits, CodeBlockSaver saver)
    : limits_(limits), saver_(std::move(saver)) {}

// The cut falls where nothing is open, so the remainder starts at offset 0 with cleared flags. For
// example, "a *b" and a line feed return "a " and keep the rest; pushing "c* d" next closes the
// emphasis and returns all that was held together with the new text. Without a cut, scan_pos_ and
// saved_ stay as scan left them for the next push.
std::optional<std::string> StreamingBuffer::push(std::string_view text) {
  buffer_.append(text);
  const std::size_t safe = scan();
  if (safe == 0) return std::nullopt;
  std::string piece = buffer_.substr(0, safe);
  buffer_.erase(0, safe);
  scan_pos_ = 0;
  saved_ = Flags{};
  flags_ = Flags{};
  return shorten_code_block(std::move(piece));
}

// Unlike push, this returns text whose constructs are still open and shortens no code block.
std::string StreamingBuffer::flush() {
  std::string out = std::move(buffer_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buffer_.clear();
  scan_pos_ = 0;
  saved_ = Flags{};
  flags_ = Flags{};
  return out;
}

// The last line may be incomplete, and more text can change its meaning: two backticks count as
// open inline code until a third makes them a fence. So that line is read again from its start
// with the flags saved there; going on with the flags from its end would apply its markers twice.
std::size_t StreamingBuffer::scan() {
  std::size_t safe = 0;
  flags_ = saved_;
  std::size_t start = scan_pos_;
  while (start < buffer_.size()) {
    // Where the next push resumes, with the flags that hold here.
    scan_pos_ = start;
    saved_ = flags_;
    const std::size_t feed = buffer_.find('\n', start);
    const bool complete = feed != std::string::npos;
    const std::size_t end = complete ? feed + 1 : buffer_.size();
    scan_line(start, end, complete, safe);
    start = end;
  }
  return safe;
}

// The order of the tests matters: fence first, then code block content, then headings and tables,
// and inline markup last. Content of a code block never reaches scan_inline, so an asterisk in
// code opens no emphasis.
void StreamingBuffer::scan_line(std::size_t start, std::size_t end, bool complete, std::size_t& safe) {
  const std::string_view text(buffer_);
  Flags& f = flags_;

  // A fence line opens or closes a code block.
  const std::size_t lead = skip_white_space(text, start, end);
  if (lead < end && (text[lead] == '`' || text[lead] == '~')) {
    const char c = text[lead];
    const std::size_t run = run_length(text, lead, end, c);
    if (run >= 3) {
      bool changed = false;
      if (!f.in_code_block) {
        f.in_code_block = true;
        f.fence_char = c;
        f.fence_len = run;
        changed = true;
      } else if (c == f.fence_char && run >= f.fence_len && only_white_space_to_line_end(text, lead + run, end)) {
        // Closing takes the same character, at least the opening length and nothing but white
        // space after it. A block opened with four backticks is thus not closed by three, and a
        // fence followed by a language name inside a block is plain code.
        f.in_code_block = false;
        f.fence_char = 0;
        f.fence_len = 0;
        changed = true;
      }
      if (changed) {
        // The cut may fall right after the fence, before its line feed has arrived. Emphasis
        // opened ahead of the block still holds everything back.
        if (!f.in_code_block && !f.in_table && !f.inline_open()) safe = end;
        return;
      }
    }
  }
  if (f.in_code_block) return;

  // Line-level markers, from the line's first character.
  bool heading_line = false;
  if (text[start] == '#') {
    const std::size_t hashes = run_length(text, start, end, '#');
    const std::size_t after = start + hashes;
    // "## Title" is a heading, "##Title" and a run of seven hashes are not. Hashes at the end of
    // the text received so far count as a heading too, so they are held until the rest of the line
    // is known.
    heading_line = hashes <= 6 && (after >= end || text[after] == ' ' || text[after] == '\n');
    if (!heading_line) f.in_table = false;
  } else if (text[start] == '|') {
    // Rows are held back because the next line may continue the table. An empty line releases the
    // table together with itself; a line of ordinary text clears the flag, and scan_inline then
    // releases both.
    f.in_table = true;
  } else if (text[start] == '\n' && f.in_table) {
    f.in_table = false;
    if (!f.inline_open()) safe = end;
    return;
  } else {
    f.in_table = false;
  }
  scan_inline(start, end, complete, heading_line, safe);
}

// Moves the cut forward after each token that leaves nothing open, so ordinary text need not wait
// for the end of its line. Asterisks and underscores share the same flags.
void StreamingBuffer::scan_inline(std::size_t start, std::size_t end, bool complete, bool heading_line,
                                  std::size_t& safe) {
  const std::string_view text(buffer_);
  Flags& f = flags_;
  std::size_t i = start;
  while (i < end) {
    const Lexed lexed = lex(text, i, end);
    i += lexed.size;
    if (lexed.token == Token::Backticks) {
      if (f.in_inline_code) {
        // Only a run of the opening length closes inline code, so code opened by two backticks can
        // contain a single one.
        if (lexed.size == f.inline_code_len) {
          f.in_inline_code = false;
          f.inline_code_len = 0;
        }
      } else {
        f.in_inline_code = true;
        f.inline_code_len = lexed.size;
      }
    } else if (!f.in_inline_code) {
      switch (lexed.token) {
        case Token::Single:
          f.italic = !f.italic;
          break;
        case Token::Double:
          f.bold = !f.bold;
          break;
        case Token::Triple:
          // Three markers close both styles when both are open. In the other cases both are open
          // afterwards: with only bold open, for instance, bold stays and italic is switched on.
          if (f.bold && f.italic) {
            f.bold = false;
            f.italic = false;
          } else {
            const bool was_bold = f.bold;
            f.bold = true;
            f.italic = was_bold ? !f.italic : true;
          }
          break;
        case Token::Tildes:
          f.strikethrough = !f.strikethrough;
          break;
        case Token::LinkOpen:
          if (!f.in_link_text && !f.in_image_alt) f.in_link_text = true;
          break;
        case Token::ImageOpen:
          f.in_image_alt = true;
          break;
        case Token::LinkMiddle:
          // For an image inside a link, [![a](b)](c), the first "](" ends the link text but leaves
          // in_image_alt set. That flag keeps the construct open past the first ")" until the
          // second "](" clears it, and the last ")" makes the whole link ready.
          if (f.in_link_text) {
            f.in_link_url = true;
          } else {
            if (f.in_image_alt) f.in_link_url = true;
            f.in_image_alt = false;
          }
          f.in_link_text = false;
          break;
        case Token::CloseParen:
          f.in_link_url = false;
          break;
        default:
          break;
      }
    }
    if (!heading_line && !f.in_table && !f.inline_open()) safe = i;
  }
  // Releases a heading, which the loop above holds back, once its line feed is there.
  if (complete && !f.in_table && !f.inline_open()) safe = end;
}

// Looks at the first fenced block only and returns the piece unchanged when there is no limit, no
// complete block is found or the block fits. With the default limits a block of 50 lines stays
// whole, and one of 60 keeps 20 and reports 40 more.
std::string StreamingBuffer::shorten_code_block(std::string piece) const {
  if (!limits_.max_lines) return piece;
  const std::size_t backticks = find_fence(piece, '`');
  const std::size_t tildes = find_fence(piece, '~');
  // npos is the largest size_t, so the minimum is the earlier of two fences or the only one found.
  const std::size_t open = std::min(backticks, tildes);
  if (open == std::string::npos) return piece;
  const char c = piece[open];
  const std::size_t open_len = run_length(piece, open, piece.size(), c);
  const std::size_t open_end = piece.find('\n', open + open_len);
  if (open_end == std::string::npos) return piece;
  const std::size_t block = open_end + 1;

  // The closing fence: a line of the block starting in its first column.
  std::size_t close = std::string::npos;
  for (std::size_t line = block; line < piece.size();) {
    const std::size_t run = run_length(piece, line, piece.size(), c);
    if (run >= open_len && only_white_space_to_line_end(piece, line + run, piece.size())) {
      close = line;
      break;
    }
    const std::size_t feed = piece.find('\n', line);
    if (feed == std::string::npos) break;
    line = feed + 1;
  }
  if (close == std::string::npos) return piece;

  // The line feed before the closing fence is left out, as it would count as one more empty line.
  // An empty block is handled apart because the length would wrap below zero.
  const std::string_view code =
      close == block ? std::string_view() : std::string_view(piece).substr(block, close - 1 - block);
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t feed = code.find('\n', from);
    lines.push_back(code.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from));
    if (feed == std::string_view::npos) break;
    from = feed + 1;
  }
  if (lines.size() <= *limits_.max_lines) return piece;

  const std::size_t shown = std::min(*limits_.max_lines, limits_.shown_lines);
  const std::size_t hidden = lines.size() - shown;
  // The saver gets the code without its fences. If there is no saver or it fails, the block is
  // shortened all the same and the notice gives just the count.
  const auto saved = saver_ ? saver_(code) : std::nullopt;
  std::string out = piece.substr(0, block);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += "\n... (" + std::to_string(hidden) + " more lines";
  if (saved) out += " \xE2\x86\x92 " + *saved;
  out += ")\n";
  // Copies the closing fence and all that follows it, so further blocks in the piece keep their
  // full length.
  out.append(piece, close);
  return out;
}

}  // namespace zelvo_cli::output
