#pragma once

// One row of the configured-extensions listing: a configured extension in the listing's wire
// form, with its key and whether the configuration enables it. The wire conversion belongs to the
// protocol layer above this one, which hands it in.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/extension_entry.hpp"

namespace zelvo::agents {

template <class Wire>
struct ConfiguredExtensionEntry {
  Wire extension;
  std::string key;
  bool enabled = false;
  bool operator==(const ConfiguredExtensionEntry&) const = default;
};

// The conversion's result type: std::expected<std::optional<Wire>, Error>.
template <class Convert>
using WireConversionResult = std::invoke_result_t<Convert&, config::ExtensionConfig>;

// The entry for one configured extension. A conversion that fails is the result, unchanged; one
// that yields no wire form gives no entry, and the listing leaves the extension out.
template <class Convert>
auto configured_extension_entry(config::ExtensionEntry configured, Convert&& convert)
    -> std::expected<std::optional<ConfiguredExtensionEntry<typename WireConversionResult<Convert>::value_type::value_type>>,
                     typename WireConversionResult<Convert>::error_type> {
  using Wire = typename WireConversionResult<Convert>::value_type::value_type;
  std::string key = configured.config.key();
  auto wire = convert(std::move(configured.config));
  if (!wire) return std::unexpected(std::move(wire.error()));
  if (!*wire) return std::optional<ConfiguredExtensionEntry<Wire>>();
  return std::optional<ConfiguredExtensionEntry<Wire>>(
      ConfiguredExtensionEntry<Wire>{std::move(**wire), std::move(key), configured.enabled});
}

}  // namespace zelvo::agents
