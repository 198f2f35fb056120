#pragma once

// Conversation compaction: the whole conversation written out as a transcript, summarised by the
// session's own model in one call, and a new conversation in which every earlier message stays
// for the user but is hidden from the model, followed by the summary and a note on how to go on.
// When the summarising request is itself too long, a growing share of the tool responses is left
// out of the transcript and the call is tried again.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {
class Provider;
}

namespace zelvo::agents {

// Why a compaction failed: the text to show, and the provider's failure when a model call was the
// cause (kept whole, so that callers can tell a refusal for credits from any other failure).
struct CompactionError {
  std::string message;
  std::optional<zelvo_provider_types::ProviderError> provider_error;

  CompactionError() = default;
  explicit CompactionError(std::string text) : message(std::move(text)) {}
  explicit CompactionError(zelvo_provider_types::ProviderError error)
      : message(error.to_string()), provider_error(std::move(error)) {}

  // The provider failure carried in the chain, or null.
  const zelvo_provider_types::ProviderError* find_provider_error() const {
    return provider_error ? &*provider_error : nullptr;
  }
  bool operator==(const CompactionError&) const = default;
};

// What a compaction yields: the record of the summarising call (its token counts completed by
// estimate where the provider left them out) and the conversation to install.
struct CompactionResult {
  zelvo_provider_types::ProviderUsage usage;
  std::vector<zelvo_provider_types::Message> conversation;
};

// The continuation notes that follow the summary.
inline constexpr std::string_view kContinueMidTask =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Continue calling tools as necessary to complete the task.";
inline constexpr std::string_view kContinueFresh =
    "Your context was compacted. The previous message contains a summary of the conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";
inline constexpr std::string_view kContinueManual =
    "Your context was compacted at the user's request. The previous message contains a summary of the "
    "conversation so far.\n"
    "Do not mention that you read a summary or that conversation summarization occurred.\n"
    "Just continue the conversation naturally based on the summarized context.";

// The only message of the summarising call.
inline constexpr std::string_view kCompactionRequestText =
    "Please summarize the conversation history provided in the system prompt.";

// Compacts `conversation` for session `session_id` with the session's provider and model
// settings (the call runs with thinking off and prompt caching disabled). `manual` is true when
// the user asked for it. Changes none of its inputs: the caller installs the new conversation.
// Borrows its arguments until the returned awaitable completes.
boost::asio::awaitable<std::expected<CompactionResult, CompactionError>> compact_conversation(
    const zelvo_provider_types::Provider& provider, std::string_view session_id,
    const zelvo_provider_types::ModelConfig& model, std::span<const zelvo_provider_types::Message> conversation,
    bool manual);

// The texts of compaction.md and compaction_summary.md, in this order (each the user's copy from
// the prompts folder when there is one, else the built-in text), or the first error met.
std::expected<std::pair<std::string, std::string>, std::string> load_compaction_prompts();

}  // namespace zelvo::agents
