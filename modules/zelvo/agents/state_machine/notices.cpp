/*
 * Builds messages that only one side sees, the user or the model, by setting the two visibility
 * flags in opposite ways. It also words the end of a sub-agent's run and sends that text as an
 * event on the parent's channel.
 */
#include "zelvo/agents/state_machine/notices.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

// The text up to the first line feed, without a carriage return just before it.
std::string_view first_line(std::string_view text) {
  // "a\r\nb" gives "a"; text without a line feed comes back whole. The result is a view into the
  // caller's text and must not outlive it.
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return text;
  auto line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A result that is a JSON object with one member, a string "summary", shows only that string.
std::string shown_result(const std::string& result) {
  // Parsing with exceptions off turns invalid JSON into a value that is not an object, so plain
  // text falls through and is shown unchanged. {"summary":"ok"} shows ok, but a second member or a
  // summary that is not a string shows the whole result.
  const auto parsed = nlohmann::json::parse(result, nullptr, false);
  if (parsed.is_object() && parsed.size() == 1) {
    const auto summary = parsed.find("summary");
    if (summary != parsed.end() && summary->is_string()) return summary->get<std::string>();
  }
  return result;
}

}  // namespace

Message system_notice_message(Message message, pt::SystemNotificationType type, std::string_view text) {
  pt::SystemNotificationContent notice;
  notice.notification_type = type;
  notice.msg = std::string(text);
  message.content.emplace_back(std::move(notice));
  // The metadata is replaced as a whole, so whatever the passed message carried there is lost; its
  // earlier content items stay.
  message.metadata = pt::MessageMetadata{};
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

Message system_notice(pt::SystemNotificationType type, std::string_view text) {
  return system_notice_message(pt::new_assistant_message(), type, text);
}

std::string subagent_finished_text(std::string_view name, const SubagentOutcome& outcome, bool include_result,
                                   bool parent_cancelled) {
  const std::string prefix = "Subagent " + std::string(name);
  // Only the first line of the error is used, which keeps a long failure text out of the notice.
  if (const auto* failed = std::get_if<SubagentFailed>(&outcome))
    return prefix + " failed: " + std::string(first_line(failed->error));
  if (const auto* done = std::get_if<SubagentSucceeded>(&outcome)) {
    // The blank line separates the status from the result, as in "Subagent x completed", an empty
    // line, then the text.
    if (include_result || parent_cancelled) return prefix + " completed\n\n" + shown_result(done->result);
    return prefix + " completed";
  }
  return {};
}

void subagent_finished_notice(std::string_view name, const SubagentOutcome& outcome, bool include_result,
                              const StepContext& parent) {
  // Checked before sending, since the text for this outcome is empty and would make a blank
  // notice.
  if (std::holds_alternative<std::monostate>(outcome)) return;
  // Cancellation is read when the notice is built, so a parent cancelled while the sub-agent ran
  // still gets the full result.
  const auto text = subagent_finished_text(name, outcome, include_result, parent.cancel.is_cancelled());
  parent.events.send(MessageEvent{system_notice(pt::SystemNotificationType::InlineMessage, text)});
}

Message user_only_text(std::string_view text) {
  auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), text);
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

// The mirror of user_only_text: it takes the user role, and the flags are swapped.
Message hidden_instruction(std::string_view text) {
  auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), text);
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

}  // namespace zelvo::agents
