/*
 * Reads tool-call argument text in stages, from strict to lenient. parse_tool_arguments tries the
 * text as it stands, then the inside of a fence or tag, then repair_json, and it asks
 * looks_truncated before each repair so that cut-off text is not completed. Scan does the bracket
 * and string tracking for both looks_truncated and close_open_json. tool_arguments_error words the
 * failure afterwards from the same text, while parse_tool_arguments_json is a separate route that
 * repairs nothing and cleans strings and keys instead.
 */
#include "zelvo-provider-types/formats/tool_arguments.hpp"

#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

// Exactly one JSON value with nothing but JSON white space around it.
std::expected<Json, std::string> strict_parse(std::string_view text) {
  auto tree = zelvo_common::parse_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  return tree->to_json();
}

bool is_tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The text inside a code fence or a wrapper tag around the whole trimmed text.
std::optional<std::string_view> wrapped_candidate(std::string_view s) {
  if (s.size() >= 3 && s.starts_with("```")) {
    // Below six characters the opening and closing fences would share backquotes, and the
    // subtraction on the next line would wrap around.
    if (s.size() < 6 || !s.ends_with("```")) return std::nullopt;
    auto inner = s.substr(3, s.size() - 6);
    const auto lead = zelvo_common::trim_whitespace(inner);
    // Drops only the leading white space, so that a "json" label is found at the very start. An
    // empty trimmed view is handled apart because its data pointer need not point into inner.
    inner = lead.empty() ? std::string_view() : inner.substr(static_cast<std::size_t>(lead.data() - inner.data()));
    if (inner.size() >= 4 && (inner.starts_with("json") || inner.starts_with("JSON"))) inner.remove_prefix(4);
    return zelvo_common::trim_whitespace(inner);
  }
  if (s.empty() || s.front() != '<' || s.starts_with("</")) return std::nullopt;
  const auto close = s.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  // Only the first word of the opening tag is the name, so attributes do not have to be repeated
  // in the closing tag. A self-closing tag fails the name check below, since its name would
  // contain a slash.
  const auto words = zelvo_common::split_whitespace(s.substr(1, close - 1));
  if (words.empty()) return std::nullopt;
  const auto name = words.front();
  for (const char c : name)
    if (!is_tag_name_char(c)) return std::nullopt;
  const std::string closing = "</" + std::string(name) + ">";
  const auto rest = zelvo_common::trim_whitespace_end(s.substr(close + 1));
  if (!rest.ends_with(closing)) return std::nullopt;
  return zelvo_common::trim_whitespace(rest.substr(0, rest.size() - closing.size()));
}

// The scanner both truncation checks share: open strings, pending escapes, expected closers.
struct Scan {
  std::vector<char> closers;
  bool in_string = false;
  bool escape = false;
  // Feeds one byte; false when a closer does not match (the caller decides what that means).
  bool feed(char c) {
    // Brackets inside a string do not count. After a backslash the next byte is skipped whatever
    // it is, so an escaped quote does not end the string. Working on bytes is enough: no byte of a
    // multi-byte UTF-8 character equals a quote, bracket or backslash.
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escape = true;
      }
      return true;
    }
    switch (c) {
      case '"':
        in_string = true;
        return true;
      case '[':
        closers.push_back(']');
        return true;
      case '{':
        closers.push_back('}');
        return true;
      case ']':
      case '}':
        if (closers.empty() || closers.back() != c) return false;
        closers.pop_back();
        return true;
      default:
        return true;
    }
  }
};

std::string quoted_tail(std::string_view text, std::size_t chars) {
  if (chars <= 80) return std::string(text);
  // The last 80 characters: skip chars - 80 from the front.
  const auto skip = zelvo_common::char_prefix_size(text, chars - 80);
  return "\u2026" + std::string(text.substr(skip));
}

}  // namespace

// {"a": 1 leaves a closer pending and {"a": 1}} closes one too many, so both count as truncated.
// {a: 1} is malformed but balanced, so it does not.
bool looks_truncated(std::string_view text) {
  const auto t = zelvo_common::trim_whitespace_end(text);
  if (t.empty()) return false;
  Scan scan;
  for (const char c : t)
    if (!scan.feed(c)) return true;
  return scan.in_string || !scan.closers.empty();
}

std::string close_open_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  Scan scan;
  for (const char c : text) {
    scan.feed(c);  // an unmatched closer is copied and leaves the stack as it is
    out.push_back(c);
  }
  if (scan.in_string) {
    // After a lone backslash at the end, the added quote would be read as escaped and the string
    // would stay open; doubling the backslash prevents that.
    if (scan.escape) out.push_back('\\');
    out.push_back('"');
  }
  // Innermost bracket first: {"a": [1, "x gets a quote, then ] and then }.
  for (auto it = scan.closers.rbegin(); it != scan.closers.rend(); ++it) out.push_back(*it);
  return out;
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::expected<zelvo_common::JsonDocument, std::string> repair_json_tree(std::string_view text) {
  auto parse = [](std::string_view candidate) -> std::expected<zelvo_common::JsonDocument, std::string> {
    auto tree = zelvo_common::parse_json_tree(candidate);
    if (!tree) return std::unexpected(std::move(tree.error().message));
    return std::move(*tree);
  };
  // The order matters. escape_control_chars does not know where strings begin, so it also escapes
  // line breaks between tokens, which makes evenly laid out JSON unreadable; the unescaped text
  // must therefore be tried first. Closing starts again from the escaped text in the last attempt,
  // whose error is the one returned.
  if (auto read = parse(text)) return read;
  if (auto read = parse(close_open_json(text))) return read;
  const auto escaped = escape_control_chars(text);
  if (auto read = parse(escaped)) return read;
  return parse(close_open_json(escaped));
}

std::expected<Json, std::string> repair_json(std::string_view text) {
  auto tree = repair_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return tree->to_json();
}

// The passes work on a copy in text, so whenever no object turns up the caller gets the original
// value back, not a half-unwrapped one. A string holding {"a":1} becomes that object; a string
// holding 5 or [1] stays a string.
Json unwrap_stringified_json(Json value) {
  if (!value.is_string()) return value;
  std::string text = value.get<std::string>();
  for (int pass = 0; pass < 3; ++pass) {
    auto read = strict_parse(zelvo_common::trim_whitespace(text));
    if (!read) return value;
    if (read->is_object()) return std::move(*read);
    if (!read->is_string()) return value;
    text = read->get<std::string>();
  }
  return value;
}

std::optional<Json> parse_tool_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  if (auto read = strict_parse(text)) return unwrap_stringified_json(std::move(*read));
  if (const auto candidate = wrapped_candidate(zelvo_common::trim_whitespace(text))) {
    if (auto read = strict_parse(*candidate)) return unwrap_stringified_json(std::move(*read));
    if (!looks_truncated(*candidate)) {
      if (auto repaired = repair_json(*candidate)) return unwrap_stringified_json(std::move(*repaired));
    }
  }
  // This must come before the repair, which would close the text: {"path": "/tmp/a would turn into
  // a valid call with a shortened path. Text that passes is already balanced, so closing adds
  // nothing and the escaping of control characters is the repair that can help.
  if (looks_truncated(text)) return std::nullopt;
  if (auto repaired = repair_json(text)) return unwrap_stringified_json(std::move(*repaired));
  return std::nullopt;
}

std::optional<std::string> tool_arguments_error(std::string_view text) {
  // The check is strict, so text that parse_tool_arguments is able to repair gets a message here
  // too. The message is meaningful only once that function has returned none.
  if (text.empty() || strict_parse(text)) return std::nullopt;
  const auto t = zelvo_common::trim_whitespace_end(text);
  const auto chars = zelvo_common::char_count(t);
  std::string message =
      looks_truncated(t)
          ? "The model's response was truncated \u2014 it hit the output token limit while generating this tool "
            "call. Try increasing max_tokens for this provider or breaking the task into smaller steps."
          : "The model produced malformed tool arguments. Try resending your message or breaking the task into "
            "smaller steps.";
  return message + "\nReceived " + std::to_string(chars) + " characters; cut off at: " + quoted_tail(t, chars);
}

namespace {

// False when two keys of one object become equal once cleaned.
bool strip_tags_deep(Json& value) {
  if (value.is_string()) {
    value = strip_tag_chars(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value)
      if (!strip_tags_deep(element)) return false;
  } else if (value.is_object()) {
    // Keys cannot be renamed in place, so the object is rebuilt in its old order and its members
    // are moved across. When a clash is found midway, value has already lost some members; a
    // caller that gets false must discard it.
    Json cleaned = Json::object();
    for (auto& [key, member] : value.items()) {
      if (!strip_tags_deep(member)) return false;
      auto name = strip_tag_chars(key);
      if (cleaned.contains(name)) return false;
      cleaned.emplace(std::move(name), std::move(member));
    }
    value = std::move(cleaned);
  }
  return true;
}

}  // namespace

std::string tool_arguments_text(const std::optional<Json>& arguments) {
  if (!arguments) return "{}";
  // dump throws on a string that is not valid UTF-8.
  try {
    return arguments->dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::expected<Json, std::string> parse_tool_arguments_json(std::string_view text) {
  if (text.empty()) return Json::object();
  auto read = strict_parse(text);
  // Malformed text is no error on this route; the only failure reported is the key clash below.
  if (!read) return Json::object();
  if (!strip_tags_deep(*read))
    return std::unexpected("Responses tool arguments contain duplicate key after Unicode tag sanitization");
  return std::move(*read);
}

}  // namespace zelvo_provider_types
