/*
 * Walks the text once and builds each word from adjacent quoted, escaped and plain pieces until an
 * unquoted blank ends it. A flag beside the buffer records that a word has begun, because an empty
 * word and no word look alike in the buffer. An unfinished quote or escape discards the words
 * found so far.
 */
#include "zelvo-common/shell_words.hpp"

namespace zelvo_common {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text, ShellComments comments) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      end_word();
      ++i;
    } else if (comments == ShellComments::On && c == '#' && !in_word) {
      const auto line_end = text.find('\n', i);
      // Stops on the line break rather than after it, leaving it to the blank branch.
      i = line_end == std::string_view::npos ? text.size() : line_end;
    } else if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      // Set even for an empty pair of quotes, so a '' b gives three words.
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          const char next = text[i + 1];
          if (next == '"' || next == '\\' || next == '$' || next == '`') {
            word += next;
            i += 2;
            continue;
          }
          if (next == '\n') {
            i += 2;
            continue;
          }
        }
        // A backslash before some other character lands here and is kept, so "a\b" stays three
        // characters.
        word += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

}  // namespace zelvo_common
