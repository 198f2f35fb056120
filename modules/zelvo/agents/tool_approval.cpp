/*
 * Turns the user's answers and the inspection chain's verdicts into session writes for the tool
 * requests of the current turn. run_tool_approval scans the conversation tail once, settles the
 * requests that already have a decision, then inspects the ones still selected and asks the user
 * where a verdict calls for it. The session itself is not touched here: flags and questions leave
 * as effects of one Step, whereas "always" answers go straight to the permission store.
 */
#include "zelvo/agents/tool_approval.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/runnable_tool_requests.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"

namespace zelvo::agents {

using config::ToolPermissionLevel;
using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::ToolConfirmationData;

namespace {

const std::shared_ptr<spdlog::logger>& approval_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::state_machine::ops_tool_approval");
  return logger;
}

// Earlier results take precedence over later ones for the same id. The pointer refers into the
// caller's results, so it is valid only while they live; null means no result for the id.
const InspectionResult* first_result_for(std::span<const InspectionResult> results, std::string_view id) {
  const auto it = std::ranges::find_if(results, [&](const InspectionResult& r) { return r.tool_request_id == id; });
  return it == results.end() ? nullptr : &*it;
}

// Reads the name and arguments directly from request.tool_call, so the caller must pass a request
// whose call holds a value. Absent arguments are shown as an empty object.
Message confirmation_request(const ToolRequest& request, std::optional<std::string> prompt) {
  ToolConfirmationData asked;
  asked.id = request.id;
  asked.tool_name = request.tool_call->name;
  asked.arguments = request.tool_call->arguments.value_or(nlohmann::ordered_json::object());
  asked.prompt = std::move(prompt);
  auto message = zelvo_provider_types::message_with_content(zelvo_provider_types::new_assistant_message(),
                                                            ActionRequired{std::move(asked)});
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

// Looks at the first "security" result for the id only, and stays silent when that one has no
// finding id.
void log_security_finding(std::span<const InspectionResult> results, std::string_view id) {
  const auto it = std::ranges::find_if(results, [&](const InspectionResult& r) {
    return r.tool_request_id == id && r.inspector_name == "security";
  });
  if (it == results.end() || !it->finding_id) return;
  approval_log()->info(
      "security finding: approval requested monotonic_counter.zelvo.prompt_injection_user_decisions=1 "
      "security.event_type=approval_request security.finding_id={} tool.request_id={}",
      *it->finding_id, id);
}

}  // namespace

StepEffect executable_flag_effect(std::string_view tool_request_id, bool executable) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta[std::string(kExecutableMetaKey)] = executable;
  return session::MessageWrite{session::MergeToolRequestMeta{std::string(tool_request_id), std::move(meta)}};
}

// A failed write does not reach the caller, so the answer still applies to the current request
// even when it could not be remembered.
void record_user_permission(const ToolInspectionChain& chain, std::string_view tool_name, ToolPermissionLevel level) {
  const auto* permission = chain.permission_inspector();
  if (permission == nullptr || !permission->permission_store()) return;
  if (auto written = permission->permission_store()->set_user_permission(tool_name, level); !written)
    approval_log()->error("Failed to record the user's permission for {}: {}", tool_name, written.error().message());
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> run_tool_approval(const ToolInspectionChain& chain,
                                                                          const Session& session,
                                                                          const Conversation& conversation) {
  // Leaves before the conversation is read, so in Chat mode a missing kickoff message is no error.
  if (session.zelvo_mode == config::ZelvoMode::Chat) co_return std::optional<Step>{};
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  const auto scan = scan_tool_confirmations(tail);

  std::vector<StepEffect> effects;
  for (const auto& request : scan.requests) {
    // A request that has its response is finished; one without a decision is left to the selection
    // below.
    if (scan.has_response(request.id)) continue;
    const auto decision = scan.decision_for(request.id);
    if (!decision) continue;
    const auto marked = tool_request_flag(request, kExecutableMetaKey);
    const auto* tool_name = tool_request_name(request);
    // An allow is stored only while the flag is not yet true, so later passes over the same
    // request do not store it again. A deny has no such check, because the flag is already false
    // from the moment the user was asked.
    if (*decision == Permission::AlwaysAllow && marked != true && tool_name != nullptr)
      record_user_permission(chain, *tool_name, ToolPermissionLevel::AlwaysAllow);
    if (*decision == Permission::AlwaysDeny && tool_name != nullptr)
      record_user_permission(chain, *tool_name, ToolPermissionLevel::NeverAllow);
    const bool runnable = *decision == Permission::AlwaysAllow || *decision == Permission::AllowOnce;
    // An unset flag differs from both values and is therefore written. A request that was asked
    // about carries false: AllowOnce gives true and adds an effect, while a denial gives false
    // again and adds none.
    if (marked != runnable) effects.push_back(executable_flag_effect(request.id, runnable));
  }

  const auto selected = select_runnable_tool_requests(scan);

  // Without a permission inspector the selected requests receive no flag and no question here.
  if (!selected.empty() && chain.permission_inspector() != nullptr) {
    const auto results = co_await inspect_tool_requests(chain, session.id, selected, conversation, session.zelvo_mode);
    const auto sets = permission_verdicts(selected, results);
    for (const auto& request : sets.denied) effects.push_back(executable_flag_effect(request.id, false));
    for (const auto& request : sets.needs_approval) {
      // Holds the request back until an answer arrives; a later pass of the loop above then sets
      // the flag to true if the user allowed it.
      effects.push_back(executable_flag_effect(request.id, false));
      std::optional<std::string> prompt;
      // The prompt comes from the first result for the request only. If that result did not ask
      // for approval, the question goes out without a prompt, even if a later result has one.
      if (const auto* first = first_result_for(results, request.id);
          first != nullptr && first->action.kind == InspectionAction::Kind::RequireApproval)
        prompt = first->action.prompt;
      effects.push_back(session::append_message(confirmation_request(request, std::move(prompt))));
      log_security_finding(results, request.id);
    }
  }

  if (effects.empty()) co_return std::optional<Step>{};
  co_return Step{std::move(effects), false};
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ToolApprovalOperation::step(const Session& session,
                                                                                     const Conversation& conversation,
                                                                                     const StepContext&) {
  co_return co_await run_tool_approval(*chain_, session, conversation);
}

}  // namespace zelvo::agents
