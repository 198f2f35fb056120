#pragma once

// A recipe: the parameterised task document a run starts from. Read from YAML text, JSON text,
// a parsed JSON value or a parsed YAML value; written with version, title and description
// always and every other member only when it holds a value. Reading a recipe never runs,
// opens or expands anything it names.

#include <optional>
#include <string>
#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/recipe/recipe_records.hpp"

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

// The reading-layer reader, for records that hold a recipe (a session carries one as JSON).
zelvo_common::ReadResult<Recipe> read_recipe(const zelvo_common::JsonNode& node, Source source);

void write_json(zelvo_common::JsonWriter& w, const Recipe& recipe);

}  // namespace zelvo::recipe
