/*
 * Starts a streamed model call and hands back a stream whose items pass through tool-request
 * repair as they are pulled. The wrapper copies or takes over the messages, turns unclaimed-tool
 * marks into a list of what may be called, lets the tool shim rework the prompt and tools, and
 * then opens the call. Two routes lead to the same opening step: one repairs the messages as a
 * single list, the other lends an untouched head to the provider and repairs just what follows. A
 * start that fails comes back as a stream too, so callers meet that error while reading.
 */
#include "zelvo/agents/model_call/llm_provider.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-agent/gen_ai_forms.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo/agents/model_call/log_targets.hpp"
#include "zelvo/agents/model_call/reply_assembly.hpp"
#include "zelvo/agents/model_call/tool_request_repair.hpp"
#include "zelvo/agents/model_call/toolshim_augmentation.hpp"
#include "zelvo/agents/state_machine/session.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// The names of the tools, sorted byte-wise, each once.
std::vector<std::string> advertised_names(std::span<const ToolDefinition> tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& tool : tools) names.push_back(tool.name);
  // Sorting comes first because std::unique drops only neighbouring repeats: "write", "read",
  // "write" becomes "read", "write", "write" and then "read", "write". The fixed order also means
  // that the same tools give the same text whatever order they were passed in.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Drops the unclaimed-tool mark; a successful response also tells the model what it may call.
void note_unclaimed_tools(std::vector<Message>& messages, const std::string& joined_names) {
  for (auto& message : messages) {
    for (auto& item : message.content) {
      auto* response = std::get_if<pt::ToolResponse>(&item);
      if (response == nullptr || !response->metadata || !response->metadata->is_object() ||
          !response->metadata->contains(kUnclaimedToolKey)) {
        continue;
      }
      // The mark goes even when the tool result is an error, which gets no added text. With the
      // mark gone, a second pass over the same messages changes nothing, and stream_parts_in
      // relies on this when it falls back to stream_messages_in.
      response->metadata->erase(std::string(kUnclaimedToolKey));
      if (response->tool_result)
        response->tool_result->content.push_back(
            pt::mcp::TextContent{"Available tools: [" + joined_names + "].", std::nullopt, std::nullopt});
    }
  }
}

// Applies repair_tool_requests to each item as it is pulled, so nothing is buffered and the end of
// the inner stream is passed on as it is. It owns its copies of the tools and names because the
// caller reads the stream after the method that built it has returned.
class RepairedReply final : public pt::MessageStream {
 public:
  RepairedReply(pt::MessageStreamPtr inner, std::vector<ToolDefinition> tools, Json advertised)
      : inner_(std::move(inner)), tools_(std::move(tools)), advertised_(std::move(advertised)) {}
  boost::asio::awaitable<std::optional<ReplyItem>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    co_return repair_tool_requests(std::move(*item), tools_, advertised_);
  }

 private:
  pt::MessageStreamPtr inner_;
  std::vector<ToolDefinition> tools_;
  Json advertised_;
};

}  // namespace

// The set is built on the first call and lives until the program ends, so the reference stays
// valid. A span is created with all these names, though some may stay unrecorded: temperature and
// token limit when the model sets none, input messages when content capture is off.
const std::set<std::string, std::less<>>& model_call_span_fields() {
  static const std::set<std::string, std::less<>> fields{"session.id",
          "gen_ai.conversation.id",
          "gen_ai.operation.name",
          "gen_ai.provider.name",
          "gen_ai.request.model",
          "gen_ai.request.stream",
          "gen_ai.request.temperature",
          "gen_ai.request.max_tokens",
          "gen_ai.response.model",
          "gen_ai.response.finish_reasons",
          "gen_ai.response.id",
          "gen_ai.request.id",
          "gen_ai.usage.input_tokens",
          "gen_ai.usage.output_tokens",
          "gen_ai.usage.cache_read.input_tokens",
          "gen_ai.usage.cache_creation.input_tokens",
          "gen_ai.input.messages",
          "gen_ai.output.messages"};
  return fields;
}

namespace {

// The model call over messages in their final form, `head` (borrowed from the caller) followed
// by `messages`: its span, the request and the provider's stream.
boost::asio::awaitable<pt::MessageStreamPtr> open_model_call(std::shared_ptr<const pt::Provider> provider,
                                                             pt::ModelConfig model, std::string session_id,
                                                             std::string system_prompt, std::span<const Message> head,
                                                             std::vector<Message> messages,
                                                             std::vector<ToolDefinition> tools,
                                                             std::vector<ToolDefinition> shim_tools,
                                                             tracing::SpanPtr parent) {
  // These fields are recorded before the request is built, because building it moves the provider,
  // model and session id away. The span is shared: the request keeps a pointer to it, so it lasts
  // beyond this function when the reply is assembled from that request.
  auto span = std::make_shared<tracing::Span>("stream_response_from_provider", model_call_span_fields(),
                                              std::move(parent));
  span->record("session.id", session_id);
  span->record("gen_ai.conversation.id", session_id);
  span->record("gen_ai.operation.name", "chat");
  span->record("gen_ai.provider.name", provider->name());
  span->record("gen_ai.request.model", model.model_name);
  span->record("gen_ai.request.stream", true);
  if (model.temperature) span->record("gen_ai.request.temperature", static_cast<double>(*model.temperature));
  if (model.max_tokens) span->record("gen_ai.request.max_tokens", *model.max_tokens);

  // The clock is read before the provider is contacted, so time measured from it includes the wait
  // for the stream to open. `head` stays a view here, while the other messages are owned by the
  // request.
  ModelCallRequest request{std::move(provider),   std::move(model),      std::move(session_id),
                           std::move(system_prompt), std::move(messages), head,
                           std::move(tools),        std::move(shim_tools), std::chrono::steady_clock::now(),
                           capture_message_content_enabled(), span};
  // Joining the messages and turning them into JSON costs work in proportion to the conversation,
  // so it is done only when content capture is on.
  if (request.capture_content) {
    std::vector<Message> joined;
    span->record("gen_ai.input.messages", zelvo_agent::messages_to_gen_ai_json(request.all_messages(joined)));
  }
  request.model = pt::apply_thinking_params(std::move(request.model), pt::configured_thinking_effort());

  reply_parts_log()->debug("WAITING_LLM_STREAM_START");
  auto opened = co_await open_provider_stream(request);
  reply_parts_log()->debug("WAITING_LLM_STREAM_END");
  // Success moves the request into the assembled reply. On failure it is still intact, and the
  // hint needs its provider and its toolshim setting.
  if (opened) co_return assemble_reply(std::move(request), std::move(*opened));
  auto error = co_await apply_model_list_hint(std::move(opened.error()), *request.provider, request.model.toolshim);
  co_return error_reply_stream(std::move(error));
}

}  // namespace

boost::asio::awaitable<pt::MessageStreamPtr> stream_response_from_provider(
    std::shared_ptr<const pt::Provider> provider, pt::ModelConfig model, std::string session_id,
    std::string system_prompt, std::vector<Message> messages, std::vector<ToolDefinition> tools,
    std::vector<ToolDefinition> shim_tools, tracing::SpanPtr parent) {
  // The fix-up runs before the merge, so neighbours that it creates by removing something between
  // them are merged as well. The toolshim rewrite comes last because the repair has to see tool
  // requests and responses before they become text.
  messages = pt::merge_consecutive_messages(pt::fix_conversation(std::move(messages)).messages, true);
  if (model.toolshim) messages = toolshim_messages(std::move(messages));
  // The empty braces are the borrowed head: on this route the call owns its whole conversation.
  co_return co_await open_model_call(std::move(provider), std::move(model), std::move(session_id),
                                     std::move(system_prompt), {}, std::move(messages), std::move(tools),
                                     std::move(shim_tools), std::move(parent));
}

// Like the other forwarding coroutines here, this keeps the view and not a copy of its text. An
// asio awaitable starts only when awaited, so the caller's string has to live until the await is
// over.
pt::ProviderResult<void> LlmProvider::load_session(std::string_view session_id) const {
  co_return co_await provider_->load_session(session_id);
}

boost::asio::awaitable<std::size_t> LlmProvider::context_limit(std::string_view model_name,
                                                               std::optional<std::size_t> configured) const {
  co_return co_await provider_->context_limit(model_name, configured);
}

pt::ProviderResult<pt::ModelInfo> LlmProvider::model_info(std::string_view model_name) const {
  co_return co_await provider_->model_info(model_name);
}

pt::ProviderResult<pt::MessageStreamPtr> LlmProvider::stream(const pt::ModelConfig& model,
                                                             std::string_view system_prompt,
                                                             std::span<const Message> messages,
                                                             std::span<const ToolDefinition> tools) const {
  co_return co_await stream_in(nullptr, model, system_prompt, messages, tools);
}

pt::ProviderResult<pt::MessageStreamPtr> LlmProvider::stream_in(tracing::SpanPtr parent, const pt::ModelConfig& model,
                                                                std::string_view system_prompt,
                                                                std::span<const Message> messages,
                                                                std::span<const ToolDefinition> tools) const {
  // The copy is needed because the next step edits the messages, erasing marks and adding text,
  // and the caller's span is read-only.
  std::vector<Message> copied(messages.begin(), messages.end());
  co_return co_await stream_messages_in(std::move(parent), model, system_prompt, std::move(copied), tools);
}

namespace {

// Gives "read, write" for those two names and an empty string for no tools, in which case the note
// to the model reads "Available tools: [].".
std::string joined_names(std::span<const std::string> names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

Json advertised_list(std::span<const std::string> names) {
  Json advertised = Json::array();
  for (const auto& name : names) advertised.push_back(name);
  return advertised;
}

}  // namespace

pt::ProviderResult<pt::MessageStreamPtr> LlmProvider::stream_messages_in(tracing::SpanPtr parent,
                                                                         const pt::ModelConfig& model,
                                                                         std::string_view system_prompt,
                                                                         std::vector<Message> request_messages,
                                                                         std::span<const ToolDefinition> tools) const {
  const auto names = advertised_names(tools);
  note_unclaimed_tools(request_messages, joined_names(names));
  // `offered` keeps the full tool list for repairing the reply, while the call itself gets the
  // lists that the shim returns. It is moved into the wrapper only once the call has been opened.
  std::vector<ToolDefinition> offered(tools.begin(), tools.end());
  auto shim = prepare_toolshim_request(offered, std::string(system_prompt), model);
  auto session_id = zelvo_common::current_session_id().value_or("");

  auto reply = co_await stream_response_from_provider(provider_, model, std::move(session_id),
                                                      std::move(shim.system_prompt), std::move(request_messages),
                                                      std::move(shim.tools), std::move(shim.shim_tools), std::move(parent));
  pt::MessageStreamPtr repaired = std::make_unique<RepairedReply>(std::move(reply), std::move(offered), advertised_list(names));
  co_return repaired;
}

pt::ProviderResult<pt::MessageStreamPtr> LlmProvider::stream_parts_in(tracing::SpanPtr parent,
                                                                      const pt::ModelConfig& model,
                                                                      std::string_view system_prompt,
                                                                      std::span<const Message> head,
                                                                      std::vector<Message> rest,
                                                                      std::span<const ToolDefinition> tools) const {
  const auto names = advertised_names(tools);
  note_unclaimed_tools(rest, joined_names(names));
  std::vector<Message> repaired;
  // A separate head is possible only without the toolshim, whose rewrite into text covers the
  // whole list and so could not leave a borrowed part as it is.
  const bool apart = !head.empty() && !model.toolshim;
  if (apart && !rest.empty()) {
    // `rest` is passed as a copy because it is needed afterwards, first for the join check and
    // then, if that fails, for the joined list.
    repaired = pt::merge_consecutive_messages(pt::fix_conversation_after_prefix(rest).messages, true);
  }
  // With a head of 40 messages and an empty rest, both tests are false and the head goes out
  // alone. With 2 messages in the rest, the join check decides. With no head or with the toolshim,
  // the first test is true and the check is skipped.
  if (!apart || (!rest.empty() && !pt::joins_repaired_prefix(head, rest, {}, repaired))) {
    // Repaired as one list after all.
    std::vector<Message> joined;
    // The head is copied because it belongs to the caller, and the rest is moved because it is not
    // used again. The call below looks for marks once more but adds no second note: the rest lost
    // its marks above and the head must carry none.
    joined.reserve(head.size() + rest.size());
    joined.insert(joined.end(), head.begin(), head.end());
    std::move(rest.begin(), rest.end(), std::back_inserter(joined));
    co_return co_await stream_messages_in(std::move(parent), model, system_prompt, std::move(joined), tools);
  }
  std::vector<ToolDefinition> offered(tools.begin(), tools.end());
  auto shim = prepare_toolshim_request(offered, std::string(system_prompt), model);
  auto session_id = zelvo_common::current_session_id().value_or("");

  auto reply = co_await open_model_call(provider_, model, std::move(session_id), std::move(shim.system_prompt), head,
                                        std::move(repaired), std::move(shim.tools), std::move(shim.shim_tools),
                                        std::move(parent));
  pt::MessageStreamPtr checked = std::make_unique<RepairedReply>(std::move(reply), std::move(offered), advertised_list(names));
  co_return checked;
}

}  // namespace zelvo::agents
