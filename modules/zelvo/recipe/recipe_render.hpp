#pragma once

// A stored or shared recipe filled in with the user's parameter values, and the checks a recipe
// handed over by a client must pass. The recipe's YAML text is the template: its double-brace
// expressions take the values; a double-brace text that is no expression stays as written.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo/recipe/recipe.hpp"

namespace zelvo::recipe {

// The keys of the parameters that have neither a default nor a value, in parameter order.
struct MissingParameters {
  std::vector<std::string> keys;
  bool operator==(const MissingParameters&) const = default;
};

// Why rendering failed otherwise: the recipe could not be written, rendered or read back.
struct RenderFailure {
  std::string message;
  bool operator==(const RenderFailure&) const = default;
};

using RenderOutcome = std::variant<Recipe, MissingParameters, RenderFailure>;

// Every parameter needs a value or a default; the values win over the defaults, and
// `recipe_dir` holds `base_dir`. The rendered text is read back the way a recipe run reads it.
RenderOutcome render_recipe_with_values(const Recipe& recipe, const std::filesystem::path& base_dir,
                                        const std::map<std::string, std::string>& values);

// The template variables that the recipe's YAML text reads without setting them: the names a
// rendering would have to be given. Fails when the recipe cannot be written or is no template.
std::expected<std::set<std::string>, std::string> recipe_template_variables(const Recipe& recipe);

// Double-brace texts that do not compile as an expression, each made to print as written.
std::string wrap_unparsable_expressions(std::string_view text);

// The checks of a recipe from outside: at most 32 parameters and 200 select options, no default
// for a file parameter, a default for every optional one, no key twice, a definition for every
// variable that a plain `{{ name }}` (or `{{ name | filter }}`) expression reads (`recipe_dir`
// excepted), instructions or a prompt, a usable retry configuration and a non-empty response
// schema object. The first problem's text, as the recipe checks word it.
std::expected<void, std::string> validate_recipe(const Recipe& recipe);

}  // namespace zelvo::recipe
