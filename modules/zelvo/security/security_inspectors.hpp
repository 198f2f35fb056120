#pragma once

// The security inspectors at the head of the agent's inspection chain: the prompt-injection
// scanner, the egress inspector and the adversary inspector. Their findings would deny a request
// or ask the user about it; none of them has a detector behind it yet, so each allows everything
// by returning no verdicts, and the permission inspector alone decides. Switching the scanner on
// therefore scans nothing, which is logged once per process.

#include <memory>
#include <vector>

#include "zelvo/agents/tool_inspection.hpp"

namespace zelvo::security {

class SecurityInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "security";
  // Logged (a warning under "zelvo::security") the first time the scanner is found switched on.
  static constexpr std::string_view kUnavailableWarning =
      "security inspection is not available in this build: tool calls are not scanned";
  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const agents::ToolRequest> requests,
      std::span<const agents::Message> conversation, config::ZelvoMode mode) const override;
  // SECURITY_PROMPT_ENABLED_OVERRIDE when set, else SECURITY_PROMPT_ENABLED; off by default.
  // Switched on, it still finds nothing, and warns so once.
  bool is_enabled() const override;
};

class EgressInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "egress";
  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const agents::ToolRequest> requests,
      std::span<const agents::Message> conversation, config::ZelvoMode mode) const override;
};

class AdversaryInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "adversary";
  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const agents::ToolRequest> requests,
      std::span<const agents::Message> conversation, config::ZelvoMode mode) const override;
};

// The security, egress and adversary inspectors, in the order they head the agent's chain.
std::vector<std::unique_ptr<agents::ToolInspector>> security_inspectors();

}  // namespace zelvo::security
