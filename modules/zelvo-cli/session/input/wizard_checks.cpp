/*
 * Judges the text typed into the wizard's prompts and scores providers against a search. Most
 * checks are stateless functions that test one condition, some of them through the shared helpers
 * for the http prefix and for whole numbers, and turn a failure into its message with refuse;
 * ExtensionNameCheck also carries the names it compares with. The search path is separate: the
 * display name is lower-cased, compared with the search text by code point, raised when every word
 * occurs in it, and then held against a threshold.
 */
#include "zelvo-cli/session/input/wizard_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "zelvo-common/text.hpp"

namespace zelvo_cli::input {

namespace {

using zelvo_common::trim_whitespace;

bool is_http_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// An optional "+" and decimal digits only, fitting the type.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is taken off here. A second sign is refused on
  // the next line, which keeps "++5" and "+-5" out for signed types too.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets the error, and anything after the digits leaves the end pointer short:
  // 4294967296 fails for a 32-bit type, "12s" for every type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CheckResult refuse(std::string_view message) { return std::string(message); }

// Beyond the last code point: a byte that starts no valid sequence becomes this plus its value,
// so that it equals only the same byte.
constexpr std::int32_t kInvalidByteBase = 0x110000;

// The code points of UTF-8 text.
std::vector<std::int32_t> code_points(std::string_view text) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = zelvo_common::decode_char_at(text, i);
    out.push_back(decoded.code_point >= 0 ? decoded.code_point
                                          : kInvalidByteBase + static_cast<unsigned char>(text[i]));
    // Steps at least one byte, since a decoded size of 0 would otherwise loop forever.
    i += std::max<std::size_t>(1, decoded.size);
  }
  return out;
}

}  // namespace

CheckResult check_provider_name(std::string_view text) {
  return text.empty() ? refuse("Please enter a name") : std::nullopt;
}

CheckResult check_provider_api_url(std::string_view text) {
  return is_http_address(text) ? std::nullopt : refuse("URL must start with either http:// or https://");
}

CheckResult check_credential_command(std::string_view text) {
  return trim_whitespace(text).empty() ? refuse("Please enter a command") : std::nullopt;
}

CheckResult check_refresh_interval(std::string_view text) {
  return whole_number<std::uint64_t>(trim_whitespace(text)) ? std::nullopt
                                                             : refuse("Please enter a whole number of seconds");
}

CheckResult check_provider_models(std::string_view text) {
  return trim_whitespace(text).empty() ? refuse("Please enter at least one model name") : std::nullopt;
}

CheckResult check_model_name(std::string_view text) {
  return trim_whitespace(text).empty() ? refuse("Please enter a model name") : std::nullopt;
}

CheckResult check_extension_command(std::string_view text) {
  return text.empty() ? refuse("Please enter a command") : std::nullopt;
}

CheckResult check_remote_extension_uri(std::string_view text) {
  if (text.empty()) return refuse("Please enter a URI");
  return is_http_address(text) ? std::nullopt : refuse("URI should start with http:// or https://");
}

CheckResult check_extension_description(std::string_view text) {
  return trim_whitespace(text).empty() ? refuse("Please enter a valid description") : std::nullopt;
}

CheckResult check_tool_timeout(std::string_view text) {
  // Parsed untrimmed, unlike the refresh interval: " 30" is refused. Zero is accepted.
  return whole_number<std::uint64_t>(text) ? std::nullopt : refuse("Please enter a valid timeout");
}

CheckResult check_max_turns(std::string_view text) {
  const auto turns = whole_number<std::uint32_t>(text);
  if (!turns) return refuse("Please enter a valid number");
  // Zero does parse, so it gets its own message instead of the one for text that is no number.
  return *turns >= 1 ? std::nullopt : refuse("Value must be at least 1");
}

CheckResult ExtensionNameCheck::operator()(std::string_view text) const {
  if (text.empty()) return refuse("Please enter a name");
  if (std::ranges::find(existing_, text) != existing_.end()) return refuse("An extension with this name already exists");
  return std::nullopt;
}

double jaro_winkler(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // How far apart two equal characters may stand and still match: for two texts of 6 it is 6 / 2 -
  // 1 = 2. The lower bound of 1 keeps the subtraction from wrapping when both texts have one
  // character.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      // A character of b is used up by the first match, so a repeated letter in a cannot count it
      // twice.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Both sides hold the same number of matched characters, so pairing them in order never runs
  // past the end of b. In "martha" and "marhta" the pairs t/h and h/t differ, which counts 2 here
  // and is halved to 1 below.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // Matches is not zero here, so the division by m is defined. The same example gives (6/6 + 6/6 +
  // 5/6) / 3 = 0.944.
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions) / 2.0) / m) /
                      3.0;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // A common start of up to four characters closes at most 0.4 of the gap to 1, so the result
  // cannot exceed 1: with "mar" shared, 0.944 + 0.3 * 0.056 = 0.961.
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

std::optional<double> provider_search_score(std::string_view display_name, std::string_view search_text,
                                            const std::vector<std::string>& search_words) {
  const std::string name = zelvo_common::to_lower(display_name);
  double score = jaro_winkler(name, search_text);
  // The words must come lower-cased, because the name is. An empty list counts as a full match.
  const bool every_word = std::ranges::all_of(
      search_words, [&name](const std::string& word) { return name.find(word) != std::string::npos; });
  if (every_word) score += 1.0;
  // The similarity is never negative, so a name holding every word passes whatever its similarity;
  // without that, the similarity alone must exceed 0.6.
  if (score > 0.6) return score;
  return std::nullopt;
}

}  // namespace zelvo_cli::input
