#include "zelvo/recipe/recipe_records.hpp"

#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

namespace zelvo::recipe {

using zelvo_common::assign;
using zelvo_common::assign_optional;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::YamlEntry;
using zelvo_common::YamlNode;

namespace {

constexpr std::array<std::string_view, 2> kCheckTags = {"Shell", "shell"};
constexpr std::string_view kCheckExpecting = "internally tagged enum SuccessCheck";
constexpr std::string_view kShellExpecting = "struct variant SuccessCheck::Shell";

}  // namespace

ReadResult<Fields> scan_record(const JsonNode& node, std::initializer_list<std::string_view> names,
                               std::string_view expecting, Source source, zelvo_common::DefaultedSlots defaulted) {
  // YAML has no array form of a record, and an empty node stands for an empty mapping.
  if (source != Source::Json) return Fields::scan_mapping(node, names, expecting);
  return Fields::scan_map_or_seq(node, names, expecting, defaulted);
}

ReadResult<std::string> read_text(const JsonNode& node, Source source) {
  return source == Source::YamlText ? zelvo_common::read_scalar_text(node) : zelvo_common::read_string(node);
}

namespace {

template <std::size_t N>
ReadResult<std::size_t> read_enum(const JsonNode& node, Source source, const std::array<std::string_view, N>& names) {
  if (source == Source::YamlText && !node.is_string() && !node.is_null()) {
    // A plain number or boolean in YAML text is taken as its name, and so refused as unknown.
    if (auto text = zelvo_common::scalar_as_text(node)) {
      JsonNode as_text = JsonNode::string(*text);
      as_text.set_end_offset(node.end_offset());
      return zelvo_common::read_unit_variant(as_text, names);
    }
  }
  return zelvo_common::read_unit_variant(node, names);
}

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
      text = zelvo_common::to_compact_text(m.value.to_json());
    }
    out.insert_or_assign(m.key, std::move(text));
  }
  return out;
}

// A single-precision value is written as the shortest text that reads back as the same float,
// so 0.7 stays 0.7 rather than becoming its widened double.
double widened_for_writing(float f) {
  auto text = fmt::format("{}", f);
  double d = static_cast<double>(f);
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

std::string_view input_type_name(RecipeParameterInputType t) { return kInputTypeNames[static_cast<std::size_t>(t)]; }
std::string_view requirement_name(RecipeParameterRequirement r) {
  return kRequirementNames[static_cast<std::size_t>(r)];
}

ReadResult<JsonNode> yaml_record_node(const YamlNode& value) { return zelvo_common::yaml_to_record_tree(value); }

// --- readers ---------------------------------------------------------------------------------

ReadResult<Settings> read_settings(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields, scan_record(node, {"zelvo_provider", "zelvo_model", "temperature", "max_turns"},
                                     "struct Settings", source));
  Settings out;
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case 0:
        return assign_optional(out.zelvo_provider, v, text);
      case 1:
        return assign_optional(out.zelvo_model, v, text);
      case 2:
        return assign_optional(out.temperature, v, zelvo_common::read_f32);
      default:
        return assign_optional(out.max_turns, v, zelvo_common::read_u64);
    }
  }));
  return out;
}

ReadResult<Author> read_author(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields, scan_record(node, {"contact", "metadata"}, "struct Author", source));
  Author out;
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) {
    return assign_optional(slot == 0 ? out.contact : out.metadata, v, text);
  }));
  return out;
}

ReadResult<Response> read_response(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields, scan_record(node, {"json_schema"}, "struct Response", source));
  Response out;
  ZELVO_CHECK(fields.read_in_order([&](std::size_t, const JsonNode& v) {
    return assign_optional(out.json_schema, v, zelvo_common::read_any);
  }));
  return out;
}

ReadResult<SubRecipe> read_sub_recipe(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields, scan_record(node, {"name", "path", "values", "sequential_when_repeated", "description"},
                                     "struct SubRecipe", source, zelvo_common::DefaultedSlots::of({3})));
  SubRecipe out;
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case 0:
        return assign(out.name, v, text);
      case 1:
        return assign(out.path, v, text);
      case 2:
        return assign_optional(out.values, v, read_values);
      case 3:
        return assign(out.sequential_when_repeated, v, zelvo_common::read_bool);
      default:
        return assign_optional(out.description, v, text);
    }
  }));
  ZELVO_CHECK(fields.check_required({0, 1}));
  return out;
}

ReadResult<SuccessCheck> read_success_check(const JsonNode& node, Source source) {
  if (node.is_array()) {
    // Tag first, then the variant's one field.
    const auto& items = node.as_array();
    if (items.empty()) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
    if (!items[0].is_string()) return std::unexpected(zelvo_common::invalid_type(items[0], "variant identifier"));
    ZELVO_TRY([[maybe_unused]] auto kind, zelvo_common::read_unit_variant(items[0], kCheckTags));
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
  ZELVO_TRY([[maybe_unused]] auto kind, zelvo_common::read_tag(node, "type", kCheckTags, kCheckExpecting));
  // The tag is not one of the variant's names, so the scan skips it wherever it stands.
  ZELVO_TRY(auto fields, Fields::scan(node, {"command"}, kShellExpecting));
  ZELVO_TRY(auto command, fields.required(0, [source](const JsonNode& n) { return read_text(n, source); }));
  return SuccessCheck{std::move(command)};
}

ReadResult<RetryConfig> read_retry_config(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields,
            scan_record(node, {"max_retries", "checks", "on_failure", "timeout_seconds", "on_failure_timeout_seconds"},
                        "struct RetryConfig", source));
  RetryConfig out;
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  auto checks = [source](const JsonNode& n) {
    return zelvo_common::read_list<SuccessCheck>(n, [source](const JsonNode& e) { return read_success_check(e, source); });
  };
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case 0:
        return assign(out.max_retries, v, zelvo_common::read_u32);
      case 1:
        return assign(out.checks, v, checks);
      case 2:
        return assign_optional(out.on_failure, v, text);
      case 3:
        return assign_optional(out.timeout_seconds, v, zelvo_common::read_u64);
      default:
        return assign_optional(out.on_failure_timeout_seconds, v, zelvo_common::read_u64);
    }
  }));
  ZELVO_CHECK(fields.check_required({0, 1}));
  return out;
}

ReadResult<RecipeParameterInputType> read_input_type(const JsonNode& node, Source source) {
  ZELVO_TRY(auto i, read_enum(node, source, kInputTypeNames));
  return static_cast<RecipeParameterInputType>(i);
}

ReadResult<RecipeParameterRequirement> read_requirement(const JsonNode& node, Source source) {
  ZELVO_TRY(auto i, read_enum(node, source, kRequirementNames));
  return static_cast<RecipeParameterRequirement>(i);
}

ReadResult<RecipeParameter> read_recipe_parameter(const JsonNode& node, Source source) {
  ZELVO_TRY(auto fields, scan_record(node, {"key", "input_type", "requirement", "description", "default", "options"},
                                     "struct RecipeParameter", source));
  RecipeParameter out;
  auto text = [source](const JsonNode& n) { return read_text(n, source); };
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case 0:
        return assign(out.key, v, text);
      case 1:
        return assign(out.input_type, v, [source](const JsonNode& n) { return read_input_type(n, source); });
      case 2:
        return assign(out.requirement, v, [source](const JsonNode& n) { return read_requirement(n, source); });
      case 3:
        return assign(out.description, v, text);
      case 4:
        return assign_optional(out.default_value, v, text);
      default:
        return assign_optional(out.options, v,
                               [&](const JsonNode& n) { return zelvo_common::read_list<std::string>(n, text); });
    }
  }));
  ZELVO_CHECK(fields.check_required({0, 1, 2, 3}));
  return out;
}

template <>
ReadResult<Settings> read_record(const JsonNode& node, Source source) {
  return read_settings(node, source);
}
template <>
ReadResult<Author> read_record(const JsonNode& node, Source source) {
  return read_author(node, source);
}
template <>
ReadResult<Response> read_record(const JsonNode& node, Source source) {
  return read_response(node, source);
}
template <>
ReadResult<SubRecipe> read_record(const JsonNode& node, Source source) {
  return read_sub_recipe(node, source);
}
template <>
ReadResult<SuccessCheck> read_record(const JsonNode& node, Source source) {
  return read_success_check(node, source);
}
template <>
ReadResult<RetryConfig> read_record(const JsonNode& node, Source source) {
  return read_retry_config(node, source);
}
template <>
ReadResult<RecipeParameter> read_record(const JsonNode& node, Source source) {
  return read_recipe_parameter(node, source);
}

// --- writers ---------------------------------------------------------------------------------

void write_json(JsonWriter& w, const Settings& v) {
  w.begin_object();
  w.member_if("zelvo_provider", v.zelvo_provider);
  w.member_if("zelvo_model", v.zelvo_model);
  if (v.temperature) w.member("temperature", widened_for_writing(*v.temperature));
  w.member_if("max_turns", v.max_turns);
  w.end_object();
}

void write_json(JsonWriter& w, const Author& v) {
  w.begin_object();
  w.member_if("contact", v.contact);
  w.member_if("metadata", v.metadata);
  w.end_object();
}

void write_json(JsonWriter& w, const Response& v) {
  w.begin_object();
  w.member_if("json_schema", v.json_schema);
  w.end_object();
}

void write_json(JsonWriter& w, const SubRecipe& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("path", v.path);
  w.key("values");
  if (v.values) {
    w.begin_object();
    for (const auto& [key, value] : *v.values) w.member(key, value);
    w.end_object();
  } else {
    w.null();
  }
  w.member("sequential_when_repeated", v.sequential_when_repeated);
  w.member_if("description", v.description);
  w.end_object();
}

void write_json(JsonWriter& w, const SuccessCheck& v) {
  w.begin_object();
  w.member("type", "Shell");
  w.member("command", v.command);
  w.end_object();
}

void write_json(JsonWriter& w, const RetryConfig& v) {
  w.begin_object();
  w.member("max_retries", static_cast<std::uint64_t>(v.max_retries));
  w.key("checks");
  w.begin_array();
  for (const auto& check : v.checks) write_json(w, check);
  w.end_array();
  w.member_if("on_failure", v.on_failure);
  w.member_if("timeout_seconds", v.timeout_seconds);
  w.member_if("on_failure_timeout_seconds", v.on_failure_timeout_seconds);
  w.end_object();
}

void write_json(JsonWriter& w, const RecipeParameter& v) {
  w.begin_object();
  w.member("key", v.key);
  w.member("input_type", input_type_name(v.input_type));
  w.member("requirement", requirement_name(v.requirement));
  w.member("description", v.description);
  w.member_if("default", v.default_value);
  if (v.options) {
    w.key("options");
    w.begin_array();
    for (const auto& option : *v.options) w.string(option);
    w.end_array();
  }
  w.end_object();
}

}  // namespace zelvo::recipe
