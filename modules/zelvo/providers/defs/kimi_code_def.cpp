/*
 * Builds the Kimi Code record, with four model names and one device-code token key, and attaches
 * written steps for signing in.
 */
#include "zelvo/providers/defs/kimi_code_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata kimi_code_metadata() {
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "kimi_code", "Kimi Code", "Kimi Code AI models optimized for coding tasks", "kimi-for-coding",
      {"kimi-for-coding", "kimi-for-coding-highspeed", "k3", "k3-256k"}, "https://www.kimi.com/coding/docs/en/",
      {zelvo_providers::config_key_device_code("KIMI_CODE_TOKEN", true, true, std::nullopt, false)});
  // The steps go on the metadata itself, with no setup record. They are in the order the user
  // follows them.
  return zelvo_providers::with_setup_steps(
      std::move(m), {"Run `zelvo configure` and select 'Kimi Code'",
                     "A browser window will open \u2014 log in to kimi.com and enter the displayed code",
                     "Once authorized, Pelloran will save your token automatically"});
}

}  // namespace zelvo::providers
