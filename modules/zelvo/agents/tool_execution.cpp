/*
 * Answers the tool requests left open in the current stretch of a conversation. step() reads the
 * tail, has collect_pending_tool_requests() sort the open requests into Execute, Declined and
 * Unparsed, settles which extension lease to use, and either answers the batch with fixed texts or
 * passes it to run_batch(). There the calls are dispatched in order, run concurrently, and report
 * through one channel, whose single reader records results in pending_. That shared buffer
 * outlives a cancelled batch, so on_interrupt() can still turn what was recorded into session
 * effects; on a normal finish run_batch() drains it itself.
 */
#include "zelvo/agents/tool_execution.hpp"

#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo/agents/deferred_tools.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::Permission;
using zelvo_provider_types::Role;
using zelvo_provider_types::ToolConfirmationData;
using zelvo_provider_types::ToolConfirmationResponseData;
using zelvo_provider_types::ToolRequest;
using zelvo_provider_types::ToolResponse;
using Json = nlohmann::ordered_json;
using Kind = ToolDisposition::Kind;

namespace {

// The id of an action-required item about a tool confirmation, either way.
const std::string* confirmation_id(const ActionRequired& action) {
  if (const auto* asked = std::get_if<ToolConfirmationData>(&action.data)) return &asked->id;
  if (const auto* answered = std::get_if<ToolConfirmationResponseData>(&action.data)) return &answered->id;
  return nullptr;
}

bool refuses(Permission p) {
  return p == Permission::Cancel || p == Permission::DenyOnce || p == Permission::AlwaysDeny;
}

// A request the model did not produce in this conversation, that no confirmation ever touched:
// one that may still get a lease of its own.
bool is_fresh(std::span<const Message> tail, std::string_view request_id) {
  // Finding the request does not end the scan, because a confirmation item for the same id may
  // stand in a later message and must still turn the answer to false. An id that appears nowhere
  // in the tail is not fresh either.
  bool found = false;
  for (const auto& m : tail) {
    for (const auto& item : m.content) {
      if (const auto* action = std::get_if<ActionRequired>(&item)) {
        const auto* id = confirmation_id(*action);
        if (id && *id == request_id) return false;
      } else if (const auto* request = std::get_if<ToolRequest>(&item); request && request->id == request_id) {
        if (m.role != Role::Assistant || m.metadata.inference) return false;
        found = true;
      }
    }
  }
  return found;
}

StepEffect append(Message message) { return session::append_message(std::move(message)); }

// One stored message answering every entry at once, sent to the front end as well.
Step answer_all(const StepContext& ctx, Message message) {
  // The id is set before the message is emitted and appended, so the front end and the stored
  // session know the message by the same id.
  message.id = new_message_id();
  Step step;
  step.effects.push_back(append(emit_message(ctx, std::move(message))));
  return step;
}

// Reads an optional notification from the result's metadata. Each level is checked for presence
// and type, so a failed call, missing metadata or a malformed entry gives none instead of
// throwing. For example, {"platform_notification": {"method": "m", "params": {"a": 1}}} gives
// method "m" with those params; without "params" the notification goes out with that field unset,
// and a numeric "method" gives none.
std::optional<ServerNotification> platform_notification(const CallToolOutcome& result) {
  if (!result || !result->meta || !result->meta->is_object()) return std::nullopt;
  const auto found = result->meta->find("platform_notification");
  if (found == result->meta->end() || !found->is_object()) return std::nullopt;
  const auto method = found->find("method");
  if (method == found->end() || !method->is_string()) return std::nullopt;
  ServerNotification notification{method->get<std::string>(), std::nullopt};
  if (const auto params = found->find("params"); params != found->end()) notification.params = *params;
  return notification;
}

// The pending output as effects: the tools' messages, then the response message, whose merged
// copy goes to the front end.
std::vector<StepEffect> drain(PendingToolOutput& pending, const StepContext& ctx) {
  auto [messages, response] = take_pending_output(pending);
  std::vector<StepEffect> effects;
  effects.reserve(messages.size() + 1);
  for (auto& m : messages) effects.push_back(append(std::move(m)));
  // Tool messages are not sent to the front end here, since run_batch() already sent each one when
  // it arrived. The response is sent now because it grows with each recorded answer and is
  // complete only at this point. It may be absent, for instance when an interrupt comes before
  // anything was recorded.
  if (response) {
    ctx.events.send(MessageEvent{zelvo_provider_types::merge_adjacent_text(*response)});
    effects.push_back(append(std::move(*response)));
  }
  return effects;
}

}  // namespace

std::string unparsed_tool_call_text(std::string_view error) {
  std::string text = "The tool call could not be parsed: ";
  return text.append(error).append(". Correct the arguments and try again.");
}

CallToolOutcome text_tool_result(std::string_view text, bool is_error) {
  return zelvo_mcp::text_tool_result(std::string(text), is_error);
}

// One scan of the whole tail comes first, so a response or decision found in a later message
// counts for a request in an earlier one. The result keeps the order of messages and of the items
// within them, and later steps rely on that order for dispatch and answers.
std::vector<BatchEntry> collect_pending_tool_requests(std::span<const Message> tail) {
  const auto scan = scan_tool_confirmations(tail);
  std::vector<BatchEntry> batch;
  for (const auto& m : tail) {
    if (m.role != Role::Assistant) continue;
    for (const auto& item : m.content) {
      const auto* request = std::get_if<ToolRequest>(&item);
      if (!request) continue;
      if (is_external_dispatch(*request)) continue;
      if (scan.has_response(request->id)) continue;
      if (!request->tool_call) {
        // This test comes before the executable flag is looked at, so a request with unreadable
        // arguments is reported as such whatever its confirmation state. The later branches can
        // then rely on tool_call holding a value.
        batch.push_back({*request, {Kind::Unparsed, zelvo_mcp::error_display(request->tool_call.error())}});
      } else if (tool_request_flag(*request, kExecutableMetaKey) == false) {
        // Covers requests whose flag is false. Without a confirmation request on record the entry
        // is Declined; with one and a DenyOnce answer it is Declined too. With one that is
        // unanswered, or answered by a permission refuses() does not name, nothing is pushed and
        // the request stays open.
        const auto answer = scan.decision_for(request->id);
        if (!scan.requested.contains(request->id) || (answer && refuses(*answer)))
          batch.push_back({*request, {Kind::Declined, {}}});
      } else {
        batch.push_back({*request, {Kind::Execute, {}}});
      }
    }
  }
  return batch;
}

ToolExecutionOperation::ToolExecutionOperation(Options options)
    : options_(std::move(options)), pending_(std::make_shared<PendingToolOutput>()) {}

boost::asio::awaitable<std::vector<StepEffect>> ToolExecutionOperation::on_interrupt(const Session&,
                                                                                     const Conversation&,
                                                                                     const StepContext& ctx) {
  // A cancelled run_batch() returns without draining, so the answers and messages recorded up to
  // then are still in pending_ and become effects here.
  co_return drain(*pending_, ctx);
}

boost::asio::awaitable<AgentResult<std::vector<ToolDefinition>>> ToolExecutionOperation::tools(
    const Session& session) {
  auto lease = co_await lease_for_session(options_.lease, session);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto tools = co_await (*lease)->tool_entries("skills");
  // Deferral is skipped when the lease has "code_execution"; the full list is then offered.
  // run_batch() uses the same condition to decide whether a call of kEnableToolsName belongs to
  // it, so the two must stay in step.
  if (!options_.tool_deferral || (*lease)->has_extension("code_execution")) co_return tools;
  const auto deferred = co_await deferred_model_tools(**lease);
  const auto hidden = hidden_deferred_tool_names(deferred, options_.tool_deferral_always_load);
  // A session without a loaded conversation counts as having enabled no tools, so the hidden names
  // stay hidden.
  const auto enabled =
      session.conversation ? enabled_tool_names(*session.conversation) : std::set<std::string>{};
  co_return deferred_tool_list(std::move(tools), hidden, enabled);
}

boost::asio::awaitable<AgentResult<std::vector<std::string>>> ToolExecutionOperation::turn_notes(
    const Session& session, const Conversation&) {
  auto lease = co_await lease_for_session(options_.lease, session);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::vector<std::string> notes;
  // Only platform extensions (whose tools are never deferred) live in the agent and know the turn.
  const auto running = co_await (*lease)->running_extensions();
  for (const auto& extension : running) {
    if (is_deferred_tool(*extension)) continue;
    auto others = co_await (*lease)->tool_entries(extension->name);
    auto text = co_await extension->client->turn_context(session.id, std::move(others));
    // An extension with no text, or an empty one, adds no note, so the result can be shorter than
    // the list of running extensions.
    if (text && !text->empty()) notes.push_back(std::move(*text));
  }
  co_return notes;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ToolExecutionOperation::step(const Session& session,
                                                                                     const Conversation& conversation,
                                                                                     const StepContext& ctx) {
  auto tail = kickoff_tail(conversation);
  if (!tail) co_return std::unexpected(std::move(tail.error()));
  auto batch = collect_pending_tool_requests(*tail);
  // No step means this operation has nothing to do for the turn.
  if (batch.empty()) co_return std::nullopt;

  // Takes the lease already in the slot, if there is one. A new lease is made further down only
  // when calls must run and is_fresh() holds for each of them.
  ExtensionLeasePtr lease = options_.lease.slot->extension_lease();
  if (!lease) {
    bool any_execute = false;
    bool all_fresh = true;
    for (const auto& e : batch) {
      if (e.disposition.kind != Kind::Execute) continue;
      any_execute = true;
      all_fresh = all_fresh && is_fresh(*tail, e.request.id);
    }
    // Without a lease the whole batch gets one message of error texts in two cases: nothing is to
    // be executed, so a lease would serve no purpose, or at least one call is tied to a
    // confirmation or an earlier lease. One such call is enough: with two Execute entries, one
    // fresh and one confirmed, both get the expired text, and Declined or Unparsed entries keep
    // their own.
    if (!any_execute || !all_fresh) {
      auto message = zelvo_provider_types::new_user_message();
      for (const auto& e : batch) {
        const auto text = e.disposition.kind == Kind::Execute    ? std::string(kApprovalExpiredText)
                          : e.disposition.kind == Kind::Declined ? std::string(kDeclinedText)
                                                                 : unparsed_tool_call_text(e.disposition.error);
        message = push_tool_response(std::move(message), e.request.id, text_tool_result(text, true), e.request.metadata);
      }
      co_return answer_all(ctx, std::move(message));
    }
    auto made = co_await lease_for_operation(options_.lease, session);
    if (!made) co_return std::unexpected(std::move(made.error()));
    lease = std::move(*made);
  }
  // lease and tail are passed by reference or as a view into this coroutine's locals. Awaiting
  // here keeps the frame, and so both of them, alive until the batch has ended.
  co_return co_await run_batch(session, *tail, std::move(batch), lease, ctx);
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ToolExecutionOperation::run_batch(
    const Session& session, std::span<const Message> tail, std::vector<BatchEntry> batch,
    const ExtensionLeasePtr& lease, const StepContext& ctx) {
  const auto skills_key = config::name_to_key("skills");
  const bool offers_enable_tools = options_.tool_deferral && !lease->has_extension("code_execution");
  const auto index = co_await lease->list_tools();
  std::vector<BatchEntry> kept;
  for (auto& e : batch) {
    // Unparsed entries have no call to look up and are not answered by this function; the same
    // test makes the dereferences of tool_call below valid.
    if (!e.request.tool_call) continue;
    // A call of a tool the model was not offered never passed approval; the remaining-calls
    // operation answers it as not available.
    if (e.disposition.kind == Kind::Execute && !was_tool_offered(tail, e.request)) continue;
    const auto& name = e.request.tool_call->name;
    // The lookup may find nothing. Such a call is not kept, and neither is one of the "skills"
    // extension, except for kEnableToolsName while deferral is on, which is accepted by name
    // alone.
    const auto* tool = index->get(name);
    if ((tool && tool->extension->key != skills_key) || (offers_enable_tools && name == kEnableToolsName))
      kept.push_back(std::move(e));
  }
  if (kept.empty()) co_return std::nullopt;

  // Chat mode runs no tool. Each kept entry gets the same non-error text, Declined ones included,
  // and the batch ends before any call is dispatched.
  if (session.zelvo_mode == config::ZelvoMode::Chat) {
    auto message = zelvo_provider_types::new_user_message();
    for (const auto& e : kept)
      message = push_tool_response(std::move(message), e.request.id, text_tool_result(kChatModeText, false),
                                   e.request.metadata);
    co_return answer_all(ctx, std::move(message));
  }

  // Calls run in the lease's directory when it names another one.
  std::optional<Session> moved;
  if (lease->working_dir() && *lease->working_dir() != session.working_dir) {
    // The session is copied only when the directory differs. moved is declared outside the block
    // because call_session may refer to it for the rest of the function.
    moved = session;
    moved->working_dir = *lease->working_dir();
  }
  const Session& call_session = moved ? *moved : session;

  auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, events] = zelvo_common::make_unbounded_channel<ToolCallEvent>(executor);
  // Held in an optional so that this function's own sender can be destroyed before the reading
  // loop starts. While it existed, the channel would stay open and the loop would never see its
  // end.
  std::optional<zelvo_common::UnboundedSender<ToolCallEvent>> calls(std::move(sender));
  const ToolDispatchContext dispatch{pending_, options_.hooks, options_.tool_deferral, options_.apply_mutation};
  // Dispatched one after the other, so the steps before each call run in batch order. No call
  // runs before the declined answers are recorded: they stand first in the response message.
  std::vector<std::pair<std::string, ToolCallHandle>> started;
  for (const auto& e : kept) {
    if (e.disposition.kind != Kind::Execute) continue;
    const auto& call = *e.request.tool_call;
    auto span = execute_tool_span(call.name, e.request.id, session.id, ctx.span);
    record_tool_span_arguments(span, call.arguments);
    auto dispatched = co_await dispatch_tool_call(dispatch, call_session, e.request.id, call, e.request.metadata,
                                                  *lease, ctx.cancel, span);
    if (!dispatched) {
      // A failed dispatch takes the same path as a finished call: its error waits in the unbounded
      // channel and is recorded by the loop below, after the declined answers. The other calls
      // still go ahead.
      calls->send(ToolCallEvent{e.request.id, CallToolOutcome(std::unexpected(std::move(dispatched.error())))});
      continue;
    }
    started.emplace_back(e.request.id, std::move(*dispatched));
  }
  // Recorded directly, not through the channel, since these entries have no call that could report
  // an outcome.
  for (const auto& e : kept)
    if (e.disposition.kind == Kind::Declined)
      record_tool_response(*pending_, e.request.id, text_tool_result(kDeclinedText, true), e.request.metadata);
  for (auto& [id, handle] : started)
    boost::asio::co_spawn(executor, tool_call_event_stream(std::move(id), std::move(handle), *calls, ctx.cancel),
                          boost::asio::detached);
  // The event stream ends once every call has ended and dropped its sender.
  calls.reset();

  for (;;) {
    // Two levels of emptiness: an empty outer value means the batch was cancelled, an empty inner
    // one means the channel has closed and all queued events were read. Cancelling leaves pending_
    // as it is for on_interrupt().
    auto next = co_await zelvo_common::run_unless_cancelled(ctx.cancel, events.receive());
    if (!next) co_return std::unexpected(AgentError{"tool batch cancelled"});
    if (!*next) break;
    auto& event = **next;
    if (auto* notification = std::get_if<ServerNotification>(&event.item)) {
      ctx.events.send(McpNotificationEvent{event.request_id, std::move(*notification)});
    } else if (auto* message = std::get_if<Message>(&event.item)) {
      // The id must be set before the copy is made, so that the stored message and the one sent to
      // the front end share it.
      if (!message->id) message->id = new_message_id();
      {
        // The buffer is shared with the dispatch code and with holders of pending_output(), so it
        // is changed under its mutex. The lock is released before the event is sent.
        std::lock_guard lock(pending_->mutex);
        pending_->messages.push_back(*message);
      }
      ctx.events.send(MessageEvent{std::move(*message)});
    } else {
      auto& result = std::get<CallToolOutcome>(event.item);
      // The notification is read before result is moved into the record below.
      if (auto notification = platform_notification(result))
        ctx.events.send(McpNotificationEvent{event.request_id, std::move(*notification)});
      // The event carries only the request id, so the entry is looked up for its metadata. The
      // loop must stop at the first match because result has been moved from by then.
      for (const auto& e : kept) {
        if (e.request.id != event.request_id) continue;
        record_tool_response(*pending_, e.request.id, std::move(result), e.request.metadata);
        break;
      }
    }
  }

  bool responded = false;
  {
    std::lock_guard lock(pending_->mutex);
    responded = pending_->response.has_value();
  }
  // Tool messages alone do not make a finished batch: with no recorded response the requests would
  // still be open, so the step fails instead of reporting success.
  if (!responded) co_return std::unexpected(AgentError{"tool batch produced no responses"});
  co_return Step{drain(*pending_, ctx), false};
}

}  // namespace zelvo::agents
