/*
 * Supplies provider constructors whose creations end in an error built from the kind's display
 * name, whatever arguments they get; `builtin_constructor_for` takes that name from the metadata.
 */
#include "zelvo/providers/builtin_constructors.hpp"

#include <string>
#include <utility>

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

namespace {

// The text is the coroutine's own copy: nothing refers back to the constructor.
ProviderCreation fail_with(std::string text) { co_return std::unexpected(std::move(text)); }

}  // namespace

ProviderConstructor unavailable_provider_constructor(std::string_view display_name) {
  // The message is made once, here, and captured by value, so the text behind `display_name` need
  // not outlive this call.
  return [text = provider_not_available_text(display_name)](std::vector<config::ExtensionConfig>,
                                                           std::optional<std::filesystem::path>,
                                                           std::optional<ProviderTlsConfig>, bool) {
    return fail_with(text);
  };
}

ProviderConstructor builtin_constructor_for(const ProviderMetadata& metadata) {
  return unavailable_provider_constructor(metadata.display_name);
}

}  // namespace zelvo::providers
