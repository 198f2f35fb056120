/*
 * Adds up token counts message by message in 64 bits and narrows the sum once at the end, so an
 * oversized conversation yields an error string instead of a wrapped number. The usage functions
 * reuse that one estimate and pass its error on unchanged.
 */
#include "zelvo-context-management/conversation_estimate.hpp"

#include <limits>

#include "zelvo-context-management/token_counter.hpp"

namespace zelvo_context_management {

namespace pt = zelvo_provider_types;

std::expected<std::int32_t, std::string> token_total_as_i32(std::uint64_t total) {
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(std::string(kTokenTotalTooLarge));
  }
  return static_cast<std::int32_t>(total);
}

boost::asio::awaitable<std::expected<std::int32_t, std::string>> estimate_conversation_tokens(
    std::span<const pt::Message> messages) {
  auto counter = co_await create_token_counter();
  if (!counter) co_return std::unexpected(std::move(counter.error()));
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    if (!message.metadata.agent_visible) continue;
    // Counting each message as its own request repeats the fixed cost: ten visible messages add 10
    // * 7 = 70 tokens beyond their content. One call over the whole span would give a smaller
    // total.
    total += counter->count_chat_tokens("", std::span(&message, 1), {});
  }
  co_return token_total_as_i32(total);
}

boost::asio::awaitable<std::expected<pt::Usage, std::string>> estimate_usage(std::span<const pt::Message> messages) {
  auto total = co_await estimate_conversation_tokens(messages);
  if (!total) co_return std::unexpected(std::move(total.error()));
  pt::Usage usage;
  usage.input_tokens = *total;
  usage.total_tokens = *total;
  co_return usage;
}

boost::asio::awaitable<std::expected<pt::Usage, std::string>> conversation_token_usage(
    std::span<const pt::Message> messages) {
  co_return co_await estimate_usage(messages);
}

}  // namespace zelvo_context_management
