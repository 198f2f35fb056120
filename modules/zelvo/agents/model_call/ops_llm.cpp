/*
 * Decides whether the model's turn has come, and if so runs the call and turns its outcome into
 * step effects. The conversation is first reduced to what the model may see, with as much of it as
 * possible lent rather than copied. Streamed messages, usage records and request messages gather
 * in `pending_` under `mutex_`, and draining it yields the effects both at the normal end and on
 * an interrupt. Blank replies are retried a limited number of times, or recorded as an empty turn
 * when they follow successful tool results. Provider errors become messages of the reply instead
 * of failing the step.
 */
#include "zelvo/agents/model_call/ops_llm.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo-context-management/provider_error_message.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"
#include "zelvo/agents/model_call/log_targets.hpp"
#include "zelvo/agents/model_call/reply_assembly.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// Views into `conversation`, which outlives the set.
using AnsweredIds = std::unordered_set<std::string_view>;

// A response counts wherever it stands in the span, so the caller chooses the range that may
// answer a request by choosing the span.
AnsweredIds answered_ids(std::span<const Message> conversation) {
  AnsweredIds ids;
  for (const auto& m : conversation)
    for (const auto& item : m.content)
      if (const auto* response = std::get_if<pt::ToolResponse>(&item)) ids.insert(response->id);
  return ids;
}

bool holds_tool_request(const Message& m) {
  return std::ranges::any_of(m.content, [](const pt::MessageContent& c) { return std::holds_alternative<pt::ToolRequest>(c); });
}

bool is_thinking(const pt::MessageContent& item) {
  return std::holds_alternative<pt::ThinkingContent>(item) || std::holds_alternative<pt::RedactedThinkingContent>(item);
}

// Metadata already on the message is kept. What is set here is read back on a later call by
// find_resumable_session_id, which looks for the provider name and session id.
Message with_inference_metadata(Message message, const pt::InferenceMetadata& metadata) {
  if (message.role == pt::Role::Assistant && !message.metadata.inference) message.metadata.inference = metadata;
  return message;
}

// The lines are moved out, so the first assistant message to come by takes them all and later ones
// do not repeat them. A message of another role leaves the list as it was.
void attach_operation_logs(Message& message, std::vector<std::string>& lines) {
  if (message.role != pt::Role::Assistant || lines.empty()) return;
  message.metadata.operation_logs = std::exchange(lines, {});
}

std::optional<pt::MessageErrorKind> last_error_kind(std::span<const Message> conversation) {
  if (conversation.empty()) return std::nullopt;
  return pt::message_error_kind(conversation.back());
}

StepEffect append_effect(Message message) { return session::append_message(std::move(message)); }

}  // namespace

namespace {

// Message `index` as it goes to the model, none when the agent does not see it. Before the
// kickoff tail (which starts at `tail_start`), tool requests never answered are left out;
// `answered` is filled on first need.
std::optional<Message> model_copy(std::span<const Message> conversation, std::size_t index, std::size_t tail_start,
                                  std::optional<AnsweredIds>& answered) {
  if (!conversation[index].metadata.agent_visible) return std::nullopt;
  auto copy = pt::to_agent_copy(conversation[index]);
  // With the tail starting at 4, message 2 holding requests "a" and "b" and a response to "a"
  // alone, the copy keeps just "a". The same message at index 5 would keep both. The copy may end
  // up with no content, and the callers decide through `keep_empty` whether it still counts.
  if (index < tail_start && holds_tool_request(copy)) {
    if (!answered) answered = answered_ids(conversation);
    std::erase_if(copy.content, [&](const pt::MessageContent& item) {
      const auto* request = std::get_if<pt::ToolRequest>(&item);
      return request != nullptr && !answered->contains(request->id);
    });
  }
  return copy;
}

// Works by pointer distance, so `tail` has to be a part of the same storage as `conversation`. A
// tail that begins at the fifth message gives 4.
std::size_t tail_start_of(std::span<const Message> conversation, std::span<const Message> tail) {
  return static_cast<std::size_t>(tail.data() - conversation.data());
}

// The last message of `provider_view`, found from the end without building the view.
std::optional<Message> last_in_view(std::span<const Message> conversation, std::span<const Message> tail,
                                    bool keep_empty) {
  const auto tail_start = tail_start_of(conversation, tail);
  std::optional<AnsweredIds> answered;
  // The index is tested before it is lowered, so the body sees size - 1 down to 0 and an empty
  // conversation never enters it. Counting down with i >= 0 would not end, since the type is
  // unsigned.
  for (std::size_t i = conversation.size(); i-- > 0;) {
    auto copy = model_copy(conversation, i, tail_start, answered);
    if (!copy || (!keep_empty && copy->content.empty())) continue;
    return copy;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The view of the messages from `from` on. The requests among them are answered, or not, by the
// messages from `from` on alone: the messages before answer none of them (see `call_messages`).
std::vector<Message> view_from(std::span<const Message> conversation, std::size_t from, std::span<const Message> tail,
                               bool keep_empty) {
  const auto rest = conversation.subspan(from);
  const auto tail_at = tail_start_of(conversation, tail);
  // The tail start is shifted to count from `from`: with the tail at 7 and `from` at 3 it becomes
  // 4. When `from` is 8 the whole rest lies in the tail, so it is 0, where the plain subtraction
  // would wrap round to a huge number.
  const auto tail_start = tail_at > from ? tail_at - from : 0;
  std::optional<AnsweredIds> answered;
  std::vector<Message> out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto copy = model_copy(rest, i, tail_start, answered);
    if (!copy || (!keep_empty && copy->content.empty())) continue;
    out.push_back(std::move(*copy));
  }
  return out;
}

}  // namespace

std::vector<Message> provider_view(std::span<const Message> conversation, std::span<const Message> tail,
                                   bool keep_empty) {
  return view_from(conversation, 0, tail, keep_empty);
}

CallMessages call_messages(std::span<const Message> conversation, std::span<const Message> tail,
                           std::span<const Message> extra, const pt::RepairScan* known) {
  // Only messages that the model sees whole and that no unclaimed-tool mark changes can go as
  // they stand.
  const auto scan = known ? *known : pt::scan_for_repair(conversation, pt::goes_to_model_whole);
  // Extra messages rule this shortcut out because they have to follow the conversation in the list
  // that is sent. The head returned here and below is a view, so the result must not outlive
  // `conversation`.
  if (scan.whole && extra.empty()) return {conversation, {}};
  // A prefix leaves no call open, so its responses answer no request after it, and it holds no
  // signed thinking that a later copy would repeat: what follows is repaired on its own. When
  // the rest, repaired, would merge into the prefix's last message, a shorter prefix may serve.
  for (const auto prefix : scan.prefixes) {
    // With prefixes 9, 5 and 0 over 12 messages, the rest is first built from message 9, then from
    // 5 if that does not join. The 0 ends the search, and everything is then repaired as one list
    // with an empty head.
    if (prefix == 0) break;
    auto rest = view_from(conversation, prefix, tail, false);
    // The extra messages are added before the repair, so they are fixed and merged together with
    // the conversation's own last messages.
    rest.insert(rest.end(), extra.begin(), extra.end());
    rest = pt::merge_consecutive_messages(pt::fix_conversation_after_prefix(std::move(rest)).messages, true);
    const auto head = conversation.first(prefix);
    if (pt::joins_repaired_prefix(head, conversation.subspan(prefix), extra, rest)) return {head, std::move(rest)};
  }
  auto messages = provider_view(conversation, tail, false);
  messages.insert(messages.end(), extra.begin(), extra.end());
  return {{}, pt::merge_consecutive_messages(pt::fix_conversation(std::move(messages)).messages, true)};
}

bool model_call_due(std::span<const Message> conversation, std::span<const Message> tail) {
  // Only the end of the view decides, so the view is not built.
  const auto last = last_in_view(conversation, tail, true);
  // An empty last message that the model can see closes the turn. run_model_call leaves such a
  // message when the model adds nothing to its tool results, and without this test the tool
  // results before it would call for the model again.
  if (last && last->content.empty()) return false;
  const auto last_with_content = last_in_view(conversation, tail, false);
  // A view that ends with a user message makes a call due, one that ends with an assistant message
  // does not, and neither does a view with nothing in it.
  return last_with_content && last_with_content->role != pt::Role::Assistant;
}

std::optional<std::string> find_resumable_session_id(std::span<const Message> conversation, std::string_view provider) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    const auto& inference = it->metadata.inference;
    if (!inference) continue;
    // The newest message with inference metadata decides alone. If it came from another provider
    // the search stops, because an older session of this provider would lack the turns made since.
    // A match may still give no id.
    if (inference->provider == provider) return inference->provider_session_id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> collect_operation_logs(std::span<const Message> tail) {
  std::vector<std::string> lines;
  for (const auto& m : tail) {
    if (!m.metadata.operations) continue;
    for (const auto& [key, state] : *m.metadata.operations) {
      if (!state.is_object()) continue;
      const auto log = state.find("client_log");
      if (log == state.end() || !log->is_string()) continue;
      // An entry under the key "plan" with the log "done" becomes "ops_plan: done". Repeated lines
      // are dropped and the order of first appearance is kept.
      auto line = "ops_" + key + ": " + log->get<std::string>();
      if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

// A message without content counts as blank, since all_of holds for an empty list. Thinking with a
// signature does not, even if its text is empty, and neither does a tool request or redacted
// thinking.
bool is_blank_reply(const Message& message) {
  return std::ranges::all_of(message.content, [](const pt::MessageContent& item) {
    if (const auto* text = std::get_if<pt::TextContent>(&item)) return zelvo_common::trim_whitespace(text->text).empty();
    if (const auto* thinking = std::get_if<pt::ThinkingContent>(&item))
      return zelvo_common::trim_whitespace(thinking->thinking).empty() && thinking->signature.empty();
    return false;
  });
}

// Looks at the last message alone. One failed response makes the answer false even beside
// successful ones, so a blank reply after a tool error is retried and not taken as a finished
// turn.
bool answers_tool_results(std::span<const Message> conversation) {
  if (conversation.empty()) return false;
  bool any = false;
  for (const auto& item : conversation.back().content) {
    const auto* response = std::get_if<pt::ToolResponse>(&item);
    if (response == nullptr) continue;
    any = true;
    if (!response->tool_result || response->tool_result->is_error.value_or(false)) return false;
  }
  return any;
}

session::InferenceUsage inference_usage_of(const pt::ProviderUsage& usage) {
  session::InferenceUsage out;
  out.model = usage.model;
  out.usage = usage.usage;
  out.cost = usage.cost;
  out.cost_source = usage.cost_source;
  if (usage.timing) {
    out.elapsed_ms = usage.timing->elapsed_ms;
    out.time_to_first_token_ms = usage.timing->time_to_first_token_ms;
  }
  return out;
}

// The given provider is wrapped, so calls made through `provider_` get the wrapper's message and
// tool preparation. A null `preparation` is replaced by the default one, which lets later code use
// the pointer without a check.
InferenceOperation::InferenceOperation(pt::ModelConfig model_settings, std::shared_ptr<pt::Provider> provider,
                                       std::shared_ptr<InferencePreparation> preparation)
    : model_settings_(std::move(model_settings)),
      provider_(std::make_shared<LlmProvider>(std::move(provider))),
      preparation_(preparation ? std::move(preparation) : std::make_shared<DefaultInferencePreparation>()) {}

boost::asio::awaitable<std::vector<StepEffect>> InferenceOperation::on_interrupt(const Session&, const Conversation&,
                                                                                const StepContext&) {
  // Whatever the stream had delivered before the interrupt is kept as effects. Draining also
  // empties `pending_`, so the same messages cannot be handed out a second time.
  co_return drain_pending_reply();
}

// A conversation without a kickoff tail, or one that ends in an error message, asks for no call.
// run_model_call makes the same checks itself and does not depend on this having been asked first.
bool InferenceOperation::wants_model_call(const Conversation& conversation) const {
  const auto tail = kickoff_tail(conversation);
  if (!tail || last_error_kind(conversation)) return false;
  return model_call_due(conversation, *tail);
}

boost::asio::awaitable<AgentResult<std::optional<Session>>> InferenceOperation::prepare_model_call(
    const Session& session) {
  co_return co_await preparation_->prepare_session(session);
}

boost::asio::awaitable<AgentResult<SessionPtr>> InferenceOperation::prepare_shared_model_call(
    const SessionPtr& snapshot) {
  co_return co_await preparation_->prepare_shared_session(snapshot);
}

void InferenceOperation::record_reply_message(Message message, const StepContext& ctx) {
  // The id is given before the message is stored and emitted, so both copies carry the same one.
  // The lock covers just the storing, which keeps listeners from running while `mutex_` is held.
  message = pt::with_generated_id(std::move(message));
  {
    std::lock_guard lock(mutex_);
    pt::accumulate_message(pending_.reply_messages, message);
  }
  emit_message(ctx, std::move(message));
}

void InferenceOperation::handle_provider_error(const pt::ProviderError& error, const tracing::SpanPtr& span,
                                               std::vector<std::string>& operation_logs, const StepContext& ctx) {
  tracing::record(span, "error.type", std::string(error.error_type()));
  inference_log()->error("LLM provider error: {}", error.to_string());
  // The error takes the same path as a reply, so it is stored, emitted and drained with the step,
  // and it carries the operation logs if no earlier message took them.
  auto message = zelvo_context_management::provider_error_message(error);
  attach_operation_logs(message, operation_logs);
  record_reply_message(std::move(message), ctx);
}

void InferenceOperation::take_message(Message message, std::set<std::string, std::less<>>& seen_requests,
                                      std::vector<std::string>& operation_logs, const StepContext& ctx) {
  // insert reports false for an id it already holds, so a request "a" that arrives again later in
  // the same stream is dropped. The set belongs to one attempt, and a retry starts with an empty
  // one.
  std::erase_if(message.content, [&](const pt::MessageContent& item) {
    const auto* request = std::get_if<pt::ToolRequest>(&item);
    return request != nullptr && !seen_requests.insert(request->id).second;
  });
  {
    std::lock_guard lock(mutex_);
    // A message with a tool request may repeat thinking that was already streamed. Items equal to
    // one in an earlier message of the same role are removed, or the stored reply would hold them
    // twice.
    if (holds_tool_request(message)) {
      std::erase_if(message.content, [&](const pt::MessageContent& item) {
        if (!is_thinking(item)) return false;
        return std::ranges::any_of(pending_.reply_messages, [&](const Message& earlier) {
          return earlier.role == message.role && std::ranges::find(earlier.content, item) != earlier.content.end();
        });
      });
    }
    // A message left without content is still merged into the reply, but it is not emitted and
    // takes no operation logs. One that reports the output token limit goes on even when empty,
    // because that flag also keeps the reply from being judged blank.
    if (message.content.empty() && !message.metadata.output_token_limit_reached) {
      pt::accumulate_message(pending_.reply_messages, std::move(message));
      return;
    }
  }
  // The lock has been released by now, since record_reply_message takes `mutex_` itself.
  attach_operation_logs(message, operation_logs);
  record_reply_message(std::move(message), ctx);
}

std::vector<StepEffect> InferenceOperation::drain_pending_reply() {
  PendingReply taken;
  {
    std::lock_guard lock(mutex_);
    // The swap is the only part under the lock. The effects are built from the local copy, and a
    // second drain finds nothing.
    taken = std::exchange(pending_, {});
  }
  std::vector<StepEffect> effects;
  effects.reserve(taken.request_messages.size() + taken.usage_records.size() + taken.reply_messages.size());
  // The order is the one in which the effects are listed for the session: the messages sent with
  // the request, then usage, then the replies. One extra message, one usage record and two replies
  // give four effects.
  for (auto& m : taken.request_messages) effects.push_back(append_effect(std::move(m)));
  for (const auto& u : taken.usage_records) effects.emplace_back(session::UsageWrite{inference_usage_of(u)});
  for (auto& m : taken.reply_messages) effects.push_back(append_effect(std::move(m)));
  return effects;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> InferenceOperation::run_model_call(
    const Session& session, const Conversation& conversation, const ModelCallContext& context,
    const StepContext& ctx) {
  const auto tail = kickoff_tail(conversation);
  // A missing tail is an error of the step, while the empty step below just means that this
  // operation has nothing to do now.
  if (!tail) co_return std::unexpected(tail.error());
  if (last_error_kind(conversation) || !model_call_due(conversation, *tail)) co_return std::optional<Step>{};

  auto operation_logs = collect_operation_logs(*tail);

  // The session's thinking effort is applied to a copy, so the operation's own settings stay the
  // same for the next call.
  auto settings = model_settings_;
  if (session.model_config) {
    if (const auto effort = pt::thinking_effort_from_config(*session.model_config))
      settings = pt::with_thinking_effort(std::move(settings), *effort);
  }

  const auto provider_name = provider_->name();
  auto span = open_chat_span(inference_chat_span_fields(), provider_name, settings, ctx.span);

  ZELVO_CO_TRY(auto request, co_await preparation_->prepare_request(session, conversation, context));
  // Copied before the next block moves the original into `pending_`, because each attempt of the
  // loop needs these messages again to build its request.
  const auto extra_messages = request.extra_messages;
  {
    std::lock_guard lock(mutex_);
    pending_.request_messages = std::move(request.extra_messages);
  }

  if (const auto resumable = find_resumable_session_id(conversation, provider_name)) {
    const auto resumed = co_await provider_->load_session(*resumable);
    // A failed resume is only logged, since the call below is given the conversation itself and
    // can go on without the provider's session.
    if (!resumed) {
      inference_log()->warn("Could not resume provider session; continuing with a handoff provider={} error={}",
                            provider_name, resumed.error().to_string());
    }
  }

  const bool after_tool_results = answers_tool_results(conversation);

  for (int empty_retries = 0;;) {
    std::size_t usage_mark = 0;
    {
      std::lock_guard lock(mutex_);
      // The count of usage records left by earlier attempts. Records from this index on belong to
      // the current attempt and may be replaced.
      usage_mark = pending_.usage_records.size();
    }
    // The messages of one call, handed to it whole; a retry builds them again. The part of a long
    // conversation that goes to the model as it stands is lent to the call rather than copied.
    auto messages = call_messages(conversation, *tail, extra_messages, session.conversation_scan.of(conversation));
    auto opened = co_await provider_->stream_parts_in(span, settings, request.system_prompt, messages.head,
                                                      std::move(messages.rest), request.tools);
    if (!opened) {
      handle_provider_error(opened.error(), span, operation_logs, ctx);
      break;
    }
    pt::InferenceMetadata metadata;
    metadata.provider = provider_name;
    metadata.requested_model = settings.model_name;
    // If the lookup fails the resolved model stays unset and the call goes on. The session id is
    // read after the stream has been opened, so one that came with the start is noted as well.
    if (auto info = co_await provider_->model_info(settings.model_name)) metadata.resolved_model = info->resolved_model;
    metadata.provider_session_id = provider_->provider_session_id();

    std::set<std::string, std::less<>> seen_requests;
    bool failed = false;
    auto stream = std::move(*opened);
    while (auto item = co_await stream->next()) {
      // A call that could not be started also arrives here, as the one item of its stream.
      // Messages received before an error stay in the pending reply.
      if (!item->has_value()) {
        handle_provider_error(item->error(), span, operation_logs, ctx);
        failed = true;
        break;
      }
      auto& delta = **item;
      if (delta.usage) {
        record_chat_response(span, *delta.usage);
        std::lock_guard lock(mutex_);
        // A later usage report replaces the earlier one of the same attempt. With a mark of 1, the
        // first report makes two records, and the second cuts back to one before it is added. The
        // minimum matters when an interrupt has drained the list: a size of 0 stays 0 instead of
        // growing by a blank record.
        pending_.usage_records.resize(std::min(pending_.usage_records.size(), usage_mark));
        pending_.usage_records.push_back(std::move(*delta.usage));
      }
      if (delta.message) take_message(with_inference_metadata(std::move(*delta.message), metadata), seen_requests,
                                      operation_logs, ctx);
    }
    stream.reset();
    if (failed) break;

    std::optional<Message> last;
    {
      std::lock_guard lock(mutex_);
      const auto& replies = pending_.reply_messages;
      // No messages at all count as empty too, since both tests hold for an empty list.
      const bool empty = std::ranges::none_of(replies, [](const Message& m) { return m.metadata.output_token_limit_reached; }) &&
                         std::ranges::all_of(replies, is_blank_reply);
      if (!empty) break;
      // After tool results the last message is kept for its metadata and becomes the empty turn.
      // Otherwise the blank messages are cleared so that a retry does not add to them, but on a
      // cancelled run they stay and are drained with the step.
      if (after_tool_results) {
        last = replies.empty() ? pt::new_assistant_message() : replies.back();
        pending_.reply_messages.clear();
      } else if (!ctx.cancel.is_cancelled()) {
        pending_.reply_messages.clear();
      }
    }
    if (after_tool_results) {
      // The model had nothing to add to the tool results: an empty turn of its own, for the model
      // only. Appended as it is, since there is nothing left to merge it into.
      last->content.clear();
      last->metadata.user_visible = false;
      // Visible to the model so that model_call_due finds this empty message at the end and asks
      // for no further call, and hidden from the user because there is nothing to show.
      last->metadata.agent_visible = true;
      attach_operation_logs(*last, operation_logs);
      last = pt::with_generated_id(std::move(*last));
      {
        std::lock_guard lock(mutex_);
        pending_.reply_messages.push_back(*last);
      }
      emit_message(ctx, std::move(*last));
      break;
    }
    if (ctx.cancel.is_cancelled()) break;
    // The first call is not counted as a retry: a limit of 2 would allow three calls, and the
    // third blank reply would lead to the fallback below.
    if (empty_retries < kEmptyReplyRetries) {
      ++empty_retries;
      inference_log()->warn("Provider returned an empty response; retrying ({}/{})", empty_retries, kEmptyReplyRetries);
      continue;
    }
    auto fallback = pt::with_text(pt::new_assistant_message(), kEmptyResponseText);
    // The fallback is stored without being emitted, and neither the user nor the model sees it.
    // Its text and the inference state set below keep a record in the conversation that the call
    // gave nothing.
    fallback.metadata.user_visible = false;
    fallback.metadata.agent_visible = false;
    attach_operation_logs(fallback, operation_logs);
    set_operation_state(fallback.metadata, "inference", "empty_response", true);
    std::lock_guard lock(mutex_);
    pt::accumulate_message(pending_.reply_messages, std::move(fallback));
    break;
  }
  // Each way out of the loop ends here, so errors, cancelled runs and fallbacks also hand over the
  // request messages and usage gathered so far.
  std::optional<Step> step = Step{drain_pending_reply(), false};
  co_return step;
}

}  // namespace zelvo::agents
