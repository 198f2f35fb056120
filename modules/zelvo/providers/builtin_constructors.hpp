#pragma once

// The constructors of the built-in kinds: each kind whose provider this build contains is built
// by it; every other kind's creation fails at once, naming the kind.

#include <string_view>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::providers {

// The constructor of the built-in kind described by `metadata` (looked up by its id).
ProviderConstructor builtin_constructor_for(const ProviderMetadata& metadata);

// A constructor whose every creation fails with "<display name> provider is not available in
// this build".
ProviderConstructor unavailable_provider_constructor(std::string_view display_name);

}  // namespace zelvo::providers
