/*
 * Turns the lines of a streamed Responses API answer into assistant messages. Each line is reduced
 * to its payload, parsed into an event and handed to the stream object, which passes text deltas
 * on at once and gathers finished items, model, id and usage until the answer closes. One
 * finishing step then converts the gathered items to content, leaving out text that was already
 * streamed. Completion, "[DONE]", the end of the lines and errors all drop the line source, so
 * later reads give nothing. The item conversion keeps no stream state and also works on its own.
 */
#include "zelvo-provider-types/formats/openai_responses_stream.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/openai_stream.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using namespace responses;

namespace {

constexpr std::string_view kDecodePrefix = "Stream decode error: Failed to parse Responses stream event: ";

// Plain range tests do not depend on the locale and accept a negative char, which std::isalnum
// does not; the bytes of a multi-byte UTF-8 character match none of the ranges.
bool is_field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Recurses once per nesting level and appends to the one string. {"code":null,"n":[1,true]}
// becomes Object {"code": Null, "n": Array [Number(1), Bool(true)]}, members in the order they
// were inserted.
void append_debug(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "Null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::string:
      out += "String(";
      out += zelvo_common::debug_quoted(value.get_ref<const std::string&>());
      out += ')';
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += zelvo_common::debug_quoted(key);
        out += ": ";
        append_debug(out, member);
      }
      out += '}';
      return;
    }
    // Signed, unsigned and floating-point numbers are separate value types in the JSON library and
    // all land here.
    default:
      out += "Number(";
      out += zelvo_common::to_compact_text(value);
      out += ')';
      return;
  }
}

}  // namespace

std::string json_debug_notation(const Json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// An empty name and none mean different things: ":" yields an empty name and still counts as a
// field line, while {"type":1} yields the candidate {"type", whose brace and quotes make the
// result none. line_payload() relies on that to recognise bare JSON.
std::optional<std::string_view> sse_field_name(std::string_view line) {
  const auto colon = line.find(':');
  const std::string_view candidate = colon == std::string_view::npos ? line : line.substr(0, colon);
  if (candidate.empty()) return candidate;
  // White space of any script is outside the name characters too.
  if (!std::all_of(candidate.begin(), candidate.end(), is_field_name_char)) return std::nullopt;
  return candidate;
}

bool is_output_limit_incomplete(std::string_view status, const std::optional<ResponseIncompleteDetails>& details) {
  if (status != "incomplete" || !details || !details->reason) return false;
  return *details->reason == "max_tokens" || *details->reason == "max_output_tokens";
}

std::optional<MessageContent> join_reasoning_texts(std::span<const SummaryText> summary,
                                                   const std::optional<std::string>& encrypted_content) {
  std::string thinking;
  for (std::size_t i = 0; i < summary.size(); ++i) {
    if (i > 0) thinking += '\n';
    thinking += summary[i].text;
  }
  // Encrypted content alone is enough for an item, which then has an empty thinking text.
  if (thinking.empty() && (!encrypted_content || encrypted_content->empty())) return std::nullopt;
  return ThinkingContent{std::move(thinking), encrypted_content.value_or(std::string())};
}

// The reader's result has two layers: an outer failure is a payload that could not be read and
// becomes the network error, an inner none is a payload to skip.
ParsedResponsesEvent parse_responses_stream_event(std::string_view payload) {
  auto event = read_responses_stream_event(payload);
  if (!event) return ProviderError::network_error(std::string(kDecodePrefix) + event.error());
  if (!*event) return IgnoredEvent{};
  return std::move(**event);
}

namespace {

// One instance must serve a whole answer, because ids have to be unique across message parts and
// function call items together.
class ToolCalls {
 public:
  std::expected<void, std::string> add(std::string_view id, std::string_view name, std::string_view arguments,
                                       std::vector<MessageContent>& out) {
    std::string clean_id = strip_tag_chars(id);
    // The cleaned id is compared, so two ids that differ only in tag characters collide. The set
    // keeps its own copy, which leaves clean_id free to be moved into the request below.
    if (!seen_.insert(clean_id).second)
      return std::unexpected(std::string("Responses tool calls contain duplicate ID after Unicode tag sanitization"));
    auto parsed = parse_tool_arguments_json(arguments);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    mcp::CallToolRequestParams call;
    call.name = strip_tag_chars(name);
    // Arguments that parse to something other than an object are replaced by an empty object, so a
    // call always carries an object.
    call.arguments = parsed->is_object() ? std::move(*parsed) : Json::object();
    out.push_back(ToolRequest{std::move(clean_id), std::move(call), std::nullopt, std::nullopt});
    return {};
  }

 private:
  std::unordered_set<std::string> seen_;
};

// Appends the parts in order and stops at the first tool call that fails. text_streamed holds back
// output text and refusals, since both reach the reader as deltas; reasoning and tool calls are
// added either way.
std::expected<void, std::string> message_content(const MessageItem& item, bool text_streamed, ToolCalls& calls,
                                                 std::vector<MessageContent>& out) {
  for (const auto& part : item.content) {
    if (const auto* text = std::get_if<OutputTextPart>(&part)) {
      auto clean = strip_unicode_tag_chars(text->text);
      if (!text_streamed && !clean.empty()) out.push_back(text_item(std::move(clean)));
    } else if (const auto* refusal = std::get_if<RefusalPart>(&part)) {
      auto clean = strip_unicode_tag_chars(refusal->refusal);
      if (!text_streamed && !clean.empty()) out.push_back(text_item(std::move(clean)));
    } else if (const auto* reasoning = std::get_if<ReasoningTextPart>(&part)) {
      auto clean = strip_unicode_tag_chars(reasoning->text);
      if (!clean.empty()) out.push_back(ThinkingContent{std::move(clean), std::string()});
    } else {
      const auto& call = std::get<ToolCallPart>(part);
      if (auto added = calls.add(call.id, call.name, call.arguments, out); !added) return added;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<MessageContent>, std::string> responses_output_to_content(
    std::span<const ResponseOutputItemInfo> items, bool text_streamed) {
  std::vector<MessageContent> out;
  ToolCalls calls;
  for (const auto& item : items) {
    if (const auto* reasoning = std::get_if<ReasoningItem>(&item)) {
      if (auto thinking = join_reasoning_texts(reasoning->summary, reasoning->encrypted_content))
        out.push_back(std::move(*thinking));
    } else if (const auto* message = std::get_if<MessageItem>(&item)) {
      if (auto done = message_content(*message, text_streamed, calls, out); !done)
        return std::unexpected(std::move(done.error()));
    } else {
      const auto& call = std::get<FunctionCallItem>(item);
      // call_id wins over the item's own id whenever it is present; the id is the fallback.
      const auto& id = call.call_id ? call.call_id : call.id;
      if (!id) return std::unexpected(std::string("Responses function_call output missing call_id and id"));
      if (auto added = calls.add(*id, call.name, call.arguments, out); !added)
        return std::unexpected(std::move(added.error()));
    }
  }
  return out;
}

Usage usage_from_responses_usage(const std::optional<responses::ResponseUsage>& record) {
  Usage usage;
  // Without a record the default Usage is returned; without details the two cache counts keep
  // their defaults.
  if (!record) return usage;
  usage.input_tokens = record->input_tokens;
  usage.output_tokens = record->output_tokens;
  usage.total_tokens = record->total_tokens;
  if (const auto& details = record->input_tokens_details) {
    usage.cache_read_input_tokens = details->cached_tokens;
    usage.cache_write_input_tokens = details->cache_write_tokens;
  }
  return usage;
}

namespace {

// The payload of one line, or none for a line that carries none.
std::optional<std::string_view> line_payload(std::string_view line) {
  // Also guards the front() call below, which needs a line that is not empty.
  if (zelvo_common::trim_whitespace(line).empty()) return std::nullopt;
  if (line.front() == ':') return std::nullopt;
  // The longer prefix has to be tested first: "data: [DONE]" must give "[DONE]" without a leading
  // space, or next() would not recognise the end marker.
  if (line.starts_with("data: ")) return line.substr(6);
  if (line.starts_with("data:")) return line.substr(5);
  const auto name = sse_field_name(line);
  if (name && *name != "data") return std::nullopt;
  // A line that is no field line is taken whole, so a bare {"type":"keepalive"} or [DONE] works
  // without the "data:" prefix.
  return line;
}

Usage usage_of(const ResponseMetadata& response) { return usage_from_responses_usage(response.usage); }

// A function call in a cut-off answer may have partial arguments, so it is kept only with the
// status "completed"; one without a status is dropped. Other items always stay.
bool kept_when_incomplete(const ResponseOutputItemInfo& item) {
  const auto* call = std::get_if<FunctionCallItem>(&item);
  return call == nullptr || (call->status && *call->status == "completed");
}

class ResponsesStream final : public MessageStream {
 public:
  explicit ResponsesStream(LineStreamPtr lines) : lines_(std::move(lines)) {}

  // Reads on until an event yields an item, so one call may consume many lines.
  asio::awaitable<std::optional<MessageStreamItem>> next() override {
    while (!ended_) {
      auto line = co_await lines_->next();
      if (!line) co_return finish();
      if (!*line) co_return fail(std::move(line->error()));
      // The payload is a view into line, which must stay alive until the event has been parsed.
      const auto payload = line_payload(**line);
      if (!payload) continue;
      if (*payload == "[DONE]") co_return finish();
      auto parsed = parse_responses_stream_event(*payload);
      if (auto* error = std::get_if<ProviderError>(&parsed)) co_return fail(std::move(*error));
      auto* event = std::get_if<ResponsesStreamEvent>(&parsed);
      if (event == nullptr) continue;
      if (auto item = handle(*event)) co_return item;
      // Closing events yield no item from handle(); they set completed_, and the final item is
      // built here without waiting for "[DONE]".
      if (completed_) co_return finish();
    }
    co_return std::nullopt;
  }

 private:
  // Events without a branch, such as keepalives and argument deltas, change nothing: the finished
  // item brings the full arguments.
  std::optional<MessageStreamItem> handle(const ResponsesStreamEvent& event) {
    if (const auto* created = std::get_if<ResponseCreated>(&event)) {
      started(created->response);
    } else if (const auto* progress = std::get_if<ResponseInProgress>(&event)) {
      started(progress->response);
    } else if (const auto* delta = std::get_if<OutputTextDelta>(&event)) {
      return text_delta(delta->delta);
    } else if (const auto* refusal = std::get_if<RefusalDelta>(&event)) {
      return text_delta(refusal->delta);
    } else if (const auto* done = std::get_if<OutputItemDone>(&event)) {
      items_.push_back(done->item);
    } else if (const auto* completed = std::get_if<ResponseCompleted>(&event)) {
      complete(completed->response, false);
    } else if (const auto* incomplete = std::get_if<ResponseIncomplete>(&event)) {
      complete(incomplete->response, true);
    } else if (const auto* failed = std::get_if<ResponseFailed>(&event)) {
      return fail(ProviderError::request_failed("Responses API failed: " + json_debug_notation(failed->error)));
    } else if (const auto* error = std::get_if<ErrorEvent>(&event)) {
      return fail(ProviderError::request_failed("Responses API error: " + json_debug_notation(error->error)));
    }
    return std::nullopt;
  }

  void started(const ResponseMetadata& response) {
    response_id_ = response.id;
    model_ = response.model;
  }

  std::optional<MessageStreamItem> text_delta(std::string_view delta) {
    // Tells finish() to leave text out of the final message, which would otherwise repeat it.
    text_streamed_ = true;
    auto text = strip_tag_chars(delta);
    if (text.empty()) return std::nullopt;
    Message message = new_assistant_message();
    message.id = response_id_;
    message.content.push_back(text_item(std::move(text)));
    return MessageStreamItem(StreamDelta{std::move(message), std::nullopt});
  }

  void complete(const ResponseMetadata& response, bool incomplete) {
    ProviderUsage usage;
    // The model named when the response started takes precedence over the one in the closing
    // event.
    usage.model = model_ ? *model_ : response.model;
    usage.usage = usage_of(response);
    std::string reason = response.status;
    if (incomplete && response.incomplete_details && response.incomplete_details->reason)
      reason = *response.incomplete_details->reason;
    usage.finish_reasons = std::vector<std::string>{std::move(reason)};
    usage.response_id = response.id;
    usage_ = std::move(usage);
    if (incomplete) limit_reached_ = is_output_limit_incomplete(response.status, response.incomplete_details);
    // The closing output replaces the items gathered so far; appending would repeat them, and
    // repeated tool-call ids fail the conversion. An empty output leaves the gathered items in
    // place.
    if (!response.output.empty()) {
      items_.clear();
      for (const auto& item : response.output)
        if (!incomplete || kept_when_incomplete(item)) items_.push_back(item);
    }
    completed_ = true;
  }

  std::optional<MessageStreamItem> fail(ProviderError error) {
    release();
    return MessageStreamItem(std::unexpected(std::move(error)));
  }

  // The one finishing step: at most one item, then the end.
  std::optional<MessageStreamItem> finish() {
    release();
    // If the conversion fails, the error is the final item and the gathered usage is not
    // delivered.
    auto content = responses_output_to_content(items_, text_streamed_);
    if (!content) return MessageStreamItem(std::unexpected(ProviderError::execution_error(std::move(content.error()))));
    if (!content->empty()) {
      Message message = new_assistant_message();
      message.id = response_id_;
      message.content = std::move(*content);
      message.metadata.output_token_limit_reached = limit_reached_;
      return MessageStreamItem(StreamDelta{std::move(message), std::move(usage_)});
    }
    // With no content, a reached limit still gives a message, and otherwise known usage goes out
    // without one.
    if (limit_reached_) return MessageStreamItem(StreamDelta{chat::output_limit_message(response_id_), std::move(usage_)});
    if (usage_) return MessageStreamItem(StreamDelta{std::nullopt, std::move(usage_)});
    return std::nullopt;
  }

  // ended_ must be set together with the reset, as next() dereferences lines_ whenever ended_ is
  // false.
  void release() {
    ended_ = true;
    lines_.reset();
  }

  LineStreamPtr lines_;
  bool ended_ = false;
  bool completed_ = false;
  std::optional<std::string> response_id_;
  std::optional<std::string> model_;
  bool text_streamed_ = false;
  // Filled by finished-item events, so an answer whose lines stop before a closing event still
  // yields its finished items.
  std::vector<ResponseOutputItemInfo> items_;
  std::optional<ProviderUsage> usage_;
  bool limit_reached_ = false;
};

}  // namespace

MessageStreamPtr responses_stream_to_messages(LineStreamPtr lines) {
  return std::make_unique<ResponsesStream>(std::move(lines));
}

}  // namespace zelvo_provider_types
