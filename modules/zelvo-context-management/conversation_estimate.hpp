#pragma once

// Token estimates of a list of messages: the conversation estimate that compaction compares with
// its threshold, and the usage record that session persistence stores.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

namespace zelvo_context_management {

inline constexpr std::string_view kTokenTotalTooLarge = "number too large to fit in target type";

// `total` as a signed 32-bit count, or kTokenTotalTooLarge from 2^31 on.
std::expected<std::int32_t, std::string> token_total_as_i32(std::uint64_t total);

// Each message the model sees counts its content plus 7 (its own 4 and a request's 3); the others
// count nothing. Fails with kTokenTotalTooLarge when the sum does not fit. Borrows `messages`
// until the returned awaitable completes.
boost::asio::awaitable<std::expected<std::int32_t, std::string>> estimate_conversation_tokens(
    std::span<const zelvo_provider_types::Message> messages);

// The same total as input and total tokens, with no output or cache counts. Borrows `messages`
// until the returned awaitable completes.
boost::asio::awaitable<std::expected<zelvo_provider_types::Usage, std::string>> estimate_usage(
    std::span<const zelvo_provider_types::Message> messages);

// What the session store calls to recount a conversation's usage: `estimate_usage`.
boost::asio::awaitable<std::expected<zelvo_provider_types::Usage, std::string>> conversation_token_usage(
    std::span<const zelvo_provider_types::Message> messages);

}  // namespace zelvo_context_management
