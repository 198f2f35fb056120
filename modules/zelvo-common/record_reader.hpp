#pragma once

// The one set of member and variant rules that every record reader follows:
//  - member names are matched exactly; names a record does not define are skipped;
//  - a member given twice fails with "duplicate field `x`";
//  - a required member that is missing fails with "missing field `x`";
//  - an enumeration value outside its list fails with "unknown variant `v`, expected one of ...";
//  - a data-less enumeration value is accepted as "value" or as {"value": null};
//  - a tagged record takes its tag from wherever it stands among the members;
//  - a value of the wrong JSON type fails with "invalid type: <found>, expected <wanted>".
// Errors remember where in the text they arose, so that a read from text can say
// "at line L column C".
// A record describes its members once, in a table (record_table.hpp), from which its reader and
// writer are derived; `Fields` below is what tables and the few hand-written readers share.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/try.hpp"

namespace zelvo_common {

struct ReadError {
  std::string message;
  std::uint32_t offset = 0;  // byte offset in the source text; 0 when unknown

  // Message with " at line L column C" appended when the offset is known.
  std::string with_position(std::string_view text) const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Where a record is read from decides a few rules beyond its members.
enum class Source : std::uint8_t {
  // JSON text or value: a record with an array form may also be the array of its values.
  Json,
  // A parsed YAML value: mappings only (null is an empty mapping); text needs YAML strings.
  YamlValue,
  // YAML text read straight into a record: as YamlValue, but a number, boolean or null where text
  // is expected is taken as its text, and a number or boolean where a name is expected as a name.
  YamlText,
};

// --- error texts -------------------------------------------------------------------------------

// While one lives on a thread, the error texts of the reading layer say what kind of value was
// unexpected but not the value itself (`string` rather than `string "sk-..."`, "unknown variant"
// without the name): values read from the secret store must never reach an error text.
class ScopedValueRedaction {
 public:
  ScopedValueRedaction();
  ~ScopedValueRedaction();
  ScopedValueRedaction(const ScopedValueRedaction&) = delete;
  ScopedValueRedaction& operator=(const ScopedValueRedaction&) = delete;

 private:
  bool previous_;
};
bool values_redacted();

// What a node is, in the words of an "invalid type" error: `integer `5``, `string "a"`, `map`...
std::string describe_unexpected(const JsonNode& node);
ReadError invalid_type(const JsonNode& node, std::string_view expected);
ReadError invalid_value(const JsonNode& node, std::string_view expected);
ReadError missing_field(std::string_view name, std::uint32_t offset = 0);
ReadError duplicate_field(std::string_view name, std::uint32_t offset = 0);
// "invalid length N, expected <expected>", for a sequence read as a fixed number of values.
ReadError invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset = 0);
// "unknown variant `v`, expected one of `a`, `b`" ("expected `a` or `b`" for two values).
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> accepted);
ReadError unknown_variant(std::string_view value, std::span<const std::string_view> accepted,
                          std::uint32_t offset = 0);
// "unknown field `x`, expected one of `a`, `b`", for the records that refuse names they do not
// define.
ReadError unknown_field(std::string_view name, std::span<const std::string_view> accepted,
                        std::uint32_t offset = 0);
// An array holding more than `count` elements where exactly that many may stand: read from text
// "trailing characters" at the first extra element, from a generic value "invalid length N,
// expected fewer elements in array".
ReadError too_many_elements(const JsonNode& array, std::size_t count);

// --- scalar readers ----------------------------------------------------------------------------

ReadResult<std::string> read_string(const JsonNode& node);
ReadResult<bool> read_bool(const JsonNode& node);
ReadResult<std::int32_t> read_i32(const JsonNode& node);
ReadResult<std::int64_t> read_i64(const JsonNode& node);
ReadResult<std::uint32_t> read_u32(const JsonNode& node);
ReadResult<std::uint64_t> read_u64(const JsonNode& node);
// An unsigned machine word (errors name "usize").
ReadResult<std::size_t> read_usize(const JsonNode& node);
ReadResult<double> read_f64(const JsonNode& node);
ReadResult<float> read_f32(const JsonNode& node);
// Any JSON value, unchanged.
ReadResult<nlohmann::ordered_json> read_any(const JsonNode& node);
// The text of a scalar where a reader takes any scalar as text: "null", "true", "false", the
// number in its JSON form, or ".inf", "-.inf", ".nan". Nothing for a string, an array or an object.
std::optional<std::string> scalar_as_text(const JsonNode& node);
// A string, or any other scalar as its text (scalar_as_text): how YAML text read straight into a
// record fills a text field. Arrays and objects fail as in read_string.
ReadResult<std::string> read_scalar_text(const JsonNode& node);
// A JSON object (error "expected a map" otherwise).
ReadResult<nlohmann::ordered_json> read_json_object(const JsonNode& node);
// An object whose values are all strings (error "expected a map" otherwise); a name given twice
// keeps its last value.
ReadResult<std::map<std::string, std::string>> read_string_map(const JsonNode& node);
// The same with each value read by `value` (read_string or read_scalar_text).
ReadResult<std::map<std::string, std::string>> read_text_map(const JsonNode& node,
                                                             ReadResult<std::string> (*value)(const JsonNode&));
// The same in document order; a name given twice keeps its first position and its last value.
ReadResult<std::vector<std::pair<std::string, std::string>>> read_ordered_string_map(const JsonNode& node);
// A list whose elements are read by `element`.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const JsonNode& node, F&& element) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.as_array().size());
  for (const auto& e : node.as_array()) {
    auto v = element(e);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// --- enumerations ------------------------------------------------------------------------------

// Index of a data-less enumeration value among `names`, given as "value" or {"value": null}.
ReadResult<std::size_t> read_unit_variant(const JsonNode& node, std::span<const std::string_view> names);

// Index of a tagged record's kind: the tag member (e.g. "type") may stand anywhere in the
// object. `expecting` names the record for wrong-type errors ("internally tagged enum X").
ReadResult<std::size_t> read_tag(const JsonNode& node, std::string_view tag,
                                 std::span<const std::string_view> names, std::string_view expecting);

// --- records with named members ----------------------------------------------------------------

// One accepted member name and the slot it fills. Several names may fill one slot (aliases);
// the first name listed for a slot is the one errors use.
struct FieldName {
  std::string_view name;
  std::size_t slot;
};

// Which slots an array form may leave out at its end because they have a default: bit i stands
// for slot i. A shorter array fails at the first slot after its end whose bit is clear.
struct DefaultedSlots {
  std::uint32_t mask = 0;
  // Every slot from `first` on.
  static constexpr DefaultedSlots from(std::size_t first) {
    return DefaultedSlots{first >= 32 ? 0u : ~((1u << first) - 1u)};
  }
  static constexpr DefaultedSlots of(std::initializer_list<std::size_t> slots) {
    std::uint32_t m = 0;
    for (auto s : slots) m |= 1u << s;
    return DefaultedSlots{m};
  }
};

// The members of one object matched against a record's names.
class Fields {
 public:
  // Records have few members; slots live inline so that matching allocates nothing.
  static constexpr std::size_t kMaxSlots = 32;

  // Fails when the node is not an object (naming `expecting`, e.g. "struct Usage") or when a
  // member fills a slot that an earlier member already filled.
  static ReadResult<Fields> scan(const JsonNode& node, std::span<const FieldName> names,
                                 std::string_view expecting);
  // Convenience for records without aliases: slot i is names[i].
  static ReadResult<Fields> scan(const JsonNode& node, std::initializer_list<std::string_view> names,
                                 std::string_view expecting);
  // The rule for records read from a parsed YAML value: a mapping only (a sequence is never the
  // list of a record's values), and null, an empty node, reads as an empty mapping, so that a
  // record whose members all have defaults reads as all defaults; missing members of a null
  // record are reported against the null node.
  static ReadResult<Fields> scan_mapping(const JsonNode& node, std::span<const FieldName> names,
                                         std::string_view expecting);
  static ReadResult<Fields> scan_mapping(const JsonNode& node, std::initializer_list<std::string_view> names,
                                         std::string_view expecting);
  // Also accepts the record as a sequence of its member values in slot order. A sequence shorter
  // than `min_elements` (by default every slot) fails with "invalid length N, expected
  // <expecting> with <slots> elements", a longer one with "invalid length N, expected fewer
  // elements in array". Slots past a shorter sequence's end read as missing, so members with a
  // default take it.
  // A longer sequence read from text fails with "trailing characters" at the first extra element.
  static constexpr std::size_t kAllSlots = static_cast<std::size_t>(-1);
  static ReadResult<Fields> scan_map_or_seq(const JsonNode& node, std::span<const FieldName> names,
                                            std::string_view expecting, std::size_t min_elements = kAllSlots);
  static ReadResult<Fields> scan_map_or_seq(const JsonNode& node, std::initializer_list<std::string_view> names,
                                            std::string_view expecting, std::size_t min_elements = kAllSlots);
  // The same with the slots that have a default named one by one: a shorter sequence fails with
  // "invalid length P, ..." where P is the first slot past its end without a default.
  static ReadResult<Fields> scan_map_or_seq(const JsonNode& node, std::span<const FieldName> names,
                                            std::string_view expecting, DefaultedSlots defaulted);
  static ReadResult<Fields> scan_map_or_seq(const JsonNode& node, std::initializer_list<std::string_view> names,
                                            std::string_view expecting, DefaultedSlots defaulted);

  // Calls `read(slot, value)` for every matched member in document order (sequence order for the
  // array form) and stops at the first error, so that the first bad value in the document is
  // the one reported, before any missing member. `read` returns ReadResult<void>.
  template <class F>
  ReadResult<void> read_in_order(F&& read) const {
    for (std::size_t i = 0; i < filled_; ++i) {
      const std::size_t slot = order_[i];
      if (auto ok = read(slot, *slots_[slot]); !ok) return ok;
    }
    return {};
  }

  // The first of `slots` (in the order given) that has no member fails with "missing field".
  ReadResult<void> check_required(std::initializer_list<std::size_t> slots) const;

  // No node and no slots. Written out rather than defaulted, so that value-initialization does
  // not clear the slot arrays first.
  Fields() noexcept {}
  Fields(const Fields& other) noexcept { copy_from(other); }
  Fields& operator=(const Fields& other) noexcept {
    if (this != &other) copy_from(other);
    return *this;
  }

  const JsonNode* get(std::size_t slot) const { return has(slot) ? slots_[slot] : nullptr; }
  bool has(std::size_t slot) const { return slot < kMaxSlots && (filled_slots_ >> slot & 1u) != 0; }
  // Present and not null.
  bool present(std::size_t slot) const { return has(slot) && !slots_[slot]->is_null(); }
  std::string_view name(std::size_t slot) const {
    return slot < kMaxSlots && (named_slots_ >> slot & 1u) != 0 ? std::string_view(name_data_[slot], name_size_[slot])
                                                                 : std::string_view();
  }
  const JsonNode& node() const { return *node_; }

  // A required member: missing fails with "missing field"; null goes to the reader (which
  // refuses it unless it accepts any value).
  template <class F>
  auto required(std::size_t slot, F&& reader) const -> decltype(reader(std::declval<const JsonNode&>())) {
    if (!has(slot)) return std::unexpected(missing_field(name(slot), node_->end_offset()));
    return reader(*slots_[slot]);
  }

  // An optional member: missing or null reads as absent.
  template <class F>
  auto optional(std::size_t slot, F&& reader) const
      -> ReadResult<std::optional<typename decltype(reader(std::declval<const JsonNode&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const JsonNode&>()))::value_type;
    if (!present(slot)) return std::optional<T>();
    auto v = reader(*slots_[slot]);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  // A member with a default: missing gives `fallback`; null goes to the reader.
  template <class F, class T>
  auto or_default(std::size_t slot, F&& reader, T fallback) const -> decltype(reader(std::declval<const JsonNode&>())) {
    if (!has(slot)) return fallback;
    return reader(*slots_[slot]);
  }

 private:
  // Readies the slots that `names` (TableNames or ListedNames in the .cpp) use for a scan of `node`.
  template <class Names>
  void start(const JsonNode& node, const Names& names);
  template <class Names>
  static ReadResult<Fields> scan_names(const JsonNode& node, const Names& names, std::string_view expecting);
  template <class Names>
  static ReadResult<Fields> scan_map_or_seq_names(const JsonNode& node, const Names& names,
                                                  std::string_view expecting, DefaultedSlots defaulted);
  void fill(std::size_t slot, const JsonNode* value) {
    slots_[slot] = value;
    filled_slots_ |= 1u << slot;
    order_[filled_++] = static_cast<std::uint8_t>(slot);
  }
  void copy_from(const Fields& other) noexcept;

  // The arrays hold values only where a bit says so: nothing is cleared or copied beyond what a
  // record has, as records are read many times over.
  const JsonNode* node_ = nullptr;
  std::uint32_t filled_slots_ = 0;
  std::uint32_t named_slots_ = 0;
  std::uint8_t slot_count_ = 0;
  std::uint8_t filled_ = 0;
  std::uint8_t order_[kMaxSlots];  // filled slots in document order
  const JsonNode* slots_[kMaxSlots];
  const char* name_data_[kMaxSlots];
  std::size_t name_size_[kMaxSlots];
};

// Member assignment for Fields::read_in_order callbacks.
// A member read by `reader` into `field`.
template <class T, class F>
ReadResult<void> assign(T& field, const JsonNode& node, F&& reader) {
  auto v = reader(node);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}
// An optional member: null reads as no value before `reader` runs.
template <class T, class F>
ReadResult<void> assign_optional(std::optional<T>& field, const JsonNode& node, F&& reader) {
  if (node.is_null()) {
    field.reset();
    return {};
  }
  auto v = reader(node);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}

// --- reading from text -------------------------------------------------------------------------

// Parses `text` and reads it with `reader`; errors carry " at line L column C" when known.
template <class F>
auto read_from_text(std::string_view text, F&& reader)
    -> std::expected<typename decltype(reader(std::declval<const JsonNode&>()))::value_type, std::string> {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  auto v = reader(*tree);
  if (!v) return std::unexpected(v.error().with_position(text));
  return std::move(*v);
}

// Reads an already parsed generic value with `reader` (no positions).
template <class F>
auto read_from_value(const nlohmann::ordered_json& value, F&& reader)
    -> std::expected<typename decltype(reader(std::declval<const JsonNode&>()))::value_type, std::string> {
  auto node = JsonNode::from_json(value);
  auto v = reader(node);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}

// --- writing -----------------------------------------------------------------------------------

// Compact text: no spaces.
std::string to_compact_text(const nlohmann::ordered_json& value);
// Indented text: one member per line, two spaces per level.
std::string to_pretty_text(const nlohmann::ordered_json& value);
// A floating-point member: a number when finite, null otherwise.
nlohmann::ordered_json finite_or_null(double value);

}  // namespace zelvo_common
