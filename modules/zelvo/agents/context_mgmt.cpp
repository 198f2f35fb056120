/*
 * Replaces a long conversation by a summary the model can go on from. The messages are rendered
 * into the system prompt of one model call, which is repeated with fewer tool responses as long as
 * the provider reports the context as too long. The reply then has its token counts completed and
 * is put through the summary template. The result is built from copies: the old messages hidden
 * from the model, the summary with a continuation note and, on automatic runs, the last user
 * request with its newest turn context.
 */
#include "zelvo/agents/context_mgmt.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <spdlog/logger.h>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-context-management/summarize.hpp"
#include "zelvo-context-management/token_counter.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/model_call/session_completion.hpp"
#include "zelvo/prompt_template.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
namespace cm = zelvo_context_management;

namespace {

// One entry for each attempt: the share of tool responses left out of the transcript, from none at
// 0 to all of them at 100. The length also bounds the number of model calls, and the first entry
// must stay 0 for the first try to see everything.
constexpr std::array<std::uint32_t, 5> kRemovalSchedule{0, 10, 20, 50, 100};

constexpr std::string_view kNoToolResponsesToRemove =
    "Failed to compact: the base prompt (system prompt, tool schemas, and conversation) exceeds the model's "
    "effective context window, and there are no tool responses to remove. Use a model or configuration with a "
    "larger usable context, disable some extensions to reduce the tool-schema payload, or start a new session.";
constexpr std::string_view kStillTooLong =
    "Failed to compact: context limit exceeded even after removing all tool responses";

const std::shared_ptr<spdlog::logger>& context_mgmt_log() {
  static const auto logger = zelvo_common::log_target("zelvo::context_mgmt");
  return logger;
}

// True when at least one content item is of type T; a message without content holds nothing.
template <class T>
bool holds(const pt::Message& message) {
  return std::ranges::any_of(message.content,
                             [](const pt::MessageContent& item) { return std::holds_alternative<T>(item); });
}

// The last user request a compaction carries over: from the user, seen by the model, not turn
// context, with text and without tool traffic.
bool is_request_to_copy(const pt::Message& message) {
  return message.role == pt::Role::User && message.metadata.agent_visible && !message.metadata.turn_context &&
         holds<pt::TextContent>(message) && !holds<pt::ToolRequest>(message) && !holds<pt::ToolResponse>(message);
}

pt::MessageMetadata model_only_metadata() {
  pt::MessageMetadata metadata;
  metadata.user_visible = false;
  metadata.agent_visible = true;
  return metadata;
}

// Clamps instead of wrapping: a count of 3,000,000,000 becomes 2,147,483,647, not a negative
// number.
std::int32_t as_count(std::size_t count) {
  return static_cast<std::int32_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Fills the counts the provider left out by estimate; the total becomes their sum when both are
// known.
boost::asio::awaitable<void> complete_usage(pt::Usage& usage, std::string_view system_prompt,
                                            const pt::Message& request, const pt::Message& reply) {
  if (!usage.input_tokens || !usage.output_tokens) {
    // Created only when a count is missing. If that fails, the missing counts become 0 and the
    // compaction still succeeds.
    auto counter = co_await cm::create_token_counter();
    if (!counter) context_mgmt_log()->warn("Failed to create token counter: {}", counter.error());
    if (!usage.input_tokens) {
      usage.input_tokens =
          counter ? as_count(counter->count_chat_tokens(system_prompt, std::span<const pt::Message>(&request, 1), {}))
                  : 0;
    }
    if (!usage.output_tokens) {
      std::string text;
      for (const auto& item : reply.content) {
        // Comparing addresses finds the first item, so a space goes between items but not in front
        // of the text.
        if (&item != &reply.content.front()) text += ' ';
        text += pt::content_display_text(item);
      }
      usage.output_tokens = counter ? as_count(counter->count_tokens(text)) : 0;
    }
  }
  if (usage.input_tokens && usage.output_tokens) {
    // Added in 64 bits, since two large 32-bit counts could overflow before the clamp. The sum
    // replaces a total the provider may have sent.
    const auto total = static_cast<std::int64_t>(*usage.input_tokens) + *usage.output_tokens;
    usage.total_tokens = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  }
}

}  // namespace

// Stops at the first template that fails to load, so the second is not tried after an error in the
// first.
std::expected<std::pair<std::string, std::string>, std::string> load_compaction_prompts() {
  auto prompt = load_prompt_template("compaction.md");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto summary = load_prompt_template("compaction_summary.md");
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::pair{std::move(*prompt), std::move(*summary)};
}

boost::asio::awaitable<std::expected<CompactionResult, CompactionError>> compact_conversation(
    const pt::Provider& provider, std::string_view session_id, const pt::ModelConfig& model,
    std::span<const pt::Message> conversation, bool manual) {
  context_mgmt_log()->info("Performing message compaction");

  // The user's last request, carried over after the summary on automatic compactions.
  std::optional<std::size_t> request_at;
  std::optional<pt::Message> request_copy;
  // Stays true when no request is found, so an automatic run then gets the mid-task note. A manual
  // run doesn't read it.
  bool mid_task = true;
  if (!manual) {
    // Walks backwards, so the first match is the newest request.
    for (std::size_t i = conversation.size(); i-- > 0;) {
      if (is_request_to_copy(conversation[i])) {
        request_at = i;
        break;
      }
    }
    if (request_at) {
      pt::Message copy = pt::new_user_message();
      for (const auto& item : conversation[*request_at].content) {
        // Only the text is carried over; other content of the request stays in the hidden
        // original.
        if (std::holds_alternative<pt::TextContent>(item)) copy.content.push_back(item);
      }
      copy.metadata = model_only_metadata();
      request_copy = std::move(copy);
      // Work has begun when anything but turn context follows the request. With the request at 4
      // and turn context at 5, all_of holds and the fresh note is chosen; an assistant message at
      // 5 makes it mid-task. A request in last place leaves an empty range, which also counts as
      // fresh.
      mid_task = !std::all_of(conversation.begin() + static_cast<std::ptrdiff_t>(*request_at) + 1, conversation.end(),
                              [](const pt::Message& m) { return m.metadata.turn_context; });
    }
  }

  // What the transcript is made of: everything but turn context, whatever its visibility.
  std::vector<const pt::Message*> to_summarize;
  // Holds pointers into the caller's messages, which must therefore stay in place until the
  // summarising call is over.
  to_summarize.reserve(conversation.size());
  bool any_tool_response = false;
  for (const auto& message : conversation) {
    if (message.metadata.turn_context) continue;
    to_summarize.push_back(&message);
    any_tool_response = any_tool_response || holds<pt::ToolResponse>(message);
  }

  // The user's prompt files are read off the io_context thread.
  auto load_prompts = [] { return load_compaction_prompts(); };
  auto prompts = co_await zelvo_common::run_blocking(std::move(load_prompts));
  if (!prompts) co_return std::unexpected(CompactionError(std::move(prompts.error())));
  const auto& [prompt_template, summary_template] = *prompts;

  const pt::Message request = pt::with_text(pt::new_user_message(), kCompactionRequestText);

  std::optional<pt::ProviderReply> reply;
  std::string system_prompt;
  // Each attempt renders from the full message list again, so removals don't add up: the second
  // leaves out a share of 10, the third 20 in all. The loop is left by break only with a reply;
  // the other ways out return an error, so reply is set afterwards.
  for (std::size_t attempt = 0; attempt < kRemovalSchedule.size(); ++attempt) {
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["messages"] = cm::render_transcript(to_summarize, kRemovalSchedule[attempt]);
    auto rendered = cm::render_prompt_template(prompt_template, context);
    if (!rendered) co_return std::unexpected(CompactionError(std::move(rendered.error())));
    system_prompt = std::move(*rendered);

    auto answer = co_await complete_with_session_model(provider, session_id, model, system_prompt,
                                                       std::span<const pt::Message>(&request, 1), {});
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    // Only a too-long context is worth another try; other failures go to the caller with the
    // provider's error inside.
    if (answer.error().kind() != pt::ProviderErrorKind::ContextLengthExceeded)
      co_return std::unexpected(CompactionError(std::move(answer.error())));
    // With no tool response to leave out, the next attempt would send the same transcript, so it
    // gives up after one call.
    if (!any_tool_response) co_return std::unexpected(CompactionError(std::string(kNoToolResponsesToRemove)));
    if (attempt + 1 == kRemovalSchedule.size()) co_return std::unexpected(CompactionError(std::string(kStillTooLong)));
  }

  // Runs before the summary template is applied, so an estimated output count covers what the
  // model wrote. system_prompt is still the one from the attempt that succeeded.
  co_await complete_usage(reply->usage.usage, system_prompt, request, reply->message);
  cm::apply_structured_summary(reply->message, summary_template);

  CompactionResult result;
  result.usage = std::move(reply->usage);
  auto& out = result.conversation;
  out.reserve(conversation.size() + 3);
  for (const auto& message : conversation) {
    out.push_back(message);
    // Only the model's view is cleared; whether the user sees the message stays as it was.
    out.back().metadata.agent_visible = false;
  }

  // The summary and the note on how to go on open the model's view, so they are the user's
  // side of it: a view that opens with the assistant loses its first message to the fix-up that
  // runs before every model call, and the model would go on without the summary.
  pt::Message summary = std::move(reply->message);
  summary.role = pt::Role::User;
  summary.metadata = model_only_metadata();
  pt::Message continuation = pt::with_text(pt::new_user_message(), manual     ? kContinueManual
                                                                   : mid_task ? kContinueMidTask
                                                                              : kContinueFresh);
  continuation.metadata = model_only_metadata();
  std::vector<pt::Message> closing;
  closing.push_back(std::move(summary));
  closing.push_back(std::move(continuation));
  for (auto& message : pt::merge_consecutive_messages(std::move(closing), false)) out.push_back(std::move(message));

  if (request_copy) {
    // Comes after the summary and note, so the model reads the request as the latest thing asked.
    out.push_back(std::move(*request_copy));
    // The newest turn context after the request, so that the model keeps its bearings.
    for (std::size_t i = conversation.size(); i-- > *request_at + 1;) {
      // Read from the input, not from out, where the copies have already lost agent_visible. With
      // 6 messages and the request at 3, index 5 is tried, then 4.
      const auto& candidate = conversation[i];
      if (!candidate.metadata.turn_context || !candidate.metadata.agent_visible) continue;
      pt::Message context_copy = candidate;
      // The original stays in the conversation under its id, so the copy must not keep it.
      context_copy.id.reset();
      // Raises the copy's time to the latest one in the new conversation, so it isn't older than
      // the messages it follows.
      for (const auto& m : out) context_copy.created = std::max(context_copy.created, m.created);
      out.push_back(std::move(context_copy));
      break;
    }
  }
  co_return result;
}

}  // namespace zelvo::agents
