/*
 * Builds the Hugging Face record around the router address, with a token key, a host key and a
 * setup record for a single API key. Model names here have an owner before the slash and a model
 * after it.
 */
#include "zelvo/providers/defs/huggingface_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata huggingface_metadata() {
  using zelvo_providers::config_key_new;
  // The default has to be spelled with its owner too, as in the list, where it stands fifth. The
  // two embedding models sit among the others with nothing here to mark them apart.
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "huggingface", "Hugging Face", "Hugging Face Inference Providers via the Hugging Face Router",
      "Qwen/Qwen3-Coder-480B-A35B-Instruct",
      {"MiniMaxAI/MiniMax-M2.1", "MiniMaxAI/MiniMax-M2.5", "MiniMaxAI/MiniMax-M2.7", "Qwen/Qwen3-235B-A22B-Thinking",
       "Qwen/Qwen3-Coder-480B-A35B-Instruct", "Qwen/Qwen3-Coder-Next", "Qwen/Qwen3-Embedding-4B",
       "Qwen/Qwen3-Embedding-8B", "Qwen/Qwen3-Next-80B-A3B-Instruct", "Qwen/Qwen3-Next-80B-A3B-Thinking",
       "Qwen/Qwen3.5-397B-A17B", "XiaomiMiMo/MiMo-V2-Flash", "deepseek-ai/DeepSeek-R1", "deepseek-ai/DeepSeek-V3.2",
       "deepseek-ai/DeepSeek-V4-Pro", "moonshotai/Kimi-K2-Instruct", "moonshotai/Kimi-K2-Thinking",
       "moonshotai/Kimi-K2.5", "moonshotai/Kimi-K2.6", "zai-org/GLM-4.7", "zai-org/GLM-4.7-Flash", "zai-org/GLM-5",
       "zai-org/GLM-5.1"},
      "https://huggingface.co/docs/inference-providers",
      {config_key_new("HF_TOKEN", true, true, std::nullopt, true),
       config_key_new("HF_HOST", false, false, "https://router.huggingface.co/v1", false)});
  auto setup = model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Default);
  // The first alias is the same as the kind's own id; hf is the short form.
  setup = zelvo_providers::with_aliases(std::move(setup), {"huggingface", "hf"});
  // This reads m, so it has to stay ahead of the return, which moves m.
  setup = zelvo_providers::with_docs_url(std::move(setup), m.model_doc_link);
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
