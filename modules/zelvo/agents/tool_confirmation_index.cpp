/*
 * Reduces a slice of messages to the tool requests that count as offered and the ids that were
 * asked about, decided and responded to. The scan first maps each request id to the assistant
 * message that introduced it, then collects everything in a second pass, using that map for the
 * offer rule. The questions on the result are plain lookups by id, so they are only as wide as the
 * slice scanned. One helper picks the slice of the turn in progress itself.
 */
#include "zelvo/agents/tool_confirmation_index.hpp"

#include <algorithm>
#include <variant>

#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::Message;
using zelvo_provider_types::Role;
using zelvo_provider_types::ToolConfirmationData;
using zelvo_provider_types::ToolConfirmationResponseData;
using zelvo_provider_types::ToolRequest;
using zelvo_provider_types::ToolResponse;

std::optional<Permission> ToolConfirmationScan::decision_for(std::string_view id) const {
  const auto it = decisions.find(id);
  if (it == decisions.end()) return std::nullopt;
  return it->second;
}

// Stays true after a decision or a response has arrived; callers that care must check those
// separately, as record_tool_confirmation does to recognise repeats.
bool ToolConfirmationScan::is_awaiting_confirmation(std::string_view id) const {
  return requested.contains(id) && std::ranges::any_of(requests, [&](const ToolRequest& r) { return r.id == id; });
}

bool ToolConfirmationScan::has_answered_unexecuted() const {
  return std::ranges::any_of(requests, [&](const ToolRequest& r) {
    return !responded.contains(r.id) && requested.contains(r.id) && decisions.contains(r.id);
  });
}

// None is distinct from false: missing metadata, a missing key and a value of another type all
// give none. The string "true" is therefore none, not true.
std::optional<bool> tool_request_flag(const ToolRequest& request, std::string_view key) {
  if (!request.meta || !request.meta->is_object()) return std::nullopt;
  const auto it = request.meta->find(key);
  if (it == request.meta->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The pointer leads into `request` and is valid only as long as that object lives unchanged.
const std::string* tool_request_name(const ToolRequest& request) {
  return request.tool_call ? &request.tool_call->name : nullptr;
}

namespace {

bool carries_request(const Message& m, std::string_view id) {
  return m.role == Role::Assistant && std::ranges::any_of(m.content, [&](const auto& item) {
           const auto* r = std::get_if<ToolRequest>(&item);
           return r != nullptr && r->id == id;
         });
}

// The offer rule for a parsed request, given the first assistant message carrying its id.
bool offered_by(const Message* carrier, const ToolRequest& request) {
  // An unparsed call has no name to look up, so it passes before the carrier is considered.
  if (!request.tool_call) return true;
  if (carrier == nullptr) return false;
  if (!carrier->metadata.inference) return true;
  // A model message whose list is missing or malformed offers nothing. With ["shell"] advertised,
  // a call to "shell" passes and one to "read" does not.
  const auto advertised = operation_state(*carrier, "llm", "advertised_tools");
  if (!advertised || !advertised->is_array()) return false;
  return std::ranges::any_of(*advertised, [&](const auto& name) {
    return name.is_string() && name.template get_ref<const std::string&>() == request.tool_call->name;
  });
}

}  // namespace

bool was_tool_offered(std::span<const Message> messages, const ToolRequest& request) {
  if (!request.tool_call) return true;
  const auto it = std::ranges::find_if(messages, [&](const Message& m) { return carries_request(m, request.id); });
  return offered_by(it == messages.end() ? nullptr : &*it, request);
}

ToolConfirmationScan scan_tool_confirmations(std::span<const Message> messages) {
  ToolConfirmationScan scan;
  // The first assistant message carrying each request id, found in one pass.
  std::map<std::string_view, const Message*, std::less<>> carriers;
  // Keys and pointers refer into `messages`, so the map must not outlive this call. try_emplace
  // keeps the first carrier when an id occurs again.
  for (const auto& m : messages) {
    if (m.role != Role::Assistant) continue;
    for (const auto& item : m.content)
      if (const auto* r = std::get_if<ToolRequest>(&item)) carriers.try_emplace(r->id, &m);
  }
  for (const auto& m : messages) {
    for (const auto& item : m.content) {
      if (const auto* response = std::get_if<ToolResponse>(&item)) {
        scan.responded.insert(response->id);
      } else if (const auto* action = std::get_if<ActionRequired>(&item)) {
        if (const auto* asked = std::get_if<ToolConfirmationData>(&action->data)) {
          scan.requested.insert(asked->id);
        } else if (const auto* answer = std::get_if<ToolConfirmationResponseData>(&action->data)) {
          scan.decisions.insert_or_assign(answer->id, answer->permission);
        }
      } else if (const auto* request = std::get_if<ToolRequest>(&item)) {
        // A repeated id is judged by its first carrier, not by the message being read, and each
        // occurrence that passes is added, so `requests` may hold an id twice.
        const auto carrier = carriers.find(request->id);
        if (offered_by(carrier == carriers.end() ? nullptr : carrier->second, *request))
          scan.requests.push_back(*request);
      }
    }
  }
  return scan;
}

bool has_answered_tool_confirmation(std::span<const Message> conversation) {
  // The size serves as the mark for "no such message found", since no index can equal it.
  auto start = conversation.size();
  for (auto i = conversation.size(); i-- > 0;) {
    const auto& m = conversation[i];
    // Hidden confirmation answers and tool responses are user messages too, but must not begin a
    // turn. For prompt, tool request, hidden answer at indexes 0, 1, 2 the search passes 2 and 1
    // and stops at 0, so request and answer are scanned together.
    if (m.role == Role::User && m.metadata.user_visible && !holds_tool_response(m)) {
      start = i;
      break;
    }
  }
  // Also covers an empty conversation: the span is then empty and the answer false.
  if (start == conversation.size()) start = 0;
  return scan_tool_confirmations(conversation.subspan(start)).has_answered_unexecuted();
}

}  // namespace zelvo::agents
