#pragma once

// "compaction": keeps the conversation inside the model's context window. At each step it
// estimates the context and compacts the conversation into a summary in place of the next model
// call once the session's threshold is passed, or right after the model refused a request as too
// long. It also runs the user's `/compact` (compact now) and `/clear` (start afresh).

#include <cstdint>
#include <memory>

#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/context_mgmt.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kCompactingNotice = "Pelloran is compacting the conversation...";
inline constexpr std::string_view kCompactionComplete = "Compaction complete";
inline constexpr std::string_view kConversationCleared = "Conversation cleared";
inline constexpr std::string_view kCommandWithoutId = "Persisted slash command message has no id";

// The message that tells the user a compaction failed: the credits notice when the provider ran
// out of credits, otherwise an error item (visible to the user only).
Message compaction_error_message(const CompactionError& error);

// "Exceeded auto-compact threshold of <N>k tokens. Performing auto-compaction...", N being the
// token count at the threshold in thousands.
std::string threshold_notice_text(std::uint64_t context_limit, double threshold);

class CompactionOperation final : public Operation {
 public:
  CompactionOperation(zelvo_provider_types::ModelConfig model_config,
                      std::shared_ptr<const zelvo_provider_types::Provider> provider, std::uint64_t context_limit,
                      double threshold)
      : model_config_(std::move(model_config)),
        provider_(std::move(provider)),
        context_limit_(context_limit),
        threshold_(threshold) {}

  std::string_view name() const override { return "compaction"; }
  std::uint64_t context_limit() const { return context_limit_; }
  double threshold() const { return threshold_; }

  boost::asio::awaitable<AgentResult<std::optional<Step>>> handle_slash_command(
      const SlashCommand& command, const Session& session, const Conversation& conversation,
      const StepContext& ctx) override;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  boost::asio::awaitable<AgentResult<std::optional<Step>>> clear(const Conversation& conversation,
                                                                const StepContext& ctx);
  boost::asio::awaitable<AgentResult<std::optional<Step>>> compact_on_command(const Session& session,
                                                                             const Conversation& conversation,
                                                                             const StepContext& ctx);
  // Whether the context estimate has passed the threshold.
  boost::asio::awaitable<AgentResult<bool>> past_threshold(const Session& session,
                                                          const Conversation& conversation) const;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> compact_automatically(
      const Session& session, std::span<const Message> conversation, const StepContext& ctx);

  zelvo_provider_types::ModelConfig model_config_;
  std::shared_ptr<const zelvo_provider_types::Provider> provider_;
  std::uint64_t context_limit_;
  double threshold_;
};

}  // namespace zelvo::agents
