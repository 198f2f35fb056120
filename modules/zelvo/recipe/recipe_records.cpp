/*
 * Reads and writes the smaller records a recipe is made of. Each record type has a describe
 * overload that lists its keys and members as a table, and the shared reader and writer both work
 * from that table, so input and output stay in step. SuccessCheck is the exception: its table only
 * points to a hand-written reader, and its writer is hand-written too. The source passed with a
 * node decides how texts are taken and, in scan_record, whether an array may stand for a record.
 */
#include "zelvo/recipe/recipe_records.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "zelvo-common/record_table.hpp"

namespace zelvo::recipe {

using zelvo_common::Described;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;
using zelvo_common::YamlNode;

namespace {

// Both spellings are accepted on reading, but the writer uses only the first, so a check read as
// "shell" is written back as "Shell".
constexpr std::array<std::string_view, 2> kCheckTags = {"Shell", "shell"};
constexpr std::string_view kCheckExpecting = "internally tagged enum SuccessCheck";
constexpr std::string_view kShellExpecting = "struct variant SuccessCheck::Shell";

// Sub-recipe values keep whatever was given, as text: strings bare, everything else as JSON.
ReadResult<std::map<std::string, std::string>> read_values(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& m : node.as_object()) {
    std::string text;
    if (m.value.is_string()) {
      text = m.value.as_string();
    } else if (auto scalar = zelvo_common::scalar_as_text(m.value)) {
      text = std::move(*scalar);
    } else {
      // Lists and mappings get here: [1, 2] is stored as the text [1,2].
      text = zelvo_common::to_compact_text(m.value.to_json());
    }
    // A key met twice keeps its later value. The map sorts by key, so the document's order is not
    // kept.
    out.insert_or_assign(std::string(m.key), std::move(text));
  }
  return out;
}

}  // namespace

// --- the records -------------------------------------------------------------------------------

constexpr auto describe(Described<RecipeParameterInputType>) {
  return zelvo_common::table::enumeration<RecipeParameterInputType>(kInputTypeNames);
}
constexpr auto describe(Described<RecipeParameterRequirement>) {
  return zelvo_common::table::enumeration<RecipeParameterRequirement>(kRequirementNames);
}
// Tagged by "type", read by hand below.
constexpr auto describe(Described<SuccessCheck>) { return zelvo_common::table::codec<SuccessCheck>(read_success_check); }

constexpr auto describe(Described<Settings>) {
  using namespace zelvo_common::table;
  return record<Settings>("struct Settings", optional("zelvo_provider", &Settings::zelvo_provider),
                          optional("zelvo_model", &Settings::zelvo_model),
                          optional("temperature", &Settings::temperature), optional("max_turns", &Settings::max_turns))
      .array_form();
}

constexpr auto describe(Described<Author>) {
  using namespace zelvo_common::table;
  return record<Author>("struct Author", optional("contact", &Author::contact),
                        optional("metadata", &Author::metadata))
      .array_form();
}

constexpr auto describe(Described<Response>) {
  using namespace zelvo_common::table;
  return record<Response>("struct Response", optional("json_schema", &Response::json_schema)).array_form();
}

constexpr auto describe(Described<SubRecipe>) {
  using namespace zelvo_common::table;
  // read_values replaces the usual typed reading of a map, so a number such as 3 under "values"
  // becomes the text 3 instead of being refused. "sequential_when_repeated" may be left out, while
  // "name" and "path" may not.
  return record<SubRecipe>("struct SubRecipe", required("name", &SubRecipe::name), required("path", &SubRecipe::path),
                           optional("values", &SubRecipe::values).read_with(read_values).null_when_absent(),
                           defaulted("sequential_when_repeated", &SubRecipe::sequential_when_repeated),
                           optional("description", &SubRecipe::description))
      .array_form();
}

constexpr auto describe(Described<RetryConfig>) {
  using namespace zelvo_common::table;
  using R = RetryConfig;
  // Both "max_retries" and "checks" have to be given, and leaving out either fails the read; the
  // other three keys may be missing.
  return record<R>("struct RetryConfig", required("max_retries", &R::max_retries), required("checks", &R::checks),
                   optional("on_failure", &R::on_failure), optional("timeout_seconds", &R::timeout_seconds),
                   optional("on_failure_timeout_seconds", &R::on_failure_timeout_seconds))
      .array_form();
}

constexpr auto describe(Described<RecipeParameter>) {
  using namespace zelvo_common::table;
  using P = RecipeParameter;
  // The "default" key is held in default_value because default is a C++ keyword. The first four
  // keys, the description among them, have to be given.
  return record<P>("struct RecipeParameter", required("key", &P::key), required("input_type", &P::input_type),
                   required("requirement", &P::requirement), required("description", &P::description),
                   optional("default", &P::default_value), optional("options", &P::options))
      .array_form();
}

// --- readers -----------------------------------------------------------------------------------

ReadResult<Fields> scan_record(const JsonNode& node, std::initializer_list<std::string_view> names,
                               std::string_view expecting, Source source, zelvo_common::DefaultedSlots defaulted) {
  // YAML has no array form of a record, and an empty node stands for an empty mapping.
  if (source != Source::Json) return Fields::scan_mapping(node, names, expecting);
  // Only JSON gets here, where a record may be an object or an array; the defaulted slots are
  // handed on only on this path.
  return Fields::scan_map_or_seq(node, names, expecting, defaulted);
}

ReadResult<std::string> read_text(const JsonNode& node, Source source) {
  return zelvo_common::read_text_field(node, source);
}

std::string_view input_type_name(RecipeParameterInputType t) { return zelvo_common::described_name(t); }
std::string_view requirement_name(RecipeParameterRequirement r) { return zelvo_common::described_name(r); }

ReadResult<zelvo_common::JsonDocument> yaml_record_node(const YamlNode& value) { return zelvo_common::yaml_to_record_tree(value); }

// The template's body is in this source file, so other source files can use only the types
// instantiated below. A new record type needs its own line there, or callers elsewhere fail to
// link.
template <class T>
ReadResult<T> read_record(const JsonNode& node, Source source) {
  return zelvo_common::read_described<T>(node, source);
}
template ReadResult<Settings> read_record(const JsonNode&, Source);
template ReadResult<Author> read_record(const JsonNode&, Source);
template ReadResult<Response> read_record(const JsonNode&, Source);
template ReadResult<SubRecipe> read_record(const JsonNode&, Source);
// This one goes through the codec table to read_success_check, so that function must not call
// read_record for SuccessCheck, or the two would call each other without end.
template ReadResult<SuccessCheck> read_record(const JsonNode&, Source);
template ReadResult<RetryConfig> read_record(const JsonNode&, Source);
template ReadResult<RecipeParameter> read_record(const JsonNode&, Source);

ReadResult<Settings> read_settings(const JsonNode& node, Source source) { return read_record<Settings>(node, source); }
ReadResult<Author> read_author(const JsonNode& node, Source source) { return read_record<Author>(node, source); }
ReadResult<Response> read_response(const JsonNode& node, Source source) { return read_record<Response>(node, source); }
ReadResult<SubRecipe> read_sub_recipe(const JsonNode& node, Source source) {
  return read_record<SubRecipe>(node, source);
}
ReadResult<RetryConfig> read_retry_config(const JsonNode& node, Source source) {
  return read_record<RetryConfig>(node, source);
}
ReadResult<RecipeParameter> read_recipe_parameter(const JsonNode& node, Source source) {
  return read_record<RecipeParameter>(node, source);
}
ReadResult<RecipeParameterInputType> read_input_type(const JsonNode& node, Source source) {
  return zelvo_common::read_described<RecipeParameterInputType>(node, source);
}
ReadResult<RecipeParameterRequirement> read_requirement(const JsonNode& node, Source source) {
  return zelvo_common::read_described<RecipeParameterRequirement>(node, source);
}

// A check comes as a mapping or as an array: {"type": "Shell", "command": "make test"} and
// ["Shell", "make test"] both give the command "make test".
ReadResult<SuccessCheck> read_success_check(const JsonNode& node, Source source) {
  if (node.is_array()) {
    // Tag first, then the variant's one field.
    const auto& items = node.as_array();
    if (items.empty()) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
    if (!items[0].is_string()) return std::unexpected(zelvo_common::invalid_type(items[0], "variant identifier"));
    // The result is unused because there is only one variant; the call is needed to refuse any
    // other tag.
    ZELVO_TRY([[maybe_unused]] auto kind, zelvo_common::read_unit_variant(items[0], kCheckTags));
    // The lengths reported leave out the tag: ["Shell"] counts as 0 elements and, in the next
    // check, ["Shell", "a", "b"] as 2.
    if (items.size() < 2) {
      return std::unexpected(
          zelvo_common::invalid_length(0, fmt::format("{} with 1 element", kShellExpecting), node.end_offset()));
    }
    if (items.size() > 2) {
      return std::unexpected(zelvo_common::invalid_length(items.size() - 1, "1 element in sequence", node.end_offset()));
    }
    ZELVO_TRY(auto command, read_text(items[1], source));
    return SuccessCheck{std::move(command)};
  }
  // The tag is checked before the fields, so an unknown type is the error reported even when the
  // command is missing too.
  ZELVO_TRY([[maybe_unused]] auto kind, zelvo_common::read_tag(node, "type", kCheckTags, kCheckExpecting));
  // The tag is not one of the variant's names, so the scan skips it wherever it stands.
  ZELVO_TRY(auto fields, Fields::scan(node, {"command"}, kShellExpecting));
  // Index 0 is "command", the only name given to the scan; without it the read fails.
  ZELVO_TRY(auto command, fields.required(0, [source](const JsonNode& n) { return read_text(n, source); }));
  return SuccessCheck{std::move(command)};
}

// --- writers -----------------------------------------------------------------------------------

void write_json(JsonWriter& w, const Settings& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const Author& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const Response& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const SubRecipe& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const RetryConfig& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const RecipeParameter& v) { zelvo_common::write_described(w, v); }

// Written by hand, since the codec table names only a reader. A check that was read from an array
// also comes out as an object, with "type" first.
void write_json(JsonWriter& w, const SuccessCheck& v) {
  w.begin_object();
  w.member("type", "Shell");
  w.member("command", v.command);
  w.end_object();
}

}  // namespace zelvo::recipe
