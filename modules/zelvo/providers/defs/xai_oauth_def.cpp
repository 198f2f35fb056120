/*
 * Builds the metadata of the xAI kind that signs in through OAuth, then a browser sign-in setup
 * that borrows its docs link from that metadata. Both are joined in the last statement.
 */
#include "zelvo/providers/defs/xai_oauth_def.hpp"

#include <string>

#include "zelvo/providers/defs/def_support.hpp"
#include "zelvo/providers/defs/xai_hosts.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata xai_oauth_metadata() {
  // The same models as the API-key kind: the canonical registry's under "xai".
  auto m = zelvo_providers::provider_metadata_new(
      "xai_oauth", "xAI (SuperGrok Subscription)",
      "Use your xAI SuperGrok subscription via OAuth instead of an API key. Falls back to a device-code flow on "
      "headless / remote machines.",
      "grok-4.5", zelvo_providers::canonical_known_models("xai"), "https://x.ai/grok",
      {zelvo_providers::config_key_oauth("XAI_OAUTH_TOKEN", true, true, std::nullopt, false),
       zelvo_providers::config_key_new("XAI_HOST", false, false, std::string(kXaiDefaultHost), false)});
  auto setup = model_setup(ProviderSetupMethod::OauthBrowser, ProviderSetupGroup::Default);
  // Reads the link out of m, so this must stay ahead of the return, where m is moved away.
  setup = zelvo_providers::with_docs_url(std::move(setup), m.model_doc_link);
  setup = zelvo_providers::with_native_connect_query(std::move(setup), "xAI Grok");
  // Set straight on the field, and before the setup is moved into the result.
  setup.setup_capabilities.auth = true;
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
