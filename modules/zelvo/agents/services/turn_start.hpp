#pragma once

// Where every turn of every front end begins: the user's message either answers a pending
// elicitation, or starts a turn that owns its session until the returned stream ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/agents/services/turn_stream.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

class AgentServices;

// What a caller says about the session of a turn.
struct SessionConfig {
  std::string id;
  std::optional<std::string> schedule_id;
  std::optional<std::uint32_t> max_turns;
};

// Runs inside the session's context scope; `span` is the caller's span, which gets the user's
// text when message content is captured and is the parent of the turn's spans. Fails with "session already has an active turn" while
// another turn owns the session, with "Failed to submit elicitation response: ..." when the
// message's answer cannot be delivered, or with the store's or the provider's failure.
boost::asio::awaitable<AgentResult<ReplyStreamPtr>> start_turn(std::shared_ptr<AgentServices> services,
                                                               zelvo_provider_types::Message message,
                                                               SessionConfig config,
                                                               zelvo_common::CancellationToken cancel,
                                                               tracing::SpanPtr span = nullptr);

// Admits a sub-agent's turn: refused with "session already has an active turn" while another
// turn owns the session; otherwise the session's confirmation state starts empty and the stream
// owns the turn until it ends.
AgentResult<ReplyStreamPtr> start_subagent_turn(std::shared_ptr<AgentServices> services, TurnRequest request,
                                                zelvo_common::CancellationToken cancel);

// What front ends read: message events get an id and their adjacent texts merged; a message left
// with no content after merging is dropped.
ReplyStreamPtr reply_event_filter(ReplyStreamPtr inner);

}  // namespace zelvo::agents
