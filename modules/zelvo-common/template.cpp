#include "zelvo-common/template.hpp"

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

std::expected<std::string, TemplateError> render_template(std::string_view source, const nlohmann::ordered_json& context,
                                                          TemplateOptions options) {
  auto t = Template::parse(source, std::move(options));
  if (!t) return std::unexpected(t.error());
  return t->render(context);
}

}  // namespace zelvo_common
