/*
 * Turns a theme's JSON into a flat list of selector rules and resolves scope paths to styles
 * against it. TextTheme::parse first settles the default text colour, then splits each rule's
 * scope into single selectors, which add_rule stores. After that, style() answers lookups from
 * cache_ and calls compute on a miss; compute asks style() for the parent path, so one lookup
 * fills the cache for the ancestors too. Cached results stay right because rules are added only
 * during parse.
 */
#include "zelvo-cli/session/output/highlight/theme.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "zelvo-common/text.hpp"

namespace zelvo_cli::output::highlight {

namespace {

using json = nlohmann::json;
using zelvo_common::trim_whitespace;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Short forms double each digit: "#f80" becomes "ff8800" and so 0xff8800.
std::optional<TokenStyle> parse_colour(std::string_view text) {
  TokenStyle style;
  if (text.starts_with("ansi:")) {
    unsigned index = 0;
    const auto digits = text.substr(5);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The end check refuses trailing characters, so "ansi:1x" fails just as "ansi:16" does.
    if (error != std::errc() || end != digits.data() + digits.size() || index > 15) return std::nullopt;
    style.colour = ColourKind::Palette;
    style.value = index;
    return style;
  }
  if (!text.starts_with('#')) return std::nullopt;
  text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3 || text.size() == 4) {
    for (char c : text.substr(0, 3)) digits += std::string(2, c);
  } else if (text.size() == 6 || text.size() == 8) {
    digits = std::string(text.substr(0, 6));
  } else {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  // Alpha digits are not in `digits`, so this pass over the whole text is what refuses
  // "#ff8800zz".
  for (char c : text) {
    if (hex_digit(c) < 0) return std::nullopt;
  }
  style.colour = ColourKind::Rgb;
  style.value = value;
  return style;
}

// Unknown words are ignored, as are the empty ones between doubled spaces. A text with no known
// word still gives a style with each attribute off, which lets a rule clear what the parent path
// set.
TokenStyle parse_font_style(std::string_view text) {
  TokenStyle style;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t to = text.find(' ', from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view word = text.substr(from, to - from);
    if (word == "bold") style.bold = true;
    if (word == "italic") style.italic = true;
    if (word == "underline") style.underline = true;
    if (word == "strikethrough") style.strikethrough = true;
    from = to + 1;
  }
  return style;
}

std::size_t segments(std::string_view scope) {
  return scope.empty() ? 0 : static_cast<std::size_t>(std::count(scope.begin(), scope.end(), '.')) + 1;
}

}  // namespace

// The dot test keeps "source.js" from matching "source.json". The index is in range, since by then
// the scope is known to be longer than the prefix.
bool scope_has_prefix(std::string_view scope, std::string_view prefix) {
  return scope.starts_with(prefix) && (scope.size() == prefix.size() || scope[prefix.size()] == '.');
}

std::string style_escape(const TokenStyle& style) {
  if (style.plain()) return {};
  // The leading 0 resets first, so the result does not depend on what was set before. Bold with
  // 0xff8800 gives the codes 0;1;38;2;255;136;0.
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.italic) out += ";3";
  if (style.underline) out += ";4";
  if (style.strikethrough) out += ";9";
  switch (style.colour) {
    case ColourKind::Rgb:
      out += ";38;2;" + std::to_string((style.value >> 16) & 0xff) + ';' + std::to_string((style.value >> 8) & 0xff) +
             ';' + std::to_string(style.value & 0xff);
      break;
    case ColourKind::Palette:
      // Colours 0-7 become codes 30-37 and 8-15 become 90-97: colour 12 gives 90 + 12 - 8 = 94.
      out += ';' + std::to_string(style.value < 8 ? 30 + style.value : 90 + style.value - 8);
      break;
    case ColourKind::Default:
      break;
  }
  out += 'm';
  return out;
}

std::unique_ptr<TextTheme> TextTheme::parse(std::string_view json_text, ScopeTable& scopes) {
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  const auto colours = doc.find("tokenColors");
  if (colours == doc.end() || !colours->is_array()) return nullptr;
  std::unique_ptr<TextTheme> theme(new TextTheme(scopes));

  // The default text colour: the editor's, or that of a rule without a scope.
  std::optional<std::uint32_t> default_rgb;
  const auto read_default = [&](const json& value) {
    if (!value.is_string()) return;
    if (auto colour = parse_colour(value.get<std::string>()); colour && colour->colour == ColourKind::Rgb) {
      default_rgb = colour->value;
    }
  };
  if (const auto editor = doc.find("colors"); editor != doc.end() && editor->is_object()) {
    if (const auto fg = editor->find("editor.foreground"); fg != editor->end()) read_default(*fg);
  }
  // In file order and after the editor's colour, so the last rule without a scope that has an RGB
  // foreground wins. This needs a pass of its own because the loop below compares foregrounds with
  // the final default.
  for (const auto& rule : *colours) {
    if (!rule.is_object() || rule.contains("scope")) continue;
    if (const auto settings = rule.find("settings"); settings != rule.end() && settings->is_object()) {
      if (const auto fg = settings->find("foreground"); fg != settings->end()) read_default(*fg);
    }
  }

  std::size_t order = 0;
  for (const auto& rule : *colours) {
    if (!rule.is_object()) continue;
    const auto settings = rule.find("settings");
    const auto scope = rule.find("scope");
    if (settings == rule.end() || !settings->is_object() || scope == rule.end()) continue;
    std::optional<TokenStyle> foreground;
    std::optional<TokenStyle> font;
    if (const auto fg = settings->find("foreground"); fg != settings->end() && fg->is_string()) {
      foreground = parse_colour(fg->get<std::string>());
      if (foreground && foreground->colour == ColourKind::Rgb && default_rgb == foreground->value) {
        // Not the same as having no foreground: the rule still competes in compute, and when it
        // wins it puts the terminal's own colour back over a coloured parent.
        foreground = TokenStyle{};
      }
    }
    if (const auto fs = settings->find("fontStyle"); fs != settings->end() && fs->is_string()) {
      font = parse_font_style(fs->get<std::string>());
    }
    if (!foreground && !font) continue;
    std::vector<std::string> selectors;
    const auto add_list = [&](std::string_view list) {
      for (std::size_t from = 0; from <= list.size();) {
        std::size_t to = list.find(',', from);
        if (to == std::string_view::npos) to = list.size();
        // Copied into a string, because `list` views a temporary that is gone after the call.
        selectors.emplace_back(trim_whitespace(list.substr(from, to - from)));
        from = to + 1;
      }
    };
    if (scope->is_string()) {
      add_list(scope->get<std::string>());
    } else if (scope->is_array()) {
      for (const auto& item : *scope) {
        if (item.is_string()) add_list(item.get<std::string>());
      }
    }
    for (const auto& selector : selectors) theme->add_rule(selector, foreground, font, order++);
  }
  return theme;
}

void TextTheme::add_rule(std::string_view selector, const std::optional<TokenStyle>& foreground,
                         const std::optional<TokenStyle>& font, std::size_t order) {
  // Exclusions ("a - b") and grouping are beyond these rules: such a selector is left out (a dash
  // inside a scope name, "entity.name.tag.yaml-key", is fine).
  if (selector.empty() || selector.find(" - ") != std::string_view::npos || selector.starts_with('-') ||
      selector.find_first_of("()|&") != std::string_view::npos) {
    return;
  }
  Rule rule;
  for (std::size_t from = 0; from < selector.size();) {
    // ">" is skipped like a space, so "a > b" is stored as "a b" and matches at any depth.
    if (selector[from] == ' ' || selector[from] == '>') {
      ++from;
      continue;
    }
    std::size_t to = selector.find_first_of(" >", from);
    if (to == std::string_view::npos) to = selector.size();
    rule.parents.emplace_back(selector.substr(from, to - from));
    from = to;
  }
  if (rule.parents.empty()) return;
  rule.leaf = std::move(rule.parents.back());
  rule.parents.pop_back();
  rule.leaf_segments = segments(rule.leaf);
  rule.foreground = foreground;
  rule.font = font;
  rule.order = order;
  rules_.push_back(std::move(rule));
}

// Walks outwards once, taking the nearest scope that fits each parent selector. That leaves the
// most scopes for the selectors still to come, so no backtracking is needed. For "source string
// constant" on the path source.js, meta.call, string.quoted, constant.character it takes
// string.quoted, steps over meta.call and ends at source.js.
bool TextTheme::parents_match(const Rule& rule, PathId path) const {
  // Each parent selector, from the innermost, matches some scope further out than the last.
  PathId at = scopes_.parent(path);
  for (std::size_t i = rule.parents.size(); i-- > 0;) {
    while (at != kEmptyPath && !scope_has_prefix(scopes_.name(scopes_.leaf(at)), rule.parents[i])) at = scopes_.parent(at);
    if (at == kEmptyPath) return false;
    // Steps past the matched scope, so one scope cannot serve two parent selectors.
    at = scopes_.parent(at);
  }
  return true;
}

TokenStyle TextTheme::compute(PathId path) {
  if (path == kEmptyPath) return {};
  // The recursion ends at the empty path, whose style is plain. The copy is changed below, leaving
  // the parent's cached entry alone.
  TokenStyle style = this->style(scopes_.parent(path));
  const std::string_view leaf = scopes_.name(scopes_.leaf(path));
  // The most specific match: the longest leaf prefix, then the most parents, then the later rule.
  const Rule* best_fg = nullptr;
  const Rule* best_font = nullptr;
  // Parents count only when the segments tie: "string.quoted" with 2 segments beats "meta string",
  // whose leaf has 1.
  const auto better = [](const Rule* a, const Rule& b) {
    if (a == nullptr) return true;
    if (b.leaf_segments != a->leaf_segments) return b.leaf_segments > a->leaf_segments;
    if (b.parents.size() != a->parents.size()) return b.parents.size() > a->parents.size();
    return b.order > a->order;
  };
  for (const Rule& rule : rules_) {
    if (!scope_has_prefix(leaf, rule.leaf)) continue;
    if (!rule.parents.empty() && !parents_match(rule, path)) continue;
    // Colour and font have separate winners, so a rule with only a font style does not hide the
    // colour of a less specific one.
    if (rule.foreground && better(best_fg, rule)) best_fg = &rule;
    if (rule.font && better(best_font, rule)) best_font = &rule;
  }
  if (best_fg != nullptr) {
    style.colour = best_fg->foreground->colour;
    style.value = best_fg->foreground->value;
  }
  if (best_font != nullptr) {
    // The attributes are replaced together: a winning "italic" rule turns off a bold taken from
    // the parent.
    style.bold = best_font->font->bold;
    style.italic = best_font->font->italic;
    style.underline = best_font->font->underline;
    style.strikethrough = best_font->font->strikethrough;
  }
  return style;
}

// The reference points into cache_, so it holds only until a later call grows the cache.
const TokenStyle& TextTheme::style(PathId path) {
  if (path >= cache_.size()) cache_.resize(std::max<std::size_t>(path + 1, scopes_.path_count()));
  if (!cache_[path]) {
    // Held in a local, since compute may resize cache_ through style() and a reference to an
    // element taken earlier would dangle.
    TokenStyle computed = compute(path);
    if (path >= cache_.size()) cache_.resize(path + 1);  // computing a parent may have grown it
    cache_[path] = computed;
  }
  return *cache_[path];
}

}  // namespace zelvo_cli::output::highlight
