#pragma once

// Records described once. A record's table lists its members in declaration order: the name as
// written, the member, whether it is required, defaulted or optional, its aliases and, where its
// C++ type does not already say it, how its value is read and written. The reader and the writer
// are derived from the table, so that names, slots and order cannot drift apart:
//
//   struct Job {
//     std::string id;
//     bool paused = false;
//     std::optional<std::uint64_t> retries;
//     std::optional<UtcDateTime> started;
//     std::vector<std::string> tags;
//   };
//
//   // Found by argument-dependent lookup: defined in Job's namespace, before the first read.
//   constexpr auto describe(zelvo_common::Described<Job>) {
//     using namespace zelvo_common::table;
//     return record<Job>("struct Job",
//                        required("id", &Job::id).alias("name"),
//                        defaulted("paused", &Job::paused).omit_when_default(),
//                        optional("retries", &Job::retries).null_when_absent(),
//                        optional("started", &Job::started).read_with(zelvo_common::read_rfc3339),
//                        defaulted("tags", &Job::tags))
//         .array_form();
//   }
//
//   ReadResult<Job> read_job(const JsonNode& node) { return zelvo_common::read_described<Job>(node); }
//   void write_json(JsonWriter& w, const Job& job) { zelvo_common::write_described(w, job); }
//
// read_job takes {"name": "j", "retries": 2} as it takes ["j", false, 2, null] (the array may
// leave off the tags, which have a default, but not `started`); both are written back as
// {"id":"j","retries":2,"tags":[]}. {"paused": 1} fails with "invalid type: integer `1`, expected a
// boolean" and {} with "missing field `id`".
//
// Reading follows the member rules of record_reader.hpp: the members of an object are read in
// document order and the first bad value ends the read; then the first missing required member,
// in declaration order, fails with "missing field". Kinds of member:
//  - required: missing fails; null goes to the value's reader (which refuses it unless it takes
//    null). Always written.
//  - defaulted: missing keeps the value the record's default constructor gives; null goes to the
//    reader. Always written, or with omit_when_default() left out while it equals that value.
//  - optional (a std::optional member): missing or null reads as no value, before the reader
//    runs. Left out when it holds no value, or with null_when_absent() written as null.
// never_written() makes any member one that is read only.
// An alias is a second name that fills the same member; errors name the member by its first name.
// Members that no name matches are skipped, unless the table keeps them with keep_unknown(&R::m)
// in an object member, from which they are written again after the named members.
//
// Where the record comes from (`Source`) decides its shape: JSON takes an object, and with
// array_form() also the array of the member values in declaration order, which may end early at
// defaulted members only, and at optional members marked default_in_array() (array_form(n): the
// first n values must stand, every later one may be left off). YAML takes a mapping only, and
// null (an empty node) as an empty mapping.
//
// How a value is read and written follows its C++ type: std::string, bool, 32- and 64-bit
// integers ("i32", "u64" ... in errors), double, float (written as the shortest text that reads
// back as the same float), nlohmann::ordered_json (any value), std::optional<T> (null for no
// value), std::vector<T>, std::map<std::string, T> (a repeated name keeps its last value),
// std::pair<A, B> (an array of two), and every type with a description of its own: a record, an
// enumeration (`enumeration<E>(names)`: read by read_unit_variant, written as its name) or a
// hand-written reader (`codec<T>(reader)`, for records whose rules are their own). A type without
// any of these is written by its `write_json(JsonWriter&, const T&)`, and needs a reader given
// with read_with(). read_with() and write_with() replace the reader or writer of one member (for
// an optional member, of the value it holds); a reader may take (node) or (node, Source).
//
// A table stands in the .cpp of its record, next to the record's public reader and writer; a
// record described in another file is read here with read_with(its reader) and written by its
// write_json. Reading a record allocates nothing beyond its values, and finds a member's reader
// by a chain of comparisons that the compiler lays out like a switch, without calls through
// std::function.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_cursor.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_common {

// Text where a record expects text, by the rules of its source.
ReadResult<std::string> read_text_field(const JsonNode& node, Source source);
// A name among `names` (see read_unit_variant), by the rules of its source.
ReadResult<std::size_t> read_name_field(const JsonNode& node, std::span<const std::string_view> names,
                                        Source source);
// The double whose shortest text reads back as `f`, so that 0.7f is written as 0.7.
double float_for_writing(float f);

// The tag by which `describe(Described<T>)` is found in T's namespace.
template <class T>
struct Described {};

template <class T>
ReadResult<T> read_described(const JsonNode& node, Source source = Source::Json);
template <class T>
void write_described(JsonWriter& w, const T& value);
// The members of a described record without the braces around them, for a record written inside
// another object (after a tag, for instance).
template <class T>
void write_described_members(JsonWriter& w, const T& value);

namespace table {

enum class Presence : std::uint8_t { Required, Defaulted, Optional };
enum class Omit : std::uint8_t { Never, WhenAbsent, WhenDefault, Always };

// The value's C++ type decides how it is read or written.
struct ByType {};

namespace detail {
template <class T>
struct optional_value {
  using type = T;
};
template <class T>
struct optional_value<std::optional<T>> {
  using type = T;
};
}  // namespace detail

template <class R, class M, Presence P, Omit O, class Reader, class Writer, std::size_t A>
struct Member {
  using record_type = R;
  using member_type = M;
  // What the reader and writer handle: the member, or the value an optional member holds.
  using value_type = std::conditional_t<P == Presence::Optional, typename detail::optional_value<M>::type, M>;
  static constexpr Presence presence = P;
  static constexpr Omit omit = O;
  static constexpr std::size_t alias_count = A;

  std::string_view name;
  M R::*ptr;
  std::array<std::string_view, A> aliases{};
  [[no_unique_address]] Reader reader{};
  [[no_unique_address]] Writer writer{};
  // The array form may leave the member off its end: always for a defaulted member.
  bool array_default = P == Presence::Defaulted;

  constexpr auto alias(std::string_view other) const {
    Member<R, M, P, O, Reader, Writer, A + 1> out{name, ptr, {}, reader, writer, array_default};
    for (std::size_t i = 0; i < A; ++i) out.aliases[i] = aliases[i];
    out.aliases[A] = other;
    return out;
  }
  template <class F>
  constexpr auto read_with(F f) const {
    return Member<R, M, P, O, F, Writer, A>{name, ptr, aliases, f, writer, array_default};
  }
  template <class F>
  constexpr auto write_with(F f) const {
    return Member<R, M, P, O, Reader, F, A>{name, ptr, aliases, reader, f, array_default};
  }
  constexpr auto null_when_absent() const
    requires(P == Presence::Optional)
  {
    return Member<R, M, P, Omit::Never, Reader, Writer, A>{name, ptr, aliases, reader, writer, array_default};
  }
  constexpr auto omit_when_default() const
    requires(P == Presence::Defaulted)
  {
    return Member<R, M, P, Omit::WhenDefault, Reader, Writer, A>{name, ptr, aliases, reader, writer, array_default};
  }
  // A member that is read but never written.
  constexpr auto never_written() const {
    return Member<R, M, P, Omit::Always, Reader, Writer, A>{name, ptr, aliases, reader, writer, array_default};
  }
  // An optional member that the array form may leave off its end (it then holds no value).
  constexpr Member default_in_array() const
    requires(P == Presence::Optional)
  {
    Member out = *this;
    out.array_default = true;
    return out;
  }
};

template <class R, class M>
constexpr auto required(std::string_view name, M R::*ptr) {
  return Member<R, M, Presence::Required, Omit::Never, ByType, ByType, 0>{name, ptr};
}
template <class R, class M>
constexpr auto defaulted(std::string_view name, M R::*ptr) {
  return Member<R, M, Presence::Defaulted, Omit::Never, ByType, ByType, 0>{name, ptr};
}
template <class R, class T>
constexpr auto optional(std::string_view name, std::optional<T> R::*ptr) {
  return Member<R, std::optional<T>, Presence::Optional, Omit::WhenAbsent, ByType, ByType, 0>{name, ptr};
}

template <class R, class... Ms>
struct RecordTable {
  static constexpr std::size_t kSlots = sizeof...(Ms);
  static constexpr std::size_t kNames = (kSlots + ... + Ms::alias_count);
  static_assert(kSlots <= Fields::kMaxSlots, "a record has at most Fields::kMaxSlots members");

  std::string_view expecting;
  std::tuple<Ms...> members;
  // Every member's first name in slot order, then the aliases.
  std::array<FieldName, kNames> names{};
  // The required members' slots in declaration order.
  std::array<std::uint8_t, kSlots> required{};
  std::size_t required_count = 0;
  bool has_array_form = false;
  DefaultedSlots array_defaulted{};
  // Where the members that no name of the table matches are kept (see keep_unknown); none by
  // default, and then they are skipped.
  nlohmann::ordered_json R::*unknown = nullptr;

  // Keeps the members that the table does not name in `into`, an object, instead of skipping
  // them: in document order, a name given twice keeping its first position and its last value.
  // They are written after the table's members. For records that must come back as they were
  // received; not for the alternatives of a tagged variant, whose tag no table names.
  constexpr RecordTable keep_unknown(nlohmann::ordered_json R::*into) const {
    RecordTable out = *this;
    out.unknown = into;
    return out;
  }

  // Also the array of the member values (JSON only); it may end early where the members left off
  // are all defaulted (or optional with default_in_array()).
  constexpr RecordTable array_form() const {
    RecordTable out = *this;
    out.has_array_form = true;
    std::apply(
        [&](const auto&... m) {
          std::size_t slot = 0;
          ((out.array_defaulted.mask |= m.array_default ? 1u << slot : 0u, ++slot), ...);
        },
        members);
    return out;
  }
  // The same where the first `min_elements` values must stand and any later one may be left off.
  constexpr RecordTable array_form(std::size_t min_elements) const {
    RecordTable out = *this;
    out.has_array_form = true;
    out.array_defaulted = DefaultedSlots::from(min_elements);
    return out;
  }
};

template <class R, class... Ms>
constexpr RecordTable<R, Ms...> record(std::string_view expecting, Ms... members) {
  static_assert((std::is_same_v<typename Ms::record_type, R> && ...), "every member belongs to the record");
  RecordTable<R, Ms...> t{expecting, std::tuple<Ms...>(members...)};
  std::size_t next = 0;
  std::size_t slot = 0;
  ((t.names[next++] = FieldName{members.name, slot++}), ...);
  slot = 0;
  // Unused by a record without members (one whose tag is all it says).
  [[maybe_unused]] auto add_aliases = [&](const auto& m, std::size_t s) {
    for (auto a : m.aliases) t.names[next++] = FieldName{a, s};
  };
  (add_aliases(members, slot++), ...);
  slot = 0;
  [[maybe_unused]] auto add_required = [&](auto presence, std::size_t s) {
    if (presence == Presence::Required) t.required[t.required_count++] = static_cast<std::uint8_t>(s);
  };
  (add_required(Ms::presence, slot++), ...);
  return t;
}

template <class E, std::size_t N>
struct EnumTable {
  std::array<std::string_view, N> names;
};

// A data-less enumeration whose values are named by `names`, in the order of its values.
template <class E, std::size_t N>
constexpr EnumTable<E, N> enumeration(const std::array<std::string_view, N>& names) {
  static_assert(std::is_enum_v<E>);
  return EnumTable<E, N>{names};
}

template <class T, class Reader, class Writer>
struct CodecTable {
  [[no_unique_address]] Reader reader;
  [[no_unique_address]] Writer writer;
};

// A type read by a hand-written reader (taking (node) or (node, Source)) and written by `writer`,
// by default its `write_json(JsonWriter&, const T&)`.
template <class T, class Reader, class Writer = ByType>
constexpr CodecTable<T, Reader, Writer> codec(Reader reader, Writer writer = {}) {
  return CodecTable<T, Reader, Writer>{reader, writer};
}

template <class V, std::size_t N>
struct TaggedTable {
  std::string_view tag;
  std::array<std::string_view, N> names;
  std::string_view expecting;
};

// A std::variant of records told apart by a tag member that may stand anywhere among their
// members: `names` name the alternatives in the variant's order, `expecting` the variant in
// wrong-type errors (see read_tag). Each alternative is read from the same object by the JSON
// rules, the tag being none of its members. Written by `write_json(JsonWriter&, const V&)`.
template <class V, std::size_t N>
constexpr TaggedTable<V, N> tagged(std::string_view tag, const std::array<std::string_view, N>& names,
                                   std::string_view expecting) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  return TaggedTable<V, N>{tag, names, expecting};
}

// --- derived readers and writers ----------------------------------------------------------------

namespace detail {

template <class T>
inline constexpr auto table_of = describe(Described<T>{});

template <class T>
concept Describable = requires { describe(Described<T>{}); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
inline constexpr bool kNoReader = false;

template <class T>
ReadResult<T> read_by_type(const JsonNode& node, Source source);
template <class T>
void write_by_type(JsonWriter& w, const T& value);

template <class T, class Reader>
auto read_value(const Reader& reader, const JsonNode& node, Source source) {
  if constexpr (std::is_same_v<Reader, ByType>) {
    return read_by_type<T>(node, source);
  } else if constexpr (std::is_invocable_v<const Reader&, const JsonNode&, Source>) {
    return reader(node, source);
  } else {
    return reader(node);
  }
}

template <class T, class Writer>
void write_value(const Writer& writer, JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<Writer, ByType>) {
    write_by_type(w, value);
  } else {
    writer(w, value);
  }
}

template <class T, class Read>
ReadResult<T> read_integer(const JsonNode& node, Read read) {
  auto v = read(node);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

template <class T>
ReadResult<T> read_by_type(const JsonNode& node, Source source) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text_field(node, source);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(node);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(node);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "integers of 32 or 64 bits");
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 4) return read_integer<T>(node, read_i32);
      else return read_integer<T>(node, read_i64);
    } else {
      if constexpr (sizeof(T) == 4) return read_integer<T>(node, read_u32);
      else return read_integer<T>(node, read_u64);
    }
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return read_any(node);
  } else if constexpr (is_optional<T>::value) {
    if (node.is_null()) return T();
    auto v = read_by_type<typename T::value_type>(node, source);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    return read_list<E>(node, [source](const JsonNode& e) { return read_by_type<E>(e, source); });
  } else if constexpr (is_text_map<T>::value) {
    if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
    T out;
    for (const auto& m : node.as_object()) {
      auto v = read_by_type<typename T::mapped_type>(m.value, source);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(std::string(m.key), std::move(*v));
    }
    return out;
  } else if constexpr (is_pair<T>::value) {
    constexpr std::string_view kExpecting = "a tuple of size 2";
    if (!node.is_array()) return std::unexpected(invalid_type(node, kExpecting));
    const auto& items = node.as_array();
    if (items.size() < 2) return std::unexpected(invalid_length(items.size(), kExpecting, node.end_offset()));
    if (items.size() > 2) return std::unexpected(too_many_elements(node, 2));
    auto first = read_by_type<typename T::first_type>(items[0], source);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = read_by_type<typename T::second_type>(items[1], source);
    if (!second) return std::unexpected(std::move(second.error()));
    return T(std::move(*first), std::move(*second));
  } else if constexpr (Describable<T>) {
    return read_described<T>(node, source);
  } else {
    static_assert(kNoReader<T>, "no reader for this type: describe it, or give the member read_with()");
  }
}

template <class T>
void write_by_type(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.floating(float_for_writing(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    w.value(value);
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      write_by_type(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : value) write_by_type(w, e);
    w.end_array();
  } else if constexpr (is_text_map<T>::value) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.key(k);
      write_by_type(w, v);
    }
    w.end_object();
  } else if constexpr (is_pair<T>::value) {
    w.begin_array();
    write_by_type(w, value.first);
    write_by_type(w, value.second);
    w.end_array();
  } else if constexpr (Describable<T>) {
    write_described(w, value);
  } else {
    write_json(w, value);
  }
}

template <class R>
const R& default_record() {
  static const R kDefault{};
  return kDefault;
}

template <class M>
ReadResult<void> read_member(const M& m, const JsonNode& node, typename M::record_type& out, Source source) {
  auto& field = out.*(m.ptr);
  if constexpr (M::presence == Presence::Optional) {
    if (node.is_null()) {
      field.reset();
      return {};
    }
  }
  auto v = read_value<typename M::value_type>(m.reader, node, source);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}

template <class M>
void write_member(const M& m, JsonWriter& w, const typename M::record_type& record) {
  const auto& field = record.*(m.ptr);
  if constexpr (M::omit == Omit::Always) {
    return;
  } else if constexpr (M::presence == Presence::Optional) {
    if (!field) {
      if constexpr (M::omit == Omit::Never) {
        w.key(m.name);
        w.null();
      }
      return;
    }
    w.key(m.name);
    write_value(m.writer, w, *field);
  } else {
    if constexpr (M::omit == Omit::WhenDefault) {
      if (field == default_record<typename M::record_type>().*(m.ptr)) return;
    }
    w.key(m.name);
    write_value(m.writer, w, field);
  }
}

template <std::size_t N>
bool names_member(const std::array<FieldName, N>& names, std::string_view key) {
  for (const auto& n : names) {
    if (n.name == key) return true;
  }
  return false;
}

template <std::size_t N>
void keep_unknown_members(const std::array<FieldName, N>& names, const JsonNode& node, nlohmann::ordered_json& into) {
  for (const auto& m : node.as_object()) {
    if (names_member(names, m.key)) continue;
    if (!into.is_object()) into = nlohmann::ordered_json::object();
    into[std::string(m.key)] = m.value.to_json();
  }
}

// The member of `slot`, read into `out`: a chain of comparisons that the compiler folds like a
// switch, with no call through a pointer. (A record without members has no slot to read.)
template <class R, class... Ms, std::size_t... I>
ReadResult<void> read_slot(const RecordTable<R, Ms...>& t, [[maybe_unused]] std::size_t slot,
                           [[maybe_unused]] const JsonNode& node, [[maybe_unused]] R& out,
                           [[maybe_unused]] Source source, std::index_sequence<I...>) {
  ReadResult<void> result;
  (void)((slot == I && (result = read_member(std::get<I>(t.members), node, out, source), true)) || ...);
  return result;
}

template <class R, class... Ms>
ReadResult<R> read_table(const RecordTable<R, Ms...>& t, const JsonNode& node, Source source) {
  const std::span<const FieldName> names(t.names);
  auto scanned = source != Source::Json ? Fields::scan_mapping(node, names, t.expecting)
                 : t.has_array_form     ? Fields::scan_map_or_seq(node, names, t.expecting, t.array_defaulted)
                                        : Fields::scan(node, names, t.expecting);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  const Fields& f = *scanned;
  R out{};
  auto read = f.read_in_order([&](std::size_t slot, const JsonNode& value) {
    return read_slot(t, slot, value, out, source, std::index_sequence_for<Ms...>{});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < t.required_count; ++i) {
    const std::size_t slot = t.required[i];
    if (!f.has(slot)) return std::unexpected(missing_field(f.name(slot), f.node().end_offset()));
  }
  if (t.unknown != nullptr && node.is_object()) keep_unknown_members(t.names, node, out.*(t.unknown));
  return out;
}

template <class E, std::size_t N>
ReadResult<E> read_table(const EnumTable<E, N>& t, const JsonNode& node, Source source) {
  auto index = read_name_field(node, t.names, source);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

template <class T, class Reader, class Writer>
ReadResult<T> read_table(const CodecTable<T, Reader, Writer>& t, const JsonNode& node, Source source) {
  return read_value<T>(t.reader, node, source);
}

template <class V, std::size_t... I>
ReadResult<V> read_alternative(std::size_t index, const JsonNode& node, std::index_sequence<I...>) {
  ReadResult<V> result;
  (void)((index == I && (result = [&]() -> ReadResult<V> {
            auto v = read_described<std::variant_alternative_t<I, V>>(node);
            if (!v) return std::unexpected(std::move(v.error()));
            return V(std::in_place_index<I>, std::move(*v));
          }(), true)) ||
         ...);
  return result;
}

template <class V, std::size_t N>
ReadResult<V> read_table(const TaggedTable<V, N>& t, const JsonNode& node, Source) {
  auto index = read_tag(node, t.tag, t.names, t.expecting);
  if (!index) return std::unexpected(std::move(index.error()));
  return read_alternative<V>(*index, node, std::make_index_sequence<N>{});
}

template <class R, class... Ms>
void write_table_members(const RecordTable<R, Ms...>& t, JsonWriter& w, const R& value) {
  std::apply([&](const auto&... m) { (write_member(m, w, value), ...); }, t.members);
  if (t.unknown != nullptr) {
    const auto& kept = value.*(t.unknown);
    if (kept.is_object()) {
      for (const auto& [k, v] : kept.items()) {
        w.key(k);
        w.value(v);
      }
    }
  }
}

template <class R, class... Ms>
void write_table(const RecordTable<R, Ms...>& t, JsonWriter& w, const R& value) {
  w.begin_object();
  write_table_members(t, w, value);
  w.end_object();
}

template <class E, std::size_t N>
void write_table(const EnumTable<E, N>& t, JsonWriter& w, E value) {
  w.string(t.names[static_cast<std::size_t>(value)]);
}

template <class T, class Reader, class Writer>
void write_table(const CodecTable<T, Reader, Writer>& t, JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<Writer, ByType>) {
    write_json(w, value);
  } else {
    t.writer(w, value);
  }
}

template <class V, std::size_t N>
void write_table(const TaggedTable<V, N>&, JsonWriter& w, const V& value) {
  write_json(w, value);
}

// --- reading straight from text ------------------------------------------------------------------
//
// The same reads on a JsonCursor, for text read without a tree. Structure, strings and the
// members of records are read from the text itself; a scalar is read by its tree reader from
// the one-value tree the cursor makes of it; and any value whose shape the straight path does
// not take (an array form, a tag that is not the first member, a value of another kind, a
// hand-written reader without a straight twin) is read by its tree reader from a tree of that
// value alone. Every error fails the cursor: the caller then reads the whole text through the
// tree, for the error in its words, so that only reads that succeed are ever taken from here.

template <class T>
bool stream_value(JsonCursor& c, T& out);

template <class T, class F>
bool read_via_tree(JsonCursor& c, T& out, F&& read) {
  JsonDocument node;
  if (!c.subtree(node)) return false;
  auto v = read(node);
  if (!v) return c.fail();
  out = std::move(*v);
  return true;
}

template <class T, class Reader>
bool stream_with(const Reader& reader, JsonCursor& c, T& out) {
  if constexpr (std::is_same_v<Reader, ByType>) {
    return stream_value(c, out);
  } else {
    if constexpr (requires { { reader.stream(c, out) } -> std::same_as<bool>; }) {
      const auto start = c.mark();
      if (reader.stream(c, out)) return true;
      if (c.failed()) return false;
      c.reset(start);
    }
    return read_via_tree(c, out, [&](const JsonNode& node) { return read_value<T>(reader, node, Source::Json); });
  }
}

inline bool stream_null(JsonCursor& c) {
  JsonDocument ignored;
  return c.scalar(ignored);
}

template <class M>
bool stream_member(const M& m, JsonCursor& c, typename M::record_type& out) {
  auto& field = out.*(m.ptr);
  if constexpr (M::presence == Presence::Optional) {
    if (c.peek() == JsonCursor::Token::Null) {
      field.reset();
      return stream_null(c);
    }
    typename M::value_type value{};
    if (!stream_with(m.reader, c, value)) return false;
    field = std::move(value);
    return true;
  } else {
    return stream_with(m.reader, c, field);
  }
}

template <class R, class... Ms, std::size_t... I>
bool stream_slot(const RecordTable<R, Ms...>& t, std::size_t slot, JsonCursor& c, R& out,
                 std::index_sequence<I...>) {
  bool ok = false;
  (void)((slot == I && (ok = stream_member(std::get<I>(t.members), c, out), true)) || ...);
  return ok;
}

inline bool stream_json(JsonCursor& c, nlohmann::ordered_json& out);

// The members of an object whose opening brace (and, unless `first`, some members) the cursor
// has passed. `reserved` names a member that must not stand again (a tag already read).
template <class R, class... Ms>
bool stream_members(const RecordTable<R, Ms...>& t, JsonCursor& c, R& out, bool first,
                    std::string_view reserved = {}) {
  std::uint32_t filled = 0;
  std::string_view key;
  for (; c.member(first, key); first = false) {
    if (!reserved.empty() && key == reserved) return c.fail();
    std::size_t slot = Fields::kMaxSlots;
    for (const auto& n : t.names) {
      if (n.name == key) {
        slot = n.slot;
        break;
      }
    }
    if (slot == Fields::kMaxSlots) {
      if (t.unknown == nullptr) {
        if (!c.skip()) return false;
        continue;
      }
      std::string name(key);
      nlohmann::ordered_json value;
      if (!stream_json(c, value)) return false;
      auto& kept = out.*(t.unknown);
      if (!kept.is_object()) kept = nlohmann::ordered_json::object();
      kept[name] = std::move(value);
      continue;
    }
    if ((filled >> slot & 1u) != 0) return c.fail();
    filled |= 1u << slot;
    if (!stream_slot(t, slot, c, out, std::index_sequence_for<Ms...>{})) return false;
  }
  if (c.failed()) return false;
  for (std::size_t i = 0; i < t.required_count; ++i) {
    if ((filled >> t.required[i] & 1u) == 0) return c.fail();
  }
  return true;
}

template <class R, class... Ms>
bool stream_table(const RecordTable<R, Ms...>& t, JsonCursor& c, R& out) {
  if (!c.begin_object()) return false;
  R record{};
  if (!stream_members(t, c, record, true)) return false;
  out = std::move(record);
  return true;
}

template <class E, std::size_t N>
bool stream_table(const EnumTable<E, N>& t, JsonCursor& c, E& out) {
  std::string_view name;
  if (!c.text(name)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (t.names[i] == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return c.fail();
}

template <class T, class Reader, class Writer>
bool stream_table(const CodecTable<T, Reader, Writer>& t, JsonCursor& c, T& out) {
  if constexpr (requires { { t.reader.stream(c, out) } -> std::same_as<bool>; }) {
    return t.reader.stream(c, out);
  } else {
    return false;
  }
}

template <class T>
struct is_record_table : std::false_type {};
template <class R, class... Ms>
struct is_record_table<RecordTable<R, Ms...>> : std::true_type {};

template <class V, std::size_t N, std::size_t... I>
bool stream_alternative(const TaggedTable<V, N>& t, std::size_t index, JsonCursor& c, V& out,
                        std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I && (ok = [&] {
            using A = std::variant_alternative_t<I, V>;
            constexpr const auto& alternative = table_of<A>;
            if constexpr (!is_record_table<std::remove_cvref_t<decltype(alternative)>>::value) {
              return false;
            } else {
              // A member named like the tag would take the tag's value in a tree.
              for (const auto& n : alternative.names) {
                if (n.name == t.tag) return false;
              }
              A value{};
              if (!stream_members(alternative, c, value, false, t.tag)) return false;
              out = V(std::in_place_index<I>, std::move(value));
              return true;
            }
          }(), true)) ||
         ...);
  return ok;
}

// Straight only where the tag is the first member.
template <class V, std::size_t N>
bool stream_table(const TaggedTable<V, N>& t, JsonCursor& c, V& out) {
  if (!c.begin_object()) return false;
  std::string_view key;
  if (!c.member(true, key) || key != t.tag) return false;
  std::string_view name;
  if (!c.text(name)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (t.names[i] == name) return stream_alternative(t, i, c, out, std::make_index_sequence<N>{});
  }
  return c.fail();
}

// Any JSON value, as read_any makes it of a tree: a name repeated in an object keeps its first
// position and its last value.
inline bool stream_json(JsonCursor& c, nlohmann::ordered_json& out) {
  switch (c.peek()) {
    case JsonCursor::Token::String: {
      std::string text;
      if (!c.string(text)) return false;
      out = std::move(text);
      return true;
    }
    case JsonCursor::Token::Null:
    case JsonCursor::Token::Bool:
    case JsonCursor::Token::Number: {
      JsonDocument scalar;
      if (!c.scalar(scalar)) return false;
      out = scalar.to_json();
      return true;
    }
    case JsonCursor::Token::Array:
      if (!c.begin_array()) return false;
      out = nlohmann::ordered_json::array();
      for (bool first = true; c.element(first); first = false) {
        nlohmann::ordered_json element;
        if (!stream_json(c, element)) return false;
        out.push_back(std::move(element));
      }
      return !c.failed();
    case JsonCursor::Token::Object: {
      if (!c.begin_object()) return false;
      out = nlohmann::ordered_json::object();
      std::string_view key;
      for (bool first = true; c.member(first, key); first = false) {
        std::string name(key);
        nlohmann::ordered_json value;
        if (!stream_json(c, value)) return false;
        out[name] = std::move(value);
      }
      return !c.failed();
    }
    default:
      return c.fail();
  }
}

// The value in the shape its type reads it, from the text itself; false without failing when
// the shape is not one the straight path takes (nothing of `out` is to be kept then).
template <class T>
bool stream_straight(JsonCursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.string(out);
  } else if constexpr (std::is_arithmetic_v<T>) {
    const auto token = c.peek();
    if (token != JsonCursor::Token::Number && token != JsonCursor::Token::Bool) return false;
    JsonDocument node;
    if (!c.scalar(node)) return false;
    auto v = read_by_type<T>(node, Source::Json);
    if (!v) return c.fail();
    out = *v;
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (c.peek() == JsonCursor::Token::Null) {
      out.reset();
      return stream_null(c);
    }
    typename T::value_type value{};
    if (!stream_value(c, value)) return false;
    out = std::move(value);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!c.begin_array()) return false;
    T items;
    for (bool first = true; c.element(first); first = false) {
      if (!stream_value(c, items.emplace_back())) return false;
    }
    if (c.failed()) return false;
    out = std::move(items);
    return true;
  } else if constexpr (is_text_map<T>::value) {
    if (!c.begin_object()) return false;
    T map;
    std::string_view key;
    for (bool first = true; c.member(first, key); first = false) {
      std::string name(key);
      typename T::mapped_type value{};
      if (!stream_value(c, value)) return false;
      map.insert_or_assign(std::move(name), std::move(value));
    }
    if (c.failed()) return false;
    out = std::move(map);
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return stream_json(c, out);
  } else if constexpr (Describable<T>) {
    return stream_table(table_of<T>, c, out);
  } else {
    return false;
  }
}

template <class T>
bool stream_value(JsonCursor& c, T& out) {
  const auto start = c.mark();
  if (stream_straight(c, out)) return true;
  if (c.failed()) return false;
  c.reset(start);
  return read_via_tree(c, out, [](const JsonNode& node) { return read_by_type<T>(node, Source::Json); });
}

}  // namespace detail

// read_json_object for read_with(), read straight from text too.
struct JsonObject {
  ReadResult<nlohmann::ordered_json> operator()(const JsonNode& node) const { return read_json_object(node); }
  bool stream(JsonCursor& c, nlohmann::ordered_json& out) const {
    return c.peek() == JsonCursor::Token::Object && detail::stream_json(c, out);
  }
};
inline constexpr JsonObject json_object{};

}  // namespace table

template <class T>
ReadResult<T> read_described(const JsonNode& node, Source source) {
  return table::detail::read_table(table::detail::table_of<T>, node, source);
}

template <class T>
void write_described(JsonWriter& w, const T& value) {
  table::detail::write_table(table::detail::table_of<T>, w, value);
}

template <class T>
void write_described_members(JsonWriter& w, const T& value) {
  table::detail::write_table_members(table::detail::table_of<T>, w, value);
}

// Reads the value at the cursor into `out` as read_by_type<T> reads it from a tree (JSON rules):
// straight from the text where it can, else from a tree of that value. False when it does not
// read; the cursor has then failed. For the straight twins of hand-written readers.
template <class T>
bool read_straight(JsonCursor& c, T& out) {
  return table::detail::stream_value(c, out);
}

// Reads `text` as a T straight from the text, without a tree of the whole, where the straight
// path takes it; any other text, and every text that does not read, goes to
// read_from_text(text, reader). `reader` must read a T as T's description does, so that the
// result and the error texts are the same either way.
template <class T, class F>
std::expected<T, std::string> read_from_text_straight(std::string_view text, F&& reader) {
  JsonCursor c(text);
  T out{};
  if (table::detail::stream_straight(c, out) && c.finish()) return out;
  return read_from_text(text, std::forward<F>(reader));
}

// The name of a described enumeration's value.
template <class E>
constexpr std::string_view described_name(E value) {
  return table::detail::table_of<E>.names[static_cast<std::size_t>(value)];
}

}  // namespace zelvo_common
