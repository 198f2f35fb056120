/*
 * Rejects a list in which two extensions share a key, by inserting each key into a set and
 * stopping at the first already there.
 */
#include "zelvo/session/extension_selection.hpp"

#include <set>

namespace zelvo::session {

std::expected<void, std::string> validate_extension_selection(std::span<const config::ExtensionConfig> extensions) {
  std::set<std::string, std::less<>> seen;
  for (const auto& extension : extensions) {
    if (!seen.insert(extension.key()).second) {
      return std::unexpected("extension '" + extension.name() + "' appears twice in the selection");
    }
  }
  return {};
}

}  // namespace zelvo::session
