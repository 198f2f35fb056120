#include "zelvo-providers/openrouter/openrouter_request.hpp"

#include <utility>

namespace zelvo_providers::openrouter {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

namespace {

// Off has no level of its own and gives an empty string; map_openrouter_reasoning deals with Off
// before it calls this. Max is sent as "xhigh", not "max".
std::string_view effort_level(pt::ThinkingEffort effort) {
  switch (effort) {
    case pt::ThinkingEffort::Low:
      return "low";
    case pt::ThinkingEffort::Medium:
      return "medium";
    case pt::ThinkingEffort::High:
      return "high";
    case pt::ThinkingEffort::Max:
      return "xhigh";
    case pt::ThinkingEffort::Off:
      break;
  }
  return "";
}

// Gives 0 to 15, or -1 for any other character, which escape_value takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at `pos`, or -1.
long escape_value(std::string_view text, std::size_t pos) {
  // The length is checked first, so the two reads after it and the four digits stay inside the
  // text.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// These values are halves of a UTF-16 pair and no characters by themselves. Pairs are not joined
// here: callers treat each half as an escape that does not decode.
bool is_surrogate(long v) { return v >= 0xD800 && v <= 0xDFFF; }

// The leading byte holds the top bits and each further byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
std::size_t utf8_length(unsigned char lead) {
  // C0, C1 and everything above F4 never start a valid sequence, so they count as single bytes, as
  // stray continuation bytes do. The result is at least 1, which keeps the scanning loops moving.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Escapes that are broken or name a surrogate are copied as written. A backslash before the escape
// is not looked at; since the result serves only to collect words, decoding too much merely
// reserves one more word.
std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const long v = escape_value(text, i);
    if (v >= 0 && !is_surrogate(v)) {
      append_utf8(out, static_cast<char32_t>(v));
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void collect_words_in(std::string_view text, std::set<std::string>& words) {
  constexpr std::string_view kWord = "dollar_ref";
  for (auto at = text.find(kWord); at != std::string_view::npos; at = text.find(kWord, at + 1)) {
    std::size_t end = at + kWord.size();
    // The suffix counts only with a digit right after the underscore: "dollar_ref_12x" gives
    // "dollar_ref_12", but "dollar_ref_x" gives "dollar_ref".
    if (end + 1 < text.size() && text[end] == '_' && text[end + 1] >= '0' && text[end + 1] <= '9') {
      std::size_t digits = end + 1;
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
      end = digits;
    }
    words.emplace(text.substr(at, end - at));
  }
}

bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The byte end of a "$ref" token starting at `pos`, or none.
std::optional<std::size_t> ref_token_at(std::string_view text, std::size_t pos) {
  auto dollar = read_json_text_char(text, pos);
  if (!dollar || dollar->value != U'$') return std::nullopt;
  if (dollar->escaped) {
    std::size_t backslashes = 0;
    for (std::size_t i = pos; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) return std::nullopt;  // the escape's own backslash is escaped
  }
  std::size_t next = dollar->next;
  // Each letter may be plain or escaped, so the token's byte length varies and the end has to be
  // carried along.
  for (char32_t expected : {U'r', U'e', U'f'}) {
    auto c = read_json_text_char(text, next);
    if (!c || c->value != expected) return std::nullopt;
    next = c->next;
  }
  // A longer name such as "$refs" or "$ref_1" is not a token. The end of the text, or an escape
  // that does not decode, does end one.
  if (auto after = read_json_text_char(text, next); after && is_word_char(after->value)) return std::nullopt;
  return next;
}

// Tries "dollar_ref", then "dollar_ref_2", "dollar_ref_3" and so on. The set is finite, so a free
// word is reached.
std::string placeholder_for(const std::set<std::string>& words) {
  std::string word = "dollar_ref";
  for (int n = 2; words.contains(word); ++n) word = "dollar_ref_" + std::to_string(n);
  return word;
}

}  // namespace

bool map_openrouter_reasoning(ordered_json& body, const pt::ModelConfig& settings) {
  const auto effort = pt::thinking_effort_from_config(settings);
  if (!effort || !body.is_object()) return false;
  // A "reasoning" member already in the body wins over the settings; only the older member is
  // dropped, so the two are not sent together.
  if (body.contains("reasoning")) {
    body.erase("reasoning_effort");
    return false;
  }
  std::optional<ordered_json> requested;
  if (auto it = body.find("reasoning_effort"); it != body.end()) {
    // Taken out before the erase, which invalidates the iterator. From here on "reasoning_effort"
    // is gone on every path, also when its value was not a string and is thus discarded.
    requested = std::move(*it);
    body.erase(it);
  }
  const bool requested_text = requested && requested->is_string();
  if (*effort == pt::ThinkingEffort::Off) {
    if (!pt::model_supports_thinking(settings)) return false;
    // An effort named in the body outranks the settings, even when those say Off, and then
    // reasoning does not count as switched off.
    if (requested_text) {
      body["reasoning"] = ordered_json{{"effort", *requested}};
      return false;
    }
    body["reasoning"] = ordered_json{{"enabled", false}};
    return true;
  }
  if (requested_text) {
    body["reasoning"] = ordered_json{{"effort", *requested}};
    return false;
  }
  // Without an effort in the body, a model that does not support thinking gets no "reasoning"
  // member at all.
  if (!pt::model_supports_thinking(settings)) return false;
  body["reasoning"] = ordered_json{{"effort", effort_level(*effort)}};
  return false;
}

// Text counts only when not empty and a tool request only when its call is present. These
// conditions decide the length of the result, so changing them shifts which body message receives
// which array.
std::vector<std::optional<ordered_json>> collect_reasoning_details(std::span<const pt::Message> messages) {
  std::vector<std::optional<ordered_json>> out;
  for (const auto& m : messages) {
    if (m.role != pt::Role::Assistant || !m.metadata.agent_visible) continue;
    bool qualifies = false;
    for (const auto& c : m.content) {
      if (const auto* text = std::get_if<pt::TextContent>(&c)) qualifies = qualifies || !text->text.empty();
      else if (std::holds_alternative<pt::ImageContent>(c)) qualifies = true;
      else if (const auto* req = std::get_if<pt::ToolRequest>(&c)) qualifies = qualifies || req->tool_call.has_value();
    }
    if (!qualifies) continue;
    std::optional<ordered_json> details;
    for (const auto& c : m.content) {
      const auto* req = std::get_if<pt::ToolRequest>(&c);
      if (!req || !req->metadata || !req->metadata->is_object()) continue;
      // Any tool request is searched here, even one without a valid call, provided something else
      // made the message qualify.
      if (auto it = req->metadata->find("reasoning_details"); it != req->metadata->end() && it->is_array()) {
        details = *it;
        break;
      }
    }
    // Pushed even when empty, to hold the message's place: with details on the second message
    // only, the result is none, then that array.
    out.push_back(std::move(details));
  }
  return out;
}

void attach_reasoning_details(ordered_json& body, std::span<const pt::Message> messages) {
  if (!body.is_object()) return;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return;
  const auto details = collect_reasoning_details(messages);
  std::size_t next = 0;
  for (auto& element : *it) {
    if (!element.is_object()) continue;
    auto role = element.find("role");
    if (role == element.end() || !role->is_string() || *role != "assistant") continue;
    if (next >= details.size()) break;
    // The position advances for entries without details too; otherwise a later array would land on
    // an earlier message.
    const auto& entry = details[next++];
    if (entry) element["reasoning_details"] = *entry;
  }
}

void collect_placeholder_words(std::string_view text, std::set<std::string>& words) {
  collect_words_in(text, words);
  // The second pass finds words spelled with escapes, which a reader of the decoded JSON would see
  // as the placeholder.
  collect_words_in(decode_escapes(text), words);
}

std::optional<JsonTextChar> read_json_text_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == 'u') {
    const long v = escape_value(text, pos);
    if (v < 0 || is_surrogate(v)) return std::nullopt;
    return JsonTextChar{static_cast<char32_t>(v), pos + 6, true};
  }
  const auto lead = static_cast<unsigned char>(text[pos]);
  // A sequence cut off by the end of the text is shortened to the bytes left, so nothing is read
  // past it.
  const std::size_t len = std::min(utf8_length(lead), text.size() - pos);
  char32_t value = lead;
  if (len > 1) {
    // Keeps only the payload bits of the lead byte: the mask is 1F for two bytes, 0F for three and
    // 07 for four.
    value = lead & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return JsonTextChar{value, pos + len, false};
}

void rewrite_gemini_refs(ordered_json& body) {
  if (!body.is_object()) return;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return;
  // These pointers stay valid because the loops below change only the strings, never the arrays or
  // objects holding them.
  std::vector<ordered_json*> contents;
  for (auto& element : *it) {
    if (!element.is_object()) continue;
    auto role = element.find("role");
    auto content = element.find("content");
    if (role == element.end() || !role->is_string() || *role != "tool") continue;
    if (content == element.end() || !content->is_string()) continue;
    contents.push_back(&*content);
  }
  if (contents.empty()) return;
  std::set<std::string> words;
  // Words come from all tool results, also those without a token, so that one placeholder is
  // unambiguous across the whole conversation.
  for (const auto* c : contents) collect_placeholder_words(c->get_ref<const std::string&>(), words);
  const std::string placeholder = placeholder_for(words);
  const std::string note = "[OpenRouter/Gemini compatibility: interpret `" + placeholder +
                           "` as the JSON Schema key formed by `$` followed by `ref`.]\n";
  for (auto* c : contents) {
    const std::string& text = c->get_ref<const std::string&>();
    std::string rewritten;
    std::size_t copied = 0;
    bool found = false;
    for (std::size_t pos = 0; pos < text.size();) {
      if (auto end = ref_token_at(text, pos)) {
        rewritten.append(text, copied, pos - copied);
        rewritten += placeholder;
        // Continues behind the token. In {"$ref":"#/a"} the token spans bytes 2 to 6: the two
        // bytes before it are copied, the placeholder follows, and copying resumes at byte 6.
        copied = pos = *end;
        found = true;
        continue;
      }
      // Steps over a whole character, so a token is never looked for in the middle of one.
      pos += std::min(utf8_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    }
    // A result without a token keeps its exact text and gets no note.
    if (!found) continue;
    rewritten.append(text, copied, std::string::npos);
    *c = note + rewritten;
  }
}

}  // namespace zelvo_providers::openrouter
