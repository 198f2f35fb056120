/*
 * Uses a recipe's own YAML text as the template for its parameter values, and checks recipes
 * against that same text. Rendering, variable listing and validation each begin by writing the
 * recipe to YAML, and a failure there ends the call. Rendering and variable listing then send the
 * text through wrap_unparsable_expressions, so that double-brace text found not to compile prints
 * as written; rendering fills in the values and reads the result back as a recipe. Validation
 * scans the unwrapped text and compiles an expression only when its name has no definition. The
 * scanning helpers return views into the text, which must outlive them.
 */
#include "zelvo/recipe/recipe_render.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "zelvo-common/template.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::recipe {

namespace {

constexpr std::size_t kMaxParameters = 32;
// Summed over all parameters, whatever their input type: two parameters with 120 options each make
// 240 and fail.
constexpr std::size_t kMaxSelectOptions = 200;

// One `{{ ... }}` of the text: where it starts and ends and what stands between the braces.
struct Expression {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the closing braces
  std::string_view inner;
};

// Left to right, never across a line break, never overlapping.
std::vector<Expression> expressions_of(std::string_view text) {
  std::vector<Expression> found;
  std::size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    const std::size_t line_end = text.find('\n', at);
    const std::size_t close = text.find("}}", at + 2);
    // With no closing braces left for this opening, none are left for a later one either.
    if (close == std::string_view::npos) break;
    if (line_end != std::string_view::npos && close > line_end) {
      // The nearest closing braces are past this line, so no later opening on the line can close
      // on it; the search resumes on the next one.
      at = line_end + 1;
      continue;
    }
    // `a {{ x }} b` gives begin 2, end 9 and inner ` x `, blanks included.
    found.push_back({at, close + 2, text.substr(at + 2, close - at - 2)});
    at = close + 2;
  }
  return found;
}

bool identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// The name of a plain identifier, alone or followed by a filter.
std::optional<std::string_view> leading_name(std::string_view inner, bool filter_allowed) {
  // ` name | upper ` gives `name` when a filter is allowed and nothing otherwise; `user.name`
  // gives nothing either way, because a dot follows the name. What comes after the bar is not
  // looked at.
  std::string_view text = zelvo_common::trim_whitespace(inner);
  if (text.empty() || !identifier_start(text.front())) return std::nullopt;
  std::size_t n = 1;
  while (n < text.size() && identifier_char(text[n])) ++n;
  std::string_view rest = zelvo_common::trim_whitespace(text.substr(n));
  if (!rest.empty() && !(filter_allowed && rest.front() == '|')) return std::nullopt;
  return text.substr(0, n);
}

bool starts_with_quote(std::string_view inner) {
  std::string_view text = zelvo_common::trim_whitespace(inner);
  return !text.empty() && (text.front() == '"' || text.front() == '\'');
}

// Tries the expression alone, as a template of its own. Each doubled brace in the format string
// prints one, so ` x ` becomes `{{ x }}`.
bool compiles(std::string_view inner) {
  return zelvo_common::Template::parse(fmt::format("{{{{{}}}}}", inner)).has_value();
}

std::expected<std::string, std::string> recipe_yaml(const Recipe& recipe) {
  auto text = zelvo_common::write_yaml(zelvo_common::to_yaml_value(recipe));
  if (!text) return std::unexpected("Failed to serialize recipe: " + text.error());
  return text;
}

std::expected<void, std::string> check_parameters(const std::vector<RecipeParameter>& parameters) {
  if (parameters.size() > kMaxParameters) {
    return std::unexpected(
        fmt::format("Recipe has {} parameters but the maximum is {}.", parameters.size(), kMaxParameters));
  }
  std::size_t options = 0;
  for (const auto& p : parameters) options += p.options ? p.options->size() : 0;
  if (options > kMaxSelectOptions) {
    return std::unexpected(
        fmt::format("Recipe has {} total select options but the maximum is {}.", options, kMaxSelectOptions));
  }
  std::vector<std::string_view> file_defaults;
  std::vector<std::string_view> optional_without_default;
  // Gathered in one pass so that each message can name all offending keys in parameter order. An
  // optional file parameter cannot pass: with a default it fails the first check below, without
  // one the second.
  for (const auto& p : parameters) {
    if (p.input_type == RecipeParameterInputType::File && p.default_value) file_defaults.push_back(p.key);
    if (p.requirement == RecipeParameterRequirement::Optional && !p.default_value) {
      optional_without_default.push_back(p.key);
    }
  }
  if (!file_defaults.empty()) {
    return std::unexpected(
        fmt::format("File parameters cannot have default values to avoid importing sensitive user files: {}",
                    fmt::join(file_defaults, ", ")));
  }
  if (!optional_without_default.empty()) {
    return std::unexpected(fmt::format("Optional parameters missing default values in the recipe: {}. Please provide defaults.",
                                       fmt::join(optional_without_default, ", ")));
  }
  return {};
}

std::expected<void, std::string> check_definitions(const std::vector<RecipeParameter>& parameters,
                                                   std::string_view text) {
  // The transparent comparison lets the string_view names below be looked up without building a
  // string.
  std::set<std::string, std::less<>> keys;
  for (const auto& p : parameters) {
    if (!keys.insert(p.key).second) return std::unexpected(fmt::format("Duplicate parameter definition: {}.", p.key));
  }
  static const std::set<std::string_view> kLiterals = {"true", "false", "none", "True", "False", "None"};
  std::vector<std::string_view> missing;
  for (const auto& e : expressions_of(text)) {
    auto name = leading_name(e.inner, true);
    if (!name || *name == "recipe_dir" || kLiterals.contains(*name) || keys.contains(*name)) continue;
    // Compiling comes last, so it runs only for an undefined name that is not listed yet.
    // Double-brace text that does not compile is no expression and asks for no definition.
    if (std::ranges::find(missing, *name) == missing.end() && compiles(e.inner)) missing.push_back(*name);
  }
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("Missing definitions for parameters in the recipe file: {}.", fmt::join(missing, ", ")));
  }
  return {};
}

std::expected<void, std::string> check_structure(const Recipe& recipe) {
  auto blank = [](const std::optional<std::string>& text) {
    return !text || zelvo_common::trim_whitespace(*text).empty();
  };
  if (blank(recipe.instructions) && blank(recipe.prompt)) {
    return std::unexpected(std::string("Recipe must specify at least one of `instructions` or `prompt`."));
  }
  if (recipe.retry) {
    const auto& retry = *recipe.retry;
    std::string_view problem;
    // Only the first problem found is reported. An absent timeout passes, a timeout of 0 does not.
    if (retry.max_retries == 0) {
      problem = "max_retries must be greater than 0";
    } else if (retry.timeout_seconds && *retry.timeout_seconds == 0) {
      problem = "timeout_seconds must be greater than 0 if specified";
    } else if (retry.on_failure_timeout_seconds && *retry.on_failure_timeout_seconds == 0) {
      problem = "on_failure_timeout_seconds must be greater than 0 if specified";
    }
    if (!problem.empty()) return std::unexpected(fmt::format("Invalid retry configuration: {}", problem));
  }
  // A response without a schema passes; a schema that is present must be an object with at least
  // one member.
  if (recipe.response && recipe.response->json_schema) {
    const auto& schema = *recipe.response->json_schema;
    if (!schema.is_object()) return std::unexpected(std::string("JSON schema must be an object"));
    if (schema.empty()) return std::unexpected(std::string("Empty JSON schema is not allowed"));
  }
  return {};
}

}  // namespace

std::string wrap_unparsable_expressions(std::string_view text) {
  // Results are kept by inner text, so a repeated expression is compiled once.
  std::set<std::string_view> checked_fine;
  std::set<std::string_view> unparsable;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& e : expressions_of(text)) {
    // A bare name, or a text that opens with a quote, is left as it stands without compiling. The
    // quote rule also keeps this function from wrapping its own output again, since the inner text
    // of `{{ "{{" }}` opens with a quote.
    if (leading_name(e.inner, false) || starts_with_quote(e.inner) || checked_fine.contains(e.inner)) continue;
    if (!unparsable.contains(e.inner)) {
      if (compiles(e.inner)) {
        checked_fine.insert(e.inner);
        continue;
      }
      unparsable.insert(e.inner);
    }
    // The opening braces come from a string literal, so the rest is plain text.
    out.append(text.substr(copied, e.begin - copied));
    out.append(R"({{ "{{" }})");
    // Only the two opening braces are replaced; the rest is copied by the next append. If ` a b `
    // does not compile, `{{ a b }}` becomes `{{ "{{" }} a b }}`, which renders as `{{ a b }}`
    // again.
    copied = e.begin + 2;
  }
  out.append(text.substr(copied));
  return out;
}

RenderOutcome render_recipe_with_values(const Recipe& recipe, const std::filesystem::path& base_dir,
                                        const std::map<std::string, std::string>& values) {
  auto text = recipe_yaml(recipe);
  if (!text) return RenderFailure{std::move(text.error())};

  // The order of filling sets the precedence: defaults, then values, then `recipe_dir`, so a
  // parameter or value of that name gives way to base_dir.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  MissingParameters missing;
  for (const auto& p : recipe.parameters.value_or(std::vector<RecipeParameter>{})) {
    if (p.default_value) context[p.key] = *p.default_value;
    // The requirement plays no part here: even an optional parameter is missing when it has
    // neither a default nor a value.
    if (!p.default_value && !values.contains(p.key)) missing.keys.push_back(p.key);
  }
  if (!missing.keys.empty()) return missing;
  // Values whose key no parameter declares go in as well.
  for (const auto& [key, value] : values) context[key] = value;
  context["recipe_dir"] = base_dir.string();

  auto rendered = zelvo_common::render_template(wrap_unparsable_expressions(*text), context,
                                                zelvo_common::TemplateOptions{.keep_trailing_newline = true});
  if (!rendered) return RenderFailure{"Failed to render the recipe " + rendered.error().message()};
  auto read = read_recipe_for_run(*rendered);
  if (!read) return RenderFailure{std::move(read.error().message)};
  return std::move(*read);
}

std::expected<std::set<std::string>, std::string> recipe_template_variables(const Recipe& recipe) {
  auto text = recipe_yaml(recipe);
  if (!text) return std::unexpected(std::move(text.error()));
  // Same wrapping and options as in rendering, so both work on the same expressions. Nothing here
  // takes out `recipe_dir`, unlike in check_definitions.
  auto parsed = zelvo_common::Template::parse(wrap_unparsable_expressions(*text),
                                              zelvo_common::TemplateOptions{.keep_trailing_newline = true});
  if (!parsed) return std::unexpected(parsed.error().message());
  return parsed->undeclared_variables();
}

std::expected<void, std::string> validate_recipe(const Recipe& recipe) {
  auto text = recipe_yaml(recipe);
  if (!text) return std::unexpected(std::move(text.error()));
  // An absent list is checked as an empty one. The order of the checks decides which message a
  // recipe with several problems gets: limits and defaults, then duplicate and missing
  // definitions, then the structure.
  const auto parameters = recipe.parameters.value_or(std::vector<RecipeParameter>{});
  if (auto checked = check_parameters(parameters); !checked) return checked;
  if (auto defined = check_definitions(parameters, *text); !defined) return defined;
  return check_structure(recipe);
}

}  // namespace zelvo::recipe
