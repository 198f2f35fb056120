/*
 * Builds the GitHub Copilot record, whose token key is of the device-code sort while its three
 * other keys are plain ones. The setup record uses the matching device-code method and switches on
 * sign-in.
 */
#include "zelvo/providers/defs/github_copilot_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata github_copilot_metadata() {
  using zelvo_providers::config_key_new;
  // The default is named on its own and need not come first; gpt-4.1 is eleventh in the list. The
  // host, client id and token URL keys carry nullopt, so no value for them is given here.
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "github_copilot", "GitHub Copilot", "GitHub Copilot. Run `zelvo configure` and select copilot to set up.",
      "gpt-4.1",
      {"claude-haiku-4.5", "claude-opus-4.5", "claude-opus-4.6", "claude-opus-4.7", "claude-sonnet-4",
       "claude-sonnet-4.5", "claude-sonnet-4.6", "gemini-2.5-pro", "gemini-3-flash-preview", "gemini-3.1-pro-preview",
       "gpt-4.1", "gpt-4o", "grok-code-fast-1", "gpt-5-mini", "gpt-5.2", "gpt-5.2-codex", "gpt-5.3-codex", "gpt-5.4",
       "gpt-5.4-mini", "gpt-5.5"},
      "https://docs.github.com/en/copilot/using-github-copilot/ai-models/supported-ai-models-in-copilot",
      {zelvo_providers::config_key_device_code("GITHUB_COPILOT_TOKEN", true, true, std::nullopt, false),
       config_key_new("GITHUB_COPILOT_HOST", false, false, std::nullopt, false),
       config_key_new("GITHUB_COPILOT_CLIENT_ID", false, false, std::nullopt, false),
       config_key_new("GITHUB_COPILOT_TOKEN_URL", false, false, std::nullopt, false)});
  auto setup = model_setup(ProviderSetupMethod::OauthDeviceCode, ProviderSetupGroup::Default);
  // The text repeats the display name above; the two are separate literals.
  setup = zelvo_providers::with_native_connect_query(std::move(setup), "GitHub Copilot");
  setup.setup_capabilities.auth = true;
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
