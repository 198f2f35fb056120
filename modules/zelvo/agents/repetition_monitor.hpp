#pragma once

// Guards against a model that calls the same tool with the same arguments over and over: once a
// call has been repeated more than the allowed number of times in a row, the next identical
// request is denied.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo/agents/tool_inspection.hpp"

namespace zelvo::agents {

// A tool call as the monitor compares it; a call without arguments has null arguments.
struct MonitoredToolCall {
  std::string name;
  nlohmann::ordered_json arguments;
  bool operator==(const MonitoredToolCall&) const = default;
};

struct ToolMonitor {
  // Without a limit every call passes.
  std::optional<std::uint32_t> max_repetitions;
  std::optional<MonitoredToolCall> last_call;
  // Identical consecutive calls seen, the last one included.
  std::uint32_t repeat_count = 0;
};

// True when `call` may run; records it in `monitor`. A refused call leaves the last call in place
// and the raised count, so further identical calls stay refused until a different one comes.
bool check_tool_call(ToolMonitor& monitor, MonitoredToolCall call);

class RepetitionInspector final : public ToolInspector {
 public:
  static constexpr std::string_view kName = "repetition";

  explicit RepetitionInspector(ToolMonitor monitor = {}) : monitor_(std::move(monitor)) {}

  std::string_view name() const override { return kName; }
  // Judges every parsed request against the stored monitor alone (never against the other
  // requests of the batch) and leaves the monitor unchanged.
  boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> inspect(
      std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message> conversation,
      config::ZelvoMode mode) const override;

  // Records a call that ran.
  bool record_tool_call(MonitoredToolCall call);
  ToolMonitor monitor() const;

 private:
  mutable std::mutex mutex_;
  ToolMonitor monitor_;
};

}  // namespace zelvo::agents
