/*
 * Turns a parsed JsonNode tree into typed C++ values, or into a ReadError that says what was found
 * and what was expected. An error carries a byte offset, and with_position() needs the source text
 * to turn it into a line and column. Single values go through the read_ functions; records go
 * through Fields, whose scans sort an object's members or an array's elements into numbered slots,
 * after which check_required() reports the slots left empty. A Fields holds pointers into the node
 * and to the field names, so both must outlive it. Messages that quote input consult a per-thread
 * flag, which ScopedValueRedaction sets, and leave the value out while it is on.
 */
#include "zelvo-common/record_reader.hpp"

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace zelvo_common {

// Offset 0 stands for "no position", so such an error gives its message alone. The text passed in
// must be the one the node was parsed from, otherwise the offset points at an unrelated place.
std::string ReadError::with_position(std::string_view text) const {
  if (offset == 0) return message;
  auto pos = position_of(text, offset);
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// fmt prints 1.0 as "1", which would read as an integer in a message, so ".0" is added when
// neither a point nor an exponent is there: 1.0 gives "1.0", 1e20 stays "1e+20". Infinity and NaN
// are left as fmt spells them.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}


}  // namespace

namespace {
// One flag for each thread, so a redaction scope affects only messages built on the thread that
// opened it.
thread_local bool redacting = false;
}  // namespace

// Remembers the flag's former state instead of assuming it was off, so that the end of an inner
// scope leaves an outer one in force. Nested scopes must therefore end in reverse order on the
// thread where they began.
ScopedValueRedaction::ScopedValueRedaction() : previous_(redacting) { redacting = true; }
ScopedValueRedaction::~ScopedValueRedaction() { redacting = previous_; }
bool values_redacted() { return redacting; }

// Names the node's kind for an error message and quotes its value unless redaction is on. An
// integer 3 gives "integer `3`", or just "integer" when redacted.
std::string describe_unexpected(const JsonNode& node) {
  if (redacting) {
    switch (node.kind()) {
      case JsonNode::Kind::Bool:
        return "boolean";
      case JsonNode::Kind::Int:
      case JsonNode::Kind::UInt:
        return "integer";
      case JsonNode::Kind::Float:
        return "floating point";
      case JsonNode::Kind::String:
        return "string";
      // Null, arrays and objects fall through to the switch below, whose words for them contain no
      // input anyway.
      default:
        break;
    }
  }
  switch (node.kind()) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return fmt::format("boolean `{}`", node.as_bool());
    case JsonNode::Kind::Int:
      return fmt::format("integer `{}`", node.as_int());
    case JsonNode::Kind::UInt:
      return fmt::format("integer `{}`", node.as_uint());
    case JsonNode::Kind::Float:
      return fmt::format("floating point `{}`", float_text(node.as_float()));
    case JsonNode::Kind::String:
      return "string " + debug_quoted(node.as_string());
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

// For a node of the wrong kind, such as "invalid type: integer `3`, expected a string". The offset
// is the node's end, so the reported position follows the offending value.
ReadError invalid_type(const JsonNode& node, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected),
                   node.end_offset()};
}

// For a node whose kind is acceptable but whose content is not, such as an integer out of range.
ReadError invalid_value(const JsonNode& node, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe_unexpected(node), expected),
                   node.end_offset()};
}

ReadError missing_field(std::string_view name, std::uint32_t offset) {
  return ReadError{fmt::format("missing field `{}`", name), offset};
}

ReadError duplicate_field(std::string_view name, std::uint32_t offset) {
  return ReadError{fmt::format("duplicate field `{}`", name), offset};
}

ReadError invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset) {
  return ReadError{fmt::format("invalid length {}, expected {}", length, expected), offset};
}

namespace {

// "unknown <what> `v`, expected one of `a`, `b`" in the words of both errors.
std::string unknown_name_message(std::string_view what, std::string_view value,
                                 std::span<const std::string_view> accepted) {
  // Redaction hides only the name that came from the input; the accepted names belong to the
  // program and are still listed.
  std::string out =
      redacting ? fmt::format("unknown {}, ", what) : fmt::format("unknown {} `{}`, ", what, value);
  // The ending depends on the count: none gives "there are no fields", two give "expected `a` or
  // `b`", three give "expected one of `a`, `b`, `c`".
  switch (accepted.size()) {
    case 0:
      out += fmt::format("there are no {}s", what);
      break;
    case 1:
      out += fmt::format("expected `{}`", accepted[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", accepted[0], accepted[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", accepted[i]);
      }
  }
  return out;
}

}  // namespace

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> accepted) {
  return unknown_name_message("variant", value, accepted);
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> accepted, std::uint32_t offset) {
  return ReadError{unknown_name_message("field", name, accepted), offset};
}

ReadError unknown_variant(std::string_view value, std::span<const std::string_view> accepted, std::uint32_t offset) {
  return ReadError{unknown_variant_message(value, accepted), offset};
}

ReadResult<std::string> read_string(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  return std::string(node.as_string());
}

ReadResult<bool> read_bool(const JsonNode& node) {
  if (!node.is_bool()) return std::unexpected(invalid_type(node, "a boolean"));
  return node.as_bool();
}

namespace {

// Range-checks an integer node against T. A number of another kind is a type error even when it is
// whole: 1.0 read as i32 gives "invalid type: floating point `1.0`, expected i32". `name` is the
// type's name as the message shows it.
template <class T>
ReadResult<T> read_integer(const JsonNode& node, std::string_view name) {
  if (node.kind() == JsonNode::Kind::Int) {
    auto v = node.as_int();
    // For an unsigned T a node of kind Int is refused whatever it holds; values for those types
    // arrive as UInt, handled below.
    if constexpr (std::is_signed_v<T>) {
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    return std::unexpected(invalid_value(node, name));
  }
  if (node.kind() == JsonNode::Kind::UInt) {
    auto v = node.as_uint();
    // The limit is widened to 64 unsigned bits so that both sides of the comparison are unsigned.
    // For i32, 2147483647 passes and 2147483648 is an invalid value.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    return std::unexpected(invalid_value(node, name));
  }
  return std::unexpected(invalid_type(node, name));
}

}  // namespace

ReadResult<std::int32_t> read_i32(const JsonNode& node) { return read_integer<std::int32_t>(node, "i32"); }
ReadResult<std::int64_t> read_i64(const JsonNode& node) { return read_integer<std::int64_t>(node, "i64"); }
ReadResult<std::uint32_t> read_u32(const JsonNode& node) { return read_integer<std::uint32_t>(node, "u32"); }
ReadResult<std::uint64_t> read_u64(const JsonNode& node) { return read_integer<std::uint64_t>(node, "u64"); }
ReadResult<std::size_t> read_usize(const JsonNode& node) { return read_integer<std::size_t>(node, "usize"); }

// Integers are accepted and converted, which rounds beyond 2^53: 9007199254740993 reads as
// 9007199254740992.
ReadResult<double> read_f64(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::Float:
      return node.as_float();
    case JsonNode::Kind::Int:
      return static_cast<double>(node.as_int());
    case JsonNode::Kind::UInt:
      return static_cast<double>(node.as_uint());
    default:
      return std::unexpected(invalid_type(node, "f64"));
  }
}

ReadResult<float> read_f32(const JsonNode& node) {
  // Checked here so that the error says "f32" and not "f64", and so that the result of read_f64
  // can be dereferenced without a test.
  if (!node.is_number()) return std::unexpected(invalid_type(node, "f32"));
  double d = *read_f64(node);
  // Narrowing a finite double outside the float range is undefined; it reads as infinity.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // NaN and the infinities get here too, as the range test above covers finite values only, and
  // they keep their meaning as a float.
  return static_cast<float>(d);
}

ReadResult<nlohmann::ordered_json> read_any(const JsonNode& node) { return node.to_json(); }

// Empty for strings as well as for arrays and objects: a string is already text, and callers
// handle it themselves.
std::optional<std::string> scalar_as_text(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return node.as_bool() ? "true" : "false";
    case JsonNode::Kind::Int:
      return std::to_string(node.as_int());
    case JsonNode::Kind::UInt:
      return std::to_string(node.as_uint());
    case JsonNode::Kind::Float: {
      // Only YAML gives values that are not finite; they keep its spelling.
      const double d = node.as_float();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return format_json_double(d);
    }
    default:
      return std::nullopt;
  }
}

ReadResult<std::string> read_scalar_text(const JsonNode& node) {
  if (!node.is_string()) {
    if (auto text = scalar_as_text(node)) return *text;
  }
  // Takes strings, and also arrays and objects, for which read_string produces the "expected a
  // string" error.
  return read_string(node);
}

ReadResult<nlohmann::ordered_json> read_json_object(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  return node.to_json();
}

ReadResult<std::map<std::string, std::string>> read_string_map(const JsonNode& node) {
  return read_text_map(node, read_string);
}

// `value` decides which nodes count as text, so read_string accepts strings alone while
// read_scalar_text also lets numbers, booleans and null through. The first value it refuses ends
// the read with its error.
ReadResult<std::map<std::string, std::string>> read_text_map(const JsonNode& node,
                                                             ReadResult<std::string> (*value)(const JsonNode&)) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& m : node.as_object()) {
    ZELVO_TRY(auto text, value(m.value));
    // A repeated key overwrites the earlier entry, so the last value wins.
    out.insert_or_assign(std::string(m.key), std::move(text));
  }
  return out;
}

// Keeps the members in document order. A repeated name stays at its first place but takes its last
// value: {"a":"1","b":"2","a":"3"} gives a=3, b=2.
ReadResult<std::vector<std::pair<std::string, std::string>>> read_ordered_string_map(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  // Where each name stands in `out`, so that a long object with repeated names stays linear.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const auto& m : node.as_object()) {
    ZELVO_TRY(auto value, read_string(m.value));
    // out.size() is the index the new entry will get, so this must run before the entry is
    // appended. The views used as keys refer to the node's names and not to the strings in `out`,
    // which move when the vector grows.
    auto [it, inserted] = position.try_emplace(m.key, out.size());
    if (inserted) {
      out.emplace_back(m.key, std::move(value));
    } else {
      out[it->second].second = std::move(value);
    }
  }
  return out;
}

// Gives the index in `names` of a variant without data, written either as a string "x" or as an
// object with one member {"x": null}.
ReadResult<std::size_t> read_unit_variant(const JsonNode& node, std::span<const std::string_view> names) {
  auto match = [&](std::string_view value, std::uint32_t offset) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value) return i;
    }
    return std::unexpected(unknown_variant(value, names, offset));
  };
  if (node.is_string()) return match(node.as_string(), node.end_offset());
  if (node.is_object()) {
    const auto& members = node.as_object();
    if (members.size() != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    auto index = match(members[0].key, members[0].key_end);
    // The name is judged before its value, so an unknown variant is reported as such even when its
    // value is not null either.
    if (!index) return index;
    if (!members[0].value.is_null()) return std::unexpected(invalid_type(members[0].value, "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(node, "string or map"));
}

// `count` is the number of elements accepted, so items[count] is the first surplus one. With count
// 2, a parsed [1,2,3] gives "trailing characters" at the end of the 3; an array without positions
// gives "invalid length 3, expected fewer elements in array".
ReadError too_many_elements(const JsonNode& array, std::size_t count) {
  const auto items = array.as_array();
  // Only values parsed from text know where they end.
  if (array.end_offset() != 0 && count < items.size()) {
    return ReadError{"trailing characters", items[count].end_offset()};
  }
  return invalid_length(items.size(), "fewer elements in array");
}

// Reads the member that tells which variant an object holds and gives its index in `names`. Other
// members are ignored here.
ReadResult<std::size_t> read_tag(const JsonNode& node, std::string_view tag, std::span<const std::string_view> names,
                                 std::string_view expecting) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, expecting));
  const JsonMember* found = nullptr;
  for (const auto& m : node.as_object()) {
    if (m.key != tag) continue;
    // The loop goes on after a match so that a second tag is an error instead of being silently
    // passed over.
    if (found != nullptr) return std::unexpected(duplicate_field(tag, m.key_end));
    found = &m;
  }
  if (found == nullptr) return std::unexpected(missing_field(tag, node.end_offset()));
  return read_unit_variant(found->value, names);
}

namespace {

// The two ways names are given: a record's table (aliases share a slot) or a plain list (slot i
// is the i-th name).
struct TableNames {
  std::span<const FieldName> names;
  std::size_t size() const { return names.size(); }
  std::string_view name(std::size_t i) const { return names[i].name; }
  std::size_t slot(std::size_t i) const { return names[i].slot; }
};
// The list does not own its elements, so this view must not outlive the scan call that received
// it.
struct ListedNames {
  std::initializer_list<std::string_view> names;
  std::size_t size() const { return names.size(); }
  std::string_view name(std::size_t i) const { return names.begin()[i]; }
  std::size_t slot(std::size_t i) const { return i; }
};

// Compares length and first byte before calling memcmp, which rejects most mismatches cheaply. The
// test for empty names keeps a[0] from being read when there is no byte.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

}  // namespace

// Resets the object and records each slot's name as pointer and length, without copying the
// characters. slots_ is not cleared: an entry there means something only once filled_slots_ marks
// it. With id in slot 0, and name and its alias title both in slot 1, slot 1 ends up named "name"
// and the count is 2.
template <class Names>
void Fields::start(const JsonNode& node, const Names& names) {
  node_ = &node;
  filled_ = 0;
  filled_slots_ = 0;
  named_slots_ = 0;
  std::size_t count = 0;
  // Backwards, so that a slot's first name (not an alias) is the one errors use.
  for (std::size_t i = names.size(); i-- > 0;) {
    const std::size_t slot = names.slot(i);
    if (slot >= kMaxSlots) throw std::out_of_range("a record has at most Fields::kMaxSlots members");
    // The count is the highest slot plus one, not the number of names, since aliases share slots.
    count = std::max(count, slot + 1);
    name_data_[slot] = names.name(i).data();
    name_size_[slot] = names.name(i).size();
    named_slots_ |= 1u << slot;
  }
  slot_count_ = static_cast<std::uint8_t>(count);
}

// Copies only the entries in use: the filled slots, listed in order_, and the named ones. The rest
// of the arrays keeps whatever it held, so nothing may read a slot without looking at the masks
// first.
void Fields::copy_from(const Fields& other) noexcept {
  node_ = other.node_;
  filled_slots_ = other.filled_slots_;
  named_slots_ = other.named_slots_;
  slot_count_ = other.slot_count_;
  filled_ = other.filled_;
  for (std::size_t i = 0; i < filled_; ++i) {
    order_[i] = other.order_[i];
    slots_[order_[i]] = other.slots_[order_[i]];
  }
  // Visits the set bits from the lowest up; named & (named - 1) clears the lowest one. For 0b1010
  // the slots are 1 and then 3.
  for (std::uint32_t named = named_slots_; named != 0; named &= named - 1) {
    const auto slot = static_cast<std::size_t>(__builtin_ctz(named));
    name_data_[slot] = other.name_data_[slot];
    name_size_[slot] = other.name_size_[slot];
  }
}

// Matches an object's members to slots. Names are compared exactly, and a member's value is kept
// as a pointer without being read, so its type is checked later by whoever takes it.
template <class Names>
ReadResult<Fields> Fields::scan_names(const JsonNode& node, const Names& names, std::string_view expecting) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, expecting));
  // Built in place, so that the result is not copied on its way out.
  ReadResult<Fields> result(std::in_place);
  Fields& f = *result;
  f.start(node, names);
  // Members usually come in the record's own order: try the name after the last match first.
  std::size_t next = 0;
  for (const auto& m : node.as_object()) {
    std::size_t found = names.size();
    // When members follow the table's order, each costs one comparison; otherwise the whole table
    // is searched from its start.
    if (next < names.size() && same_name(names.name(next), m.key)) {
      found = next;
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (same_name(names.name(i), m.key)) {
          found = i;
          break;
        }
      }
    }
    // Members with unknown names are skipped without an error.
    if (found == names.size()) continue;
    // start() has refused slots beyond kMaxSlots; the bound is repeated for the compiler's sake.
    const std::size_t slot = names.slot(found);
    if (slot >= kMaxSlots) continue;
    // Two aliases of one slot also count as a duplicate, reported under the slot's first name:
    // {"title":1,"name":2} gives "duplicate field `name`".
    if (f.has(slot)) return std::unexpected(duplicate_field(f.name(slot), m.key_end));
    f.fill(slot, &m.value);
    next = found + 1;
  }
  return result;
}

ReadResult<Fields> Fields::scan(const JsonNode& node, std::span<const FieldName> names, std::string_view expecting) {
  return scan_names(node, TableNames{names}, expecting);
}

ReadResult<Fields> Fields::scan(const JsonNode& node, std::initializer_list<std::string_view> names,
                                std::string_view expecting) {
  return scan_names(node, ListedNames{names}, expecting);
}

// Accepts null as a mapping without members, so a required field is then reported as missing
// rather than the null as a wrong type.
ReadResult<Fields> Fields::scan_mapping(const JsonNode& node, std::span<const FieldName> names,
                                        std::string_view expecting) {
  if (!node.is_null()) return scan(node, names, expecting);
  // No members, reported against the null node itself.
  Fields f;
  f.start(node, TableNames{names});
  return f;
}

ReadResult<Fields> Fields::scan_mapping(const JsonNode& node, std::initializer_list<std::string_view> names,
                                        std::string_view expecting) {
  if (!node.is_null()) return scan(node, names, expecting);
  Fields f;
  f.start(node, ListedNames{names});
  return f;
}

// Also accepts a record written as an array, where element i fills slot i. Anything that is not an
// array takes the object path, including its type error.
template <class Names>
ReadResult<Fields> Fields::scan_map_or_seq_names(const JsonNode& node, const Names& names, std::string_view expecting,
                                                 DefaultedSlots defaulted) {
  if (!node.is_array()) return scan_names(node, names, expecting);
  Fields f;
  f.start(node, names);
  const std::size_t slots = f.slot_count_;
  const auto items = node.as_array();
  // Walks the slots the array is too short for and fails at the first without a default. With 3
  // slots and only slot 2 defaulted, two elements are enough, while one gives "invalid length 1".
  // The number reported is that slot's, so it can exceed the array's length when defaulted slots
  // come before it.
  for (std::size_t slot = items.size(); slot < slots; ++slot) {
    if ((defaulted.mask >> slot & 1u) == 0) {
      return std::unexpected(invalid_length(
          slot, fmt::format("{} with {} element{}", expecting, slots, slots == 1 ? "" : "s"), node.end_offset()));
    }
  }
  if (items.size() > slots) return std::unexpected(too_many_elements(node, slots));
  // The length has been checked against the slot count by now, so no index here can pass the last
  // slot.
  for (std::size_t i = 0; i < items.size(); ++i) f.fill(i, &items[i]);
  return f;
}

ReadResult<Fields> Fields::scan_map_or_seq(const JsonNode& node, std::span<const FieldName> names,
                                           std::string_view expecting, DefaultedSlots defaulted) {
  return scan_map_or_seq_names(node, TableNames{names}, expecting, defaulted);
}

ReadResult<Fields> Fields::scan_map_or_seq(const JsonNode& node, std::span<const FieldName> names,
                                           std::string_view expecting, std::size_t min_elements) {
  // The minimum is turned into a mask of defaulted slots. kAllSlots is first replaced by
  // kMaxSlots, one past the highest slot number that start() accepts.
  return scan_map_or_seq(node, names, expecting,
                         DefaultedSlots::from(min_elements == kAllSlots ? kMaxSlots : min_elements));
}

ReadResult<Fields> Fields::scan_map_or_seq(const JsonNode& node, std::initializer_list<std::string_view> names,
                                           std::string_view expecting, std::size_t min_elements) {
  return scan_map_or_seq(node, names, expecting,
                         DefaultedSlots::from(min_elements == kAllSlots ? kMaxSlots : min_elements));
}

ReadResult<Fields> Fields::scan_map_or_seq(const JsonNode& node, std::initializer_list<std::string_view> names,
                                           std::string_view expecting, DefaultedSlots defaulted) {
  return scan_map_or_seq_names(node, ListedNames{names}, expecting, defaulted);
}

// Reports the first missing slot in the order listed, so the caller's order decides which error is
// seen. Each slot passed must have been named in the scan, as its name goes into the message.
ReadResult<void> Fields::check_required(std::initializer_list<std::size_t> slots) const {
  for (auto s : slots) {
    if (!has(s)) return std::unexpected(missing_field(name(s), node_->end_offset()));
  }
  return {};
}

std::string to_compact_text(const nlohmann::ordered_json& value) {
  std::string out;
  TextJsonWriter(out, false).value(value);
  return out;
}

std::string to_pretty_text(const nlohmann::ordered_json& value) {
  std::string out;
  TextJsonWriter(out, true).value(value);
  return out;
}

// JSON has no spelling for NaN or infinity, so they become null.
nlohmann::ordered_json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace zelvo_common
