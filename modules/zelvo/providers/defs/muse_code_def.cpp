/*
 * Builds the Meta Muse Code record with both forms of guidance: written steps on the metadata and
 * a setup record for device-code sign-in. Besides the token key there are three plain keys, each
 * carrying a value of its own.
 */
#include "zelvo/providers/defs/muse_code_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata muse_code_metadata() {
  using zelvo_providers::config_key_new;
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "muse_code", "Meta Muse Code", "Muse Spark models from a Meta Muse Code subscription", "muse-spark-1.3",
      {"muse-spark-1.3", "muse-spark-1.2", "muse-spark-1.1", "muse-spark-1.2-contributor",
       "muse-spark-1.3-contributor"},
      "https://developers.meta.com/muse-code",
      {zelvo_providers::config_key_device_code("MUSE_CODE_TOKEN", true, true, std::nullopt, false),
       config_key_new("MUSE_CODE_HOST", false, false, "https://api.meta.ai", false),
       config_key_new("MUSE_CODE_AUTH_HOST", false, false, "https://auth.meta.com", false),
       config_key_new("MUSE_CODE_CLIENT_ID", false, false, "4827093316580271", false)});
  // m is moved in and assigned back, so it stays usable for the lines below. The first step quotes
  // the display name, which must be kept the same in both.
  m = zelvo_providers::with_setup_steps(std::move(m),
                                        {"Run `zelvo configure` and select 'Meta Muse Code'",
                                         "A browser window will open \u2014 sign in to Meta and confirm the displayed code",
                                         "Once authorized, Pelloran will save your token automatically"});
  auto setup = model_setup(ProviderSetupMethod::OauthDeviceCode, ProviderSetupGroup::Default);
  // The link is still needed from m here, so joining the two records has to come last.
  setup = zelvo_providers::with_docs_url(std::move(setup), m.model_doc_link);
  setup = zelvo_providers::with_native_connect_query(std::move(setup), "Meta Muse Code");
  setup.setup_capabilities.auth = true;
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
