#include "zelvo/agents/context_mgmt.hpp"

#include "zelvo-provider-types/provider.hpp"

namespace zelvo::agents {

boost::asio::awaitable<std::expected<CompactionResult, CompactionError>> compact_conversation(
    const zelvo_provider_types::Provider& /*provider*/, std::string_view /*session_id*/,
    const zelvo_provider_types::ModelConfig& /*model*/,
    std::span<const zelvo_provider_types::Message> /*conversation*/, bool /*manual*/) {
  co_return std::unexpected(CompactionError("not available in this build"));
}

std::expected<std::pair<std::string, std::string>, std::string> load_compaction_prompts() {
  return std::unexpected(std::string("not available in this build"));
}

}  // namespace zelvo::agents
