#pragma once

// Tool inspectors judge the tool requests of an assistant reply before any of them runs. The
// agent keeps one ordered chain of them for all its turns; their verdicts are merged so that a
// denial from any inspector beats every approval request, and an approval request beats an
// allow. The permission inspector (the user's standing tool permissions and the session's
// approval mode) decides the base verdict of each request; the others can only make it stricter.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ToolRequest;

struct InspectionAction {
  enum class Kind : std::uint8_t { Allow, Deny, RequireApproval };
  Kind kind = Kind::Allow;
  // RequireApproval only: the text the confirmation request shows the user.
  std::optional<std::string> prompt;

  static InspectionAction allow() { return {Kind::Allow, std::nullopt}; }
  static InspectionAction deny() { return {Kind::Deny, std::nullopt}; }
  static InspectionAction require_approval(std::optional<std::string> prompt = std::nullopt) {
    return {Kind::RequireApproval, std::move(prompt)};
  }
  bool operator==(const InspectionAction&) const = default;
};

// "ALLOW", "BLOCK", "ALERT": how logs name the actions.
std::string_view inspection_action_log_name(const InspectionAction& action);

struct InspectionResult {
  std::string tool_request_id;
  InspectionAction action;
  std::string reason;
  float confidence = 1.0F;
  std::string inspector_name;
  std::optional<std::string> finding_id;
  bool operator==(const InspectionResult&) const = default;
};

class ToolInspector {
 public:
  virtual ~ToolInspector() = default;
  virtual std::string_view name() const = 0;
  // Borrows its arguments until the returned awaitable completes. Inspectors are shared by every
  // turn of the agent, so `inspect` must be safe to run concurrently.
  virtual boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> inspect(
      std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message> conversation,
      config::ZelvoMode mode) const = 0;
  virtual bool is_enabled() const { return true; }
};

class ProviderManager;

// The user's standing tool permissions and the approval mode, plus the set of tools the model
// was offered as read-only. In smart_approve the calls that nothing else decides go to the
// permission judge, a model call of the session's provider: the calls it names read-only run,
// the others are asked about and their tools are remembered as ask_before for smart approval.
class PermissionInspector final : public ToolInspector {
 public:
  static constexpr std::string_view kName = "permission";

  // Without a store no standing permission is known and none is recorded; without a provider
  // manager the judge is never asked, and every call it would judge is asked about.
  explicit PermissionInspector(std::shared_ptr<config::ToolPermissionStore> store,
                               std::shared_ptr<ProviderManager> providers = nullptr)
      : store_(std::move(store)), providers_(std::move(providers)) {}

  std::string_view name() const override { return kName; }
  boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> inspect(
      std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message> conversation,
      config::ZelvoMode mode) const override;

  const std::shared_ptr<config::ToolPermissionStore>& permission_store() const { return store_; }

  // Called with the tools offered to the model before each model call: replaces the read-only set
  // with the tools annotated read-only, and records the tools annotated not read-only as
  // ask_before for smart approval.
  void set_tools(std::span<const ToolDefinition> tools);
  bool is_read_only_tool(std::string_view tool_name) const;

 private:
  // The first pass's verdict; none for a call that goes to the judge.
  std::optional<InspectionResult> verdict(const ToolRequest& request, const std::string& tool_name,
                                          config::ZelvoMode mode) const;
  // The ids of `candidates` that the judge found read-only; empty when it could not be asked.
  boost::asio::awaitable<std::vector<std::string>> judge_read_only(std::string session_id,
                                                                   std::vector<ToolRequest> candidates) const;

  std::shared_ptr<config::ToolPermissionStore> store_;
  std::shared_ptr<ProviderManager> providers_;
  mutable std::shared_mutex read_only_mutex_;
  std::unordered_set<std::string> read_only_;
};

// The agent's inspectors in the order they run and their results are merged.
class ToolInspectionChain {
 public:
  explicit ToolInspectionChain(std::vector<std::unique_ptr<ToolInspector>> inspectors)
      : inspectors_(std::move(inspectors)) {}

  const std::vector<std::unique_ptr<ToolInspector>>& inspectors() const { return inspectors_; }
  // The inspector named "permission", when it is a PermissionInspector.
  PermissionInspector* permission_inspector() const;

 private:
  std::vector<std::unique_ptr<ToolInspector>> inspectors_;
};

// The agent's chain: `leading` (the security layer's inspectors, which plug in from above), then
// permission (over `store`, judging through `providers`) and repetition.
std::shared_ptr<ToolInspectionChain> new_tool_inspection_chain(std::vector<std::unique_ptr<ToolInspector>> leading,
                                                               std::shared_ptr<config::ToolPermissionStore> store,
                                                               std::shared_ptr<ProviderManager> providers = nullptr);

// Every enabled inspector's results, concatenated in chain order. An inspector that fails is
// logged and contributes nothing. Never fails.
boost::asio::awaitable<std::vector<InspectionResult>> inspect_tool_requests(const ToolInspectionChain& chain,
                                                                           std::string_view session_id,
                                                                           std::span<const ToolRequest> requests,
                                                                           std::span<const Message> conversation,
                                                                           config::ZelvoMode mode);

struct ApprovalSets {
  std::vector<ToolRequest> approved;
  std::vector<ToolRequest> needs_approval;
  std::vector<ToolRequest> denied;
  bool operator==(const ApprovalSets&) const = default;
};

// Sorts `requests` by the permission inspector's first verdict for each (no verdict asks the
// user), then lets the other inspectors' results make them stricter.
ApprovalSets permission_verdicts(std::span<const ToolRequest> requests, std::span<const InspectionResult> results);

// Applies `results` in order: Deny moves a request to denied, RequireApproval moves an approved
// one to needs_approval, Allow changes nothing. Ids none of the sets hold are ignored.
ApprovalSets apply_inspection_results(ApprovalSets sets, std::span<const InspectionResult> results);

}  // namespace zelvo::agents
