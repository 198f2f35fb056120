#include "zelvo-common/template.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zelvo-common/template_tree.hpp"

namespace zelvo_common {

std::string TemplateError::message() const {
  std::string out = kind == Kind::Syntax ? "syntax error" : "render error";
  if (line > 0) out += " on line " + std::to_string(line);
  out += ": ";
  out += detail;
  return out;
}

struct Template::Impl {
  TemplateOptions options;
  std::vector<template_detail::Node> body;
};

std::expected<Template, TemplateError> Template::parse(std::string_view source, TemplateOptions options) {
  try {
    auto impl = std::make_shared<Impl>();
    // The options move to their final place before parsing, because filter nodes point at the
    // caller filters stored in them.
    impl->options = std::move(options);
    auto body = template_detail::parse_nodes(source, impl->options);
    if (!body) return std::unexpected(body.error());
    impl->body = std::move(*body);
    return Template(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(TemplateError{TemplateError::Kind::Syntax, 0, e.what()});
  }
}

std::expected<std::string, TemplateError> Template::render(const nlohmann::ordered_json& context) const {
  if (!context.is_object() && !context.is_null()) {
    return std::unexpected(TemplateError{TemplateError::Kind::Render, 0, "the context must be an object"});
  }
  try {
    return template_detail::render_nodes(impl_->body, impl_->options, context);
  } catch (const std::exception& e) {
    return std::unexpected(TemplateError{TemplateError::Kind::Render, 0, e.what()});
  }
}

namespace {

using template_detail::Expr;
using template_detail::Node;
using Declared = std::set<std::string, std::less<>>;

void read_names(const Expr& expr, const Declared& declared, std::set<std::string>& out) {
  // Attribute, filter and test nodes use the name field too, so the kind is checked before a name
  // counts as a variable.
  if (expr.kind == Expr::Kind::Name && !declared.contains(expr.name)) out.insert(expr.name);
  for (const auto& kid : expr.kids) read_names(kid, declared, out);
}

// The declared set is taken by value: a set inside an if or loop body does not hide the same name
// after that block.
void read_names(const std::vector<Node>& body, Declared declared, std::set<std::string>& out) {
  for (const auto& node : body) {
    switch (node.kind) {
      case Node::Kind::Text:
        break;
      case Node::Kind::Output:
      case Node::Kind::If:
        for (const auto& expr : node.exprs) read_names(expr, declared, out);
        for (const auto& inner : node.bodies) read_names(inner, declared, out);
        break;
      case Node::Kind::For: {
        // The sequence is read before the loop variable exists, so "for x in x" reports x.
        if (!node.exprs.empty()) read_names(node.exprs[0], declared, out);
        Declared in_loop = declared;
        in_loop.insert(node.text);
        in_loop.insert("loop");
        // The loop condition and body see the loop names; the else body below is read with the
        // outer set.
        if (node.exprs.size() > 1) read_names(node.exprs[1], in_loop, out);
        if (!node.bodies.empty()) read_names(node.bodies[0], in_loop, out);
        if (node.bodies.size() > 1) read_names(node.bodies[1], declared, out);
        break;
      }
      case Node::Kind::Set:
        // The right side is read first, so "set x = x + 1" still reports x.
        for (const auto& expr : node.exprs) read_names(expr, declared, out);
        declared.insert(node.text);
        break;
    }
  }
}

}  // namespace

std::set<std::string> Template::undeclared_variables() const {
  std::set<std::string> out;
  read_names(impl_->body, {}, out);
  return out;
}

std::expected<std::string, TemplateError> render_template(std::string_view source, const nlohmann::ordered_json& context,
                                                          TemplateOptions options) {
  auto t = Template::parse(source, std::move(options));
  if (!t) return std::unexpected(t.error());
  return t->render(context);
}

}  // namespace zelvo_common
