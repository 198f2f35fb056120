#pragma once

// What a slice of the conversation (normally the turn's kickoff tail) says about tool
// confirmations: the tool requests that were offered to the model, the ids already answered by
// a tool response, the ids a confirmation was asked for, and the user's recorded decisions.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo::agents {

using zelvo_provider_types::Permission;

struct ToolConfirmationScan {
  // Copies of the offered tool requests, in conversation order.
  std::vector<zelvo_provider_types::ToolRequest> requests;
  std::set<std::string, std::less<>> responded;
  std::set<std::string, std::less<>> requested;
  // A later decision for the same id replaces an earlier one.
  std::map<std::string, Permission, std::less<>> decisions;

  bool has_response(std::string_view id) const { return responded.contains(id); }
  std::optional<Permission> decision_for(std::string_view id) const;
  // A confirmation was asked for the id and the id belongs to an offered request.
  bool is_awaiting_confirmation(std::string_view id) const;
  // Some offered request has a confirmation, a decision and still no response.
  bool has_answered_unexecuted() const;

  // The same questions under the names the turn start asks them by.
  bool has_tool_response(std::string_view id) const { return has_response(id); }
  std::optional<Permission> recorded_decision(std::string_view id) const { return decision_for(id); }

  // The same collections under the names the selection of runnable requests reads them by.
  const std::set<std::string, std::less<>>& answered_ids() const { return responded; }
  const std::set<std::string, std::less<>>& confirmation_request_ids() const { return requested; }
  const std::map<std::string, Permission, std::less<>>& confirmation_responses() const { return decisions; }
};

using ToolConfirmationIndex = ToolConfirmationScan;
using ToolRequestLedger = ToolConfirmationScan;

ToolConfirmationScan scan_tool_confirmations(std::span<const zelvo_provider_types::Message> messages);

// The ledger the tool-calling step selects its requests from: the same scan.
inline ToolRequestLedger collect_tool_request_ledger(std::span<const zelvo_provider_types::Message> messages) {
  return scan_tool_confirmations(messages);
}

// Whether `request` counts as offered to the model in `messages`: an unparsed call always does;
// otherwise the first assistant message carrying its id decides: one without an inference record
// offers everything, one from a model call only the tools its "llm" state lists under
// "advertised_tools". A request no assistant message carries was not offered.
bool was_tool_offered(std::span<const zelvo_provider_types::Message> messages,
                      const zelvo_provider_types::ToolRequest& request);

// Whether the turn in progress (from the last user-visible user message without tool responses,
// or the whole conversation without one) holds an answered confirmation whose request has not run.
bool has_answered_tool_confirmation(std::span<const zelvo_provider_types::Message> conversation);

// "zelvo.executable" and "zelvo.external_dispatch" of a request's `_meta`, when boolean.
inline constexpr std::string_view kExecutableMetaKey = "zelvo.executable";
inline constexpr std::string_view kExternalDispatchMetaKey = "zelvo.external_dispatch";
std::optional<bool> tool_request_flag(const zelvo_provider_types::ToolRequest& request, std::string_view key);

// A request a front end carries out itself: "zelvo.external_dispatch" is the boolean true.
inline bool is_external_dispatch(const zelvo_provider_types::ToolRequest& request) {
  return tool_request_flag(request, kExternalDispatchMetaKey) == true;
}

// The tool name of a parsed call, none for an unparsed one.
const std::string* tool_request_name(const zelvo_provider_types::ToolRequest& request);

}  // namespace zelvo::agents
