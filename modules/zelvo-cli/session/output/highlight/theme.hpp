#pragma once

// Colour themes in the TextMate JSON form ("tokenColors" rules of scope selectors with a
// foreground and a font style) and the style they give each scope path. A style is worked out
// once per path: the parent path's style, overridden by the most specific rules that match the
// path's innermost scope.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/session/output/highlight/scope_table.hpp"

namespace zelvo_cli::output::highlight {

enum class ColourKind : std::uint8_t { Default, Rgb, Palette };

struct TokenStyle {
  ColourKind colour = ColourKind::Default;
  // 0xRRGGBB for Rgb; 0-15 (the terminal's own colours) for Palette.
  std::uint32_t value = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;

  bool plain() const { return colour == ColourKind::Default && !bold && !italic && !underline && !strikethrough; }
  friend bool operator==(const TokenStyle&, const TokenStyle&) = default;
};

// The terminal escape sequence that sets the style (after a reset); empty for the plain style.
std::string style_escape(const TokenStyle& style);
inline constexpr std::string_view kStyleReset = "\x1b[0m";

class TextTheme {
 public:
  // The theme of the JSON text, or nothing when it is no theme. Foregrounds are "#RGB",
  // "#RRGGBB" or "#RRGGBBAA" (the alpha ignored) or "ansi:N" for colour N of the terminal's
  // sixteen; a foreground equal to the theme's default text colour is left to the terminal.
  static std::unique_ptr<TextTheme> parse(std::string_view json_text, ScopeTable& scopes);

  const TokenStyle& style(PathId path);

 private:
  struct Rule {
    std::vector<std::string> parents;  // outermost first
    std::string leaf;
    std::size_t leaf_segments = 0;
    std::optional<TokenStyle> foreground;  // only its colour is used
    std::optional<TokenStyle> font;        // only its attributes are used
    std::size_t order = 0;
  };

  explicit TextTheme(ScopeTable& scopes) : scopes_(scopes) {}
  void add_rule(std::string_view selector, const std::optional<TokenStyle>& foreground,
                const std::optional<TokenStyle>& font, std::size_t order);
  bool parents_match(const Rule& rule, PathId path) const;
  TokenStyle compute(PathId path);

  ScopeTable& scopes_;
  std::vector<Rule> rules_;
  std::vector<std::optional<TokenStyle>> cache_;
};

// Whether `scope` is `prefix` or begins with `prefix` followed by a dot.
bool scope_has_prefix(std::string_view scope, std::string_view prefix);

}  // namespace zelvo_cli::output::highlight
