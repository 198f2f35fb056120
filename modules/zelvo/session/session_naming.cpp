#include "zelvo/session/session_naming.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <spdlog/logger.h>

#include "zelvo-common/linear_regex.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/message_audience.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::Message;
using zelvo_provider_types::MessageContent;
using zelvo_provider_types::ProviderReply;
using zelvo_provider_types::Role;
using zelvo_provider_types::TextContent;

bool is_visible_user_message(const Message& message) {
  return message.role == Role::User && message.metadata.user_visible;
}

// The text of the item as the user sees it; none when the user sees no text item.
std::optional<std::string> user_text_of(const MessageContent& item) {
  auto seen = zelvo_provider_types::content_for_audience(item, Role::User);
  if (!seen) return std::nullopt;
  auto* text = std::get_if<TextContent>(&*seen);
  if (text == nullptr) return std::nullopt;
  return std::move(text->text);
}

// The white-space-separated pieces of the text joined with single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (const auto piece : zelvo_common::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::size_t word_count(std::string_view text) { return zelvo_common::split_whitespace(text).size(); }

// The text without every match of the expression.
std::string remove_matches(const zelvo_common::LinearRegex& expression, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept_from = 0;
  expression.for_each_span(text, [&](zelvo_common::LinearRegex::Span span) {
    out.append(text.substr(kept_from, span.first - kept_from));
    kept_from = span.second;
  });
  out.append(text.substr(kept_from));
  return out;
}

bool is_quote_char(std::int32_t c) { return c == '"' || c == '\'' || c == '`'; }

// The last quoted phrase of 2 to 8 words, trimmed. A quote opens a phrase unless a letter or
// digit stands right before it; the phrase ends at the next quote of the same kind, and scanning
// goes on after it. A quote that never closes opens nothing.
std::optional<std::string_view> last_quoted_phrase(std::string_view text) {
  std::optional<std::string_view> last;
  bool after_letter_or_digit = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, size] = zelvo_common::decode_char_at(text, i);
    if (is_quote_char(code_point) && !after_letter_or_digit) {
      // Quotes are ASCII, so a byte search cannot stop inside another character. A failed search
      // means no quote of that kind is left, so the scan stays linear.
      const auto close = text.find(static_cast<char>(code_point), i + 1);
      if (close != std::string_view::npos) {
        const auto phrase = zelvo_common::trim_whitespace(text.substr(i + 1, close - i - 1));
        const auto words = word_count(phrase);
        if (words >= kMinQuotedTitleWords && words <= kMaxQuotedTitleWords) last = phrase;
        i = close + 1;
        after_letter_or_digit = false;
        continue;
      }
    }
    after_letter_or_digit =
        code_point >= 0 && zelvo_common::is_letter_or_digit_char(static_cast<char32_t>(code_point));
    i += size;
  }
  return last;
}

// The first line holding more than white space, trimmed; lines end at "\n" or "\r\n".
std::optional<std::string_view> first_non_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = zelvo_common::trim_whitespace(line);
    if (!trimmed.empty()) return trimmed;
    start = end + 1;
  }
  return std::nullopt;
}

// The first user text of the messages: that of the first item that is text for the user, in the
// first user-visible user message that has one.
std::optional<std::string> first_user_text(std::span<const Message> messages) {
  for (const auto& message : messages) {
    if (!is_visible_user_message(message)) continue;
    for (const auto& item : message.content) {
      if (auto text = user_text_of(item)) return text;
    }
  }
  return std::nullopt;
}

// The user texts of a naming request without its framing, on one line.
std::string description_from_request_text(std::string_view text) {
  if (const auto opening = text.find(kUserMessagesOpening); opening != std::string_view::npos) {
    text.remove_prefix(opening + kUserMessagesOpening.size());
  }
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  std::string closing_with_instruction(kUserMessagesClosing);
  closing_with_instruction += "\n\n";
  closing_with_instruction += kNamingInstruction;
  if (text.ends_with(closing_with_instruction)) {
    text.remove_suffix(closing_with_instruction.size());
  } else if (text.ends_with(kUserMessagesClosing)) {
    text.remove_suffix(kUserMessagesClosing.size());
  }
  return collapse_white_space(text);
}

}  // namespace

std::size_t visible_user_message_count(std::span<const Message> messages) {
  return static_cast<std::size_t>(std::ranges::count_if(messages, is_visible_user_message));
}

std::vector<std::string> first_user_message_texts(std::span<const Message> messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (texts.size() == kNamingUserMessages) break;
    if (!is_visible_user_message(message)) continue;
    std::string joined;
    bool first = true;
    for (const auto& item : message.content) {
      auto text = user_text_of(item);
      if (!text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    texts.push_back(std::move(joined));
  }
  return texts;
}

ProviderReply simple_session_description(std::string_view provider_name, std::span<const Message> messages) {
  std::string description;
  if (auto text = first_user_text(messages)) {
    description = description_from_request_text(*text);
    description = description.empty() ? std::string(kSimpleTaskDescription)
                                      : zelvo_common::safe_truncate(description, kMaxSessionNameChars);
  } else {
    description = kSimpleTaskDescription;
  }
  zelvo_common::log_target("zelvo::providers::cli_common")
      ->debug("Generated simple session description, skipped subprocess description={}", description);

  ProviderReply reply;
  reply.message = zelvo_provider_types::message_with_content(zelvo_provider_types::new_assistant_message(),
                                                             zelvo_provider_types::text_item(std::move(description)));
  reply.usage.model = std::string(provider_name);
  return reply;
}

std::string strip_markup_tags(std::string_view text) {
  static const zelvo_common::LinearRegex tag_pair =
      zelvo_common::LinearRegex::must("(?s)<([a-zA-Z][a-zA-Z0-9_]*)[^>]*>.*?</[a-zA-Z][a-zA-Z0-9_]*>");
  static const zelvo_common::LinearRegex lone_tag = zelvo_common::LinearRegex::must("</?[a-zA-Z][a-zA-Z0-9_]*[^>]*>");
  return remove_matches(lone_tag, remove_matches(tag_pair, text));
}

std::string extract_session_title(std::string_view text) {
  if (word_count(text) <= kMaxWholeTitleWords) return std::string(text);
  if (const auto phrase = last_quoted_phrase(text)) return std::string(*phrase);
  if (const auto line = first_non_blank_line(text)) return std::string(*line);
  return std::string(text);
}

std::string session_naming_hints_section(const std::filesystem::path& working_dir) {
  // The last named component: separators at the end and "." components do not count; a root
  // or a path ending in ".." has none.
  std::optional<std::filesystem::path> last;
  for (const auto& component : working_dir) {
    if (!component.has_filename() || component == ".") continue;
    last = component;
  }
  if (!last || *last == "..") return {};
  const std::string& folder = last->native();
  if (!zelvo_common::is_valid_utf8(folder)) return {};
  std::string section(kHintsSectionOpening);
  section += kWorkingFolderHint;
  section += folder;
  section += kHintsSectionClosing;
  return section;
}

Message session_naming_request(std::string_view hints_section, std::span<const std::string> texts) {
  std::string text(hints_section);
  text += kUserMessagesOpening;
  text += '\n';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += '\n';
    text += texts[i];
  }
  text += '\n';
  text += kUserMessagesClosing;
  text += "\n\n";
  text += kNamingInstruction;
  return zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), text);
}

std::string session_title_from_reply(const Message& reply) {
  std::string joined;
  for (const auto& item : reply.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) joined += text->text;
  }
  const auto title = extract_session_title(collapse_white_space(strip_markup_tags(joined)));
  return zelvo_common::safe_truncate(title, kMaxSessionNameChars);
}

}  // namespace zelvo::session
