/*
 * Simplifies the JSON schemas of tool inputs while trying to keep their meaning. A first walk
 * turns unions of string constants into plain string enums. Small enum definitions are then copied
 * over the local references that name them, and definitions no longer reached are dropped. The
 * order matters, because a definition may become a plain enum only through the first walk. The
 * steps edit the tree in place and report whether they changed it; schemas naming an old draft are
 * left alone.
 */
#include "zelvo/agents/extension_manager/tool_schema_normalize.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace zelvo::agents {
namespace {

using nlohmann::ordered_json;

// Matched as substrings of "$schema"; a node naming one of these is not rewritten, and neither is
// what lies below it.
constexpr std::array<std::string_view, 5> kLegacyDraftMarkers = {
    "draft-00", "draft-01", "draft-02", "draft-03", "draft-04"};
// In these drafts keywords beside "$ref" are ignored, so merging a definition with its siblings
// would change the meaning. Only a node consisting of the reference alone is inlined under them.
constexpr std::array<std::string_view, 2> kReferenceOnlyDraftMarkers = {"draft-06", "draft-07"};
// Keys that let a schema be addressed by something other than its "$defs" path, or that change how
// references inside it resolve. Definitions containing them are neither inlined nor pruned.
constexpr std::array<std::string_view, 4> kIdentityKeys = {"$id", "$anchor", "$dynamicAnchor",
                                                           "$recursiveAnchor"};
constexpr std::array<std::string_view, 3> kReferenceKeys = {"$ref", "$dynamicRef", "$recursiveRef"};
constexpr std::string_view kLocalDefsPrefix = "#/$defs/";

// Keywords whose value is a subschema, or an array of subschemas.
constexpr std::array<std::string_view, 11> kSchemaOrArrayKeys = {
    "if",       "then",          "else",           "not",
    "items",    "contains",      "propertyNames",  "additionalItems",
    "unevaluatedItems", "additionalProperties", "unevaluatedProperties"};
// Keywords whose value is an array of subschemas.
constexpr std::array<std::string_view, 4> kSchemaArrayKeys = {"allOf", "anyOf", "oneOf",
                                                              "prefixItems"};
// Keywords whose value is an object of subschemas.
constexpr std::array<std::string_view, 5> kSchemaMapKeys = {
    "$defs", "definitions", "properties", "patternProperties", "dependentSchemas"};

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (const auto candidate : keys) {
    if (candidate == key) return true;
  }
  return false;
}

// Gives a pointer into the object, or null when the value is no object or lacks the key. Adding or
// removing keys can invalidate the pointer, so callers copy what they need before editing.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_member(const ordered_json& object, std::string_view key) {
  return member(object, key) != nullptr;
}

// Replaces the value of an existing key in place, or appends the key at the end.
void set_member(ordered_json& object, std::string_view key, ordered_json value) {
  object[std::string(key)] = std::move(value);
}

const std::string* string_member(const ordered_json& object, std::string_view key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

template <std::size_t N>
bool schema_names_draft(const ordered_json& node, const std::array<std::string_view, N>& markers) {
  const auto* schema = string_member(node, "$schema");
  if (schema == nullptr) return false;
  for (const auto marker : markers) {
    if (schema->find(marker) != std::string::npos) return true;
  }
  return false;
}

// The const-union rewrite for one of "oneOf" / "anyOf" on one node. Returns true when the node
// was rewritten.
bool rewrite_const_union(ordered_json& node, std::string_view key) {
  // Besides protecting an existing enum, this stops a node with both unions from being rewritten
  // twice: "oneOf" is tried first and leaves an "enum" behind, so "anyOf" then stays as a further
  // constraint.
  if (has_member(node, "enum")) return false;
  if (const auto* type = member(node, "type"); type != nullptr) {
    if (!type->is_string() || type->get_ref<const std::string&>() != "string") return false;
  }
  const auto* alternatives = member(node, key);
  if (alternatives == nullptr || !alternatives->is_array() || alternatives->empty()) return false;

  // All alternatives are checked before the node is touched, so a refusal leaves it unchanged. An
  // extra key such as "title" or "pattern" refuses the rewrite, since an enum value has no place
  // to keep it.
  for (const auto& element : *alternatives) {
    if (!element.is_object()) return false;
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (it.key() != "description" && it.key() != "const" && it.key() != "type") return false;
    }
    const auto* type = string_member(element, "type");
    if (type == nullptr || *type != "string") return false;
    if (string_member(element, "const") == nullptr) return false;
  }

  const bool is_one_of = key == "oneOf";
  std::set<std::string, std::less<>> seen;
  ordered_json consts = ordered_json::array();
  std::vector<std::string> descriptions;
  for (const auto& element : *alternatives) {
    const auto& value = *string_member(element, "const");
    if (!seen.insert(value).second) {
      // Under "oneOf" a value listed twice matches two alternatives and is therefore invalid,
      // which an enum could not express. Under "anyOf" the repetition adds nothing, so the first
      // occurrence is kept and later ones are dropped with their descriptions.
      if (is_one_of) return false;
      continue;
    }
    consts.push_back(value);
    if (const auto* description = string_member(element, "description"); description != nullptr) {
      descriptions.push_back(value + ": " + *description);
    }
  }

  // This ends the use of the alternatives, whose values and descriptions have been copied by now.
  remove_key_moving_last(node, key);
  std::optional<std::string> own_description;
  if (const auto* description = string_member(node, "description"); description != nullptr) {
    own_description = *description;
  }
  set_member(node, "type", "string");
  set_member(node, "enum", std::move(consts));
  if (!descriptions.empty()) {
    std::string text = "One of: ";
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
      if (i > 0) text += "; ";
      text += descriptions[i];
    }
    // With the node's description "Mode" and the constants "a", described as "first", and "b",
    // undescribed, the text becomes "Mode. One of: a: first" and the enum ["a","b"].
    if (own_description) text = *own_description + ". " + text;
    set_member(node, "description", std::move(text));
  } else if (own_description) {
    set_member(node, "description", std::move(*own_description));
  }
  return true;
}

// The definition name a local "#/$defs/<name>" reference of `node` may be replaced by, when the
// node's reference has that shape and the name needs no unescaping.
std::optional<std::string_view> local_def_name(const ordered_json& node) {
  const auto* reference = string_member(node, "$ref");
  if (reference == nullptr) return std::nullopt;
  const std::string_view text = *reference;
  if (!text.starts_with(kLocalDefsPrefix)) return std::nullopt;
  const auto name = text.substr(kLocalDefsPrefix.size());
  // A slash would point inside a definition, and "%" or "~" may be an escape, so "#/$defs/Color"
  // gives "Color" while "#/$defs/Color/enum" gives nothing. The returned view points into the
  // node's own string and must be used before "$ref" is removed.
  if (name.find_first_of("%/~") != std::string_view::npos) return std::nullopt;
  return name;
}

// True when a key of `node` other than "description" and "$ref" has a different value in `def`.
bool sibling_conflicts(const ordered_json& node, const ordered_json& def) {
  for (const auto& [key, value] : node.items()) {
    if (key == "description" || key == "$ref") continue;
    // A key absent from the definition is no conflict and survives the merge. If both have "enum"
    // with different lists, the reference stays, because the merged node could hold just one of
    // them.
    const auto* theirs = member(def, key);
    if (theirs != nullptr && *theirs != value) return true;
  }
  return false;
}

// Merges the definition into the node, which keeps its own keys. A node with "$ref" to Color and
// the description "Fill", where Color is described as "A colour", ends up with "Fill. A colour"
// plus Color's type and enum. The caller must have ruled out conflicting siblings first.
void inline_definition(ordered_json& node, const ordered_json& def) {
  remove_key_moving_last(node, "$ref");
  for (const auto& [key, value] : def.items()) {
    if (key == "description" || has_member(node, key)) continue;
    set_member(node, key, value);
  }
  if (const auto* def_description = string_member(def, "description"); def_description != nullptr) {
    const auto* own = string_member(node, "description");
    std::string text = own != nullptr ? *own + ". " + *def_description : *def_description;
    set_member(node, "description", std::move(text));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns every "%" followed by two hexadecimal digits into that byte; any other "%" stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%2" is copied as it is, while "%24defs"
    // becomes "$defs".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low_bound = 0x80;
    unsigned char high_bound = 0xBF;
    // Leads 0xC0 and 0xC1 could only start overlong forms and fall through to the refusal below,
    // as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed range applies to the second byte alone: after 0xE0 it excludes overlong
      // forms, and after 0xED it excludes surrogates.
      if (lead == 0xE0) low_bound = 0xA0;
      if (lead == 0xED) high_bound = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low_bound = 0x90;
      if (lead == 0xF4) high_bound = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low_bound : 0x80;
      const unsigned char hi = k == 1 ? high_bound : 0xBF;
      if (byte < lo || byte > hi) return false;
    }
    i += length;
  }
  return true;
}

// JSON-pointer unescaping of one path segment: "~1" to "/", then "~0" to "~".
std::string unescape_pointer_segment(std::string_view segment) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
      text.replace(at, from.size(), to);
      // Skipping the inserted text keeps it from being matched again as part of another escape.
      at += to.size();
    }
    return text;
  };
  // "~1" has to go first: "~01" then yields "~1", whereas the opposite order would turn it into
  // "/".
  return replace_all(replace_all(std::string(segment), "~1", "/"), "~0", "~");
}

void add_def_name_of(std::string_view candidate, DefinitionNames& names) {
  if (!candidate.starts_with(kLocalDefsPrefix)) return;
  auto segment = candidate.substr(kLocalDefsPrefix.size());
  if (const auto slash = segment.find('/'); slash != std::string_view::npos) {
    segment = segment.substr(0, slash);
  }
  // Both spellings are recorded, so "#/$defs/a~1b/items" yields "a~1b" and "a/b". A name without a
  // matching definition does no harm, as it keeps nothing alive.
  names.emplace(segment);
  names.insert(unescape_pointer_segment(segment));
}

// Removes every "$defs" entry no reference reaches, keeping the rest in order. Returns true when
// an entry went.
bool prune_unreferenced_defs(ordered_json& root) {
  DefinitionNames referenced;
  for (const auto& [key, value] : root.items()) {
    collect_def_ref(key, value, referenced);
    // References inside "$defs" do not count as starting points. Two unused definitions that refer
    // to each other are thus both removed.
    if (key != "$defs") collect_def_refs(value, referenced);
  }
  const auto* defs_entry = member(root, "$defs");
  if (defs_entry == nullptr || !defs_entry->is_object()) return false;
  for (const auto& [name, def] : defs_entry->items()) {
    // Such a definition may be reached through its identifier or anchor, which the search for
    // "$defs" paths does not notice, so it is kept along with whatever it refers to.
    if (has_identity_keys_deep(def)) referenced.insert(name);
  }

  std::vector<std::string> work(referenced.begin(), referenced.end());
  while (!work.empty()) {
    const std::string name = std::move(work.back());
    work.pop_back();
    const auto* def = member(*defs_entry, name);
    if (def == nullptr) continue;
    DefinitionNames found;
    collect_def_refs(*def, found);
    for (const auto& next : found) {
      // A name is queued only when it is newly recorded, which makes the walk end even when
      // definitions refer to each other in a circle.
      if (referenced.insert(next).second) work.push_back(next);
    }
  }

  auto& defs = root[std::string("$defs")];
  const auto before = defs.size();
  ordered_json kept = ordered_json::object();
  for (auto it = defs.begin(); it != defs.end(); ++it) {
    if (referenced.contains(it.key())) kept[it.key()] = std::move(it.value());
  }
  const bool pruned = kept.size() != before;
  defs = std::move(kept);
  if (defs.empty()) remove_key_moving_last(root, "$defs");
  return pruned;
}

}  // namespace

// Removes a key by letting the last entry take its place: dropping b from a, b, c, d leaves a, d,
// c. Returns false when the value is no object or the key is missing.
bool remove_key_moving_last(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  std::optional<std::size_t> position;
  std::size_t index = 0;
  for (auto it = object.cbegin(); it != object.cend(); ++it, ++index) {
    if (it.key() == key) {
      position = index;
      break;
    }
  }
  if (!position) return false;
  const std::size_t last = object.size() - 1;
  if (*position == last) {
    object.erase(object.find(key));
    return true;
  }
  // The library keeps insertion order on erase; rebuild with the last entry in the gap instead.
  ordered_json rebuilt = ordered_json::object();
  auto last_entry = std::prev(object.end());
  const std::string last_key = last_entry.key();
  index = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++index) {
    if (index == *position) {
      rebuilt[last_key] = std::move(last_entry.value());
    } else if (index != last) {
      rebuilt[it.key()] = std::move(it.value());
    }
  }
  object = std::move(rebuilt);
  return true;
}

bool is_legacy_draft(const ordered_json& node) {
  return schema_names_draft(node, kLegacyDraftMarkers);
}

// Searches all nested objects and arrays without regard to schema keywords, so a property that
// happens to be called "$id" counts too. For its callers this errs towards leaving a definition
// alone.
bool has_key_deep(const ordered_json& value, std::string_view key) {
  if (value.is_object()) {
    if (has_member(value, key)) return true;
    for (const auto& child : value) {
      if (has_key_deep(child, key)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      if (has_key_deep(child, key)) return true;
    }
  }
  return false;
}

bool has_identity_keys_deep(const ordered_json& value) {
  for (const auto key : kIdentityKeys) {
    if (has_key_deep(value, key)) return true;
  }
  return false;
}

// Accepts a string enum that can be copied elsewhere without altering how references resolve.
// Hence it may contain no reference or definitions of its own at the top, and no identity key or
// "$schema" at any depth.
bool is_inlinable_enum_def(const ordered_json& def) {
  if (!def.is_object()) return false;
  const auto* type = string_member(def, "type");
  if (type == nullptr || *type != "string") return false;
  const auto* values = member(def, "enum");
  if (values == nullptr || !values->is_array()) return false;
  if (has_member(def, "$ref") || has_member(def, "$defs")) return false;
  return !has_identity_keys_deep(def) && !has_key_deep(def, "$schema");
}

// Visits direct children that stand in a schema position; descending further is up to the visitor.
// Data under keys such as "const", "default" or "enum" is passed over, so an example value
// resembling a schema is not rewritten. The visitor may change the child but must not add or
// remove keys of the node being iterated.
void for_each_subschema(ordered_json& node, const std::function<void(ordered_json&)>& visitor) {
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    auto& value = it.value();
    if (one_of(key, kSchemaOrArrayKeys)) {
      if (value.is_array()) {
        for (auto& element : value) visitor(element);
      } else {
        visitor(value);
      }
    } else if (one_of(key, kSchemaArrayKeys)) {
      if (value.is_array()) {
        for (auto& element : value) visitor(element);
      }
    } else if (one_of(key, kSchemaMapKeys)) {
      if (value.is_object()) {
        for (auto& child : value) visitor(child);
      }
    }
  }
}

// Rewrites the node before its children, so alternatives folded into an enum are no longer
// visited. A nested schema declaring an old draft is skipped together with its subtree.
bool normalize_tool_schema(ordered_json& node) {
  if (!node.is_object() || is_legacy_draft(node)) return false;
  bool changed = false;
  for (const std::string_view key : {std::string_view("oneOf"), std::string_view("anyOf")}) {
    if (rewrite_const_union(node, key)) changed = true;
  }
  for_each_subschema(node, [&changed](ordered_json& child) {
    if (normalize_tool_schema(child)) changed = true;
  });
  return changed;
}

void schema_inline_local_ref(ordered_json& node, const InlinableEnumDefs& defs,
                             bool reference_only, bool& changed, bool is_root,
                             bool inside_skipped) {
  if (!node.is_object()) return;
  // A nested "$id" or "$schema" can start a separate schema resource, in which "#/$defs/" no
  // longer means the root's definitions. The flag is handed down, so the whole subtree keeps its
  // references.
  const bool skip = inside_skipped ||
                    (!is_root && (has_member(node, "$id") || has_member(node, "$schema")));

  const bool shape_allowed = !reference_only || (node.size() == 1 && has_member(node, "$ref"));
  if (shape_allowed && !skip) {
    if (const auto name = local_def_name(node); name) {
      if (const auto def = defs.find(*name); def != defs.end() && !sibling_conflicts(node, def->second)) {
        inline_definition(node, def->second);
        changed = true;
        return;
      }
    }
  }

  for_each_subschema(node, [&](ordered_json& child) {
    schema_inline_local_ref(child, defs, reference_only, changed, false, skip);
  });
}

void collect_def_ref(std::string_view key, const ordered_json& value, DefinitionNames& names) {
  if (!one_of(key, kReferenceKeys) || !value.is_string()) return;
  const std::string_view reference = value.get_ref<const std::string&>();
  std::string fragment;
  // Whatever precedes "#" is disregarded, so "other.json#/$defs/Color" also keeps a local Color.
  // Keeping one definition too many is harmless, while dropping a used one would break the schema.
  if (const auto hash = reference.find('#'); hash != std::string_view::npos) {
    fragment = "#";
    fragment += reference.substr(hash + 1);
  } else {
    fragment = reference;
  }
  std::string decoded = percent_decode(fragment);
  // Escapes that decode to invalid UTF-8 cannot name a JSON key, so the undecoded text is used in
  // their place.
  if (!is_valid_utf8(decoded)) decoded = fragment;
  add_def_name_of(fragment, names);
  add_def_name_of(decoded, names);
}

void collect_def_refs(const ordered_json& value, DefinitionNames& names) {
  if (value.is_array()) {
    for (const auto& element : value) collect_def_refs(element, names);
  } else if (value.is_object()) {
    for (const auto& [key, child] : value.items()) collect_def_ref(key, child, names);
    for (const auto& child : value) collect_def_refs(child, names);
  }
}

bool normalize_tool_input_schema(ordered_json& schema) {
  if (!schema.is_object() || is_legacy_draft(schema)) return false;
  bool changed = normalize_tool_schema(schema);

  // Looked up after the first walk, which may have reshaped the definitions.
  const auto* defs = member(schema, "$defs");
  if (defs == nullptr || !defs->is_object()) return changed;
  InlinableEnumDefs inlinable;
  for (const auto& [name, def] : defs->items()) {
    if (is_inlinable_enum_def(def)) inlinable.emplace(name, def);
  }
  // Without an enum to inline, the definitions stay as they are, including unused ones; pruning
  // happens solely after an inlining pass.
  if (inlinable.empty()) return changed;

  const bool reference_only = schema_names_draft(schema, kReferenceOnlyDraftMarkers);
  schema_inline_local_ref(schema, inlinable, reference_only, changed, true, false);
  if (prune_unreferenced_defs(schema)) changed = true;
  return changed;
}

}  // namespace zelvo::agents
