#pragma once

// Everything one run of a session's reply machine needs, prepared afresh before every run: the
// session's provider (resuming its own session where the conversation shows one), the model
// selection, the context limit and compaction figures, the turn settings and the operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

class AgentServices;

// The machine run's stream. Fails before any event when the provider, the model configuration or
// the session cannot be had, or when ZELVO_CONTEXT_LIMIT is 0 or unreadable.
boost::asio::awaitable<AgentResult<ReplyStreamPtr>> build_state_machine(std::shared_ptr<AgentServices> services,
                                                                        std::string session_id,
                                                                        std::optional<std::uint32_t> max_turns,
                                                                        zelvo_common::CancellationToken cancel,
                                                                        tracing::SpanPtr span);

// The share of the context window at which automatic compaction starts: the configured threshold,
// lowered to token_limit / context_limit when that is smaller and the threshold lies in (0, 1).
double effective_compact_threshold(double threshold, std::uint64_t token_limit, std::uint64_t context_limit);

// How many tool calls the tool-pair compaction keeps: the configured value as it is, else
// 3/20000 of the tokens up to the threshold, within [10, 500].
std::uint64_t tool_call_cutoff(std::optional<std::uint64_t> configured, double threshold,
                               std::uint64_t context_limit);

}  // namespace zelvo::agents
