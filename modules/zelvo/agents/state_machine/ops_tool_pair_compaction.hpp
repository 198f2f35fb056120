#pragma once

// "tool_pair_compaction": once a long session has piled up tool calls the model no longer needs
// in full, the oldest are replaced, one call and its answer at a time, by a one-message summary
// written by the session's model. The two messages stay for the user but leave the model's view;
// the summary takes their place for the model. Off unless the configuration switches it on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// The system prompt of the summarising call.
extern const std::string_view kToolPairSummaryPrompt;

// How many of the oldest calls one step summarises at most, and by how many the older calls must
// exceed the cutoff before anything happens.
inline constexpr std::size_t kToolPairBatch = 10;

// The ids of the tool calls to summarise now: the oldest kToolPairBatch tool requests of the
// agent-visible messages, when their number less `current_turn_calls` exceeds `cutoff` by more
// than kToolPairBatch; otherwise none.
std::vector<std::string> select_tool_pairs(std::span<const Message> conversation, std::uint64_t cutoff,
                                           std::uint64_t current_turn_calls);

// Copies of the messages, in order, that hold a tool request or a tool response with `tool_call_id`,
// when both a request and a response are among them; visibility is not looked at. Otherwise fails
// with "No agent-visible tool pair found for tool id: <id>".
AgentResult<std::vector<Message>> find_tool_pair(std::span<const Message> conversation,
                                                 std::string_view tool_call_id);

// Asks the session's model for a summary of one tool call and its answer. The summary carries the
// creation time of the pair's last message, a new "msg_" id, and is for the model only.
boost::asio::awaitable<AgentResult<Message>> summarize_tool_pair(
    std::shared_ptr<const zelvo_provider_types::Provider> provider, std::string session_id,
    zelvo_provider_types::ModelConfig model_config, std::span<const Message> conversation,
    std::string tool_call_id);

class ToolPairCompactionOperation final : public Operation {
 public:
  ToolPairCompactionOperation(zelvo_provider_types::ModelConfig model_config,
                              std::shared_ptr<const zelvo_provider_types::Provider> provider, std::uint64_t cutoff,
                              bool enabled)
      : model_config_(std::move(model_config)), provider_(std::move(provider)), cutoff_(cutoff), enabled_(enabled) {}

  std::string_view name() const override { return "tool_pair_compaction"; }
  std::uint64_t cutoff() const { return cutoff_; }
  bool enabled() const { return enabled_; }

  // Hands over what a cancelled step had already summarised.
  boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  std::vector<StepEffect> take_pending();

  zelvo_provider_types::ModelConfig model_config_;
  std::shared_ptr<const zelvo_provider_types::Provider> provider_;
  std::uint64_t cutoff_;
  bool enabled_;
  std::mutex pending_mutex_;
  std::vector<StepEffect> pending_;
};

}  // namespace zelvo::agents
