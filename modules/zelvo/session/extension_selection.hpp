#pragma once

// Checks of a chosen list of extensions before it is used or stored.

#include <expected>
#include <span>
#include <string>

#include "zelvo/config/extension_config.hpp"

namespace zelvo::session {

// Fails with "extension '<name>' appears twice in the selection" for the first configuration,
// in list order, whose key an earlier one already has; the name is that later one's own.
std::expected<void, std::string> validate_extension_selection(std::span<const config::ExtensionConfig> extensions);

}  // namespace zelvo::session
