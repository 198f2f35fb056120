#include "zelvo-provider-types/thinking_split.hpp"

#include <optional>

#include "zelvo-common/regex.hpp"

namespace zelvo_provider_types {
namespace {

// Longest tag, and longest held-back text, that is still waited for.
constexpr std::size_t kMaxTagBytes = 8192;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_thinking_name(std::string_view name) {
  auto equals = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return equals("think") || equals("thinking");
}

// Index of the first '>' at or after `from` that is not inside a quoted stretch.
std::optional<std::size_t> unquoted_gt(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

struct Tag {
  std::size_t end;  // one past the '>'
  bool closing;
  bool self_closing;
};

// A complete thinking tag starting at the '<' at `at`.
std::optional<Tag> complete_tag(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  const std::size_t name_begin = i;
  while (i < text.size() && is_ascii_letter(text[i])) ++i;
  if (!is_thinking_name(text.substr(name_begin, i - name_begin))) return std::nullopt;
  if (closing) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '>') return Tag{i + 1, true, false};
    return std::nullopt;
  }
  if (i >= text.size() || !(is_blank(text[i]) || text[i] == '/' || text[i] == '>')) return std::nullopt;
  const auto gt = unquoted_gt(text, i);
  if (!gt) return std::nullopt;
  std::size_t last = *gt;
  while (last > i && is_blank(text[last - 1])) --last;
  const bool self_closing = last > i && text[last - 1] == '/';
  return Tag{*gt + 1, false, self_closing};
}

const zelvo_common::Regex& partial_open() {
  static const auto re = zelvo_common::Regex::must(
      R"((?is)^<(?:t(?:h(?:i(?:n(?:k(?:i(?:n(?:g)?)?)?)?)?)?)?)(?:\s.*|/)?$)");
  return re;
}

const zelvo_common::Regex& partial_close() {
  static const auto re = zelvo_common::Regex::must(
      R"((?is)^</(?:t(?:h(?:i(?:n(?:k(?:i(?:n(?:g)?)?)?)?)?)?)?)(?:\s*)?$)");
  return re;
}

}  // namespace

void ThinkingTagSplitter::emit(ThinkingSplit& out, std::size_t count) {
  (inside_ ? out.thinking : out.visible).append(pending_, 0, count);
  pending_.erase(0, count);
}

void ThinkingTagSplitter::split_thinking_tags(ThinkingSplit& out) {
  std::size_t scan = 0;
  for (;;) {
    const std::size_t lt = pending_.find('<', scan);
    if (lt == std::string::npos) {
      emit(out, pending_.size());
      break;
    }
    const std::string_view text = pending_;
    if (const auto tag = complete_tag(text, lt)) {
      if (tag->end - lt > kMaxTagBytes) {
        emit(out, tag->end);
        scan = 0;
        continue;
      }
      if (tag->closing && !inside_) {
        scan = lt + 1;
        continue;
      }
      emit(out, lt);
      pending_.erase(0, tag->end - lt);
      if (!tag->self_closing) {
        if (tag->closing) {
          if (depth_ > 0) --depth_;
        } else {
          ++depth_;
        }
        inside_ = depth_ > 0;
      }
      scan = 0;
      continue;
    }
    if (unquoted_gt(text, lt + 1)) {
      scan = lt + 1;
      continue;
    }
    const std::string_view rest = text.substr(lt);
    if (partial_open().is_match(rest) || partial_close().is_match(rest)) {
      emit(out, lt);
      if (pending_.size() > kMaxTagBytes) emit(out, pending_.size());
      break;
    }
    scan = lt + 1;
  }
  if (pending_.capacity() > kMaxTagBytes && pending_.size() <= kMaxTagBytes) pending_.shrink_to_fit();
}

ThinkingSplit ThinkingTagSplitter::push(std::string_view chunk) {
  pending_.append(chunk);
  ThinkingSplit out;
  split_thinking_tags(out);
  return out;
}

ThinkingSplit ThinkingTagSplitter::finish() {
  ThinkingSplit out;
  split_thinking_tags(out);
  emit(out, pending_.size());
  return out;
}

ThinkingSplit split_thinking_text(std::string_view text) {
  ThinkingTagSplitter splitter;
  ThinkingSplit out = splitter.push(text);
  ThinkingSplit last = splitter.finish();
  out.visible += last.visible;
  out.thinking += last.thinking;
  return out;
}

}  // namespace zelvo_provider_types
