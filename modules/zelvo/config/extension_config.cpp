/*
 * Reads and writes extension records of four kinds, driven by one table of field rows for each
 * kind. A read goes from read_with to the map or sequence reader, which resolves the type tag to
 * an index; dispatch_kind turns the index into a C++ type, and read_field fills its members row by
 * row. Writing walks the same tables. ExtensionReadRules travels through the whole read and
 * carries what differs between the configuration form, the recipe form and YAML input. Reserved
 * environment names are dropped while envs is read, not when it is written.
 */
#include "zelvo/config/extension_config.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"

namespace zelvo::config {

using zelvo_common::FieldName;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;

namespace {

using Strings = std::vector<std::string>;

// Decides how read_field treats null and how write_fields prints the value, so a new enumerator
// needs a case in both switches.
enum class FieldKind : std::uint8_t {
  Text,         // a string; null refused
  Description,  // a string; null is the empty string
  OptText,      // a string; null is absent
  TextList,     // strings; null refused
  TextMap,      // string values; null refused
  EnvMap,       // as TextMap, then reserved names removed
  OptU64,       // null is absent
  OptBool,      // null is absent
};

// Six alternatives serve eight field kinds: Text and Description are both plain strings, TextMap
// and EnvMap both text maps.
template <class K>
using Member = std::variant<std::string K::*, std::optional<std::string> K::*, Strings K::*, TextMap K::*,
                            std::optional<std::uint64_t> K::*, std::optional<bool> K::*>;

// Whether a sequence may end before a field.
enum class SeqEnd : std::uint8_t {
  Default,         // it may: the field takes its default
  Required,        // it may not
  ConfigRequired,  // it may not in the configuration form; the recipe form takes the default
};

// One table row. The map rule (required) and the sequence rule (seq) are independent: the timeout
// of Stdio may be missing from a map, yet a sequence may not end before it. The alias is accepted
// in the configuration form only and is never written, so a record read with "env" is written with
// "envs".
template <class K>
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Member<K> member;
  bool required = false;  // map form without the key fails
  SeqEnd seq = SeqEnd::Default;
  bool omit_empty = false;    // left out of the written form when empty or absent
  std::string_view alias = {};
};

// Left undefined, so that a kind without a table fails to compile. In the specializations, name
// serves error texts only, while the order of fields is at once the sequence layout, the numbering
// of positional keys and the written order. Moving a row or inserting one in the middle therefore
// changes how existing sequences are read.
template <class K>
struct KindTraits;

using Stdio = ExtensionConfig::Stdio;
using Builtin = ExtensionConfig::Builtin;
using Platform = ExtensionConfig::Platform;
using StreamableHttp = ExtensionConfig::StreamableHttp;
using FK = FieldKind;

// A sequence needs the tag and at least seven more elements, up to timeout; bundled, cwd and
// available_tools may be left off the end. A map needs only name, cmd and args beside its tag.
template <>
struct KindTraits<Stdio> {
  static constexpr std::string_view name = "Stdio";
  static inline const std::array<FieldSpec<Stdio>, 10> fields = {{
      {"name", FK::Text, &Stdio::name, true, SeqEnd::Required},
      {"description", FK::Description, &Stdio::description},
      {"cmd", FK::Text, &Stdio::cmd, true, SeqEnd::Required},
      {"args", FK::TextList, &Stdio::args, true, SeqEnd::Required},
      {"envs", FK::EnvMap, &Stdio::envs, false, SeqEnd::Default, false, "env"},
      {"env_keys", FK::TextList, &Stdio::env_keys},
      {"timeout", FK::OptU64, &Stdio::timeout, false, SeqEnd::Required},
      {"cwd", FK::OptText, &Stdio::cwd},
      {"bundled", FK::OptBool, &Stdio::bundled},
      {"available_tools", FK::TextList, &Stdio::available_tools, false, SeqEnd::Default, true},
  }};
};

// display_name and timeout may be missing from a map, but a sequence must reach timeout, the
// fourth field.
template <>
struct KindTraits<Builtin> {
  static constexpr std::string_view name = "Builtin";
  static inline const std::array<FieldSpec<Builtin>, 6> fields = {{
      {"name", FK::Text, &Builtin::name, true, SeqEnd::Required},
      {"description", FK::Description, &Builtin::description},
      {"display_name", FK::OptText, &Builtin::display_name, false, SeqEnd::Required},
      {"timeout", FK::OptU64, &Builtin::timeout, false, SeqEnd::Required},
      {"bundled", FK::OptBool, &Builtin::bundled},
      {"available_tools", FK::TextList, &Builtin::available_tools, false, SeqEnd::Default, true},
  }};
};

// This kind has no timeout, so ExtensionConfig::timeout answers nullopt for it. A configuration
// sequence must reach display_name, the third field, while a recipe sequence may stop after name.
template <>
struct KindTraits<Platform> {
  static constexpr std::string_view name = "Platform";
  static inline const std::array<FieldSpec<Platform>, 5> fields = {{
      {"name", FK::Text, &Platform::name, true, SeqEnd::Required},
      {"description", FK::Description, &Platform::description},
      {"display_name", FK::OptText, &Platform::display_name, false, SeqEnd::ConfigRequired},
      {"bundled", FK::OptBool, &Platform::bundled},
      {"available_tools", FK::TextList, &Platform::available_tools, false, SeqEnd::Default, true},
  }};
};

// A sequence must reach timeout, the seventh field. headers is a plain TextMap, so the reserved
// environment names are filtered from envs but not from headers.
template <>
struct KindTraits<StreamableHttp> {
  static constexpr std::string_view name = "StreamableHttp";
  static inline const std::array<FieldSpec<StreamableHttp>, 13> fields = {{
      {"name", FK::Text, &StreamableHttp::name, true, SeqEnd::Required},
      {"description", FK::Description, &StreamableHttp::description},
      {"uri", FK::Text, &StreamableHttp::uri, true, SeqEnd::Required},
      {"envs", FK::EnvMap, &StreamableHttp::envs},
      {"env_keys", FK::TextList, &StreamableHttp::env_keys},
      {"headers", FK::TextMap, &StreamableHttp::headers},
      {"timeout", FK::OptU64, &StreamableHttp::timeout, false, SeqEnd::Required},
      {"socket", FK::OptText, &StreamableHttp::socket},
      {"client_id", FK::OptText, &StreamableHttp::client_id, false, SeqEnd::Default, true},
      {"client_secret_key", FK::OptText, &StreamableHttp::client_secret_key, false, SeqEnd::Default, true},
      {"scopes", FK::TextList, &StreamableHttp::scopes, false, SeqEnd::Default, true},
      {"bundled", FK::OptBool, &StreamableHttp::bundled},
      {"available_tools", FK::TextList, &StreamableHttp::available_tools, false, SeqEnd::Default, true},
  }};
};

// --- reading ---------------------------------------------------------------------------------

std::string_view record_name(ExtensionForm form) {
  return form == ExtensionForm::Recipe ? "RecipeExtensionConfigInternal" : "ExtensionConfig";
}

// One field into `out`. In the recipe form (`description` given) the description goes there, as
// given, instead of into the record.
// A text map. Where the reading path presents keys that are not text, such a key is refused where
// it stands, as a name that is not a string.
ReadResult<TextMap> read_map_of_text(const JsonNode& node, const ExtensionReadRules& rules) {
  if (!rules.non_text_key) return zelvo_common::read_text_map(node, zelvo_common::read_string);
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  TextMap out;
  for (const auto& m : node.as_object()) {
    if (auto key = rules.non_text_key(m)) {
      return std::unexpected(ReadError{fmt::format("invalid type: {}, expected a string", key->found), m.key_end});
    }
    ZELVO_TRY(auto text, zelvo_common::read_string(m.value));
    // A repeated key keeps its last value.
    out.insert_or_assign(std::string(m.key), std::move(text));
  }
  return out;
}

// The kind selects which alternative of spec.member is fetched. A row whose kind and member type
// disagree still compiles, but std::get then throws std::bad_variant_access when the field is read
// or written.
template <class K>
ReadResult<void> read_field(const FieldSpec<K>& spec, const JsonNode& node, K& out, const ExtensionReadRules& rules,
                            std::optional<std::string>* description) {
  using zelvo_common::assign;
  using zelvo_common::assign_optional;
  const auto read_string = zelvo_common::read_string;
  switch (spec.kind) {
    case FK::Text:
      return assign(out.*std::get<std::string K::*>(spec.member), node, read_string);
    case FK::Description: {
      // Null leaves the separate description absent, whereas the record's own field is a plain
      // string and can only become empty.
      if (description != nullptr) return assign_optional(*description, node, read_string);
      auto& field = out.*std::get<std::string K::*>(spec.member);
      if (node.is_null()) {
        field.clear();
        return {};
      }
      return assign(field, node, read_string);
    }
    case FK::OptText:
      return assign_optional(out.*std::get<std::optional<std::string> K::*>(spec.member), node, read_string);
    case FK::TextList:
      return assign(out.*std::get<Strings K::*>(spec.member), node,
                    [&](const JsonNode& n) { return zelvo_common::read_list<std::string>(n, read_string); });
    case FK::TextMap:
      return assign(out.*std::get<TextMap K::*>(spec.member), node,
                    [&](const JsonNode& n) { return read_map_of_text(n, rules); });
    case FK::EnvMap: {
      // Filtering happens after the whole map has been read, so a bad value under a reserved name
      // still fails the read.
      ZELVO_TRY(auto envs, read_map_of_text(node, rules));
      out.*std::get<TextMap K::*>(spec.member) = without_reserved_env_vars(std::move(envs));
      return {};
    }
    case FK::OptU64:
      return assign_optional(out.*std::get<std::optional<std::uint64_t> K::*>(spec.member), node,
                             zelvo_common::read_u64);
    case FK::OptBool:
      return assign_optional(out.*std::get<std::optional<bool> K::*>(spec.member), node, zelvo_common::read_bool);
  }
  return {};
}

// Where a mapping key is not text, an unsigned integer names the field at that position (one past
// the last field is skipped like an unknown key) and anything else is refused. Fills `out` with
// the members under their field names and returns true when the object has such a key.
ReadResult<bool> with_positional_keys(const JsonNode& node, std::span<const std::string_view> keys,
                                      const ExtensionReadRules& rules, std::vector<zelvo_common::JsonMember>& out) {
  // Calls rules.non_text_key without testing it, so the hook must be set; read_map_fields checks
  // that first. When every key is text, nothing is copied and the caller goes on with its original
  // node.
  const auto members = node.as_object();
  if (std::ranges::none_of(members, [&](const auto& m) { return rules.non_text_key(m).has_value(); })) return false;
  out.reserve(members.size());
  for (const auto& m : members) {
    auto key = rules.non_text_key(m);
    if (!key) {
      out.push_back(m);
      continue;
    }
    if (!key->index) {
      return std::unexpected(
          ReadError{fmt::format("invalid type: {}, expected field identifier", key->found), m.key_end});
    }
    // For Stdio, key 2 becomes "cmd", and key 10 is dropped because the table ends at 9.
    if (*key->index < keys.size()) out.push_back(zelvo_common::JsonMember{keys[*key->index], m.key_end, m.value});
  }
  return true;
}

template <class K>
ReadResult<bool> with_positional_keys(const JsonNode& node, const ExtensionReadRules& rules,
                                      std::vector<zelvo_common::JsonMember>& out) {
  static const auto keys = [] {
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(KindTraits<K>::fields)>>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = KindTraits<K>::fields[i].key;
    return out;
  }();
  return with_positional_keys(node, keys, rules, out);
}

// Gives, for example, "struct variant ExtensionConfig::Stdio", or "struct variant
// RecipeExtensionConfigInternal::Stdio" in the recipe form.
template <class K>
std::string variant_expecting(const ExtensionReadRules& rules) {
  return fmt::format("struct variant {}::{}", record_name(rules.form), KindTraits<K>::name);
}

// The fields of one kind from the members of an object (the tag among them is not a field name
// and so is skipped). Values are read in the object's order, so that a bad value is reported
// before a missing field.
template <class K>
ReadResult<ExtensionConfig> read_map_fields(const JsonNode& node, const ExtensionReadRules& rules,
                                            std::optional<std::string>* description) {
  const auto& specs = KindTraits<K>::fields;
  // Filled without a bounds check: the fields of a kind plus its aliases must fit into
  // Fields::kMaxSlots. Stdio, for instance, uses eleven entries in the configuration form, ten
  // keys and one alias.
  std::array<FieldName, Fields::kMaxSlots> names;
  std::size_t count = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) names[count++] = FieldName{specs[i].key, i};
  // The recipe form knows no second key: `env` there is an unknown key like any other.
  if (rules.form == ExtensionForm::Config) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // The alias carries the slot of its field, so either spelling fills the same member.
      if (!specs[i].alias.empty()) names[count++] = FieldName{specs[i].alias, i};
    }
  }
  std::vector<zelvo_common::JsonMember> renamed;
  const JsonNode* members = &node;
  JsonNode renamed_node;
  // Rewrites positional keys to field names before the scan, so that everything after it works on
  // text keys alone. renamed and renamed_node live outside this block because members may point to
  // the rewritten node until the read ends. The end offset is copied over so that errors still
  // refer to the place in the input.
  if (rules.non_text_key) {
    ZELVO_TRY(auto by_position, with_positional_keys<K>(node, rules, renamed));
    if (by_position) {
      renamed_node = JsonNode::object(renamed);
      renamed_node.set_end_offset(node.end_offset());
      members = &renamed_node;
    }
  }
  ZELVO_TRY(auto fields,
            Fields::scan(*members, std::span<const FieldName>(names.data(), count), variant_expecting<K>(rules)));
  K out{};
  ZELVO_CHECK(fields.read_in_order(
      [&](std::size_t slot, const JsonNode& value) { return read_field(specs[slot], value, out, rules, description); }));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && !fields.has(i)) {
      return std::unexpected(zelvo_common::missing_field(specs[i].key, node.end_offset()));
    }
  }
  return ExtensionConfig(std::move(out));
}

// The fields of one kind from the elements that follow the tag.
template <class K>
ReadResult<ExtensionConfig> read_seq_fields(const JsonNode& node, const ExtensionReadRules& rules,
                                            std::optional<std::string>* description) {
  const auto& specs = KindTraits<K>::fields;
  const auto& items = node.as_array();
  // Leaves out the tag. read_seq has already refused an empty array, so the subtraction cannot
  // wrap; a tag and two values give 2.
  const std::size_t given = items.size() - 1;
  K out{};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i < given) {
      ZELVO_CHECK(read_field(specs[i], items[i + 1], out, rules, description));
    } else if (specs[i].seq == SeqEnd::Required ||
               (specs[i].seq == SeqEnd::ConfigRequired && rules.form == ExtensionForm::Config)) {
      // The length reported is the position of the field that may not be missing, not the number
      // of elements given. A Stdio sequence with five values passes over env_keys, which has a
      // default, and fails at timeout with 6.
      return std::unexpected(zelvo_common::invalid_length(
          i, fmt::format("{} with {} elements", variant_expecting<K>(rules), specs.size()), node.end_offset()));
    }
  }
  // Surplus elements are refused only after every field has been read, so a bad value is reported
  // first.
  if (given > specs.size()) {
    return std::unexpected(zelvo_common::invalid_length(
        given, fmt::format("{} element{} in sequence", specs.size(), specs.size() == 1 ? "" : "s"),
        node.end_offset()));
  }
  return ExtensionConfig(std::move(out));
}

// Turns a run-time tag index into a compile-time type by calling the templated lambda with it. The
// cases must follow the order of ExtensionConfig::kTags, because variant_from_tag returns a
// position in that array. The default case stands for index 3, and callers pass only indexes that
// read_tag_value has accepted.
template <class F>
ReadResult<ExtensionConfig> dispatch_kind(std::size_t index, F&& read) {
  switch (index) {
    case 0:
      return read.template operator()<Stdio>();
    case 1:
      return read.template operator()<Builtin>();
    case 2:
      return read.template operator()<Platform>();
    default:
      return read.template operator()<StreamableHttp>();
  }
}

// Text is accepted under every rule. Under TextOrIndex an integer is a position in kTags: 2
// selects Platform, 4 is an invalid value, and -1 misses the first branch and ends as an invalid
// type. Under AnyScalar a scalar is first turned into text and then compared like a written tag.
ReadResult<std::size_t> read_tag_value(const JsonNode& tag, ExtensionTagRule rule) {
  if (rule == ExtensionTagRule::TextOrIndex &&
      (tag.kind() == JsonNode::Kind::UInt || (tag.kind() == JsonNode::Kind::Int && tag.as_int() >= 0))) {
    constexpr std::size_t kCount = ExtensionConfig::kTags.size();
    std::uint64_t i = tag.kind() == JsonNode::Kind::UInt ? tag.as_uint() : static_cast<std::uint64_t>(tag.as_int());
    if (i < kCount) return static_cast<std::size_t>(i);
    return std::unexpected(zelvo_common::invalid_value(tag, "variant index 0 <= i < 4"));
  }
  if (tag.is_string()) return ExtensionConfig::variant_from_tag(tag.as_string(), tag.end_offset());
  if (rule == ExtensionTagRule::AnyScalar) {
    if (auto text = zelvo_common::scalar_as_text(tag)) return ExtensionConfig::variant_from_tag(*text, tag.end_offset());
  }
  return std::unexpected(zelvo_common::invalid_type(tag, "variant identifier"));
}

// Map form: the tag may stand anywhere and is resolved as soon as it is met, so that a bad tag is
// reported before any field.
ReadResult<ExtensionConfig> read_map(const JsonNode& node, const ExtensionReadRules& rules,
                                     std::optional<std::string>* description) {
  std::optional<std::size_t> index;
  for (const auto& m : node.as_object()) {
    if (m.key != "type") {
      // Runs on every value beside the tag, even one under an unknown key that the field reader
      // would skip. A value standing before the tag is checked before the tag is resolved.
      if (rules.check_value) {
        ZELVO_CHECK(rules.check_value(m.value));
      }
      continue;
    }
    // A second tag is refused even when it repeats the first one's value.
    if (index) return std::unexpected(zelvo_common::duplicate_field("type", m.key_end));
    ZELVO_TRY(index, read_tag_value(m.value, rules.tag));
  }
  if (!index) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
  return dispatch_kind(*index, [&]<class K>() { return read_map_fields<K>(node, rules, description); });
}

// Sequence form: the tag first, then the kind's fields in declaration order.
ReadResult<ExtensionConfig> read_seq(const JsonNode& node, const ExtensionReadRules& rules,
                                     std::optional<std::string>* description) {
  const auto& items = node.as_array();
  if (items.empty()) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
  ZELVO_TRY(auto index, read_tag_value(items.front(), rules.tag));
  // Covers surplus elements too, and finishes before the first field is read.
  if (rules.check_value) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      ZELVO_CHECK(rules.check_value(items[i]));
    }
  }
  return dispatch_kind(index, [&]<class K>() { return read_seq_fields<K>(node, rules, description); });
}

// The YAML reader calls a null "unit value" where the JSON reader says "null".
ReadResult<ExtensionConfig> in_yaml_wording(ReadResult<ExtensionConfig> read) {
  // Only the start of the message is replaced: "invalid type: null, expected a string" becomes
  // "invalid type: unit value, expected a string". Other errors pass through unchanged.
  constexpr std::string_view kJson = "invalid type: null,";
  if (!read && read.error().message.starts_with(kJson)) {
    read.error().message.replace(0, kJson.size(), "invalid type: unit value,");
  }
  return read;
}

// --- writing ---------------------------------------------------------------------------------

void write_strings(JsonWriter& w, std::string_view key, const Strings& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_text_map(JsonWriter& w, std::string_view key, const TextMap& map) {
  w.key(key);
  w.begin_object();
  for (const auto& [name, value] : map) w.member(name, value);
  w.end_object();
}

// Writes in table order and under the main key. An absent optional is written as null unless its
// row sets omit_empty. That flag is looked at for OptText and TextList only, so setting it on a
// row of another kind would have no effect.
template <class K>
void write_fields(JsonWriter& w, const K& config) {
  for (const auto& spec : KindTraits<K>::fields) {
    switch (spec.kind) {
      case FK::Text:
      case FK::Description:
        w.member(spec.key, config.*std::get<std::string K::*>(spec.member));
        break;
      case FK::OptText: {
        const auto& v = config.*std::get<std::optional<std::string> K::*>(spec.member);
        // Only an absent value is left out; a present but empty string is still written.
        if (spec.omit_empty && !v) break;
        w.member_or_null(spec.key, v);
        break;
      }
      case FK::TextList: {
        const auto& v = config.*std::get<Strings K::*>(spec.member);
        if (spec.omit_empty && v.empty()) break;
        write_strings(w, spec.key, v);
        break;
      }
      case FK::TextMap:
      case FK::EnvMap:
        write_text_map(w, spec.key, config.*std::get<TextMap K::*>(spec.member));
        break;
      case FK::OptU64:
        w.member_or_null(spec.key, config.*std::get<std::optional<std::uint64_t> K::*>(spec.member));
        break;
      case FK::OptBool:
        w.member_or_null(spec.key, config.*std::get<std::optional<bool> K::*>(spec.member));
        break;
    }
  }
}

// ASCII case-insensitive, as the names are compared on every platform.
constexpr std::array<std::string_view, 31> kReservedEnvVars = {
    "PATH",          "PATHEXT",          "SystemRoot",          "windir",          "LD_LIBRARY_PATH",
    "LD_PRELOAD",    "LD_AUDIT",         "LD_DEBUG",            "LD_BIND_NOW",     "LD_ASSUME_KERNEL",
    "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FRAMEWORK_PATH", "PYTHONPATH", "PYTHONHOME",
    "NODE_OPTIONS",  "RUBYOPT",          "GEM_PATH",            "GEM_HOME",        "CLASSPATH",
    "GO111MODULE",   "GOROOT",           "APPINIT_DLLS",        "SESSIONNAME",     "ComSpec",
    "TEMP",          "TMP",              "LOCALAPPDATA",        "USERPROFILE",     "HOMEDRIVE",
    "HOMEPATH",
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at the start of `s`; nullopt and one byte consumed when
// the bytes there are not one.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& len) {
  // The text must not be empty, since its first byte is read at once. name_to_key ensures this by
  // calling only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // min is the smallest code point that needs a sequence of this length. The bytes C3 A9 give n =
  // 2 and c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, which is
  // below min 0x80, so it counts as malformed and len stays 1.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  len = n;
  return c;
}

}  // namespace

// --- ExtensionConfig -------------------------------------------------------------------------

const std::string& ExtensionConfig::name() const {
  return std::visit([](const auto& k) -> const std::string& { return k.name; }, v_);
}

const std::string& ExtensionConfig::description() const {
  // After a recipe read this is still the default, because the text went to the description
  // argument of read_with instead.
  return std::visit([](const auto& k) -> const std::string& { return k.description; }, v_);
}

std::optional<bool> ExtensionConfig::bundled() const {
  return std::visit([](const auto& k) { return k.bundled; }, v_);
}

const std::vector<std::string>& ExtensionConfig::available_tools() const {
  return std::visit([](const auto& k) -> const Strings& { return k.available_tools; }, v_);
}

std::optional<std::uint64_t> ExtensionConfig::timeout() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::uint64_t> {
        // Decided at compile time for each kind, so a kind that gains a timeout member is picked
        // up here without a change.
        if constexpr (requires { k.timeout; }) {
          return k.timeout;
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::string ExtensionConfig::key() const { return name_to_key(name()); }

// The comparison is exact, including letter case, and the position returned is the index that
// dispatch_kind expects.
ReadResult<std::size_t> ExtensionConfig::variant_from_tag(std::string_view tag, std::uint32_t offset) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::unexpected(zelvo_common::unknown_variant(tag, kTags, offset));
}

ReadResult<ExtensionConfig> ExtensionConfig::read(const JsonNode& node) { return read_with(node, ExtensionReadRules{}); }

ReadResult<ExtensionConfig> ExtensionConfig::read_with(const JsonNode& node, const ExtensionReadRules& rules,
                                                       std::optional<std::string>* description) {
  // Only the recipe form keeps the description apart.
  std::optional<std::string> dropped;
  // read_field takes a non-null pointer as the sign to keep the description out of the record. The
  // configuration form therefore clears the pointer, leaving the caller's variable untouched, and
  // the recipe form puts a local in place of a null one, so that the text is discarded rather than
  // stored in the record.
  if (rules.form == ExtensionForm::Config) {
    description = nullptr;
  } else if (description == nullptr) {
    description = &dropped;
  }
  auto read = [&]() -> ReadResult<ExtensionConfig> {
    if (node.is_object()) return read_map(node, rules, description);
    if (node.is_array()) return read_seq(node, rules, description);
    return std::unexpected(
        zelvo_common::invalid_type(node, fmt::format("internally tagged enum {}", record_name(rules.form))));
  };
  return rules.yaml_errors ? in_yaml_wording(read()) : read();
}

std::expected<ExtensionConfig, std::string> ExtensionConfig::from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, &ExtensionConfig::read);
}

std::expected<std::vector<ExtensionConfig>, std::string> ExtensionConfig::list_from_json_value(
    const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, [](const JsonNode& node) {
    return zelvo_common::read_list<ExtensionConfig>(node, &ExtensionConfig::read);
  });
}

std::expected<ExtensionConfig, std::string> ExtensionConfig::from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text, &ExtensionConfig::read);
}

std::expected<ExtensionConfig, std::string> ExtensionConfig::from_entry_fields(const JsonNode& fields) {
  // Always a mapping: the entry reader collected its keys.
  auto config = in_yaml_wording(read_map(fields, ExtensionReadRules{.tag = ExtensionTagRule::TextOrIndex}, nullptr));
  // Only the message is handed on; the error's offset is lost here.
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// Writes members without the surrounding braces, so the caller must have an object open, as
// write_json does, and can add members of its own to it.
void write_extension_config_members(JsonWriter& w, const ExtensionConfig& config) {
  w.member("type", config.type_tag());
  std::visit([&](const auto& k) { write_fields(w, k); }, config.variant());
}

void write_json(JsonWriter& w, const ExtensionConfig& config) {
  w.begin_object();
  write_extension_config_members(w, config);
  w.end_object();
}

// --- names -----------------------------------------------------------------------------------

std::string name_to_key(std::string_view name) {
  // "My Tool (v2)!" becomes "mytool_v2__": letters are lowered, spaces vanish and each other
  // character turns into one underscore. Different names can share a key, as "My Tool" and
  // "mytool" do, and an empty name gives an empty key.
  std::string key;
  key.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t len = 1;
    // len is set to the bytes consumed, so a multi-byte character yields a single underscore,
    // while malformed input yields one for each byte skipped.
    auto c = decode_utf8(name.substr(i), len);
    i += len;
    if (c && *c < 0x80) {
      const char ch = static_cast<char>(*c);
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
        key += ch;
        continue;
      }
      if (ch >= 'A' && ch <= 'Z') {
        key += ascii_lower(ch);
        continue;
      }
    }
    // The plain ASCII space arrives here as well, since the branch above only takes letters,
    // digits, "-" and "_".
    if (c && is_unicode_space(*c)) continue;
    key += '_';
  }
  return key;
}

// Whole names are compared, so "Path" matches "PATH" but "PATH_EXTRA" does not.
bool is_reserved_env_var(std::string_view name) {
  return std::ranges::any_of(kReservedEnvVars,
                             [&](std::string_view reserved) { return equals_ignoring_ascii_case(name, reserved); });
}

TextMap without_reserved_env_vars(TextMap envs) {
  // Logged under the target of the extension environment, whose filter this is.
  static const auto log = zelvo_common::log_target("zelvo::agents::extension");
  // The predicate also does the logging, one warning for each entry removed, and the warning
  // carries the name without the value.
  std::erase_if(envs, [](const auto& pair) {
    if (!is_reserved_env_var(pair.first)) return false;
    log->warn("Skipping disallowed env var: {}", pair.first);
    return true;
  });
  return envs;
}

}  // namespace zelvo::config
