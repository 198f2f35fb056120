#pragma once

// A recipe: the parameterised task document a run starts from. Read from YAML text, JSON text,
// a parsed JSON value or a parsed YAML value; written with version, title and description
// always and every other member only when it holds a value. Reading a recipe never runs,
// opens or expands anything it names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/recipe/recipe_records.hpp"
#include "zelvo/recipe/recipe_yaml.hpp"

namespace zelvo::recipe {

struct Recipe {
  std::string version = "1.0.0";
  std::string title;
  std::string description;
  std::optional<std::string> instructions;
  std::optional<std::string> prompt;
  // Held in configuration form; the document gives them in the recipe form.
  std::optional<std::vector<config::ExtensionConfig>> extensions;
  std::optional<Settings> settings;
  std::optional<std::vector<std::string>> activities;
  std::optional<Author> author;
  std::optional<std::vector<RecipeParameter>> parameters;
  std::optional<Response> response;
  std::optional<std::vector<SubRecipe>> sub_recipes;
  std::optional<RetryConfig> retry;
  bool operator==(const Recipe&) const = default;
};

// The reading-layer reader, for records that hold a recipe (a session carries one as JSON). Given
// the YAML tree the node was converted by, values under a YAML tag in extension entries are refused.
zelvo_common::ReadResult<Recipe> read_recipe(const zelvo_common::JsonNode& node, Source source,
                                             const RecipeYamlTree* yaml = nullptr);

// Errors from JSON text end with " at line L column C".
std::expected<Recipe, std::string> recipe_from_json_text(std::string_view text);
std::expected<Recipe, std::string> recipe_from_json_value(const nlohmann::ordered_json& value);
// YAML text read straight into a recipe: where a text is expected, any scalar is taken as its text.
std::expected<Recipe, std::string> recipe_from_yaml_text(std::string_view text);
// A parsed YAML value handed over: scalars count by the kind the YAML parser resolved.
std::expected<Recipe, std::string> recipe_from_yaml_value(zelvo_common::YamlNode value);
// The same for a value that stays with the caller; an error comes with the path of the value
// where reading failed.
std::expected<Recipe, PathReadError> recipe_from_yaml_value_with_path(const zelvo_common::YamlNode& value);
// The lenient reader of a whole document, for running a recipe: in text fields a number or boolean
// is taken as its text, and null in version, title or description as "null".
std::expected<Recipe, PathReadError> recipe_from_yaml_lenient(const zelvo_common::YamlNode& document);

// A recipe file's text. When its top-level mapping holds "recipe", the recipe is that key's value,
// read as a parsed YAML value (the file's other keys play no part); otherwise the whole text is read
// straight as YAML text.
std::expected<Recipe, std::string> recipe_from_content(std::string_view text);
// The rendered text of a recipe run: under a top-level "recipe" key read as a parsed YAML value,
// otherwise as a whole by the lenient reader. Errors come with the path of the failing value.
std::expected<Recipe, PathReadError> read_recipe_for_run(std::string_view text);

void write_json(zelvo_common::JsonWriter& w, const Recipe& recipe);

}  // namespace zelvo::recipe
