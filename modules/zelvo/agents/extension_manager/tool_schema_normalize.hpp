#pragma once

// Rewrites the JSON Schema of a tool's input parameters into a simpler form before the tool is
// offered to a model. Two shapes become plain string enumerations:
//   - a "oneOf" / "anyOf" whose alternatives are all string constants;
//   - a local "#/$defs/..." reference to a definition that is itself a string enumeration.
// Definitions nothing refers to any more are then dropped from "$defs". The descriptions of the
// folded alternatives go into the node's "description".
//
// A schema node is a JSON object; any other value (true, false, a number) is passed over. Keys
// keep their insertion order, which is the order the model receives them in:
//   - removing a key moves the object's last key into the removed key's place;
//   - setting a key that exists replaces its value in place;
//   - setting a new key appends it at the end.
// Shapes that match no rule are left as they are; nothing here fails.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::agents {

// Definitions that may replace a local reference: name in the root's "$defs" to a copy of the
// definition.
using InlinableEnumDefs = std::map<std::string, nlohmann::ordered_json, std::less<>>;

// Names of "$defs" entries that some reference points to.
using DefinitionNames = std::set<std::string, std::less<>>;

// Normalises a tool's input schema in place. Returns true when anything changed. A value that is
// not an object, and a schema whose "$schema" names a draft up to draft-04, are left unchanged.
bool normalize_tool_input_schema(nlohmann::ordered_json& schema);

// The const-union rewrite, applied to `node` and then to every subschema below it. Returns true
// when any node changed.
bool normalize_tool_schema(nlohmann::ordered_json& node);

// Replaces references to `defs` in `node` and its subschemas with the definitions' contents.
// With `reference_only` set (draft-06 and draft-07, where siblings of "$ref" are ignored), only
// nodes whose sole key is "$ref" are replaced. Nodes under a nested schema resource ("$id" or
// "$schema" below the root) are left alone. Sets `changed` when something was replaced.
void schema_inline_local_ref(nlohmann::ordered_json& node, const InlinableEnumDefs& defs,
                             bool reference_only, bool& changed, bool is_root, bool inside_skipped);

// Calls `visitor` on every direct subschema of the object `node`: the values of the applicator
// keywords, the elements of the array ones and the members of "$defs", "definitions",
// "properties", "patternProperties" and "dependentSchemas". Does nothing for a non-object.
void for_each_subschema(nlohmann::ordered_json& node,
                        const std::function<void(nlohmann::ordered_json&)>& visitor);

// True when `node` is an object whose "$schema" is a text naming draft-00 to draft-04.
bool is_legacy_draft(const nlohmann::ordered_json& node);

// True when `def` is a string enumeration that can stand in for a reference to it: an object of
// type "string" with an "enum" array, no "$ref" or "$defs" of its own, and no identity key or
// "$schema" anywhere inside.
bool is_inlinable_enum_def(const nlohmann::ordered_json& def);

// True when some object anywhere inside `value`, `value` itself included, has `key`.
bool has_key_deep(const nlohmann::ordered_json& value, std::string_view key);

// True when `value` holds "$id", "$anchor", "$dynamicAnchor" or "$recursiveAnchor" anywhere.
bool has_identity_keys_deep(const nlohmann::ordered_json& value);

// Adds to `names` the "$defs" entry names that one object entry points to, when `key` is a
// reference key ("$ref", "$dynamicRef", "$recursiveRef") and `value` a text. Both the name as
// written and its JSON-pointer-unescaped form are added.
void collect_def_ref(std::string_view key, const nlohmann::ordered_json& value,
                     DefinitionNames& names);

// Walks all of `value` and calls `collect_def_ref` on every object entry.
void collect_def_refs(const nlohmann::ordered_json& value, DefinitionNames& names);

// Removes `key` from the object `object`, moving the object's last entry into its place. Returns
// false, changing nothing, when `object` is not an object or lacks the key.
bool remove_key_moving_last(nlohmann::ordered_json& object, std::string_view key);

}  // namespace zelvo::agents
