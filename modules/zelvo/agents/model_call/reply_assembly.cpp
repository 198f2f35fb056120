/*
 * Drives one model call's provider stream to its end, one next() at a time. The first next()
 * settles the first item: it retries early failures and sets a good item aside, and pull() later
 * gives that item to the mode in use. One mode edits and forwards each item, the other drains the
 * stream and answers once. Both stamp the first-token time and send usage through account(). Every
 * way of finishing runs end(), after which next() reports only the end of the stream.
 */
#include "zelvo/agents/model_call/reply_assembly.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "zelvo-agent/gen_ai_forms.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"
#include "zelvo/agents/model_call/log_targets.hpp"
#include "zelvo/agents/model_call/toolshim_augmentation.hpp"
#include "zelvo/agents/state_machine/session.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// Rounds down, so 1.9 ms gives 1. A negative span becomes 0, because the unsigned cast would turn
// it into a huge number.
std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_notification(const pt::MessageContent& item) {
  return std::holds_alternative<pt::SystemNotificationContent>(item);
}

// all_of is true for an empty list, so a message without content does not count as a first token,
// and neither does one holding only notifications.
bool counts_as_first_token(const Message& m) { return !std::ranges::all_of(m.content, is_notification); }

bool is_streamed_text(const pt::MessageContent& item) {
  return std::holds_alternative<pt::TextContent>(item) || std::holds_alternative<pt::ThinkingContent>(item) ||
         std::holds_alternative<pt::RedactedThinkingContent>(item);
}

// Only the exact value "true" counts. It drops the wait between attempts; the retry limit still
// applies.
bool skip_backoff() { return platform::get_env("ZELVO_PROVIDER_SKIP_BACKOFF") == "true"; }

// Gives the error on the first read and the end of the stream on each later one.
class ErrorReplyStream final : public pt::MessageStream {
 public:
  explicit ErrorReplyStream(pt::ProviderError error) : error_(std::move(error)) {}
  boost::asio::awaitable<std::optional<ReplyItem>> next() override {
    if (!error_) co_return std::nullopt;
    ReplyItem item(std::unexpect, std::move(*error_));
    // Moving the error out leaves the optional engaged, so without this reset the next read would
    // hand out a moved-from error instead of the end.
    error_.reset();
    co_return item;
  }

 private:
  std::optional<pt::ProviderError> error_;
};

class AssembledReply final : public pt::MessageStream {
 public:
  // collect_ reads request_ because the parameter has already been moved from. Members are
  // initialised in declaration order, so request_ must stay declared before collect_.
  AssembledReply(ModelCallRequest request, pt::MessageStreamPtr opened)
      : request_(std::move(request)), current_(std::move(opened)), collect_(request_.model.toolshim) {}

  boost::asio::awaitable<std::optional<ReplyItem>> next() override {
    if (phase_ == Phase::FirstItem) {
      // The phase moves on before the await, so settling runs once per reply whatever its outcome.
      phase_ = Phase::Mode;
      if (auto failure = co_await settle_first_item()) {
        end();
        co_return ReplyItem(std::unexpect, std::move(*failure));
      }
    }
    if (phase_ == Phase::Ended) co_return std::nullopt;
    if (collect_) co_return co_await next_collected();
    co_return co_await next_passed();
  }

 private:
  enum class Phase { FirstItem, Mode, Ended };

  // Polls until the first success item (kept for the mode to hand out) or the end; a failure
  // that is not retried is returned.
  boost::asio::awaitable<std::optional<pt::ProviderError>> settle_first_item() {
    const auto& provider = *request_.provider;
    // No item is read here in this case; a failure in the first item then reaches the reader
    // through the mode, without a retry or a model list.
    if (provider.manages_own_context()) co_return std::nullopt;
    const auto settings = provider.retry_config();
    std::uint64_t attempt = 0;
    for (;;) {
      auto item = co_await current_->next();
      // The mode will ask this ended stream again, so a provider stream has to keep reporting its
      // end when read past it.
      if (!item) co_return std::nullopt;
      if (item->has_value()) {
        held_ = std::move(item);
        co_return std::nullopt;
      }
      auto error = std::move(item->error());
      // attempt counts retries, not calls. With max_retries 2, failures at attempt 0 and 1 are
      // retried and the one at attempt 2 is returned, so up to three streams are read, counting
      // the one passed in.
      if (!pt::is_retryable_error(error, settings) || attempt >= settings.max_retries) co_return error;
      ++attempt;
      std::chrono::nanoseconds delay = pt::retry_delay_for_attempt(settings, attempt);
      // A delay given by the provider with its rate limit replaces the computed one.
      if (const auto* limited = error.get_if<pt::ProviderError::RateLimitExceeded>(); limited && limited->retry_delay)
        delay = *limited->retry_delay;
      reply_parts_log()->warn("Provider stream failed before its first item, retrying ({}/{}): {}", attempt,
                              settings.max_retries, error.debug_string());
      if (!skip_backoff()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      // A failure to open ends the retries at once, even with attempts left. It is the new error
      // that is returned, not the stream failure that led here.
      auto reopened = co_await open_provider_stream(request_);
      if (!reopened)
        co_return co_await apply_model_list_hint(std::move(reopened.error()), provider, request_.model.toolshim);
      current_ = std::move(*reopened);
    }
  }

  // The exchange empties held_, so the item set aside while settling is handed out once and before
  // anything newer.
  boost::asio::awaitable<std::optional<ReplyItem>> pull() {
    if (held_) co_return std::exchange(held_, std::nullopt);
    co_return co_await current_->next();
  }

  void note_first_token(const std::optional<Message>& message) {
    if (!first_token_ && message && counts_as_first_token(*message)) first_token_ = Clock::now();
  }

  // Timing is filled in first, so the span is given the completed usage record.
  void account(pt::ProviderUsage& usage) {
    fill_usage_timing(usage, request_.start, first_token_);
    record_chat_response(request_.span, usage);
  }

  void record_output(const Message& message) {
    tracing::record(request_.span, "gen_ai.output.messages", output_messages_attribute(message));
  }

  // Chunks of one run share an id, and anything else breaks the run. Text, text, tool request,
  // text without ids become A, A, B, C. A chunk that brings its own id also ends the run, as does
  // one that is empty or not from the assistant.
  void give_id(Message& m) {
    if (m.id) {
      stream_id_.reset();
    } else if (m.role == pt::Role::Assistant && !m.content.empty() && std::ranges::all_of(m.content, is_streamed_text)) {
      if (!stream_id_) stream_id_ = new_message_id();
      m.id = stream_id_;
    } else {
      stream_id_.reset();
      m.id = new_message_id();
    }
  }

  boost::asio::awaitable<std::optional<ReplyItem>> next_passed() {
    auto item = co_await pull();
    if (!item) {
      // The output is recorded only when the stream ends normally; after a failure the partial
      // copy is dropped by end().
      if (request_.capture_content && output_copy_) record_output(*output_copy_);
      end();
      co_return std::nullopt;
    }
    if (!item->has_value()) {
      end();
      co_return item;
    }
    auto& delta = **item;
    note_first_token(delta.message);
    if (delta.usage) account(*delta.usage);
    if (delta.message) {
      // The copy is made before give_id, so it keeps the id the provider sent, if any. Role and
      // metadata come from the first message; later messages add only their content, unjoined.
      if (request_.capture_content) {
        if (!output_copy_) {
          output_copy_ = *delta.message;
        } else {
          std::ranges::copy(delta.message->content, std::back_inserter(output_copy_->content));
        }
      }
      give_id(*delta.message);
    }
    co_return item;
  }

  // Loops until the provider stream ends, so the reader waits for the whole reply. A failure on
  // the way discards what was gathered and is returned alone.
  boost::asio::awaitable<std::optional<ReplyItem>> next_collected() {
    for (;;) {
      auto item = co_await pull();
      if (!item) break;
      if (!item->has_value()) {
        end();
        co_return item;
      }
      auto& delta = **item;
      note_first_token(delta.message);
      if (delta.message) {
        if (!gathered_) {
          gathered_ = std::move(delta.message);
        } else {
          // A part that can be joined with the last gathered item extends it; the others are
          // appended, which keeps the order of the reply.
          for (auto& part : delta.message->content)
            if (!pt::join_with_last_item(gathered_->content, part, false)) gathered_->content.push_back(std::move(part));
        }
      }
      // Each usage report replaces the one before, so only the newest is accounted for.
      if (delta.usage) last_usage_ = std::move(delta.usage);
    }
    // These are taken out before end(), which would clear the gathered message and the usage.
    // Ending here also releases the provider stream before the tool shim runs.
    auto gathered = std::exchange(gathered_, std::nullopt);
    auto usage = std::exchange(last_usage_, std::nullopt);
    auto shim_tools = std::move(request_.shim_tools);
    end();
    // Accounting comes before the shim is awaited, so the elapsed time leaves out the shim's own
    // work.
    if (usage) account(*usage);
    if (gathered) {
      auto message = co_await augment_with_tool_shim(std::move(*gathered), std::move(shim_tools));
      message = pt::with_generated_id(std::move(message));
      if (request_.capture_content) record_output(message);
      co_return ReplyItem(pt::StreamDelta{std::move(message), std::move(usage)});
    }
    // Usage without a message is still delivered. With neither, the reader just sees the end.
    if (usage) co_return ReplyItem(pt::StreamDelta{std::nullopt, std::move(usage)});
    co_return std::nullopt;
  }

  // Leaves request_ and first_token_ alone, because the collecting mode still needs the span, the
  // start time and the first-token time after calling this.
  void end() {
    phase_ = Phase::Ended;
    current_.reset();
    held_.reset();
    gathered_.reset();
    last_usage_.reset();
    stream_id_.reset();
    output_copy_.reset();
  }

  ModelCallRequest request_;
  pt::MessageStreamPtr current_;
  const bool collect_;
  Phase phase_ = Phase::FirstItem;
  std::optional<ReplyItem> held_;
  std::optional<Clock::time_point> first_token_;
  std::optional<Message> gathered_;
  std::optional<pt::ProviderUsage> last_usage_;
  std::optional<std::string> stream_id_;
  std::optional<Message> output_copy_;
};

}  // namespace

// The result may view this request or `joined`, so both must outlive it. `joined` is written only
// when both parts hold messages.
std::span<const Message> ModelCallRequest::all_messages(std::vector<Message>& joined) const {
  if (head.empty()) return messages;
  if (messages.empty()) return head;
  joined.assign(head.begin(), head.end());
  joined.insert(joined.end(), messages.begin(), messages.end());
  return joined;
}

// Borrows the request until the awaitable completes. An empty session id becomes no scope at all
// rather than a scope with an empty id.
pt::ProviderResult<pt::MessageStreamPtr> open_provider_stream(const ModelCallRequest& request) {
  std::optional<std::string> scope;
  if (!request.session_id.empty()) scope = request.session_id;
  const auto call = [&request]() -> pt::ProviderResult<pt::MessageStreamPtr> {
    const auto& p = *request.provider;
    // stream_parts is used only when both parts hold messages; otherwise the single list goes
    // through the plain stream call.
    if (request.head.empty())
      return p.stream(request.model, request.system_prompt, request.messages, request.provider_tools);
    if (request.messages.empty())
      return p.stream(request.model, request.system_prompt, request.head, request.provider_tools);
    return p.stream_parts(request.model, request.system_prompt, request.head, request.messages, request.provider_tools);
  };
  co_return co_await zelvo_common::session_context_scope(std::move(scope), call());
}

pt::MessageStreamPtr assemble_reply(ModelCallRequest request, pt::MessageStreamPtr opened) {
  return std::make_unique<AssembledReply>(std::move(request), std::move(opened));
}

pt::MessageStreamPtr error_reply_stream(pt::ProviderError error) {
  return std::make_unique<ErrorReplyStream>(std::move(error));
}

// Figures already present are kept. With a first token at 120.7 ms and `now` at 900 ms, unset
// fields become 120 and 900; without a first token that field stays unset.
void fill_usage_timing(pt::ProviderUsage& usage, Clock::time_point start, std::optional<Clock::time_point> first_token,
                       Clock::time_point now) {
  if (!usage.timing) usage.timing.emplace();
  if (!usage.timing->time_to_first_token_ms && first_token)
    usage.timing->time_to_first_token_ms = whole_ms(*first_token - start);
  if (!usage.timing->elapsed_ms) usage.timing->elapsed_ms = whole_ms(now - start);
}

std::string output_messages_attribute(const Message& message) {
  auto form = zelvo_agent::message_to_gen_ai(message);
  const bool calls_tool = std::ranges::any_of(
      message.content, [](const pt::MessageContent& item) { return std::holds_alternative<pt::ToolRequest>(item); });
  form["finish_reason"] = calls_tool ? "tool_call" : "stop";
  return zelvo_common::to_compact_text(Json::array({std::move(form)}));
}

boost::asio::awaitable<pt::ProviderError> apply_model_list_hint(pt::ProviderError error, const pt::Provider& provider,
                                                                bool toolshim) {
  // This points into `error`, so `error` must stay intact until the new message has been built
  // from it.
  const auto* failed = error.get_if<pt::ProviderError::RequestFailed>();
  if (failed == nullptr) co_return error;
  // The two halves allow either order: "404 model not found" and "model x: status 404" both match.
  // The word boundaries keep a longer number such as 14040 from counting as a status.
  const auto pattern = zelvo_common::Regex::must(R"((?i)\b4\d{2}\b.*model|model.*\b4\d{2}\b)");
  if (!pattern.is_match(failed->message)) co_return error;
  // The provider is asked only after the text has matched, so other failures cost no extra
  // request.
  const auto models = co_await provider.fetch_recommended_models(toolshim);
  if (!models || models->empty()) co_return error;
  std::string names;
  for (const auto& name : *models) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  co_return pt::ProviderError::request_failed(failed->message + ". Available models for this provider: " + names);
}

}  // namespace zelvo::agents
