#pragma once

// The stream a front end reads a whole turn from. It runs the session's reply machine, keeps the
// turn open while tool confirmations the machine asked for wait for the user, runs the machine
// again once they are answered (or the turn is cancelled), and at the end gives the session's
// turn back and releases the idle sessions beyond the runtime's capacity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelvo-common/cancellation.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

class AgentServices;

struct TurnRequest {
  std::string session_id;
  std::optional<std::uint32_t> max_turns;
  // The span current when the turn started: the parent of every machine run's spans.
  tracing::SpanPtr span;
};

// Nothing runs until the first `next`. `run_first` false starts by waiting for confirmation
// answers (a resumed session whose turn still waits for one).
ReplyStreamPtr new_reply_stream(std::shared_ptr<AgentServices> services, TurnRequest request,
                                zelvo_common::CancellationToken cancel, TurnGuard guard, bool run_first);

}  // namespace zelvo::agents
