#pragma once

// The provider the inference step calls: a wrapper around the session's provider that answers
// like it but gives each model call its own preparation. It tells the model which tools exist
// when it asked for one that no extension offers, moves the tools into the system prompt for
// models without native tool calling, traces the call on its own span, and repairs the tool
// requests of every streamed assistant message.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

// The key of a tool response's metadata that marks a request no extension claimed.
inline constexpr std::string_view kUnclaimedToolKey = zelvo_provider_types::kUnclaimedToolKey;

// The 18 fields of the model-call span "stream_response_from_provider".
const std::set<std::string, std::less<>>& model_call_span_fields();

// Opens the model-call span under `parent`, repairs the messages (the conversation fix-up, then
// the merge of neighbours of one kind whatever their flags; as text for `toolshim` models),
// applies the configured thinking effort and starts the provider's stream. Always a stream: a
// failed start becomes a stream of its one failure (with the model-list hint where it applies).
boost::asio::awaitable<zelvo_provider_types::MessageStreamPtr> stream_response_from_provider(
    std::shared_ptr<const zelvo_provider_types::Provider> provider, zelvo_provider_types::ModelConfig model,
    std::string session_id, std::string system_prompt, std::vector<Message> messages,
    std::vector<ToolDefinition> tools, std::vector<ToolDefinition> shim_tools, tracing::SpanPtr parent);

class LlmProvider final : public zelvo_provider_types::Provider {
 public:
  explicit LlmProvider(std::shared_ptr<zelvo_provider_types::Provider> provider) : provider_(std::move(provider)) {}

  const std::shared_ptr<zelvo_provider_types::Provider>& wrapped() const { return provider_; }

  std::string name() const override { return provider_->name(); }
  std::optional<std::string> provider_session_id() const override { return provider_->provider_session_id(); }
  zelvo_provider_types::ProviderResult<void> load_session(std::string_view session_id) const override;
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream(
      const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt, std::span<const Message> messages,
      std::span<const ToolDefinition> tools) const override;
  boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> configured) const override;
  zelvo_provider_types::ProviderResult<zelvo_provider_types::ModelInfo> model_info(
      std::string_view model_name) const override;

  // `stream` with the call's span opened under `parent`.
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream_in(
      tracing::SpanPtr parent, const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const Message> messages, std::span<const ToolDefinition> tools) const;
  // The same, taking the messages over rather than copying them.
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream_messages_in(
      tracing::SpanPtr parent, const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::vector<Message> messages, std::span<const ToolDefinition> tools) const;
  // The same over `head`, a prefix of the conversation that the repair leaves as it is whatever
  // follows it (see `zelvo_provider_types::scan_for_repair`), with none of its messages carrying
  // the unclaimed-tool mark, followed by `rest`, the call's other messages already repaired on
  // their own. `head` goes to the provider as it is, without a copy, so it must outlive the
  // stream. The messages are repaired as one list instead when `head` is empty, the model takes
  // the tool shim, or the two do not join.
  zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> stream_parts_in(
      tracing::SpanPtr parent, const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
      std::span<const Message> head, std::vector<Message> rest, std::span<const ToolDefinition> tools) const;

 private:
  std::shared_ptr<zelvo_provider_types::Provider> provider_;
};

}  // namespace zelvo::agents
