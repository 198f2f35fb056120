#pragma once

// Awkward chunkings of a text, for tests of readers that take a stream in pieces. A stream may
// cut its text anywhere (inside a tag, a token, an escape or a UTF-8 sequence), and a reader
// must give for every chunking what it gives for the whole text at once.
// Header-only, for test binaries (it uses GoogleTest).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_testing {

struct Chunking {
  std::string name;  // how the text was cut, for failure messages
  std::vector<std::string_view> chunks;
};

namespace detail {

// `text` cut before each position in `cuts` (ascending, each inside the text); empty chunks are
// kept where two cuts coincide, as a stream may deliver an empty chunk.
inline std::vector<std::string_view> cut_at(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    out.push_back(text.substr(from, at - from));
    from = at;
  }
  out.push_back(text.substr(from));
  return out;
}

inline bool is_markup(char c) {
  constexpr std::string_view kMarkup = "<>/'\"{}[]:,\\=\n\r";
  return kMarkup.find(c) != std::string_view::npos;
}

inline bool is_utf8_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace detail

// The chunkings a stream reader must survive:
// - every byte alone, and one empty chunk before, between and after the halves;
// - every cut into two chunks, and for texts up to `max_three_way` bytes every cut into three;
// - one cut right after the first byte of every multi-byte UTF-8 sequence (valid or not), and one
//   right before the last;
// - one cut right after every markup byte ('<', '>', '/', quotes, brackets, ...), and one right
//   before each.
inline std::vector<Chunking> awkward_chunkings(std::string_view text, std::size_t max_three_way = 48) {
  using detail::cut_at;
  std::vector<Chunking> out;
  const std::size_t n = text.size();
  {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < n; ++i) every.push_back(i);
    out.push_back({"single bytes", cut_at(text, every)});
    out.push_back({"empty chunks", cut_at(text, {0, n / 2, n / 2, n})});
  }
  for (std::size_t i = 0; i <= n; ++i) out.push_back({"cut at " + std::to_string(i), cut_at(text, {i})});
  if (n <= max_three_way) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        out.push_back({"cuts at " + std::to_string(i) + " and " + std::to_string(j), cut_at(text, {i, j})});
      }
    }
  }
  std::vector<std::size_t> after_lead, before_last, after_markup, before_markup;
  for (std::size_t i = 0; i < n; ++i) {
    if (detail::is_utf8_lead(text[i]) && i + 1 < n) after_lead.push_back(i + 1);
    if (detail::is_utf8_continuation(text[i]) && (i + 1 == n || !detail::is_utf8_continuation(text[i + 1])) &&
        i > 0 && (before_last.empty() || before_last.back() < i)) {
      before_last.push_back(i);
    }
    if (detail::is_markup(text[i])) {
      if (i + 1 < n) after_markup.push_back(i + 1);
      if (i > 0 && (before_markup.empty() || before_markup.back() < i)) before_markup.push_back(i);
    }
  }
  const std::pair<const char*, std::vector<std::size_t>*> families[] = {
      {"inside every UTF-8 sequence after its first byte", &after_lead},
      {"inside every UTF-8 sequence before its last byte", &before_last},
      {"after every markup byte", &after_markup},
      {"before every markup byte", &before_markup}};
  for (const auto& [name, cuts] : families) {
    if (!cuts->empty()) out.push_back({name, cut_at(text, *cuts)});
  }
  return out;
}

// Runs `read` (chunks in, a comparable result out) over every awkward chunking of `text` and
// expects the result of reading the whole text in one chunk.
template <class Read>
void expect_same_for_every_chunking(std::string_view text, Read&& read, std::size_t max_three_way = 48) {
  const std::vector<std::string_view> whole = {text};
  const auto expected = read(whole);
  for (const auto& chunking : awkward_chunkings(text, max_three_way)) {
    EXPECT_EQ(read(chunking.chunks), expected) << chunking.name;
  }
}

}  // namespace zelvo_testing
