/*
 * Reads recipes from JSON and YAML and writes them back as JSON. Every read takes the same steps:
 * the record's fields are matched to slots, the given values are converted in document order, and
 * only then are the required fields checked, so a bad value is reported before a missing title.
 * YAML is first converted to JSON nodes through a tree that can also add the path to an error. The
 * public functions differ in the input they take, in whether they look under a "recipe" key, and
 * in whether the error keeps its path.
 */
#include "zelvo/recipe/recipe.hpp"

#include <nlohmann/json.hpp>

#include "zelvo/recipe/recipe_extension.hpp"

namespace zelvo::recipe {

using zelvo_common::assign;
using zelvo_common::assign_optional;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::YamlNode;

namespace {

// The order must match the list of names in `scan_recipe`, because a name's position there is its
// slot: "author" is the ninth name and `kAuthor` is 8. A new field needs an enumerator, a name at
// the same position, a case in `read_members` and a line in `write_json`.
enum Slot : std::size_t {
  kVersion,
  kTitle,
  kDescription,
  kInstructions,
  kPrompt,
  kExtensions,
  kSettings,
  kActivities,
  kAuthor,
  kParameters,
  kResponse,
  kSubRecipes,
  kRetry,
};

ReadResult<Fields> scan_recipe(const JsonNode& node, Source source) {
  // In the array form only the version and the extensions may be left out at the end.
  return scan_record(node,
                     {"version", "title", "description", "instructions", "prompt", "extensions", "settings",
                      "activities", "author", "parameters", "response", "sub_recipes", "retry"},
                     "struct Recipe", source, zelvo_common::DefaultedSlots::of({kVersion, kExtensions}));
}

// Every member given, in document order; the first bad value ends the read.
ReadResult<void> read_members(const Fields& fields, Source source, const RecipeYamlTree* yaml, Recipe& out) {
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  // Turns a reader of one element into a reader of a whole list; the element type is taken from
  // what that reader returns.
  auto list_of = [](auto element) {
    return [element](const JsonNode& n) {
      using T = typename decltype(element(n))::value_type;
      return zelvo_common::read_list<T>(n, element);
    };
  };
  // Binds `source` to a two-argument reader, giving the one-argument form that `assign_optional`
  // and `list_of` are handed. The two combine: `list_of(with_source(read_sub_recipe))` reads each
  // element with the same source.
  auto with_source = [source](auto reader) { return [source, reader](const JsonNode& n) { return reader(n, source); }; };
  return fields.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case kVersion:
        return assign(out.version, v, text);
      case kTitle:
        return assign(out.title, v, text);
      case kDescription:
        return assign(out.description, v, text);
      case kInstructions:
        return assign_optional(out.instructions, v, text);
      case kPrompt:
        return assign_optional(out.prompt, v, text);
      case kExtensions:
        // Extensions alone also receive the YAML tree, which is null when the input was JSON.
        return assign(out.extensions, v, [&](const JsonNode& n) { return read_recipe_extension_list(n, source, yaml); });
      case kSettings:
        return assign_optional(out.settings, v, with_source(read_settings));
      case kActivities:
        return assign_optional(out.activities, v, list_of(text));
      case kAuthor:
        return assign_optional(out.author, v, with_source(read_author));
      case kParameters:
        return assign_optional(out.parameters, v, list_of(with_source(read_recipe_parameter)));
      case kResponse:
        return assign_optional(out.response, v, with_source(read_response));
      case kSubRecipes:
        return assign_optional(out.sub_recipes, v, list_of(with_source(read_sub_recipe)));
      // Stands for `kRetry`, the one slot without a case above; a slot added without its own case
      // would be read as a retry configuration.
      default:
        return assign_optional(out.retry, v, with_source(read_retry_config));
    }
  });
}

ReadResult<void> check_required(const Fields& fields) { return fields.check_required({kTitle, kDescription}); }

// A whole YAML document. The top-level entries are converted one by one, so that a key that is not
// text fails the read only where it stands: a bad value before it is reported first.
std::expected<Recipe, PathReadError> read_yaml_document(const YamlNode& document, Source source) {
  // Anything but a mapping, such as the array form, has no keys to convert one by one and is
  // converted whole.
  if (!document.untagged().is_mapping()) {
    return read_yaml_tree(document,
                          [source](const JsonNode& node, const RecipeYamlTree& tree) { return read_recipe(node, source, &tree); });
  }
  RecipeYamlTree tree;
  std::optional<ReadError> stopped;
  // Conversion ends at the first key that is not text and leaves the reason in `stopped`; `root`
  // then holds only the entries before it.
  const JsonNode root = tree.convert_entries(document, stopped);
  auto fail = [&](ReadError error) { return std::unexpected(tree.with_path(std::move(error))); };
  auto fields = scan_recipe(root, source);
  if (!fields) return fail(std::move(fields.error()));
  Recipe out;
  if (auto ok = read_members(*fields, source, &tree, out); !ok) return fail(std::move(ok.error()));
  // Checked after the members, so that a bad value before the key wins, and ahead of the required
  // fields, since a title or description may merely stand behind the key that ended the
  // conversion.
  if (stopped) return fail(std::move(*stopped));
  if (auto ok = check_required(*fields); !ok) return fail(std::move(ok.error()));
  return out;
}

// The value under a top-level "recipe" key, when the document has one.
const YamlNode* nested_recipe(const YamlNode& document) { return document.untagged().find("recipe"); }

// An unset list leaves its key out, while a set but empty one is written as `[]`. Strings are
// written directly; other element types need a `write_json` overload.
template <class T>
void write_list(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& list) {
  if (!list) return;
  w.key(key);
  w.begin_array();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.string(item);
    } else {
      write_json(w, item);
    }
  }
  w.end_array();
}

template <class T>
void write_record(JsonWriter& w, std::string_view key, const std::optional<T>& record) {
  if (!record) return;
  w.key(key);
  write_json(w, *record);
}

}  // namespace

ReadResult<Recipe> read_recipe(const JsonNode& node, Source source, const RecipeYamlTree* yaml) {
  ZELVO_TRY(auto fields, scan_recipe(node, source));
  Recipe out;
  ZELVO_CHECK(read_members(fields, source, yaml, out));
  ZELVO_CHECK(check_required(fields));
  return out;
}

std::expected<Recipe, std::string> recipe_from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text, [](const JsonNode& n) { return read_recipe(n, Source::Json); });
}

std::expected<Recipe, std::string> recipe_from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, [](const JsonNode& n) { return read_recipe(n, Source::Json); });
}

// Takes the whole document as the recipe: unlike `recipe_from_content`, it does not look under a
// "recipe" key.
std::expected<Recipe, std::string> recipe_from_yaml_text(std::string_view text) {
  auto document = zelvo_common::parse_yaml(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return without_path(read_yaml_document(*document, Source::YamlText));
}

std::expected<Recipe, std::string> recipe_from_yaml_value(YamlNode value) {
  return without_path(read_yaml_document(value, Source::YamlValue));
}

std::expected<Recipe, PathReadError> recipe_from_yaml_value_with_path(const YamlNode& value) {
  return read_yaml_document(value, Source::YamlValue);
}

// Takes an already parsed document but reads it under the rules for YAML text, where
// `recipe_from_yaml_value_with_path` uses those for YAML values.
std::expected<Recipe, PathReadError> recipe_from_yaml_lenient(const YamlNode& document) {
  return read_yaml_document(document, Source::YamlText);
}

std::expected<Recipe, std::string> recipe_from_content(std::string_view text) {
  auto document = zelvo_common::parse_yaml(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // A "recipe" key decides the matter: its siblings are ignored, and if its value fails to read,
  // the outer document is not tried instead. The pointer leads into `document`, which must stay
  // alive during the read.
  if (const YamlNode* recipe = nested_recipe(*document)) return recipe_from_yaml_value(*recipe);
  return without_path(read_yaml_document(*document, Source::YamlText));
}

std::expected<Recipe, PathReadError> read_recipe_for_run(std::string_view text) {
  auto document = zelvo_common::parse_yaml(text);
  // The text did not parse, so there is no place within a recipe to point to and the path stays
  // empty.
  if (!document) return std::unexpected(PathReadError{std::move(document.error()), {}});
  if (const YamlNode* recipe = nested_recipe(*document)) return recipe_from_yaml_value_with_path(*recipe);
  return recipe_from_yaml_lenient(*document);
}

// Keys come out in this fixed order, whatever order the recipe was read in.
void write_json(JsonWriter& w, const Recipe& recipe) {
  w.begin_object();
  w.member("version", recipe.version);
  w.member("title", recipe.title);
  w.member("description", recipe.description);
  w.member_if("instructions", recipe.instructions);
  w.member_if("prompt", recipe.prompt);
  write_list(w, "extensions", recipe.extensions);
  write_record(w, "settings", recipe.settings);
  write_list(w, "activities", recipe.activities);
  write_record(w, "author", recipe.author);
  write_list(w, "parameters", recipe.parameters);
  write_record(w, "response", recipe.response);
  write_list(w, "sub_recipes", recipe.sub_recipes);
  write_record(w, "retry", recipe.retry);
  w.end_object();
}

}  // namespace zelvo::recipe
