#pragma once

// The syntax tree of a parsed template, shared by the template parser and renderer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/template.hpp"

namespace zelvo_common::template_detail {

using json = nlohmann::ordered_json;

class Renderer;
class Value;

struct BuiltinFilter {
  std::string_view name;
  std::array<std::string_view, 3> params;  // named arguments after the value, in positional order
  std::size_t param_count;
  std::size_t required;
  Value (*fn)(Renderer&, const Value& value, std::span<const Value> args);
};
const BuiltinFilter* find_filter(std::string_view name);

using TestFn = bool (*)(const json*);
TestFn find_test(std::string_view name);

struct Expr {
  enum class Kind : std::uint8_t {
    Undefined, Literal, Name, Attribute, Item, Slice, Not, Negate, Plus, Binary, Compare, And, Or,
    Conditional, List, Map, Filter, Test
  };
  Kind kind = Kind::Undefined;
  std::size_t line = 0;
  std::size_t height = 1;
  std::string name;              // Name; Attribute member; Binary operator; Filter and Test name
  std::vector<std::string> ops;  // Compare: the operators between the operands
  json literal;
  std::vector<Expr> kids;  // Filter: the value, then the arguments
  const BuiltinFilter* builtin = nullptr;
  const TemplateFilter* custom = nullptr;
  TestFn test = nullptr;
  bool negated = false;  // Test: "is not"
};

struct Node {
  enum class Kind : std::uint8_t { Text, Output, If, For, Set };
  Kind kind = Kind::Text;
  std::size_t line = 0;
  std::string text;                       // Text: the text; For: the loop variable; Set: the target
  std::vector<Expr> exprs;                // Output: value; If: one condition per branch; For: iterable, filter; Set: value
  std::vector<std::vector<Node>> bodies;  // If: a body per condition, then else; For: body, else
};

std::expected<std::vector<Node>, TemplateError> parse_nodes(std::string_view source, const TemplateOptions& options);

// Context: an object or null.
std::expected<std::string, TemplateError> render_nodes(const std::vector<Node>& body, const TemplateOptions& options,
                                                       const json& context);

}  // namespace zelvo_common::template_detail
