/*
 * Turns YAML text into a YamlNode tree, and such a tree into JSON nodes. parse_yaml scans the text
 * once to count its documents, loads it again with yaml-cpp, and lets a Converter rebuild the
 * result recursively, resolving plain scalars by the core schema and refusing repeated keys and
 * oversized trees. The JSON side walks a YamlNode into an arena, with a flag choosing whether tags
 * are kept or looked through. Failures come back as std::unexpected, and the parser's exceptions
 * are turned into that form in parse_yaml.
 */
#include "zelvo-common/yaml_tree.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace zelvo_common {

// --- the value ---------------------------------------------------------------------------------

YamlNode::Tagged::Tagged(std::string t, YamlNode v)
    : tag(std::move(t)), value(std::make_unique<YamlNode>(std::move(v))) {}
// Copies are deep, so the new Tagged owns a tree of its own. other.value is dereferenced unchecked
// and must not be null.
YamlNode::Tagged::Tagged(const Tagged& other) : tag(other.tag), value(std::make_unique<YamlNode>(*other.value)) {}
YamlNode::Tagged& YamlNode::Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    // The copy is finished before the old tree is released, so other may be a node inside the
    // current value.
    value = std::make_unique<YamlNode>(*other.value);
  }
  return *this;
}
YamlNode::Tagged::~Tagged() = default;
// Compares the trees themselves; comparing the unique_ptrs would make two equal copies differ.
bool YamlNode::Tagged::operator==(const Tagged& other) const { return tag == other.tag && *value == *other.value; }

YamlNode YamlNode::boolean(bool b) {
  YamlNode n;
  n.v_ = b;
  return n;
}
YamlNode YamlNode::integer(std::int64_t i) {
  YamlNode n;
  n.v_ = i;
  return n;
}
YamlNode YamlNode::unsigned_integer(std::uint64_t u) {
  YamlNode n;
  n.v_ = u;
  return n;
}
YamlNode YamlNode::floating(double d) {
  YamlNode n;
  n.v_ = d;
  return n;
}
YamlNode YamlNode::string(std::string s) {
  YamlNode n;
  n.v_ = std::move(s);
  return n;
}
YamlNode YamlNode::sequence(Sequence s) {
  YamlNode n;
  n.v_ = std::move(s);
  return n;
}
YamlNode YamlNode::mapping(Mapping m) {
  YamlNode n;
  n.v_ = std::move(m);
  return n;
}
// A value that is already tagged may be wrapped again; untagged() peels off the whole chain.
YamlNode YamlNode::tagged(std::string tag, YamlNode value) {
  YamlNode n;
  n.v_.emplace<Tagged>(std::move(tag), std::move(value));
  return n;
}

// Follows nested tags down to the first value without one and returns a reference into this node,
// not a copy.
const YamlNode& YamlNode::untagged() const {
  const YamlNode* n = this;
  while (n->is_tagged()) n = &n->tagged_value();
  return *n;
}

YamlNode& YamlNode::untagged() {
  YamlNode* n = this;
  while (n->is_tagged()) n = &n->tagged_value();
  return *n;
}

// Linear search for a key that is itself a string; a tagged key with the same text does not match.
// On a node that is not a mapping the result is nullptr. The pointer refers into the mapping, so
// do not hold it across an insert.
const YamlNode* YamlNode::find(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& e : as_mapping()) {
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  }
  return nullptr;
}

YamlNode* YamlNode::find(std::string_view key) {
  return const_cast<YamlNode*>(static_cast<const YamlNode*>(this)->find(key));
}

// Keeps keys unique: an equal key has its value replaced and holds its position, a new one goes to
// the end. The scan makes building a mapping of n entries quadratic; Converter checks keys with a
// hash set and appends directly instead.
void YamlNode::insert(YamlNode key, YamlNode value) {
  auto& m = as_mapping();
  for (auto& e : m) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  m.push_back(YamlEntry{std::move(key), std::move(value)});
}

void YamlNode::insert(std::string_view key, YamlNode value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  as_mapping().push_back(YamlEntry{YamlNode::string(std::string(key)), std::move(value)});
}

bool YamlNode::operator==(const YamlNode& other) const { return v_ == other.v_; }

// --- parsing -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
// Aliases let a small text expand to a huge tree; a document that would build more values than
// this is refused. Configuration files and recipes hold a few thousand at most.
constexpr std::size_t kMaxYamlValues = 200'000;

// Empty text fails, which keeps a bare "0x", "-" or "+" from counting as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x1F" is 31, "0o17" is 15, and a leading zero alone stays decimal, so "010" is 10. The result
// is signed only when the text has a minus; "5" and "+5" both become unsigned 5. nullopt means not
// an integer or too large, and resolve_plain then tries a float.
std::optional<YamlNode> resolve_int(std::string_view s) {
  if (s.starts_with("0o") || s.starts_with("0x")) {
    bool hex = s[1] == 'x';
    auto digits = s.substr(2);
    if (!all_of(digits, hex ? is_hex : is_oct)) return std::nullopt;
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, hex ? 16 : 8);
    // Hex or octal digits beyond 64 bits give nullopt, and since is_core_float refuses the prefix,
    // the text ends up a string.
    if (r.ec != std::errc()) return std::nullopt;
    return YamlNode::unsigned_integer(u);
  }
  bool negative = !s.empty() && s[0] == '-';
  auto digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (!all_of(digits, is_dec)) return std::nullopt;
  if (negative) {
    std::int64_t i = 0;
    // Parsed with its sign so that the lowest value, -9223372036854775808, fits; its digits alone
    // would overflow int64_t.
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (r.ec == std::errc()) return YamlNode::integer(i);
  } else {
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc()) return YamlNode::unsigned_integer(u);
  }
  return std::nullopt;  // too large for 64 bits: read as a float below
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  // Digits on one side of the point are enough: "5." and ".5" pass, "." and "e5" do not. Digits
  // with neither point nor exponent pass too, which is how decimal integers too large for 64 bits
  // become floats.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Infinity may carry a sign, NaN may not: "-.inf" is a float, "-.nan" falls through and stays
// text. Numbers are parsed without their sign, as std::from_chars refuses '+', and a minus is put
// back at the end.
std::optional<YamlNode> resolve_float(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  auto unsigned_part = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return YamlNode::floating(negative ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlNode::floating(std::numeric_limits<double>::quiet_NaN());
  // The grammar check must come first: std::from_chars stops at the first character it cannot use,
  // so it would read "1.5abc" as 1.5, and it would take "inf" for a number.
  if (!is_core_float(s)) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: overflow goes to infinity, underflow to zero.
    auto e = unsigned_part.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < unsigned_part.size() && unsigned_part[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return YamlNode::floating(negative ? -d : d);
}

// The order matters: "42" also satisfies is_core_float, so integers are tried before floats.
// Spellings are matched exactly, so "yes", "no" and "tRUE" stay strings.
YamlNode resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlNode::null();
  if (s == "true" || s == "True" || s == "TRUE") return YamlNode::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlNode::boolean(false);
  if (auto i = resolve_int(s)) return std::move(*i);
  if (auto f = resolve_float(s)) return std::move(*f);
  return YamlNode::string(s);
}

// yaml-cpp counts lines and columns from zero, hence the + 1. Its null mark has line -1, for which
// no position is given.
std::string at_mark(const YAML::Mark& mark) {
  if (mark.line < 0) return std::string();
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Agrees with YamlNode's ==, so that keys of every kind are found repeated in one pass.
std::size_t hash_of(const YamlNode& v) {
  auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  // The kind seeds the hash, so Int 1 and UInt 1 normally land apart. Mixing depends on order: [1,
  // 2] and [2, 1] normally hash differently, and so do mappings whose entries are ordered
  // differently.
  std::size_t h = static_cast<std::size_t>(v.kind());
  switch (v.kind()) {
    case YamlNode::Kind::Null:
      return h;
    case YamlNode::Kind::Bool:
      return mix(h, v.as_bool());
    case YamlNode::Kind::Int:
      return mix(h, std::hash<std::int64_t>()(v.as_int()));
    case YamlNode::Kind::UInt:
      return mix(h, std::hash<std::uint64_t>()(v.as_uint()));
    case YamlNode::Kind::Float:
      // 0.0 and -0.0 are equal; a NaN equals nothing, so any value serves it.
      return mix(h, v.as_float() == 0.0 ? 0 : std::hash<double>()(v.as_float()));
    case YamlNode::Kind::String:
      return mix(h, std::hash<std::string>()(v.as_string()));
    case YamlNode::Kind::Sequence:
      for (const auto& item : v.as_sequence()) h = mix(h, hash_of(item));
      return h;
    case YamlNode::Kind::Mapping:
      for (const auto& e : v.as_mapping()) h = mix(mix(h, hash_of(e.key)), hash_of(e.value));
      return h;
    case YamlNode::Kind::Tagged:
      return mix(mix(h, std::hash<std::string>()(v.tag())), hash_of(v.tagged_value()));
  }
  return h;
}

struct KeyHash {
  std::size_t operator()(const YamlNode& key) const { return hash_of(key); }
};

// Rebuilds a yaml-cpp node tree as YamlNodes by mutual recursion of convert and convert_untagged.
// The count runs over the whole conversion and is not reset, so use a fresh Converter for each
// document.
class Converter {
 public:
  std::expected<YamlNode, std::string> convert(const YAML::Node& node, std::size_t depth) {
    // Keys and values both count: a map of three scalar entries costs 7. A node reached through
    // several aliases is walked and counted again at each use, so the limit applies to the
    // expanded size and not to the size of the text.
    if (++count_ > kMaxYamlValues) return std::unexpected("repetition limit exceeded");
    // Bounds the recursion. The root has depth 0 and a child is one deeper than its parent; a tag
    // adds no depth of its own.
    if (depth > kMaxJsonDepth) return std::unexpected("recursion limit exceeded" + at_mark(node.Mark()));
    const std::string& tag = node.Tag();
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one, so neither is a
    // custom tag. Standard tags on sequences and mappings are dropped, since convert_untagged
    // looks at the tag of scalars alone.
    bool custom = !tag.empty() && tag != "?" && tag != "!" && !tag.starts_with(kStandardTagPrefix);
    if (!custom) return convert_untagged(node, depth);
    // The core schema resolves only untagged scalars: under a custom tag a scalar is its text.
    if (node.IsScalar()) return YamlNode::tagged(tag, YamlNode::string(node.Scalar()));
    auto inner = convert_untagged(node, depth);
    if (!inner) return inner;
    return YamlNode::tagged(tag, std::move(*inner));
  }

 private:
  std::expected<YamlNode, std::string> convert_untagged(const YAML::Node& node, std::size_t depth) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return YamlNode::null();
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        YamlNode::Sequence items;
        items.reserve(node.size());
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return YamlNode::sequence(std::move(items));
      }
      case YAML::NodeType::Map: {
        YamlNode::Mapping entries;
        entries.reserve(node.size());
        std::unordered_set<YamlNode, KeyHash> keys;
        keys.reserve(node.size());
        for (const auto& kv : node) {
          auto key = convert(kv.first, depth + 1);
          if (!key) return key;
          // Keys are compared after resolution, so 1 and 0x1 repeat each other while 1 and "1" do
          // not. The set gets a copy because the key itself is moved into entries below.
          if (!keys.insert(*key).second) {
            std::string shown = key->is_string() ? fmt::format("\"{}\"", key->as_string()) : kv.first.Scalar();
            return std::unexpected(fmt::format("duplicate entry with key {}{}", shown, at_mark(kv.first.Mark())));
          }
          auto value = convert(kv.second, depth + 1);
          if (!value) return value;
          entries.push_back(YamlEntry{std::move(*key), std::move(*value)});
        }
        return YamlNode::mapping(std::move(entries));
      }
    }
    return YamlNode::null();
  }

  // Resolves a scalar that has no custom tag. Under a standard tag the text is read as if plain
  // and then checked against the tag, quoted or not: !!int "42" gives 42, and !!int 3.5 is an
  // error.
  static std::expected<YamlNode, std::string> scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!") return YamlNode::string(text);  // quoted or block scalar
    if (!tag.starts_with(kStandardTagPrefix)) return resolve_plain(text);
    std::string_view kind = std::string_view(tag).substr(kStandardTagPrefix.size());
    // Decided before resolving, so !!str 42 keeps its text "42".
    if (kind == "str") return YamlNode::string(text);
    YamlNode v = resolve_plain(text);
    // An integer is accepted for !!float and converted below. A standard tag not listed here, such
    // as !!binary, sets no condition, and the plain reading stands.
    bool fits = kind == "null"    ? v.is_null()
                : kind == "bool"  ? v.kind() == YamlNode::Kind::Bool
                : kind == "int"   ? v.kind() == YamlNode::Kind::Int || v.kind() == YamlNode::Kind::UInt
                : kind == "float" ? v.kind() == YamlNode::Kind::Float || v.kind() == YamlNode::Kind::Int ||
                                        v.kind() == YamlNode::Kind::UInt
                                  : true;
    if (!fits) {
      if (values_redacted()) return std::unexpected(fmt::format("invalid value for !!{}{}", kind, at_mark(node.Mark())));
      return std::unexpected(fmt::format("invalid value for !!{}: \"{}\"{}", kind, text, at_mark(node.Mark())));
    }
    // !!float 3 has to come out as the double 3.0, not as an integer.
    if (kind == "float" && v.kind() == YamlNode::Kind::Int) return YamlNode::floating(static_cast<double>(v.as_int()));
    if (kind == "float" && v.kind() == YamlNode::Kind::UInt) return YamlNode::floating(static_cast<double>(v.as_uint()));
    return v;
  }

  std::size_t count_ = 0;
};

// yaml-cpp 0.7 does not consume a token that cannot start a node (a ',' outside a flow
// collection): it reports an empty document at that token again and again, without end. A
// document that starts where the previous one started is that token; every other document moves
// on, so a text holds at most one document per character and one more.
class DocumentCounter final : public YAML::EventHandler {
 public:
  explicit DocumentCounter(std::size_t text_size) : limit_(text_size + 1) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // Must run before last_ is overwritten, while it still holds the previous start. The count_ >
    // 0 test keeps the first document from being compared with the null mark.
    stalled_ = count_ > 0 && (mark.pos == last_.pos || count_ >= limit_);
    last_ = mark;
    ++count_;
  }
  // The remaining handlers are pure virtual in yaml-cpp and need bodies, but content does not
  // matter for counting.
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  bool stalled() const { return stalled_; }
  const YAML::Mark& last() const { return last_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  YAML::Mark last_ = YAML::Mark::null_mark();
  bool stalled_ = false;
};

// The number of documents in the text, read through once without building them. Throws the
// parser's exceptions.
std::expected<std::size_t, std::string> count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter(text.size());
  // HandleNextDocument returns false at the end of the text. stalled() has to be asked after each
  // document, or the loop would go on without end at a token that is not consumed.
  while (parser.HandleNextDocument(counter)) {
    if (counter.stalled()) return std::unexpected("did not find expected node content" + at_mark(counter.last()));
  }
  return counter.count();
}

}  // namespace

// Applies the rules for untagged scalars to text from elsewhere: "0x10" gives 16 and "~" gives
// null.
YamlNode resolve_plain_scalar(std::string_view text) { return resolve_plain(std::string(text)); }

std::expected<YamlNode, std::string> parse_yaml(std::string_view text) {
  const std::string input(text);
  try {
    // Counting comes first because YAML::Load builds the first document and ignores the rest, so a
    // second one would be lost silently.
    auto documents = count_documents(input);
    if (!documents) return std::unexpected(std::move(documents.error()));
    // Empty text, or text of comments alone, holds no document and reads as null.
    if (*documents == 0) return YamlNode::null();
    if (*documents > 1) {
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    }
    return Converter().convert(YAML::Load(input), 0);
  } catch (const YAML::Exception& e) {
    // e.msg is the bare reason; e.what() would bring yaml-cpp's own position text beside the one
    // at_mark appends. This handler must stand before the one for std::exception, which would
    // match as well.
    return std::unexpected(e.msg + at_mark(e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Names a value for an "invalid type" message without printing a collection's content. Scalars go
// through JSON to share its wording; as collections and tags are handled first, that conversion
// does not lead back here.
std::string describe_yaml(const YamlNode& v) {
  switch (v.kind()) {
    case YamlNode::Kind::Sequence:
      return "sequence";
    case YamlNode::Kind::Mapping:
      return "map";
    case YamlNode::Kind::Tagged:
      return fmt::format("tagged value `{}`", v.tag());
    default: {
      auto node = yaml_to_json_node(v);
      return node ? describe_unexpected(*node) : "value";
    }
  }
}

}  // namespace

// Null counts as an empty mapping, so empty text is accepted. The top level is not looked through
// for tags: "!Foo {a: 1}" is refused and described by its tag.
std::expected<YamlNode, std::string> parse_yaml_mapping(std::string_view text) {
  auto doc = parse_yaml(text);
  if (!doc) return doc;
  if (doc->is_null()) return YamlNode::mapping();
  if (!doc->is_mapping()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a YAML mapping", describe_yaml(*doc)));
  }
  return doc;
}

namespace {

// `look_through_tags`: every tag, on keys and values at any depth, gives way to the value under it;
// otherwise a tagged value becomes an object with the one member "!Tag".
ReadResult<JsonNode> to_json_tree(const YamlNode& value, bool look_through_tags, JsonArena& arena) {
  switch (value.kind()) {
    case YamlNode::Kind::Null:
      return JsonNode::null();
    case YamlNode::Kind::Bool:
      return JsonNode::boolean(value.as_bool());
    case YamlNode::Kind::Int:
      return JsonNode::integer(value.as_int());
    case YamlNode::Kind::UInt:
      return JsonNode::unsigned_integer(value.as_uint());
    case YamlNode::Kind::Float:
      return JsonNode::floating(value.as_float());
    case YamlNode::Kind::String:
      return arena.string(value.as_string());
    case YamlNode::Kind::Sequence: {
      std::vector<JsonNode> items;
      items.reserve(value.as_sequence().size());
      for (const auto& item : value.as_sequence()) {
        auto v = to_json_tree(item, look_through_tags, arena);
        if (!v) return v;
        items.push_back(*v);
      }
      return arena.array(items);
    }
    case YamlNode::Kind::Mapping: {
      std::vector<JsonMember> members;
      members.reserve(value.as_mapping().size());
      for (const auto& e : value.as_mapping()) {
        // With tags kept, a tagged key is refused, since an object member needs a plain string
        // name: the key !A x passes when tags are looked through and fails otherwise.
        const YamlNode& key = look_through_tags ? e.key.untagged() : e.key;
        if (!key.is_string()) {
          return std::unexpected(
              ReadError{fmt::format("invalid type: {}, expected a string key", describe_yaml(key))});
        }
        auto v = to_json_tree(e.value, look_through_tags, arena);
        if (!v) return v;
        members.push_back(JsonMember{key.as_string(), 0, *v});
      }
      return arena.object(members);
    }
    case YamlNode::Kind::Tagged: {
      // With tags kept, !Ref x becomes an object whose member "!Ref" holds "x"; with tags looked
      // through it becomes plain "x". An error from below is passed up without being wrapped.
      auto v = to_json_tree(value.tagged_value(), look_through_tags, arena);
      if (!v || look_through_tags) return v;
      const JsonMember member{value.tag(), 0, *v};
      return arena.object(std::span<const JsonMember>(&member, 1));
    }
  }
  return JsonNode::null();
}

// Gives the tree an arena of its own and hands both over together in the JsonDocument. On failure
// ZELVO_TRY returns the error early, and the local arena is destroyed with this call.
ReadResult<JsonDocument> to_json_document(const YamlNode& value, bool look_through_tags) {
  JsonArena arena;
  ZELVO_TRY(auto root, to_json_tree(value, look_through_tags, arena));
  return JsonDocument(std::move(arena), root);
}

}  // namespace

// The pair that keeps tags. This form returns a document with its own arena; the overload below
// builds into the caller's, so several trees can share one.
ReadResult<JsonDocument> yaml_to_json_node(const YamlNode& value) { return to_json_document(value, false); }
ReadResult<JsonNode> yaml_to_json_node(const YamlNode& value, JsonArena& arena) {
  return to_json_tree(value, false, arena);
}

// The same pair with tags looked through, so !A {!B k: 1} gives an object with the member "k"
// equal to 1.
ReadResult<JsonDocument> yaml_to_record_tree(const YamlNode& value) { return to_json_document(value, true); }
ReadResult<JsonNode> yaml_to_record_tree(const YamlNode& value, JsonArena& arena) {
  return to_json_tree(value, true, arena);
}

}  // namespace zelvo_common
