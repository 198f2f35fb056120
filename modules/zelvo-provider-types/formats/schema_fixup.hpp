#pragma once

// Tool parameter schemas rewritten into the shape OpenAI-style function calling accepts.

#include <nlohmann/json.hpp>

namespace zelvo_provider_types {

// In place, to any depth: "oneOf" becomes "anyOf" (unless both are there); a "type" list with one
// entry besides "null" becomes that entry, else an "anyOf" of a schema and a null schema becomes
// the other schema; an object type gets empty "properties" and "required" where they are absent.
// A value that is not an object is left alone.
void openai_schema_fixup(nlohmann::ordered_json& schema);

}  // namespace zelvo_provider_types
