#pragma once

// A loaded session's stored conversation sent to the client again, as the same session/update
// notifications the live turn sends, so that the client can rebuild its view of the chat. A
// client may ask for the recent part only; the replay then starts at a user message that opened
// a turn and says how many messages it left out.

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

// `replayTail` of a request's `_meta`: only a JSON integer from 0 to 2^64-1 counts (2.0, 1e2, -1,
// "2", null and the like give none).
std::optional<std::uint64_t> replay_tail_of(const std::optional<nlohmann::ordered_json>& meta);

// Where a replay of `replay_tail` recent messages starts: at the closest user message without a
// tool response at or before n - replay_tail, else at 0; 0 without a tail, for a tail of 0, or
// for one that covers the whole conversation.
std::size_t replay_start(std::span<const zelvo_provider_types::Message> messages,
                         std::optional<std::uint64_t> replay_tail);

// Sends the session's messages from the start position on, each notification queued before the
// next is built; answers how many messages were left out, or the error of the first send that
// failed (nothing after it is sent). `custom_notifications` adds a message_usage notification
// after each message that carries usage; `label_enrichment` gives tool calls their stored titles
// and chain summaries.
boost::asio::awaitable<AcpResult<std::uint64_t>> replay_conversation(zelvo_jsonrpc::ConnectionContext connection,
                                                                     const session::Session& session,
                                                                     bool custom_notifications, bool label_enrichment,
                                                                     std::optional<std::uint64_t> replay_tail);

}  // namespace zelvo::acp
