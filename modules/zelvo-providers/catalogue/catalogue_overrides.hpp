#pragma once

// A data-declared provider that does not describe its models' limits itself borrows them from
// the catalogue definition of the same service.

#include <span>

#include "zelvo-providers/declarative/declarative_provider_config.hpp"

namespace zelvo_providers {

// When `definition` has no model overrides or no default context limit, finds the first
// catalogue definition of another name for the same service (the same catalog_provider_id when
// the definition names one, else the same base_url without trailing '/', never a catalogue
// base_url that still holds a "${" placeholder) and copies what the definition lacks: the
// overrides only into an empty list, the limit only when absent. No match changes nothing.
void inherit_catalogue_overrides(DeclarativeProviderConfig& definition,
                                 std::span<const DeclarativeProviderConfig> catalogue);

// The same against the embedded catalogue, parsed afresh; a catalogue that does not load changes
// nothing.
void inherit_catalogue_overrides(DeclarativeProviderConfig& definition);

}  // namespace zelvo_providers
