/*
 * Builds the record of a kind that is set up by device-code sign-in instead of a typed key: one
 * OAuth config key, six model names and a setup record in the default group.
 */
#include "zelvo/providers/defs/chatgpt_codex_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata chatgpt_codex_metadata() {
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "chatgpt_codex", "ChatGPT Codex", "Use your ChatGPT Plus/Pro subscription for GPT-5 Codex models via OAuth",
      "gpt-5.5", {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6", "gpt-5.5", "gpt-5.4"},
      "https://openai.com/chatgpt",
      {zelvo_providers::config_key_oauth("CHATGPT_CODEX_TOKEN", true, true, std::nullopt, false)});
  auto setup = model_setup(ProviderSetupMethod::OauthDeviceCode, ProviderSetupGroup::Default);
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://chatgpt.com");
  setup = zelvo_providers::with_native_connect_query(std::move(setup), "ChatGPT Codex");
  // Set by hand because model_setup fills in only the category, method and group.
  setup.setup_capabilities.auth = true;
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
