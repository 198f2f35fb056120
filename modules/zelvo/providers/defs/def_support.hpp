#pragma once

// Small pieces every built-in definition uses.

#include <string>
#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

using zelvo_providers::ProviderSetupGroup;
using zelvo_providers::ProviderSetupMetadata;
using zelvo_providers::ProviderSetupMethod;

// A setup record of a model kind: the method and group given, everything else empty or false.
ProviderSetupMetadata model_setup(ProviderSetupMethod method, ProviderSetupGroup group);

// The error of creating a provider of a kind whose provider this build does not contain.
std::string provider_not_available_text(std::string_view display_name);

}  // namespace zelvo::providers
