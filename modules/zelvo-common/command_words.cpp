/*
 * Walks the text once by code point, building the current word under two quote flags, of which at
 * most one is set at a time.
 */
#include "zelvo-common/command_words.hpp"

#include <cstddef>

#include "zelvo-common/text.hpp"

namespace zelvo_common {

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_double = false;
  bool in_single = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, size] = decode_char_at(text, i);
    const std::string_view character = text.substr(i, size);
    i += size;
    if (code_point == '"' && !in_single) {
      // Double quotes also work inside a word: a"b c"d gives the one word "ab cd".
      in_double = !in_double;
    } else if (code_point == '\'' && !in_double && (in_single || word.empty())) {
      in_single = !in_single;
    } else if (!in_double && !in_single && code_point >= 0 && is_white_space_char(static_cast<char32_t>(code_point))) {
      // An empty word is dropped even when quoted, so a "" b gives two words.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      // Bytes that start no valid sequence are kept as they are.
      word += character;
    }
  }
  if (in_double || in_single) return std::unexpected(std::string(kUnmatchedQuote));
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace zelvo_common
