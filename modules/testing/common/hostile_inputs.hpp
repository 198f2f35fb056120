#pragma once

// Hostile input for the record readers' tests: every cut-off prefix of a valid text, values nested
// past the reading limit, each member of a valid record holding a value of every other kind, and
// YAML texts with a stray top-level separator, and code nested very deep.
// Header-only, for test binaries (it uses GoogleTest). A reader may refuse such input or, where
// its rules allow, read it; it must never crash, and the sanitizer builds check that it does not
// touch memory it should not.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"

namespace zelvo_testing::hostile {

using Json = nlohmann::ordered_json;

enum class Kind { Null, Boolean, Number, String, Array, Object };
inline constexpr std::array<Kind, 6> kKinds = {Kind::Null,   Kind::Boolean, Kind::Number,
                                               Kind::String, Kind::Array,   Kind::Object};

inline std::string_view kind_name(Kind k) {
  constexpr std::array<std::string_view, 6> names = {"null", "boolean", "number", "string", "array", "object"};
  return names[static_cast<std::size_t>(k)];
}

inline Kind kind_of(const Json& v) {
  if (v.is_null()) return Kind::Null;
  if (v.is_boolean()) return Kind::Boolean;
  if (v.is_number()) return Kind::Number;
  if (v.is_string()) return Kind::String;
  if (v.is_array()) return Kind::Array;
  return Kind::Object;
}

// A small value of the kind. The number is no valid index of anything (enumerations read by
// position stop well below it).
inline Json sample(Kind k) {
  switch (k) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return false;
    case Kind::Number:
      return 77;
    case Kind::String:
      return "x";
    case Kind::Array:
      return Json::array({1});
    case Kind::Object:
      return Json::object({{"k", 1}});
  }
  return nullptr;
}

// Every proper prefix of `text`, the empty one first.
inline std::vector<std::string_view> proper_prefixes(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t n = 0; n < text.size(); ++n) out.push_back(text.substr(0, n));
  return out;
}

// Arrays and objects nested in one another, `depth` levels, the outermost an array:
// [{"a":[{"a":...}]}].
inline Json nested_value(std::size_t depth) {
  Json v = Json::array();
  // Built from the inside out; level 1 is the outermost.
  for (std::size_t level = depth; level-- > 1;) {
    v = level % 2 == 1 ? Json::array({std::move(v)}) : Json::object({{"a", std::move(v)}});
  }
  return v;
}

// An input built from a valid one, with the place of the change and the kind of value put there.
struct Variant {
  std::string path;  // "name", "inference.provider", "checks[0].command"
  Kind kind;
  Json value;
};

namespace detail {
inline void collect_wrong_kinds(const Json& valid, const Json& at, const Json::json_pointer& pointer,
                                const std::string& path, std::vector<Variant>& out) {
  auto visit = [&](const Json& child, const Json::json_pointer& child_pointer, const std::string& child_path) {
    for (Kind k : kKinds) {
      if (k == kind_of(child)) continue;
      Json changed = valid;
      changed[child_pointer] = sample(k);
      out.push_back(Variant{child_path, k, std::move(changed)});
    }
    collect_wrong_kinds(valid, child, child_pointer, child_path, out);
  };
  if (at.is_object()) {
    for (const auto& [key, child] : at.items()) visit(child, pointer / key, path.empty() ? key : path + "." + key);
  } else if (at.is_array()) {
    for (std::size_t i = 0; i < at.size(); ++i) visit(at[i], pointer / i, path + "[" + std::to_string(i) + "]");
  }
}
}  // namespace detail

// `valid` with one member or element, at any depth, replaced by a sample of each kind other than
// its own: one variant for each place and kind.
inline std::vector<Variant> wrong_kind_variants(const Json& valid) {
  std::vector<Variant> out;
  detail::collect_wrong_kinds(valid, valid, Json::json_pointer(), "", out);
  return out;
}

// The key under which deep_variants adds a member that no record knows.
inline constexpr std::string_view kUnknownKey = "zz_not_a_field";

// `valid` (an object or an array) with each top-level member or element in turn replaced by
// nested_value(depth), and then (objects only) with the extra member kUnknownKey holding it. The
// kind is that of the nested value, an array.
inline std::vector<Variant> deep_variants(const Json& valid, std::size_t depth) {
  std::vector<Variant> out;
  const Json deep = nested_value(depth);
  if (valid.is_object()) {
    for (const auto& [key, child] : valid.items()) {
      Json changed = valid;
      changed[key] = deep;
      out.push_back(Variant{key, Kind::Array, std::move(changed)});
    }
    Json extra = valid;
    extra[std::string(kUnknownKey)] = deep;
    out.push_back(Variant{std::string(kUnknownKey), Kind::Array, std::move(extra)});
  } else if (valid.is_array()) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
      Json changed = valid;
      changed[i] = deep;
      out.push_back(Variant{"[" + std::to_string(i) + "]", Kind::Array, std::move(changed)});
    }
  }
  return out;
}

// Nesting that the text readers refuse: one level more than they accept, and well beyond.
inline constexpr std::array<std::size_t, 2> kTooDeep = {zelvo_common::kMaxJsonDepth + 1,
                                                        2 * zelvo_common::kMaxJsonDepth};

// A separator (",") where a YAML document could start: alone, after a complete value, on a line
// of its own. The parser does not consume it; a reader must still stop with a parse error, in
// bounded time and memory. The fixed texts first, then `valid_yaml` (a complete document whose
// top level is a collection: after a plain scalar the line would continue it) with a separator
// line after it and one before it.
inline std::vector<std::string> top_level_separator_texts(std::string_view valid_yaml) {
  std::vector<std::string> out = {",", ",,", ", ,", "\"a\",", "'a' ,", "[model, gpt],",
                                  "{a: 1},", "a: 1\n,", "- a\n,\n", "a: 1\n...\n,"};
  std::string valid(valid_yaml);
  if (!valid.empty() && !valid.ends_with('\n')) valid += '\n';
  out.push_back(valid + ",\n");
  out.push_back(",\n" + valid);
  return out;
}

// Code as a model may write it in a code-execution request: `prefix` followed by one kind of
// bracket nested `depth` deep: parentheses, braces, square brackets and TypeScript type assertions
// (`<a>` repeated before a value); each closed, and left open when `closed` is false.
inline std::vector<std::string> deep_code_texts(std::string_view prefix, std::size_t depth, bool closed = true) {
  struct Nesting {
    std::string_view open, inner, close;
  };
  constexpr std::array<Nesting, 4> kinds = {Nesting{"(", "x", ")"}, Nesting{"{", "", "}"}, Nesting{"[", "", "]"},
                                            Nesting{"<a>", "x", ""}};
  std::vector<std::string> out;
  for (const auto& k : kinds) {
    std::string code(prefix);
    code.reserve(prefix.size() + depth * (k.open.size() + k.close.size()) + k.inner.size());
    for (std::size_t i = 0; i < depth; ++i) code += k.open;
    code += k.inner;
    if (closed) {
      for (std::size_t i = 0; i < depth; ++i) code += k.close;
    }
    out.push_back(std::move(code));
  }
  return out;
}

// --- drivers -----------------------------------------------------------------------------------
//
// `read` takes the input and returns a std::expected<Record, std::string>. `accepted(path, kind)`
// says whether the reader's rules take a value of that kind at that place (an optional member
// taking null, a member that holds any value); everywhere else the read must fail.

template <class Read, class Accepted>
void expect_wrong_kinds_handled(const Json& valid, Read&& read, Accepted&& accepted) {
  const auto variants = wrong_kind_variants(valid);
  ASSERT_FALSE(variants.empty());
  for (const auto& v : variants) {
    SCOPED_TRACE(v.path + " holding " + std::string(kind_name(v.kind)) + ": " + v.value.dump());
    auto r = read(v.value);
    EXPECT_EQ(r.has_value(), accepted(v.path, v.kind)) << (r ? std::string("read") : r.error());
  }
}

// Parsed values nested past the text limit: a member that no record knows is skipped whatever it
// holds; a member that the record knows takes the nested value only where it accepts an array.
template <class Read, class Accepted>
void expect_deep_values_handled(const Json& valid, Read&& read, Accepted&& accepted) {
  for (std::size_t depth : kTooDeep) {
    for (const auto& v : deep_variants(valid, depth)) {
      SCOPED_TRACE(v.path + " nested " + std::to_string(depth) + " deep");
      auto r = read(v.value);
      const bool expected = v.path == kUnknownKey || accepted(v.path, Kind::Array);
      EXPECT_EQ(r.has_value(), expected) << (r ? std::string("read") : r.error());
    }
  }
}

// JSON text: every proper prefix of the valid text is incomplete and fails with a position, and
// nesting past the limit fails with "recursion limit exceeded" wherever it stands.
template <class ReadText>
void expect_json_text_limits(const Json& valid, ReadText&& read_text) {
  const std::string text = valid.dump();
  ASSERT_TRUE(read_text(text).has_value()) << text;
  for (auto prefix : proper_prefixes(text)) {
    auto r = read_text(prefix);
    ASSERT_FALSE(r.has_value()) << prefix;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << prefix << ": " << r.error();
  }
  for (std::size_t depth : kTooDeep) {
    for (const auto& v : deep_variants(valid, depth)) {
      auto r = read_text(v.value.dump());
      ASSERT_FALSE(r.has_value()) << v.path;
      EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << v.path << ": " << r.error();
    }
  }
}

// YAML: every proper prefix of the valid document's text either fails (in the parser or the
// reader) or reads as a record that its own written form reads back as; nesting past the limit
// and a stray separator around the text are refused by the parser. `read_yaml` takes a parsed
// YamlNode; the record needs a write_json.
template <class ReadYaml>
void expect_yaml_text_limits(const Json& valid, ReadYaml&& read_yaml) {
  auto text = zelvo_common::write_yaml(zelvo_common::json_to_yaml(valid));
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(read_yaml(*zelvo_common::parse_yaml(*text)).has_value()) << *text;
  for (auto prefix : proper_prefixes(*text)) {
    auto doc = zelvo_common::parse_yaml(prefix);
    if (!doc) continue;
    auto r = read_yaml(*doc);
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << prefix;
      continue;
    }
    auto again = read_yaml(zelvo_common::to_yaml_value(*r));
    ASSERT_TRUE(again.has_value()) << prefix << ": " << again.error();
    EXPECT_EQ(*again, *r) << prefix;
  }
  for (const auto& separated : top_level_separator_texts(*text)) {
    EXPECT_FALSE(zelvo_common::parse_yaml(separated).has_value()) << separated;
  }
  for (std::size_t depth : kTooDeep) {
    for (const auto& v : deep_variants(valid, depth)) {
      auto deep_text = zelvo_common::write_yaml(zelvo_common::json_to_yaml(v.value));
      ASSERT_TRUE(deep_text.has_value());
      auto doc = zelvo_common::parse_yaml(*deep_text);
      ASSERT_FALSE(doc.has_value()) << v.path;
      EXPECT_TRUE(doc.error().starts_with("recursion limit exceeded")) << v.path << ": " << doc.error();
    }
  }
}

}  // namespace zelvo_testing::hostile
