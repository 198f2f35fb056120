/*
 * Judges the tool calls of a reply and sorts them into approved, needs_approval and denied.
 * inspect_tool_requests awaits the chain's inspectors one after another and gathers their results;
 * permission_verdicts then builds the three lists from the permission results and hands the rest
 * to apply_inspection_results, which tightens them. The permission inspector works in two passes:
 * a lookup of mode, stored permission and annotations, then one model call for all requests still
 * undecided. Its read-only set is shared by concurrent turns under a mutex and has to be filled by
 * set_tools before inspect can make use of annotations.
 */
#include "zelvo/agents/tool_inspection.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/permission_judge.hpp"
#include "zelvo/agents/repetition_monitor.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"

namespace zelvo::agents {

using config::ToolPermissionLevel;
using config::ZelvoMode;

namespace {

// The function-local static is created on first use, thread-safely, and handed out by reference,
// so a call copies no shared pointer.
const std::shared_ptr<spdlog::logger>& inspection_log() {
  static const auto logger = zelvo_common::log_target("zelvo::tool_inspection");
  return logger;
}

const std::shared_ptr<spdlog::logger>& judge_log() {
  static const auto logger = zelvo_common::log_target("zelvo::permission::permission_judge");
  return logger;
}

// Compared with the full exposed name, extension key and tool name joined by "__"; a bare
// "manage_extensions" does not match.
constexpr std::string_view kExtensionManagerTool = "extensionmanager__manage_extensions";

// The session's stored model settings, else the configured provider and model.
std::expected<zelvo_provider_types::ModelConfig, std::string> judge_model_config(const session::Session& session,
                                                                                 const config::Config& config) {
  if (session.model_config) return *session.model_config;
  const auto provider = config::get_active_provider(config);
  // This text and the one for a missing model end up in the warning that judge_read_only logs
  // before it gives up.
  if (!provider) return std::unexpected(std::string("missing provider"));
  const auto model = config_zelvo_model(config);
  if (!model) return std::unexpected(std::string("missing model"));
  return zelvo_provider_types::model_config_for(*provider, *model);
}

bool holds_id(const std::vector<ToolRequest>& list, std::string_view id) {
  return std::ranges::any_of(list, [&](const ToolRequest& r) { return r.id == id; });
}

void remove_id(std::vector<ToolRequest>& list, std::string_view id) {
  std::erase_if(list, [&](const ToolRequest& r) { return r.id == id; });
}

}  // namespace

std::string_view inspection_action_log_name(const InspectionAction& action) {
  switch (action.kind) {
    case InspectionAction::Kind::Allow:
      return "ALLOW";
    case InspectionAction::Kind::Deny:
      return "BLOCK";
    case InspectionAction::Kind::RequireApproval:
      return "ALERT";
  }
  // Reached only when `kind` holds a value outside the enumeration; each named kind returns above.
  return "ALLOW";
}

// --- permission inspector ------------------------------------------------------------------------

std::optional<InspectionResult> PermissionInspector::verdict(const ToolRequest& request, const std::string& tool_name,
                                                             ZelvoMode mode) const {
  // Starts as an allow with full confidence, so the branches below change the action only where
  // they ask or deny. Their order is the precedence of the rules.
  InspectionResult result{request.id, InspectionAction::allow(), {}, 1.0F, std::string(kName), std::nullopt};
  const bool extension_management = tool_name == kExtensionManagerTool;
  // Settled before the store is read: in Auto mode a standing NeverAllow does not alter this
  // inspector's verdict, though another inspector can still tighten it.
  if (mode == ZelvoMode::Auto) {
    result.reason = "Auto mode - all tools approved";
    return result;
  }
  // The user's own setting outranks the annotation: a read-only tool set to AskBefore is still
  // asked about in SmartApprove. Without a store the level is empty and the later branches decide.
  const auto level = store_ ? store_->get_user_permission(tool_name) : std::nullopt;
  if (level == ToolPermissionLevel::AlwaysAllow) {
    result.reason = is_read_only_tool(tool_name) ? "Tool annotated as read-only" : "User permission allows this tool";
  } else if (level == ToolPermissionLevel::NeverAllow) {
    result.action = InspectionAction::deny();
    result.reason = "User permission denies this tool";
  } else if (level == ToolPermissionLevel::AskBefore) {
    result.action = InspectionAction::require_approval();
    result.reason = extension_management ? "Extension management requires user approval" : "Tool requires user approval";
  } else if (mode == ZelvoMode::SmartApprove && is_read_only_tool(tool_name)) {
    // The annotation grants a call in SmartApprove only. In a stricter mode the same tool falls
    // through to the last branch and is asked about.
    result.reason = "Tool annotated as read-only";
  } else if (extension_management) {
    // Stands ahead of the judge's branch, so a call that manages extensions is not left to the
    // model. The prompt given here travels with the action to the confirmation request.
    result.action = InspectionAction::require_approval("Extension management requires approval for security");
    result.reason = "Extension management requires user approval";
  } else if (mode == ZelvoMode::SmartApprove) {
    // A learned AskBefore asks the user without another model call. A learned AlwaysAllow settles
    // nothing: like a missing entry, it returns no verdict and sends the call to the judge.
    const auto learned = store_ ? store_->get_tool_permission(config::kSmartApprovePermissionSection, tool_name) : std::nullopt;
    if (learned == ToolPermissionLevel::AlwaysAllow || !learned) return std::nullopt;
    result.action = InspectionAction::require_approval();
    result.reason = "Tool requires user approval";
  } else {
    result.action = InspectionAction::require_approval();
    result.reason = "Tool requires user approval";
  }
  return result;
}

// The parameters are taken by value, so the coroutine frame owns them across its suspensions. Each
// failure on the way returns an empty list, which inspect reads as "none is read-only": the user
// is asked and nothing is allowed by mistake.
boost::asio::awaitable<std::vector<std::string>> PermissionInspector::judge_read_only(
    std::string session_id, std::vector<ToolRequest> candidates) const {
  if (!providers_) co_return std::vector<std::string>{};
  auto session = co_await session::get_session(*providers_->store(), session_id, false);
  if (!session) co_return std::vector<std::string>{};
  // Two cases are caught: the update failed, or it succeeded with a null provider.
  auto provider = co_await provider_manager_update(*providers_, *session);
  if (!provider || !*provider) co_return std::vector<std::string>{};

  const std::vector<ToolDefinition> tools{permission_judge_tool()};
  const auto messages = untrusted_tool_request_section(candidates);
  // The template and the configured model are read from files: on the blocking threads.
  struct JudgeSetup {
    std::string system_prompt;
    std::expected<zelvo_provider_types::ModelConfig, std::string> model;
  };
  // Captures references to the session in this coroutine's frame and to the provider manager's
  // configuration. They stay valid because the coroutine waits for the work to finish before it
  // goes on.
  auto prepare = [&session = *session, &config = providers_->config()] {
    return JudgeSetup{permission_judge_system_prompt(), judge_model_config(session, config)};
  };
  JudgeSetup setup = co_await zelvo_common::run_blocking(std::move(prepare));
  const std::string& system_prompt = setup.system_prompt;
  auto& model = setup.model;
  if (!model) {
    judge_log()->warn("Could not resolve model config for permission judge: {}", model.error());
    co_return std::vector<std::string>{};
  }
  // The call is created here and awaited inside the session scope on the next line, so it
  // completes with this session's context in place. The setup, messages and tools it is given are
  // locals that outlive the await.
  auto call = (*provider)->complete(*model, system_prompt, messages, tools);
  auto reply = co_await zelvo_common::session_context_scope(session_id, std::move(call));
  if (!reply) co_return std::vector<std::string>{};
  // An answer from which no ids can be read counts as an empty list, so its calls are asked about
  // too.
  co_return read_only_request_ids(reply->message.content).value_or(std::vector<std::string>{});
}

// Results do not follow the order of the requests: those decided in the first pass come first, the
// judged ones after them. With request A going to the judge and B allowed at once, the list is B,
// A. Consumers must therefore match by request id.
boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> PermissionInspector::inspect(
    std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message>, ZelvoMode mode) const {
  std::vector<InspectionResult> results;
  // No result is produced in Chat mode; permission_verdicts files a request without a permission
  // result under needs_approval.
  if (mode == ZelvoMode::Chat) co_return results;
  std::vector<ToolRequest> candidates;
  for (const auto& request : requests) {
    const auto* name = tool_request_name(request);
    // A request without a name gets no result either, and so ends up with the user.
    if (name == nullptr) continue;
    if (auto decided = verdict(request, *name, mode)) {
      results.push_back(std::move(*decided));
    } else {
      candidates.push_back(request);
    }
  }
  if (candidates.empty()) co_return results;

  // One model call covers the whole batch, however many candidates there are.
  const auto read_only = co_await judge_read_only(std::string(session_id), candidates);
  std::vector<config::SmartApproveVerdict> not_read_only;
  for (const auto& candidate : candidates) {
    InspectionResult result{candidate.id, InspectionAction::allow(), "LLM detected as read-only", 1.0F,
                            std::string(kName), std::nullopt};
    // Looks up the candidates' ids in the answer, not the reverse, so an id the judge made up has
    // no effect.
    if (std::ranges::find(read_only, candidate.id) == read_only.end()) {
      // The memory is kept by tool name, although the verdict was about one call: later calls of
      // this tool meet the learned entry in `verdict`. Calls found read-only are not recorded.
      not_read_only.push_back(config::SmartApproveVerdict{candidate.tool_call->name, false});
      result.action = InspectionAction::require_approval();
      result.reason = "Tool requires user approval";
    }
    results.push_back(std::move(result));
  }
  if (store_ && !not_read_only.empty()) {
    // The judge's memory lives in permission.yaml: written on the blocking threads.
    auto store = store_;
    auto record = [store, verdicts = std::move(not_read_only)] { return store->record_smart_approve_results(verdicts); };
    // A failed write is only logged; the verdicts of this turn stand, and the tool may be judged
    // again next time.
    if (auto recorded = co_await zelvo_common::run_blocking(std::move(record)); !recorded) {
      inspection_log()->error("Failed to record tools that are not read-only: {}", recorded.error().message());
    }
  }
  co_return results;
}

// Splits the tools by their hint. A tool with read_only_hint true enters the set, one with false
// is recorded, and one without the hint does neither, so in smart approval it can reach the judge.
void PermissionInspector::set_tools(std::span<const ToolDefinition> tools) {
  std::unordered_set<std::string> read_only;
  std::vector<config::SmartApproveVerdict> not_read_only;
  for (const auto& tool : tools) {
    if (!tool.annotations || !tool.annotations->read_only_hint) continue;
    if (*tool.annotations->read_only_hint) {
      read_only.insert(tool.name);
    } else {
      not_read_only.push_back(config::SmartApproveVerdict{tool.name, false});
    }
  }
  {
    // The new set is built before the lock is taken and only swapped under it, so readers see
    // either the old set or the new one whole. The old contents are freed after the lock is
    // released, and the store is written without it.
    std::unique_lock lock(read_only_mutex_);
    read_only_.swap(read_only);
  }
  if (!store_ || not_read_only.empty()) return;
  if (auto recorded = store_->record_smart_approve_results(not_read_only); !recorded)
    inspection_log()->error("Failed to record tools that are not read-only: {}", recorded.error().message());
}

bool PermissionInspector::is_read_only_tool(std::string_view tool_name) const {
  // A shared lock lets concurrent turns look up names together while set_tools waits its turn to
  // swap.
  std::shared_lock lock(read_only_mutex_);
  return read_only_.contains(std::string(tool_name));
}

// --- the chain -----------------------------------------------------------------------------------

PermissionInspector* ToolInspectionChain::permission_inspector() const {
  // The name alone is not enough: an inspector that carries it but has another type is passed over
  // and the search goes on. The chain keeps ownership, so the pointer must not outlive it.
  for (const auto& inspector : inspectors_) {
    if (inspector->name() != PermissionInspector::kName) continue;
    if (auto* permission = dynamic_cast<PermissionInspector*>(inspector.get())) return permission;
  }
  return nullptr;
}

std::shared_ptr<ToolInspectionChain> new_tool_inspection_chain(std::vector<std::unique_ptr<ToolInspector>> leading,
                                                               std::shared_ptr<config::ToolPermissionStore> store,
                                                               std::shared_ptr<ProviderManager> providers) {
  // The position sets the order of awaiting and of the results. It does not weaken the base
  // verdict, since permission_verdicts picks the permission results out by name.
  auto inspectors = std::move(leading);
  inspectors.push_back(std::make_unique<PermissionInspector>(std::move(store), std::move(providers)));
  inspectors.push_back(std::make_unique<RepetitionInspector>());
  return std::make_shared<ToolInspectionChain>(std::move(inspectors));
}

// The chain, the spans and the session id are borrowed for the whole run, so the caller must keep
// them alive until the awaitable completes.
boost::asio::awaitable<std::vector<InspectionResult>> inspect_tool_requests(const ToolInspectionChain& chain,
                                                                           std::string_view session_id,
                                                                           std::span<const ToolRequest> requests,
                                                                           std::span<const Message> conversation,
                                                                           ZelvoMode mode) {
  const auto& log = inspection_log();
  std::vector<InspectionResult> results;
  for (const auto& inspector : chain.inspectors()) {
    if (!inspector->is_enabled()) continue;
    log->debug("Running tool inspector inspector_name={} tool_count={}", inspector->name(), requests.size());
    auto found = co_await inspector->inspect(session_id, requests, conversation, mode);
    // One failure does not stop the chain. If the permission inspector is the one that fails, its
    // requests have no base verdict and permission_verdicts sends them to needs_approval.
    if (!found) {
      log->error("Tool inspector failed inspector_name={} error={}", inspector->name(), found.error().message);
      continue;
    }
    log->debug("Tool inspector completed inspector_name={} result_count={}", inspector->name(), found->size());
    std::ranges::move(*found, std::back_inserter(results));
  }
  co_return results;
}

// Works in two steps. If permission allows A and B and repetition denies B, the first step gives
// approved [A, B] and the second moves B, leaving approved [A] and denied [B].
ApprovalSets permission_verdicts(std::span<const ToolRequest> requests, std::span<const InspectionResult> results) {
  std::vector<InspectionResult> others;
  ApprovalSets sets;
  for (const auto& request : requests) {
    const auto own = std::ranges::find_if(results, [&](const InspectionResult& r) {
      return r.inspector_name == PermissionInspector::kName && r.tool_request_id == request.id;
    });
    // No permission result means asking, never allowing.
    const auto kind = own == results.end() ? InspectionAction::Kind::RequireApproval : own->action.kind;
    if (kind == InspectionAction::Kind::Allow) {
      sets.approved.push_back(request);
    } else if (kind == InspectionAction::Kind::Deny) {
      sets.denied.push_back(request);
    } else {
      sets.needs_approval.push_back(request);
    }
  }
  for (const auto& r : results)
    if (r.inspector_name != PermissionInspector::kName) others.push_back(r);
  if (others.empty()) return sets;
  return apply_inspection_results(std::move(sets), others);
}

ApprovalSets apply_inspection_results(ApprovalSets sets, std::span<const InspectionResult> results) {
  if (results.empty()) return sets;
  // Copies the requests before anything is moved: once remove_id has erased a request from its
  // list, this index is where it can still be found.
  std::map<std::string, ToolRequest, std::less<>> index;
  for (const auto* list : {&sets.approved, &sets.needs_approval, &sets.denied})
    for (const auto& r : *list) index.try_emplace(r.id, r);
  const auto& log = inspection_log();
  for (const auto& result : results) {
    // Logged before the id is looked up, so a result for an unknown request leaves a trace as
    // well.
    log->info(
        "inspection result applied security.event_type=inspection_result security.action={} security.confidence={} "
        "security.finding_id={} tool.request_id={} inspector.name={} inspector.reason={}",
        inspection_action_log_name(result.action), result.confidence, result.finding_id.value_or(""),
        result.tool_request_id, result.inspector_name, result.reason);
    const auto& id = result.tool_request_id;
    const auto known = index.find(id);
    switch (result.action.kind) {
      case InspectionAction::Kind::Allow:
        break;
      case InspectionAction::Kind::Deny:
        // Clears the request from both weaker lists, then adds it once: a second Deny for the same
        // id finds it in `denied` and adds nothing.
        remove_id(sets.approved, id);
        remove_id(sets.needs_approval, id);
        if (known != index.end() && !holds_id(sets.denied, id)) sets.denied.push_back(known->second);
        break;
      case InspectionAction::Kind::RequireApproval:
        remove_id(sets.approved, id);
        // The test against `denied` makes the outcome independent of order: an approval request
        // that comes after a denial cannot bring the call back to needs_approval.
        if (known != index.end() && !holds_id(sets.denied, id) && !holds_id(sets.needs_approval, id))
          sets.needs_approval.push_back(known->second);
        break;
    }
  }
  return sets;
}

}  // namespace zelvo::agents
