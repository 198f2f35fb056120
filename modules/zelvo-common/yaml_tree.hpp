#pragma once

// YAML documents as values. A mapping keeps its entries in document order, keys of every kind
// and custom tags, so that a file can be merged, looked up and written back without losing what
// a reader did not ask for. Untagged plain scalars are resolved by the YAML 1.2 core schema
// (null, true, 12, 0x1F, 1.5e3, .inf ...); quoted and block scalars, and scalars under a custom
// tag, are text.
//
// Records are not read from this tree directly: `yaml_to_json_node` turns a value into the JSON
// tree of the reading layer, so YAML and JSON records follow one set of member rules.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_common {

struct YamlEntry;

class YamlNode {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Sequence, Mapping, Tagged };
  using Sequence = std::vector<YamlNode>;
  using Mapping = std::vector<YamlEntry>;

  YamlNode() = default;
  static YamlNode null() { return YamlNode(); }
  static YamlNode boolean(bool b);
  static YamlNode integer(std::int64_t i);
  static YamlNode unsigned_integer(std::uint64_t u);
  static YamlNode floating(double d);
  static YamlNode string(std::string s);
  static YamlNode sequence(Sequence s = {});
  static YamlNode mapping(Mapping m = {});
  // A value under a custom tag such as "!Ref" (standard tags like "!!str" are resolved instead).
  static YamlNode tagged(std::string tag, YamlNode value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_tagged() const { return kind() == Kind::Tagged; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Sequence& as_sequence() const { return std::get<Sequence>(v_); }
  Sequence& as_sequence() { return std::get<Sequence>(v_); }
  const Mapping& as_mapping() const { return std::get<Mapping>(v_); }
  Mapping& as_mapping() { return std::get<Mapping>(v_); }
  const std::string& tag() const { return std::get<Tagged>(v_).tag; }
  const YamlNode& tagged_value() const { return *std::get<Tagged>(v_).value; }
  YamlNode& tagged_value() { return *std::get<Tagged>(v_).value; }

  // This value with every tag around it looked through.
  const YamlNode& untagged() const;
  YamlNode& untagged();

  // The value under a text key of this mapping; keys of other kinds never match. Null when this
  // is not a mapping or has no such key. Tags are not looked through.
  const YamlNode* find(std::string_view key) const;
  YamlNode* find(std::string_view key);
  // Replaces the value of an equal key where it stands, or appends the entry. This must be a
  // mapping.
  void insert(YamlNode key, YamlNode value);
  void insert(std::string_view key, YamlNode value);

  bool operator==(const YamlNode& other) const;

 private:
  struct Tagged {
    std::string tag;
    std::unique_ptr<YamlNode> value;
    Tagged(std::string t, YamlNode v);
    Tagged(const Tagged& other);
    Tagged& operator=(const Tagged& other);
    Tagged(Tagged&&) noexcept = default;
    Tagged& operator=(Tagged&&) noexcept = default;
    ~Tagged();
    bool operator==(const Tagged& other) const;
  };

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Sequence, Mapping, Tagged> v_;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
  bool operator==(const YamlEntry&) const = default;
};

// How an untagged plain scalar reads under the core schema: null, a boolean, a number, or text.
// A writer quotes text that would otherwise read back as something else.
YamlNode resolve_plain_scalar(std::string_view text);

// Parses one YAML document; a text without a document gives null. More than one document, a
// separator where no value can start ("[a, b],": "did not find expected node content at line 1
// column 7"), a key repeated in one mapping, or a value that a standard tag refuses ("!!int
// abc") is an error.
std::expected<YamlNode, std::string> parse_yaml(std::string_view text);

// A document whose top level is a mapping; an empty document or a null one gives an empty
// mapping, any other top level fails with "invalid type: ..., expected a YAML mapping".
std::expected<YamlNode, std::string> parse_yaml_mapping(std::string_view text);

// The value as a JSON tree for the reading layer: a tagged value becomes an object with the one
// member "!Tag"; a mapping key that is not text fails ("invalid type: integer `1`, expected a
// string key").
ReadResult<JsonDocument> yaml_to_json_node(const YamlNode& value);
// The same, built in an arena the caller keeps (for trees assembled from several values).
ReadResult<JsonNode> yaml_to_json_node(const YamlNode& value, JsonArena& arena);

// The value as a JSON tree for record readers: every YAML tag, on mapping keys and values at any
// depth, is looked through, so that a value written under a tag reads as the value itself. Keys
// that are not text fail as in yaml_to_json_node.
ReadResult<JsonDocument> yaml_to_record_tree(const YamlNode& value);
ReadResult<JsonNode> yaml_to_record_tree(const YamlNode& value, JsonArena& arena);

namespace detail {
template <class F>
auto read_yaml_tree(ReadResult<JsonDocument> node, F&& reader)
    -> std::expected<typename decltype(reader(std::declval<const JsonNode&>()))::value_type, std::string> {
  if (!node) return std::unexpected(std::move(node.error().message));
  auto v = reader(*node);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}
}  // namespace detail

// Reads a YAML value with a reader of the reading layer; tags stay visible as "!Tag" members.
template <class F>
auto read_from_yaml(const YamlNode& value, F&& reader) {
  return detail::read_yaml_tree(yaml_to_json_node(value), std::forward<F>(reader));
}

// Reads a record from a parsed YAML value (a configuration entry, a recipe part): tags looked
// through at every level. The reader decides the record's own rules (see Fields::scan_mapping).
template <class F>
auto read_record_from_yaml(const YamlNode& value, F&& reader) {
  return detail::read_yaml_tree(yaml_to_record_tree(value), std::forward<F>(reader));
}

// A list of records from a parsed YAML value, tags looked through: a sequence is read element by
// element in order and the first element that fails fails the list; null reads as an empty list;
// any other value fails with "invalid type: ..., expected a sequence".
template <class T, class F>
std::expected<std::vector<T>, std::string> read_record_list_from_yaml(const YamlNode& value, F&& element) {
  return read_record_from_yaml(value, [&](const JsonNode& node) -> ReadResult<std::vector<T>> {
    if (node.is_null()) return std::vector<T>{};
    return read_list<T>(node, element);
  });
}

}  // namespace zelvo_common
