#pragma once

// The recipe form of an extension configuration: how a recipe names, under "extensions", the
// extensions a run needs. It has the configuration form's four variants, keys and value types,
// except that "description" may be left out or null. Recipes hold their extensions in the
// configuration form, so every entry is converted once read; nothing writes the recipe form.
// Both forms are read by the one extension configuration reader, with the recipe form's rules.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/recipe/recipe_records.hpp"
#include "zelvo/recipe/recipe_yaml.hpp"

namespace zelvo::recipe {

struct RecipeExtensionConfigInternal {
  // The variant and every field but the description (its description is left empty).
  config::ExtensionConfig fields;
  // As given: absent and null are no value, the empty string is a value.
  std::optional<std::string> description;

  // The configuration form: the same variant and fields; no description becomes the empty string.
  config::ExtensionConfig to_extension_config() const&;
  config::ExtensionConfig to_extension_config() &&;

  // One entry from a whole input. Errors from JSON text end with " at line L column C"; errors
  // from YAML carry no position.
  static std::expected<RecipeExtensionConfigInternal, std::string> from_json_text(std::string_view text);
  static std::expected<RecipeExtensionConfigInternal, std::string> from_json_value(const nlohmann::ordered_json& value);
  static std::expected<RecipeExtensionConfigInternal, std::string> from_yaml_text(std::string_view text);
  static std::expected<RecipeExtensionConfigInternal, std::string> from_yaml_value(const zelvo_common::YamlNode& value);
  // As the reader of a recipe prepared for a run reads it (any scalar "type" as its text), with the
  // path of the value where reading failed.
  static std::expected<RecipeExtensionConfigInternal, PathReadError> from_recipe_value(
      const zelvo_common::YamlNode& value);

  bool operator==(const RecipeExtensionConfigInternal&) const = default;
};

// Reads one entry. The source decides how "type" is taken: a string in JSON and parsed YAML
// values, any scalar as its text read straight from YAML text (and by the run's lenient reader).
// Every other value keeps its type, so an unquoted number where a text is expected is refused, and
// from YAML a null is "unit value" in errors. Given the YAML tree the node was converted by, a
// value inside the entry that carried a YAML tag is refused.
zelvo_common::ReadResult<RecipeExtensionConfigInternal> read_recipe_extension(const zelvo_common::JsonNode& node,
                                                                              Source source,
                                                                              const RecipeYamlTree* yaml = nullptr);

// The value of a recipe's "extensions" key: null is no list; a list gives one configuration per
// entry, in order, and the first entry that fails fails the whole list; anything else is refused.
zelvo_common::ReadResult<std::optional<std::vector<config::ExtensionConfig>>> read_recipe_extension_list(
    const zelvo_common::JsonNode& node, Source source, const RecipeYamlTree* yaml = nullptr);

// The same from whole inputs, with the errors of the single-entry readers.
std::expected<std::optional<std::vector<config::ExtensionConfig>>, std::string> recipe_extension_list_from_json_text(
    std::string_view text);
std::expected<std::optional<std::vector<config::ExtensionConfig>>, std::string> recipe_extension_list_from_json_value(
    const nlohmann::ordered_json& value);
std::expected<std::optional<std::vector<config::ExtensionConfig>>, std::string> recipe_extension_list_from_yaml_value(
    const zelvo_common::YamlNode& value);

}  // namespace zelvo::recipe
