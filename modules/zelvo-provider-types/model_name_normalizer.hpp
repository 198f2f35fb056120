#pragma once

// Turns the many spellings that providers use for one model (release dates, "-latest" aliases,
// dashed versions, Vertex "@" dates, Bedrock region and vendor prefixes, reseller prefixes) into
// the id of a canonical catalogue record. Nothing here fails: an unknown name maps to none.

#include <optional>
#include <string>
#include <string_view>

#include "zelvo-provider-types/canonical_model.hpp"

namespace zelvo_provider_types {

// The program's provider id as the catalogue names that provider ("xai" -> "x-ai"); ids outside
// the translation table come back unchanged.
std::string canonical_provider_id(std::string_view provider);

// Dashed version pairs become dotted ("claude-3-5-sonnet" -> "claude-3.5-sonnet"), then date,
// "-latest" and "-bedrock" suffixes are removed until none is left. Letter case is kept.
std::string normalize_model_name(std::string_view model);

// The maker's catalogue provider id guessed from a model name ("claude..." -> "anthropic").
std::optional<std::string> infer_provider_from_model(std::string_view model);

// Providers that resell other makers' models under their own names; their own catalogue entries
// are consulted after the makers'.
bool is_hosting_provider(std::string_view provider);

// The id of the catalogue record for a provider's model name, trying the name forms in a fixed
// order and stopping at the first that the registry holds.
std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& registry);

}  // namespace zelvo_provider_types
