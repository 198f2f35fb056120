#pragma once

// Jinja-style templates: the subset that system prompts and chat templates use.
//
//   {{ expr }}  {% if %}/{% elif %}/{% else %}/{% endif %}  {% for x in xs [if cond] %} ...
//   {% else %} {% endfor %}  {% set x = expr %}  {# comment #}  and the "-"/"+" whitespace markers.
//
// Expressions: literals (strings, integers, floats, true/false/none, lists, mappings), names,
// a.b, a['b'], a[0], a[1:-1], not/and/or, == != < <= > >=, in / not in, + - * / // %, ~,
// "x if c else y", filters (x | name(args)) and tests (x is [not] name).
//
// A template is parsed once and rendered many times; rendering does not modify it, so one
// template may be rendered from several threads at once. Templates are user-editable input:
// every failure is a TemplateError, and nesting, loop iterations and the size of strings,
// lists and output are bounded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelvo_common {

struct TemplateError {
  enum class Kind : std::uint8_t { Syntax, Render };
  Kind kind = Kind::Syntax;
  std::size_t line = 0;  // 1-based line in the template source; 0 when no line applies
  std::string detail;

  // "syntax error on line 3: ..." / "render error on line 3: ..."
  std::string message() const;
};

// A filter of the caller's own. It receives the filtered value (null when undefined) and the
// positional arguments; keyword arguments are refused for it.
using TemplateFilter = std::function<std::expected<nlohmann::ordered_json, std::string>(
    const nlohmann::ordered_json& value, std::span<const nlohmann::ordered_json> args)>;

struct TemplateOptions {
  // Drop the first line break after a block tag or comment.
  bool trim_blocks = false;
  // Drop spaces and tabs between the start of a line and a block tag or comment.
  bool lstrip_blocks = false;
  // By default one line break at the very end of the source is dropped.
  bool keep_trailing_newline = false;

  // Caller filters; a name here takes the place of a built-in filter of that name.
  std::map<std::string, TemplateFilter, std::less<>> filters;

  // Bounds for hostile templates, per rendering where they count work.
  std::size_t max_nesting = 100;            // depth of blocks, expression trees and built values
  std::size_t max_output_bytes = 64u << 20;  // all text built: the output and intermediate strings
  std::uint64_t max_steps = 1'000'000;      // loop iterations plus values copied into lists and maps
};

class Template {
 public:
  static std::expected<Template, TemplateError> parse(std::string_view source,
                                                      TemplateOptions options = {});

  // Context: an object whose members are the template's variables (null counts as empty).
  std::expected<std::string, TemplateError> render(const nlohmann::ordered_json& context) const;

  // The variables the template reads without setting them itself (with `set`, or as a loop
  // variable or `loop` inside a loop): the names a context would have to give.
  std::set<std::string> undeclared_variables() const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses and renders in one step.
std::expected<std::string, TemplateError> render_template(std::string_view source,
                                                          const nlohmann::ordered_json& context,
                                                          TemplateOptions options = {});

}  // namespace zelvo_common
