/*
 * Counts identical tool calls in a row and turns an excess into a deny result. Both users share
 * `check_tool_call`: `inspect` tries it on copies of the monitor, while `record_tool_call` applies
 * it to the stored one under the mutex, so the count grows only by recording.
 */
#include "zelvo/agents/repetition_monitor.hpp"

namespace zelvo::agents {

bool check_tool_call(ToolMonitor& monitor, MonitoredToolCall call) {
  // Without a limit the count is held at 1, even for repeats.
  if (!monitor.max_repetitions) {
    monitor.last_call = std::move(call);
    monitor.repeat_count = 1;
    return true;
  }
  if (monitor.last_call && monitor.last_call->name == call.name && monitor.last_call->arguments == call.arguments) {
    ++monitor.repeat_count;
    // With a limit of 2 the third identical call raises the count to 3 and is refused. With a
    // limit of 0 the first call still passes, since it takes the other branch.
    if (monitor.repeat_count > *monitor.max_repetitions) return false;
  } else {
    monitor.repeat_count = 1;
  }
  monitor.last_call = std::move(call);
  return true;
}

boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> RepetitionInspector::inspect(
    std::string_view, std::span<const ToolRequest> requests, std::span<const Message>, config::ZelvoMode) const {
  const auto stored = monitor();
  std::vector<InspectionResult> results;
  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    auto copy = stored;
    MonitoredToolCall call{request.tool_call->name, request.tool_call->arguments.value_or(nullptr)};
    if (check_tool_call(copy, std::move(call))) continue;
    results.push_back(InspectionResult{request.id, InspectionAction::deny(),
                                       "Tool '" + request.tool_call->name + "' has exceeded maximum repetitions",
                                       1.0F, std::string(kName), "REP-001"});
  }
  co_return results;
}

bool RepetitionInspector::record_tool_call(MonitoredToolCall call) {
  std::lock_guard lock(mutex_);
  return check_tool_call(monitor_, std::move(call));
}

ToolMonitor RepetitionInspector::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

}  // namespace zelvo::agents
