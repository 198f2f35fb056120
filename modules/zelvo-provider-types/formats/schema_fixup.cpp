/*
 * Rewrites one schema node in place, then descends into the schemas nested in it. The node is
 * settled first: oneOf turns into anyOf, a nullable type or union collapses, and only then is it
 * tested for being an object type. The descent comes last, so schemas that a collapsed union
 * brought up are visited too; the small helpers call back into openai_schema_fixup for it.
 */
#include "zelvo-provider-types/formats/schema_fixup.hpp"

#include <optional>

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

bool is_null_schema(const Json& schema) {
  if (!schema.is_object()) return false;
  const auto type = schema.find("type");
  return type != schema.end() && type->is_string() && *type == "null";
}

// The one entry of a "type" list other than "null", when there is exactly one.
std::optional<Json> single_type(const Json& types) {
  if (!types.is_array()) return std::nullopt;
  std::optional<Json> found;
  for (const auto& entry : types) {
    if (entry.is_string() && entry == "null") continue;
    if (found) return std::nullopt;
    found = entry;
  }
  return found;
}

// The keys of the map are property or definition names, not schema keywords, so only the values
// are rewritten.
void fix_map(Json& schema, const char* key) {
  const auto it = schema.find(key);
  if (it == schema.end() || !it->is_object()) return;
  for (auto& [name, sub] : it->items()) openai_schema_fixup(sub);
}

void fix_list(Json& schema, const char* key) {
  const auto it = schema.find(key);
  if (it == schema.end() || !it->is_array()) return;
  for (auto& sub : *it) openai_schema_fixup(sub);
}

// A boolean is passed over, so "additionalProperties": false stays as it is.
void fix_one(Json& schema, const char* key) {
  const auto it = schema.find(key);
  if (it != schema.end() && it->is_object()) openai_schema_fixup(*it);
}

}  // namespace

void openai_schema_fixup(Json& schema) {
  if (!schema.is_object()) return;

  if (schema.contains("oneOf") && !schema.contains("anyOf")) {
    Json one_of = std::move(schema["oneOf"]);
    schema.erase("oneOf");
    schema["anyOf"] = std::move(one_of);
  }

  // ["string", "null"] gives "string". ["string", "integer", "null"] has two candidates and stays
  // a list; it goes on to the anyOf test, as does a type that is already a plain string.
  std::optional<Json> type;
  if (const auto it = schema.find("type"); it != schema.end()) type = single_type(*it);
  if (type) {
    schema["type"] = std::move(*type);
  } else if (const auto any_of = schema.find("anyOf");
             any_of != schema.end() && any_of->is_array() && any_of->size() == 2) {
    const bool first_null = is_null_schema((*any_of)[0]);
    const bool second_null = is_null_schema((*any_of)[1]);
    if (first_null || second_null) {
      // Copied out before the erase, which destroys the list it comes from. When both entries are
      // null schemas the second one is taken.
      Json other = (*any_of)[first_null ? 1 : 0];
      schema.erase("anyOf");
      if (other.is_object()) {
        for (auto& [key, value] : other.items()) schema[key] = std::move(value);
      }
    }
  }

  if (const auto it = schema.find("type"); it != schema.end() && it->is_string() && *it == "object") {
    if (!schema.contains("properties")) schema["properties"] = Json::object();
    if (!schema.contains("required")) schema["required"] = Json::array();
  }

  fix_map(schema, "properties");
  fix_map(schema, "$defs");
  fix_map(schema, "definitions");
  fix_list(schema, "anyOf");
  fix_list(schema, "allOf");
  fix_list(schema, "prefixItems");
  fix_one(schema, "items");
  fix_one(schema, "additionalProperties");
}

}  // namespace zelvo_provider_types
