/*
 * Turns the text of one environment variable into a JSON tree by trying one reading after another.
 * The first that succeeds wins, so the order of the attempts decides the type of the value. The
 * number helpers answer nullopt for "not this kind", which simply lets the next attempt run.
 */
#include "zelvo/config/env_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "zelvo-common/text.hpp"

namespace zelvo::config {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Catches integers that JSON refuses, such as "+5" or "007". from_chars reads a minus but no plus,
// so only the plus is cut off. "+9223372036854775808" overflows the signed range, gives nullopt
// and ends up as a float.
std::optional<zelvo_common::JsonNode> as_integer(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  auto digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  auto text = negative ? t : digits;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (v < 0) return zelvo_common::JsonNode::integer(v);
  return zelvo_common::JsonNode::unsigned_integer(static_cast<std::uint64_t>(v));
}

std::optional<zelvo_common::JsonNode> as_finite_float(std::string_view t) {
  // from_chars takes no leading "+"; a second sign after it is not a number.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // from_chars also accepts "inf" and "nan"; the finite check leaves those as text, and the end
  // pointer check does the same for "1.5s".
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return zelvo_common::JsonNode::floating(d);
}

}  // namespace

zelvo_common::JsonDocument parse_env_value_tree(std::string_view text) {
  using zelvo_common::JsonArena;
  using zelvo_common::JsonDocument;
  // Quotes keep a value textual: "\"5\"" is a JSON string here and never reaches the number
  // readings.
  if (auto json = zelvo_common::parse_json_tree(text)) return std::move(*json);
  auto t = zelvo_common::trim_whitespace(text);
  auto lower = zelvo_common::to_lower(t);
  if (lower == "false") return JsonDocument(JsonArena(), zelvo_common::JsonNode::boolean(false));
  if (lower == "true") return JsonDocument(JsonArena(), zelvo_common::JsonNode::boolean(true));
  if (auto i = as_integer(t)) return JsonDocument(JsonArena(), *i);
  if (auto f = as_finite_float(t)) return JsonDocument(JsonArena(), *f);
  JsonArena arena;
  auto whole = arena.string(text);
  return JsonDocument(std::move(arena), whole);
}

nlohmann::ordered_json parse_env_value(std::string_view text) { return parse_env_value_tree(text).to_json(); }

}  // namespace zelvo::config
