/*
 * Reads a recipe's extension entries and turns them into configuration form. The inputs all end in
 * read_recipe_extension or read_recipe_extension_list; YAML is first converted to a node tree,
 * which is passed along so that tags and non-text keys can still be recognised. The source carried
 * down with a node chooses the rules handed to the shared configuration reader. A description is
 * kept beside the fields until conversion puts it into the variant.
 */
#include "zelvo/recipe/recipe_extension.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::recipe {

using config::ExtensionConfig;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::YamlNode;

namespace {

using ExtensionList = std::optional<std::vector<ExtensionConfig>>;

// A tagged YAML value cannot be held back while the entry's "type" is looked for.
constexpr std::string_view kTaggedValue = "untagged and internally tagged enums do not support enum input";

ReadResult<void> refuse_tags(const RecipeYamlTree& yaml, const JsonNode& value) {
  if (yaml.holds_tag(value)) return std::unexpected(ReadError{std::string(kTaggedValue), value.end_offset()});
  return {};
}

// Only straight YAML text lets any scalar be the tag: an unquoted 5 under "type" is taken as the
// text 5 there, while JSON and parsed YAML values need a string. Both YAML sources turn
// yaml_errors on.
config::ExtensionReadRules recipe_rules(Source source, const RecipeYamlTree* yaml) {
  config::ExtensionReadRules rules;
  rules.form = config::ExtensionForm::Recipe;
  rules.tag = source == Source::YamlText ? config::ExtensionTagRule::AnyScalar : config::ExtensionTagRule::Text;
  rules.yaml_errors = source != Source::Json;
  // The two callbacks hold the tree's address, not a copy, so these rules must not be used after
  // the tree is gone.
  if (yaml != nullptr) {
    rules.check_value = [yaml](const JsonNode& value) { return refuse_tags(*yaml, value); };
    rules.non_text_key = [yaml](const zelvo_common::JsonMember& member) { return yaml->non_text_key(member); };
  }
  return rules;
}

// Hands the reader the converted node together with its tree. The tree arrives by reference, so
// what a reader returns must not hold its address.
template <class F>
auto read_yaml_with(const YamlNode& value, Source source, YamlRole role, F&& reader) {
  return read_yaml_tree(
      value, [&](const JsonNode& node, const RecipeYamlTree& tree) { return reader(node, source, &tree); }, role);
}

}  // namespace

ExtensionConfig RecipeExtensionConfigInternal::to_extension_config() const& {
  // The temporary copy picks the && overload, so this delegates rather than calling itself, and
  // the original is left as it was.
  return RecipeExtensionConfigInternal(*this).to_extension_config();
}

ExtensionConfig RecipeExtensionConfigInternal::to_extension_config() && {
  ExtensionConfig out = std::move(fields);
  // One visitor serves all the variant's alternatives, as each has a description. Absent and empty
  // both come out as empty text, so that difference ends here.
  std::visit([&](auto& kind) { kind.description = std::move(description).value_or(std::string()); }, out.variant());
  return out;
}

ReadResult<RecipeExtensionConfigInternal> read_recipe_extension(const JsonNode& node, Source source,
                                                                const RecipeYamlTree* yaml) {
  // A tag on the entry itself is refused before any field is read; check_value in the rules is for
  // the values inside.
  if (yaml != nullptr && yaml->tagged(node)) {
    return std::unexpected(ReadError{std::string(kTaggedValue), node.end_offset()});
  }
  std::optional<std::string> description;
  ZELVO_TRY(auto fields, ExtensionConfig::read_with(node, recipe_rules(source, yaml), &description));
  return RecipeExtensionConfigInternal{std::move(fields), std::move(description)};
}

ReadResult<ExtensionList> read_recipe_extension_list(const JsonNode& node, Source source, const RecipeYamlTree* yaml) {
  if (node.is_null()) return ExtensionList();
  // All entries are read before any is converted, so a failure returns no partial list. An empty
  // list gives a list without entries, unlike null, which gives no list.
  ZELVO_TRY(auto entries, zelvo_common::read_list<RecipeExtensionConfigInternal>(
                              node, [&](const JsonNode& e) { return read_recipe_extension(e, source, yaml); }));
  std::vector<ExtensionConfig> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry).to_extension_config());
  return ExtensionList(std::move(out));
}

std::expected<RecipeExtensionConfigInternal, std::string> RecipeExtensionConfigInternal::from_json_text(
    std::string_view text) {
  return zelvo_common::read_from_text(text, [](const JsonNode& n) { return read_recipe_extension(n, Source::Json); });
}

std::expected<RecipeExtensionConfigInternal, std::string> RecipeExtensionConfigInternal::from_json_value(
    const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value,
                                       [](const JsonNode& n) { return read_recipe_extension(n, Source::Json); });
}

std::expected<RecipeExtensionConfigInternal, std::string> RecipeExtensionConfigInternal::from_yaml_text(
    std::string_view text) {
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return without_path(read_yaml_with(*doc, Source::YamlText, YamlRole::ExtensionEntry, read_recipe_extension));
}

std::expected<RecipeExtensionConfigInternal, std::string> RecipeExtensionConfigInternal::from_yaml_value(
    const YamlNode& value) {
  return without_path(read_yaml_with(value, Source::YamlValue, YamlRole::ExtensionEntry, read_recipe_extension));
}

std::expected<RecipeExtensionConfigInternal, PathReadError> RecipeExtensionConfigInternal::from_recipe_value(
    const YamlNode& value) {
  // YamlText is passed although the value is already parsed, because that source selects the
  // any-scalar rule for "type".
  return read_yaml_with(value, Source::YamlText, YamlRole::ExtensionEntry, read_recipe_extension);
}

std::expected<ExtensionList, std::string> recipe_extension_list_from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text,
                                      [](const JsonNode& n) { return read_recipe_extension_list(n, Source::Json); });
}

std::expected<ExtensionList, std::string> recipe_extension_list_from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value,
                                       [](const JsonNode& n) { return read_recipe_extension_list(n, Source::Json); });
}

std::expected<ExtensionList, std::string> recipe_extension_list_from_yaml_value(const YamlNode& value) {
  return without_path(read_yaml_with(value, Source::YamlValue, YamlRole::ExtensionList,
                                     [](const JsonNode& n, Source source, const RecipeYamlTree* yaml) {
                                       return read_recipe_extension_list(n, source, yaml);
                                     }));
}

}  // namespace zelvo::recipe
