/*
 * Works out two start settings from values already at hand, without contacting a server. The
 * time-out falls through from configuration to global setting to constant. The OAuth client is
 * built only when a client id is present, and its secret is looked up by name in the environment
 * passed in.
 */
#include "zelvo/agents/extension/start_settings.hpp"

#include "zelvo-common/record_reader.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents::extension {

std::chrono::seconds effective_timeout(std::optional<std::uint64_t> configured, const config::Config& config) {
  // A configured 0 counts as configured and is returned as zero seconds; it does not select the
  // default.
  if (configured) return std::chrono::seconds(*configured);
  auto setting = config.get_param_as("ZELVO_DEFAULT_EXTENSION_TIMEOUT", zelvo_common::read_u64);
  // Any failure to read the setting falls back to the default without a message.
  if (!setting) return kDefaultExtensionTimeout;
  return std::chrono::seconds(*setting);
}

std::expected<std::optional<OAuthClientSettings>, ExtensionError> oauth_client_settings(
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret_key,
    const std::vector<std::string>& scopes, const std::map<std::string, std::string>& environment) {
  if (client_id) {
    OAuthClientSettings settings{*client_id, scopes, std::nullopt};
    if (client_secret_key) {
      const auto secret = environment.find(*client_secret_key);
      // A missing secret is an error rather than a client without one, so the mistake shows before
      // any sign-in.
      if (secret == environment.end())
        return std::unexpected(ExtensionError::config("Secret '" + *client_secret_key + "' not found"));
      settings.client_secret = secret->second;
    }
    return settings;
  }
  // Without a client id these settings would have no effect, so they are refused instead of
  // ignored. When both are present, the secret key is the one reported.
  if (client_secret_key) return std::unexpected(ExtensionError::config("client_secret_key requires client_id"));
  if (!scopes.empty()) return std::unexpected(ExtensionError::config("scopes requires client_id"));
  return std::nullopt;
}

}  // namespace zelvo::agents::extension
