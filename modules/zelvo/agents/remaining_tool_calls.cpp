/*
 * Answers the tool requests of a turn that nothing else has answered, by putting tool responses
 * into one new user message. `step` works in two passes. The first takes the entries of
 * `collect_pending_tool_requests` and picks an answer by disposition; only when it has none does
 * the second sweep the turn for requests with neither a response nor a waiting confirmation. A
 * pass with answers returns a step that appends the message and lets the turn go on. Without
 * answers the step ends the turn if confirmations wait, and otherwise is an empty optional.
 */
#include "zelvo/agents/remaining_tool_calls.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"
#include "zelvo/agents/tool_hooks.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::Role;
using zelvo_provider_types::ToolConfirmationData;
using zelvo_provider_types::ToolResponse;

namespace {

const std::shared_ptr<spdlog::logger>& remaining_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::state_machine::ops_remaining_tool_calls");
  return logger;
}

// Visits requests in message order and passes over every role but the assistant's, so a request
// stored in another message gets no answer from the sweep in `step`.
template <class F>
void for_each_tool_request(std::span<const Message> messages, F&& f) {
  for (const auto& m : messages) {
    if (m.role != Role::Assistant) continue;
    for (const auto& item : m.content)
      if (const auto* request = std::get_if<ToolRequest>(&item)) f(*request);
  }
}

// The answer for an offered tool that nothing ran, with the plugin hooks around it as if it had
// been about to run: a hook's denial is the answer itself.
boost::asio::awaitable<CallToolOutcome> unavailable_tool_answer(const hooks::PluginHooksPtr& hooks,
                                                                bool final_output_tool, const Session& session,
                                                                const ToolRequest& request,
                                                                const tracing::SpanPtr& span) {
  // The call must have been parsed, as this dereference has no check of its own; `step` comes here
  // only for Execute entries.
  const auto& call = *request.tool_call;
  const ToolHookSession hook_session{session.id, session.working_dir};
  // A denial returns at once, so neither the error type below is recorded nor the after hooks run.
  if (auto denied = co_await run_tool_hooks(hooks, hook_session, call.name, request.id, call.arguments, span))
    co_return std::unexpected(std::move(*denied));
  CallToolOutcome result;
  // A final-output call in a turn without that tool becomes an outcome error, while other names
  // get an ordinary text result.
  if (call.name == kFinalOutputToolName && !final_output_tool) {
    span->record("error.type", "final_output_not_defined");
    result = std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kInternalError, "Final output tool not defined"));
  } else {
    span->record("error.type", "tool_not_available");
    result = tool_not_available_result(call.name);
  }
  co_await run_after_tool_hooks(hooks, hook_session, call.name, call.arguments, result);
  co_return result;
}

// Works on a copy of the request's metadata. Marking a call as unclaimed needs a JSON object,
// because a string key on an array or a number would throw; so missing or non-object metadata is
// replaced by an empty object first, while an existing object keeps its other keys.
void push_tool_response(Message& message, const ToolRequest& request, CallToolOutcome result, bool unclaimed) {
  auto metadata = request.metadata;
  if (unclaimed) {
    if (!metadata || !metadata->is_object()) metadata = nlohmann::ordered_json::object();
    (*metadata)[std::string(kUnclaimedToolMetaKey)] = true;
  }
  // The `agents::` qualifier picks the function declared in the namespace itself; ordinary lookup
  // of the bare name would stop at this helper.
  message = agents::push_tool_response(std::move(message), request.id, std::move(result), std::move(metadata));
}

Step append_answers(const StepContext& ctx, Message message) {
  // The id is set before `emit_message`, whose returned message is the one appended; an id already
  // present is kept.
  if (!message.id) message.id = new_message_id();
  std::vector<StepEffect> effects;
  effects.push_back(session::append_message(emit_message(ctx, std::move(message))));
  return Step{std::move(effects), false};
}

}  // namespace

CallToolOutcome unparsed_tool_result(std::string_view parse_error) {
  return text_tool_result(unparsed_tool_call_text(parse_error), true);
}

CallToolOutcome declined_tool_result() { return text_tool_result(kDeclinedText, true); }

// Passes false where the unparsed, declined and unavailable answers pass true, so a call skipped
// in chat mode is not flagged as they are.
CallToolOutcome chat_mode_tool_result() { return text_tool_result(kChatModeText, false); }

CallToolOutcome tool_not_available_result(std::string_view tool_name) {
  return text_tool_result(fmt::format("Tool '{}' is not available.", tool_name), true);
}

// With requests for a, b and c, a decision on a and a response to b, only c is returned. A failed
// `kickoff_tail` is no error here, unlike in `step`.
std::vector<ToolConfirmationData> pending_tool_confirmations(std::span<const Message> conversation) {
  auto tail = kickoff_tail(conversation);
  const auto messages = tail ? *tail : conversation;
  const auto scan = scan_tool_confirmations(messages);
  std::vector<ToolConfirmationData> waiting;
  for (const auto& m : messages) {
    for (const auto& item : m.content) {
      const auto* action = std::get_if<ActionRequired>(&item);
      const auto* asked = action ? std::get_if<ToolConfirmationData>(&action->data) : nullptr;
      if (asked && !scan.decisions.contains(asked->id) && !scan.has_response(asked->id)) waiting.push_back(*asked);
    }
  }
  return waiting;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> RemainingToolCallsOperation::step(
    const Session& session, const Conversation& conversation, const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  // With a final-output tool its calls belong to the reply machine, open or not.
  const auto machine_answers = [&](const ToolRequest& request) {
    // The flag is optional and is compared with false: a request without the flag still belongs to
    // the reply machine, and only an explicit false takes it away.
    return final_output_tool_ && request.tool_call && request.tool_call->name == kFinalOutputToolName &&
           tool_request_flag(request, kExecutableMetaKey) != false && was_tool_offered(tail, request);
  };
  auto entries = collect_pending_tool_requests(tail);
  // Only Execute entries are dropped. A declined final-output call stays in the list and gets the
  // declined text below.
  std::erase_if(entries, [&](const BatchEntry& e) {
    return e.disposition.kind == ToolDisposition::Kind::Execute && machine_answers(e.request);
  });

  if (!entries.empty()) {
    auto answers = zelvo_provider_types::new_user_message();
    for (const auto& entry : entries) {
      // An unparsed call may have no name, in which case the span gets an empty one.
      const auto* name = tool_request_name(entry.request);
      const auto span = execute_tool_span(name ? *name : std::string_view{}, entry.request.id, session.id, ctx.span);
      bool unclaimed = false;
      CallToolOutcome result;
      switch (entry.disposition.kind) {
        case ToolDisposition::Kind::Unparsed:
          result = unparsed_tool_result(entry.disposition.error);
          break;
        case ToolDisposition::Kind::Declined:
          result = declined_tool_result();
          break;
        case ToolDisposition::Kind::Execute:
          // The offered check comes before the chat mode check, so a tool that was not offered is
          // reported as unavailable in chat mode too. Hooks run for neither case, and only the
          // tool that was not offered is marked as unclaimed.
          if (!was_tool_offered(tail, entry.request)) {
            span->record("error.type", "tool_not_available");
            result = tool_not_available_result(entry.request.tool_call->name);
            unclaimed = true;
          } else if (session.zelvo_mode == config::ZelvoMode::Chat) {
            result = chat_mode_tool_result();
          } else {
            result = co_await unavailable_tool_answer(hooks_, final_output_tool_, session, entry.request, span);
          }
          break;
      }
      push_tool_response(answers, entry.request, std::move(result), unclaimed);
    }
    // Returning here leaves the sweep below to a later call of `step`, which then sees these
    // answers in the conversation.
    co_return append_answers(ctx, std::move(answers));
  }

  const auto waiting = pending_tool_confirmations(conversation);
  std::set<std::string, std::less<>> waiting_ids;
  for (const auto& w : waiting) waiting_ids.insert(w.id);
  const auto scan = scan_tool_confirmations(tail);
  auto answers = zelvo_provider_types::new_user_message();
  for_each_tool_request(tail, [&](const ToolRequest& request) {
    // With r1 answered, r2 waiting for confirmation and r3 neither, only r3 gets the fixed text.
    // Without the waiting check, a call the user has yet to decide on would be answered as not
    // handled.
    if (scan.has_response(request.id) || waiting_ids.contains(request.id) || machine_answers(request)) return;
    remaining_log()->error("tool call was not answered by any operation tool_call_id={}", request.id);
    push_tool_response(answers, request, text_tool_result(std::string(kNotHandledToolText), true), false);
  });
  // Answers go first: the turn ends for waiting confirmations only in a step that found nothing
  // left to answer.
  if (!answers.content.empty()) co_return append_answers(ctx, std::move(answers));
  if (!waiting.empty()) co_return Step{{}, true};
  co_return std::optional<Step>{};
}

}  // namespace zelvo::agents
