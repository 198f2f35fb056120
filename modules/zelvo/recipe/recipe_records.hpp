#pragma once

// The small records inside a recipe: run settings, author, response schema, sub-recipes, retry
// with its success checks, and parameters. Each is read from JSON (text or value) and YAML (text
// or parsed value) and written in one form for every output. A recipe file is outside input:
// reading only converts; no command runs, no path is opened and nothing is expanded.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::recipe {

// Where a record is read from: JSON (which also takes the array form), a parsed YAML value, or
// YAML text read straight into a record (and the lenient reader of a whole recipe document), where
// a number, boolean or null in a text field is taken as its text.
using Source = zelvo_common::Source;

struct Settings {
  std::optional<std::string> zelvo_provider;
  std::optional<std::string> zelvo_model;
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_turns;
  bool operator==(const Settings&) const = default;
};

struct Author {
  std::optional<std::string> contact;
  std::optional<std::string> metadata;
  bool operator==(const Author&) const = default;
};

// The JSON schema a recipe run's final answer must follow.
struct Response {
  std::optional<nlohmann::ordered_json> json_schema;
  bool operator==(const Response&) const = default;
};

struct SubRecipe {
  std::string name;
  std::string path;  // kept as written; resolved only by whoever runs the sub-recipe
  // Fixed values handed to the sub-recipe; any JSON value given is held as its text.
  std::optional<std::map<std::string, std::string>> values;
  bool sequential_when_repeated = false;
  std::optional<std::string> description;
  bool operator==(const SubRecipe&) const = default;
};

// A shell command whose success marks a run as successful; the only kind of check there is.
struct SuccessCheck {
  std::string command;
  bool operator==(const SuccessCheck&) const = default;
};

struct RetryConfig {
  std::uint32_t max_retries = 0;
  std::vector<SuccessCheck> checks;
  std::optional<std::string> on_failure;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint64_t> on_failure_timeout_seconds;
  bool operator==(const RetryConfig&) const = default;
};

// In declaration order, which is also the order in which errors list the names.
enum class RecipeParameterInputType : std::uint8_t { String, Number, Boolean, Date, File, Select };
inline constexpr std::array<std::string_view, 6> kInputTypeNames = {"string", "number", "boolean",
                                                                     "date",   "file",   "select"};
enum class RecipeParameterRequirement : std::uint8_t { Required, Optional, UserPrompt };
inline constexpr std::array<std::string_view, 3> kRequirementNames = {"required", "optional", "user_prompt"};

std::string_view input_type_name(RecipeParameterInputType t);
std::string_view requirement_name(RecipeParameterRequirement r);

struct RecipeParameter {
  std::string key;
  RecipeParameterInputType input_type = RecipeParameterInputType::String;
  RecipeParameterRequirement requirement = RecipeParameterRequirement::Required;
  std::string description;
  std::optional<std::string> default_value;  // the "default" key
  std::optional<std::vector<std::string>> options;
  bool operator==(const RecipeParameter&) const = default;
};

// Readers of the reading layer, for records nested in other records (the recipe document).
zelvo_common::ReadResult<Settings> read_settings(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<Author> read_author(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<Response> read_response(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<SubRecipe> read_sub_recipe(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<SuccessCheck> read_success_check(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<RetryConfig> read_retry_config(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<RecipeParameter> read_recipe_parameter(const zelvo_common::JsonNode& node, Source source);
zelvo_common::ReadResult<RecipeParameterInputType> read_input_type(const zelvo_common::JsonNode& node,
                                                                   Source source);
zelvo_common::ReadResult<RecipeParameterRequirement> read_requirement(const zelvo_common::JsonNode& node,
                                                                      Source source);

// The reader of each record type above, for the whole-input conveniences below.
template <class T>
zelvo_common::ReadResult<T> read_record(const zelvo_common::JsonNode& node, Source source);

// The members of a record by the rules of its source: JSON also takes the array form (a shorter
// array may leave out only the slots in `defaulted`); YAML takes a mapping only, and an empty node
// as an empty mapping.
zelvo_common::ReadResult<zelvo_common::Fields> scan_record(const zelvo_common::JsonNode& node,
                                                           std::initializer_list<std::string_view> names,
                                                           std::string_view expecting, Source source,
                                                           zelvo_common::DefaultedSlots defaulted = {});
// A text field: a string; read straight from YAML text, any scalar as its text.
zelvo_common::ReadResult<std::string> read_text(const zelvo_common::JsonNode& node, Source source);

// A parsed YAML value as a tree for the reading layer, with YAML tags looked through at every level.
zelvo_common::ReadResult<zelvo_common::JsonDocument> yaml_record_node(const zelvo_common::YamlNode& value);

// Errors from text end with " at line L column C".
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text, [](const zelvo_common::JsonNode& n) { return read_record<T>(n, Source::Json); });
}
template <class T>
std::expected<T, std::string> from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value,
                                       [](const zelvo_common::JsonNode& n) { return read_record<T>(n, Source::Json); });
}
template <class T>
std::expected<T, std::string> from_yaml_value(const zelvo_common::YamlNode& value) {
  auto node = yaml_record_node(value);
  if (!node) return std::unexpected(std::move(node.error().message));
  auto v = read_record<T>(*node, Source::YamlValue);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}
template <class T>
std::expected<T, std::string> from_yaml_text(std::string_view text) {
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto node = yaml_record_node(*doc);
  if (!node) return std::unexpected(std::move(node.error().message));
  auto v = read_record<T>(*node, Source::YamlText);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}

// Written forms: keys in declaration order; fields without a value are left out, except
// SubRecipe's "values" (null when none).
void write_json(zelvo_common::JsonWriter& w, const Settings& v);
void write_json(zelvo_common::JsonWriter& w, const Author& v);
void write_json(zelvo_common::JsonWriter& w, const Response& v);
void write_json(zelvo_common::JsonWriter& w, const SubRecipe& v);
void write_json(zelvo_common::JsonWriter& w, const SuccessCheck& v);
void write_json(zelvo_common::JsonWriter& w, const RetryConfig& v);
void write_json(zelvo_common::JsonWriter& w, const RecipeParameter& v);

}  // namespace zelvo::recipe
