#pragma once

// The stream a front end reads a turn from: the turn's events in the order the reply machine
// sent them, then either the end or one error. `reply_stream` is the stream of one machine run:
// nothing runs until the first `next`, the run happens inside the session's context, and
// dropping the stream stops the run at its current wait.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/agent_event.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

using ReplyStreamItem = std::expected<AgentEvent, AgentError>;

class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // The next item; none once the stream has ended (and on every call after that).
  virtual boost::asio::awaitable<std::optional<ReplyStreamItem>> next() = 0;
  // How many items are left, when the stream knows.
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
};

using ReplyStreamPtr = std::unique_ptr<ReplyStream>;

// A stream that has already ended: no item, size hint 0.
ReplyStreamPtr finished_reply_stream();

// How many machine runs of the process have started and not yet ended. A run outlives a stream
// dropped before its end until it notices; whoever ends the executor waits for them first.
std::size_t running_machine_runs();
// The same, of one session.
std::size_t running_machine_runs(std::string_view session_id);

// Everything one run of a reply machine needs.
struct MachineRun {
  std::shared_ptr<ReplyMachine> machine;
  std::shared_ptr<StateMachineSession> session;
  hooks::PluginHooksPtr hooks;
  tracing::SpanPtr span;  // the turn's span, current when the machine was built
};

// The stream of one machine run of `session_id`. Its events come first; a failed run then
// yields its error and the stream ends.
ReplyStreamPtr reply_stream(MachineRun run, std::string session_id, zelvo_common::CancellationToken cancel);

}  // namespace zelvo::agents
