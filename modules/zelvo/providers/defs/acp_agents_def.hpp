#pragma once

// The five built-in kinds that run an outside agent over the Agent Client Protocol.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata claude_acp_metadata();
zelvo_providers::ProviderMetadata copilot_acp_metadata();
zelvo_providers::ProviderMetadata pi_acp_metadata();
zelvo_providers::ProviderMetadata amp_acp_metadata();
zelvo_providers::ProviderMetadata codex_acp_metadata();

}  // namespace zelvo::providers
