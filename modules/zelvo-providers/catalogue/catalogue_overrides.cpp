/*
 * Fills gaps in a provider definition from a catalogue entry for the same service. The
 * one-argument form loads the embedded catalogue and hands it to the other, which takes the first
 * match.
 */
#include "zelvo-providers/catalogue/catalogue_overrides.hpp"

#include <string_view>

#include "zelvo-providers/catalogue/embedded_definitions.hpp"

namespace zelvo_providers {

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool same_service(const DeclarativeProviderConfig& definition, const DeclarativeProviderConfig& candidate) {
  // A definition with an id is matched by id alone; an equal base_url does not help it.
  if (definition.catalog_provider_id) return candidate.catalog_provider_id == definition.catalog_provider_id;
  if (candidate.base_url.find("${") != std::string::npos) return false;
  return without_trailing_slashes(candidate.base_url) == without_trailing_slashes(definition.base_url);
}

}  // namespace

void inherit_catalogue_overrides(DeclarativeProviderConfig& definition,
                                 std::span<const DeclarativeProviderConfig> catalogue) {
  if (!definition.model_overrides.empty() && definition.default_context_limit) return;
  for (const auto& candidate : catalogue) {
    if (candidate.name == definition.name || !same_service(definition, candidate)) continue;
    if (definition.model_overrides.empty()) definition.model_overrides = candidate.model_overrides;
    if (!definition.default_context_limit) definition.default_context_limit = candidate.default_context_limit;
    // The search ends at the first match even if that entry lacks a value too, so overrides and
    // limit never come from two different entries.
    return;
  }
}

void inherit_catalogue_overrides(DeclarativeProviderConfig& definition) {
  if (!definition.model_overrides.empty() && definition.default_context_limit) return;
  const auto catalogue = load_embedded_definitions();
  // A catalogue that fails to parse is treated like one without a match.
  if (!catalogue) return;
  inherit_catalogue_overrides(definition, *catalogue);
}

}  // namespace zelvo_providers
