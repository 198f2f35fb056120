/*
 * Starts the setup records that definitions extend, and words the error for an absent provider.
 */
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

ProviderSetupMetadata model_setup(ProviderSetupMethod method, ProviderSetupGroup group) {
  ProviderSetupMetadata s;
  s.category = zelvo_providers::ProviderSetupCategory::Model;
  s.setup_method = method;
  s.group = group;
  return s;
}

std::string provider_not_available_text(std::string_view display_name) {
  // The view is copied into a string first so that the literal can be appended.
  return std::string(display_name) + " provider is not available in this build";
}

}  // namespace zelvo::providers
