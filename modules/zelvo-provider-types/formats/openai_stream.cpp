/*
 * Turns the lines of a streamed chat-completions body into a queue of message deltas, which next()
 * hands out one at a time. A polled line goes to read_line while text flows, or to collect_line
 * once a chunk has opened tool calls; emit_tool_calls then sends those calls as one message and
 * reading resumes. Both paths share the ids, finish reason, reasoning and limit flags, so a chunk
 * is noted before its usage is built. end_of_stream flushes what is held, while an error finishes
 * the stream without that flush.
 */
#include "zelvo-provider-types/formats/openai_stream.hpp"

#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "zelvo-provider-types/formats/openai_payloads.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"

namespace zelvo_provider_types::chat {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int32_t kInvalidParams = -32602;

// A tool call being assembled. The arguments are raw JSON text that may arrive in fragments, so
// they need not parse until the call is complete; the extra fields later become the request's
// metadata.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  Json extra = Json::object();
};

std::string_view kind_of(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  return "an array";
}

// Builds the request of a collected call, or the error that takes its place. The error travels
// inside the tool request, so one bad call neither stops the others nor ends the stream. For
// example, arguments of [1,2] parse but give "must be a JSON object, got an array".
ToolResult<mcp::CallToolRequestParams> tool_call_of(const PendingToolCall& call, bool limit_seen) {
  // Comes before the empty check, since a call cut off before its first argument byte would
  // otherwise pass as one without arguments.
  if (limit_seen) return std::unexpected(truncated_arguments_error(call.name, call.id));
  mcp::CallToolRequestParams params;
  params.name = call.name;
  if (call.arguments.empty()) {
    params.arguments = Json::object();
    return params;
  }
  auto value = parse_tool_arguments(call.arguments);
  if (!value) {
    return std::unexpected(
        mcp::ErrorData{kInvalidParams, tool_arguments_error(call.arguments).value_or(std::string()), std::nullopt});
  }
  if (!value->is_object()) {
    return std::unexpected(mcp::ErrorData{
        kInvalidParams,
        fmt::format("Tool arguments for {} (id {}) must be a JSON object, got {}. Raw arguments: '{}'", call.name,
                    call.id, kind_of(*value), call.arguments),
        std::nullopt});
  }
  params.arguments = std::move(*value);
  return params;
}

Message assistant_message(std::vector<MessageContent> content, std::optional<std::string> id) {
  Message message;
  message.id = std::move(id);
  message.role = Role::Assistant;
  message.created = platform::unix_seconds_now();
  message.content = std::move(content);
  return message;
}

class OpenAiStream final : public MessageStream {
 public:
  explicit OpenAiStream(LineStreamPtr lines) : lines_(std::move(lines)) {}

  boost::asio::awaitable<std::optional<MessageStreamItem>> next() override {
    // One line can queue several items or none, so lines are read until something is queued or the
    // stream is finished. Items still queued at the finish are handed out before the end is
    // signalled.
    while (out_.empty() && state_ != State::Finished) {
      auto item = co_await lines_->next();
      take(std::move(item));
    }
    if (out_.empty()) co_return std::nullopt;
    MessageStreamItem item = std::move(out_.front());
    out_.pop_front();
    co_return std::optional<MessageStreamItem>(std::move(item));
  }

 private:
  enum class State { Reading, Collecting, Finished };

  void take(std::optional<LineItem> item) {
    if (!item) {
      if (state_ == State::Collecting) emit_tool_calls();
      end_of_stream();
      return;
    }
    if (!*item) {
      fail(std::move(item->error()));
      return;
    }
    if (state_ == State::Collecting) {
      collect_line(**item);
    } else {
      read_line(**item);
    }
  }

  // The error queues behind items already waiting, so those still reach the caller first. Finished
  // stops further reads, and since end_of_stream does not run, held text, pending calls and the
  // closing usage are dropped.
  void fail(ProviderError error) {
    out_.push_back(std::unexpected(std::move(error)));
    state_ = State::Finished;
  }

  void emit(std::optional<Message> message, std::optional<ProviderUsage> usage) {
    if (usage) usage_delivered_ = true;
    out_.push_back(StreamDelta{std::move(message), std::move(usage)});
  }

  // The chunk, or none when the payload is skipped or failed the stream.
  std::optional<StreamingChunk> chunk_of(std::string_view payload) {
    auto parsed = parse_stream_chunk(payload);
    if (auto* chunk = std::get_if<StreamingChunk>(&parsed)) return std::move(*chunk);
    if (auto* error = std::get_if<ProviderError>(&parsed)) fail(std::move(*error));
    return std::nullopt;
  }

  void note_chunk(const StreamingChunk& chunk) {
    if (chunk.model) last_model_ = chunk.model;
    if (chunk.id) last_id_ = chunk.id;
  }

  // Reasoning from the dedicated fields takes precedence over thinking tags: what was gathered
  // from tags is discarded here and text_chunk stops gathering more, so the same thinking is not
  // sent twice.
  void note_reasoning(const StreamingChoice& choice) {
    if (auto reasoning = delta_reasoning_text(choice.delta)) {
      reasoning_text_ += *reasoning;
      reasoning_seen_ = true;
      tag_thinking_.clear();
    }
  }

  // Call this after the chunk's id, model and finish reason are noted; otherwise the usage on a
  // finishing chunk would go out without that reason.
  std::optional<ProviderUsage> usage_of(const StreamingChunk& chunk) const {
    auto usage = stream_usage(chunk, last_model_ ? std::optional<std::string_view>(*last_model_) : std::nullopt);
    if (!usage) return std::nullopt;
    if (last_finish_reason_) usage->finish_reasons = std::vector<std::string>{*last_finish_reason_};
    if (last_id_) usage->response_id = last_id_;
    return usage;
  }

  void read_line(std::string_view line) {
    const auto payload = strip_data_prefix(line);
    if (!payload || payload->empty()) return;
    if (*payload == "[DONE]") {
      end_of_stream();
      return;
    }
    auto chunk = chunk_of(*payload);
    if (!chunk) return;
    note_chunk(*chunk);
    if (!chunk->choices.empty()) {
      note_reasoning(chunk->choices.front());
      if (chunk->choices.front().finish_reason) last_finish_reason_ = chunk->choices.front().finish_reason;
    }
    auto usage = usage_of(*chunk);
    // Must be set before the tool calls of this chunk are handled, because emit_tool_calls reads
    // the flag to turn them into truncation errors.
    if (last_finish_reason_ == "length") limit_seen_ = true;

    if (chunk->choices.empty()) {
      emit(std::nullopt, std::move(usage));
      return;
    }
    const auto& choice = chunk->choices.front();
    if (choice.delta.tool_calls && !choice.delta.tool_calls->empty()) {
      start_tool_calls(*chunk, std::move(usage));
    } else {
      text_chunk(*chunk, std::move(usage));
    }
  }

  // Sends the chunk's reasoning and visible text at once, while thinking found inside tags waits
  // in tag_thinking_ for a flush. A chunk with neither content nor reasoning yields at most its
  // usage.
  void text_chunk(const StreamingChunk& chunk, std::optional<ProviderUsage> usage) {
    const auto& choice = chunk.choices.front();
    const auto reasoning = delta_reasoning_text(choice.delta);
    if (!choice.delta.content && !reasoning) {
      if (usage) emit(std::nullopt, std::move(usage));
      return;
    }
    std::vector<MessageContent> content;
    if (reasoning) {
      content.push_back(thinking_content(*reasoning, thought_signature_.value_or(std::string())));
      // Marks all reasoning so far as sent, this chunk's included. With 10 bytes sent here and 4
      // more arriving during collection, emit_tool_calls sends the bytes from offset 10.
      reasoning_emitted_ = reasoning_text_.size();
    }
    auto [text, signature] = delta_text_and_signature(choice.delta.content);
    // Stored after the reasoning above was built, so a signature applies to reasoning in later
    // chunks and to tool calls emitted afterwards.
    if (signature) thought_signature_ = std::move(signature);
    if (text) {
      auto split = thinking_splitter_push(splitter_, *text);
      if (!reasoning_seen_) tag_thinking_ += split.thinking;
      if (!split.visible.empty()) content.push_back(text_item(std::move(split.visible)));
    }
    if (!content.empty()) {
      auto message = assistant_message(std::move(content), chunk.id);
      // Usage on a text chunk goes out only with the chunk that finishes the choice.
      if (!choice.finish_reason) usage.reset();
      emit(std::move(message), std::move(usage));
    } else if (usage) {
      emit(std::nullopt, std::move(usage));
    }
  }

  void start_tool_calls(const StreamingChunk& chunk, std::optional<ProviderUsage> usage) {
    pending_calls_.clear();
    pending_usage_ = std::move(usage);
    tool_start_id_ = chunk.id;
    const auto& choice = chunk.choices.front();
    std::int32_t position = 0;
    for (const auto& call : *choice.delta.tool_calls) {
      // A call without an index is keyed by its place in the list. The place advances even for
      // skipped calls, so if the first of two lacks an id, the second still gets key 1.
      const std::int32_t key = call.index.value_or(position);
      ++position;
      if (!call.id || !call.function.name) continue;
      pending_calls_[key] = PendingToolCall{*call.id, *call.function.name, call.function.arguments, call.extra_fields};
    }
    // A chunk that both opens and finishes the group is emitted at once; otherwise the following
    // lines go to collect_line.
    if (choice.finish_reason == "tool_calls" || choice.finish_reason == "length") {
      emit_tool_calls();
    } else {
      state_ = State::Collecting;
    }
  }

  void collect_line(std::string_view line) {
    const auto payload = strip_data_prefix(line);
    if (!payload) return;
    // The end of the answer completes the calls collected so far: a server that closes a
    // tool-call group with "stop" and then "[DONE]" must not lose the calls the model made.
    if (*payload == "[DONE]") {
      emit_tool_calls();
      end_of_stream();
      return;
    }
    auto chunk = chunk_of(*payload);
    if (!chunk) return;
    note_chunk(*chunk);
    if (!chunk->choices.empty() && chunk->choices.front().finish_reason)
      last_finish_reason_ = chunk->choices.front().finish_reason;
    // The newest usage replaces the earlier one and waits for the tool message. This stands before
    // the empty-choices check so that a chunk carrying just usage still contributes it.
    if (auto usage = usage_of(*chunk)) pending_usage_ = std::move(usage);
    if (chunk->choices.empty()) {
      emit_tool_calls();
      return;
    }
    const auto& choice = chunk->choices.front();
    if (choice.finish_reason == "length") limit_seen_ = true;
    note_reasoning(choice);
    if (choice.delta.tool_calls) {
      for (const auto& call : *choice.delta.tool_calls) {
        if (!call.index) continue;
        // Fragments find their call by index: {"a" followed by :1} under the same index joins to
        // {"a":1}. The id stays as first received, a non-empty name replaces the old one, and
        // extra fields merge with the later value winning.
        if (const auto found = pending_calls_.find(*call.index); found != pending_calls_.end()) {
          auto& entry = found->second;
          if (call.function.name && !call.function.name->empty()) entry.name = *call.function.name;
          entry.arguments += call.function.arguments;
          for (const auto& [key, value] : call.extra_fields.items()) entry.extra[key] = value;
        } else if (call.id && call.function.name) {
          // A new index during collection opens another call when it brings both id and name; a
          // fragment lacking either has no call to join and is dropped.
          pending_calls_[*call.index] =
              PendingToolCall{*call.id, *call.function.name, call.function.arguments, call.extra_fields};
        }
      }
    }
    if (choice.finish_reason) emit_tool_calls();
  }

  // The visible text and the tag thinking that a flush of the splitter gives.
  std::vector<MessageContent> flushed_content(ThinkingSplit split) {
    std::vector<MessageContent> content;
    // Tagged thinking is left out once the dedicated fields have given reasoning, but visible text
    // the splitter releases must still go out.
    if (reasoning_seen_) {
      tag_thinking_.clear();
      if (!split.visible.empty()) content.push_back(text_item(std::move(split.visible)));
      return content;
    }
    std::string thinking = std::move(tag_thinking_);
    tag_thinking_.clear();
    thinking += split.thinking;
    if (!split.visible.empty()) content.push_back(text_item(std::move(split.visible)));
    if (!thinking.empty()) content.push_back(thinking_content(std::move(thinking), std::string()));
    return content;
  }

  // Sends flushed text as a message of its own, then one message with the unsent reasoning
  // followed by the calls in ascending index order, and returns to Reading. Clearing the calls and
  // the reasoning lets a second group in the same answer start fresh.
  void emit_tool_calls() {
    // An empty push is used rather than a finish because more text may follow once reading
    // resumes.
    auto prefix = flushed_content(thinking_splitter_push(splitter_, ""));
    if (!prefix.empty()) emit(assistant_message(std::move(prefix), tool_start_id_), std::nullopt);

    std::vector<MessageContent> content;
    if (reasoning_text_.size() > reasoning_emitted_)
      content.push_back(thinking_content(reasoning_text_.substr(reasoning_emitted_), std::string()));
    reasoning_text_.clear();
    reasoning_emitted_ = 0;

    for (auto& [key, call] : pending_calls_) {
      std::optional<Json> metadata;
      // The signature is added to a copy of the extra fields and replaces one of the same key;
      // with neither signature nor extra fields, the request has no metadata.
      if (thought_signature_) {
        metadata = call.extra;
        (*metadata)["thoughtSignature"] = *thought_signature_;
      } else if (!call.extra.empty()) {
        metadata = call.extra;
      }
      content.push_back(tool_request_with_index(call.id, tool_call_of(call, limit_seen_), std::move(metadata), key));
    }
    auto message = assistant_message(std::move(content), tool_start_id_);
    message.metadata.output_token_limit_reached = limit_seen_;
    if (limit_seen_) limit_reported_ = true;
    emit(std::move(message), std::move(pending_usage_));
    pending_calls_.clear();
    pending_usage_.reset();
    state_ = State::Reading;
  }

  // Runs at most once, since Finished ends the reading loop. It finishes the splitter, reports a
  // reached limit if no earlier message did, and closes with a usage if none was delivered.
  void end_of_stream() {
    auto content = flushed_content(thinking_splitter_finish(splitter_));
    if (!content.empty()) {
      auto message = assistant_message(std::move(content), last_id_);
      message.metadata.output_token_limit_reached = limit_seen_ && !limit_reported_;
      emit(std::move(message), std::nullopt);
      if (limit_seen_) limit_reported_ = true;
    }
    if (limit_seen_ && !limit_reported_) {
      emit(output_limit_message(last_id_), std::nullopt);
      limit_reported_ = true;
    }
    // A substitute usage built from what was noted, so the finish reason and id are not lost. A
    // stream that gave neither gets none.
    if (!usage_delivered_ && (last_id_ || last_finish_reason_)) {
      ProviderUsage usage;
      usage.model = last_model_.value_or("unknown");
      if (last_finish_reason_) usage.finish_reasons = std::vector<std::string>{*last_finish_reason_};
      usage.response_id = last_id_;
      emit(std::nullopt, std::move(usage));
    }
    state_ = State::Finished;
  }

  LineStreamPtr lines_;
  std::deque<MessageStreamItem> out_;
  State state_ = State::Reading;

  std::map<std::int32_t, PendingToolCall> pending_calls_;
  std::optional<ProviderUsage> pending_usage_;
  // The id of the chunk that opened the group; it labels the tool message even when later chunks
  // carry another id.
  std::optional<std::string> tool_start_id_;
  std::optional<std::string> last_model_;
  std::optional<std::string> last_id_;
  std::optional<std::string> last_finish_reason_;
  std::string reasoning_text_;
  // Length of the part of reasoning_text_ already sent; the two must be reset together.
  std::size_t reasoning_emitted_ = 0;
  std::string tag_thinking_;
  ThinkingSplitter splitter_;
  std::optional<std::string> thought_signature_;
  bool reasoning_seen_ = false;
  bool limit_seen_ = false;
  bool limit_reported_ = false;
  bool usage_delivered_ = false;
};

}  // namespace

MessageStreamPtr parse_openai_stream(LineStreamPtr lines) { return std::make_unique<OpenAiStream>(std::move(lines)); }

std::optional<std::string> delta_reasoning_text(const Delta& delta) {
  if (delta.reasoning_content && !delta.reasoning_content->empty()) return delta.reasoning_content;
  if (delta.reasoning && !delta.reasoning->empty()) return delta.reasoning;
  return std::nullopt;
}

std::vector<ContentBlockPart> select_text_parts(const std::vector<ContentBlockPart>& parts) {
  std::vector<ContentBlockPart> out;
  for (const auto& part : parts) {
    if (part.type == "text") out.push_back(part);
  }
  return out;
}

DeltaTextAndSignature delta_text_and_signature(const std::optional<DeltaContentBlock>& content) {
  if (!content) return {};
  if (const auto* text = std::get_if<std::string>(&*content)) return {*text, std::nullopt};
  DeltaTextAndSignature out;
  std::string joined;
  for (const auto& part : select_text_parts(std::get<std::vector<ContentBlockPart>>(*content))) {
    if (part.text) joined += *part.text;
    if (!out.signature && part.thought_signature) out.signature = part.thought_signature;
  }
  if (!joined.empty()) out.text = std::move(joined);
  return out;
}

ThinkingSplit thinking_splitter_push(ThinkingSplitter& splitter, std::string_view text) { return splitter.push(text); }

ThinkingSplit thinking_splitter_finish(ThinkingSplitter& splitter) { return splitter.finish(); }

Message output_limit_message(std::optional<std::string> id) {
  auto message = assistant_message({}, std::move(id));
  message.metadata.output_token_limit_reached = true;
  return message;
}

mcp::ErrorData truncated_arguments_error(std::string_view name, std::string_view id) {
  return mcp::ErrorData{
      kInvalidParams,
      fmt::format("Tool arguments for {} (id {}) were truncated because the model reached its output token limit",
                  name, id),
      std::nullopt};
}

MessageContent thinking_content(std::string thinking, std::string signature) {
  return ThinkingContent{std::move(thinking), std::move(signature)};
}

MessageContent tool_request_with_index(std::string id, ToolResult<mcp::CallToolRequestParams> tool_call,
                                       std::optional<Json> metadata, std::int32_t index) {
  ToolRequest request;
  request.id = std::move(id);
  request.tool_call = std::move(tool_call);
  request.metadata = std::move(metadata);
  // The index sits in meta, apart from metadata, which holds the call's extra fields; a call keyed
  // 1 gets zelvo.toolCall.providerIndex set to 1.
  Json meta = Json::object();
  meta[std::string(kToolCallProviderIndexKey)] = index;
  request.meta = std::move(meta);
  return request;
}

}  // namespace zelvo_provider_types::chat
