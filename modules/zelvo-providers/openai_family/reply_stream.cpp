/*
 * Turns provider responses into message streams that carry the request id and write to the request
 * log. For a streamed body the id is taken from the headers, the body runs through the line
 * splitter and a format parser, and ReplyStream wraps the parsed items. A complete reply is
 * converted at once and handed out as a one-item stream. Errors that come from the reply itself
 * get the id through append_request_id. The helpers at the end work on plain JSON and need no
 * stream.
 */
#include "zelvo-providers/openai_family/reply_stream.hpp"

#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/formats/openai_records.hpp"
#include "zelvo-provider-types/formats/openai_response.hpp"
#include "zelvo-provider-types/formats/openai_responses_stream.hpp"
#include "zelvo-provider-types/formats/openai_stream.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-providers/http_status.hpp"

namespace zelvo_providers {

namespace {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;
using pt::MessageStreamItem;

// The parsed items of a reply, stamped with the request id, logged, and ended after the first
// failure.
class ReplyStream final : public pt::MessageStream {
 public:
  ReplyStream(MessageStreamPtr parsed, std::optional<std::string> request_id, std::optional<RequestLogWriter> log)
      : parsed_(std::move(parsed)), request_id_(std::move(request_id)), log_(std::move(log)) {}

  boost::asio::awaitable<std::optional<MessageStreamItem>> next() override {
    if (finished_) co_return std::nullopt;
    // The error went out on the previous call, so this call reports the end without polling the
    // parser again.
    if (failed_) {
      finish();
      co_return std::nullopt;
    }
    auto item = co_await parsed_->next();
    if (!item) {
      finish();
      co_return std::nullopt;
    }
    if (!*item) {
      // Only the flag is set here; the parser and the log entry stay alive until the next poll or
      // until the stream is destroyed.
      failed_ = true;
      co_return std::unexpected(append_request_id(std::move(item->error()), request_id_));
    }
    auto& delta = **item;
    // The id is copied, not moved, because more than one item may carry usage and a later error
    // needs it too.
    if (delta.usage) delta.usage->request_id = request_id_;
    std::optional<ordered_json> data;
    if (delta.message) data = zelvo_common::to_json_value(*delta.message);
    std::optional<pt::Usage> counts;
    if (delta.usage) counts = delta.usage->usage;
    // An item that cannot be logged is withheld: the caller gets the logging error in its place,
    // and the next poll ends the stream.
    if (auto written = pt::request_log_write_response(log_, data, counts); !written) {
      failed_ = true;
      co_return std::unexpected(provider_error_from_conversion(std::move(written.error())));
    }
    co_return std::move(*item);
  }

 private:
  // Drops the parser chain and the log entry early instead of waiting for the destructor.
  // finished_ must be set with it, as it is what keeps next() from using the empty parsed_
  // pointer.
  void finish() {
    finished_ = true;
    parsed_.reset();
    log_.reset();
  }

  MessageStreamPtr parsed_;
  std::optional<std::string> request_id_;
  std::optional<RequestLogWriter> log_;
  bool failed_ = false;
  bool finished_ = false;
};

// The text of the variant that the suffix goes into; none for the variants never decorated.
std::string* suffix_target(pt::ProviderError::Value& value) {
  // Picks the member by shape, so a new variant with neither details nor message fails to compile
  // here. The returned pointer aims into the caller's variant and is valid only while that variant
  // is unchanged.
  return std::visit(
      [](auto& value) -> std::string* {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, pt::ProviderError::NotConfigured> ||
                      std::is_same_v<T, pt::ProviderError::MissingApiKey>) {
          return nullptr;
        } else if constexpr (requires { value.details; }) {
          return &value.details;
        } else {
          return &value.message;
        }
      },
      value);
}

}  // namespace

MessageStreamPtr reply_stream_over(MessageStreamPtr parsed, std::optional<std::string> request_id,
                                   std::optional<RequestLogWriter> log) {
  return std::make_unique<ReplyStream>(std::move(parsed), std::move(request_id), std::move(log));
}

MessageStreamPtr into_message_stream(ProviderResponse response, std::optional<RequestLogWriter> log) {
  // Must be read first, since the next line moves the whole response into the body reader.
  auto request_id = response_request_id(response.http.headers);
  auto parsed = pt::chat::parse_openai_stream(pt::response_lines(response_body_chunks(std::move(response))));
  return reply_stream_over(std::move(parsed), std::move(request_id), std::move(log));
}

MessageStreamPtr into_message_stream_b(ProviderResponse response, std::optional<RequestLogWriter> log) {
  auto request_id = response_request_id(response.http.headers);
  auto parsed = pt::responses_stream_to_messages(pt::response_lines(response_body_chunks(std::move(response))));
  return reply_stream_over(std::move(parsed), std::move(request_id), std::move(log));
}

MessageStreamPtr boxed_response_stream(Message message, ProviderUsage usage) {
  return pt::single_message_stream(std::move(message), std::move(usage));
}

boost::asio::awaitable<std::expected<MessageStreamPtr, pt::ProviderError>> complete_chat_reply(
    ProviderResponse response, const pt::ModelConfig& model, std::optional<RequestLogWriter> log) {
  // Copied out before the response is moved away, because both error paths and the usage record
  // below need it.
  const auto request_id = response_request_id(response.http.headers);
  auto reply = co_await handle_json_response(std::move(response));
  if (!reply) co_return std::unexpected(append_request_id(std::move(reply.error()), request_id));
  auto message = co_await pt::chat::response_to_message_openai(*reply);
  if (!message) {
    co_return std::unexpected(
        append_request_id(pt::ProviderError::request_failed("Failed to parse message: " + message.error()), request_id));
  }
  const auto usage_member = reply->find("usage");
  // A reply without usage is handled like one whose usage is null, so the two conversions below
  // are given a value either way.
  const ordered_json usage_json = usage_member != reply->end() ? *usage_member : ordered_json(nullptr);
  const pt::Usage counts = pt::chat::usage_from_openai_json(usage_json);
  ProviderUsage usage = pt::chat::usage_with_reported_cost(model.model_name, counts, usage_json, std::nullopt);
  usage.request_id = request_id;
  record_reply_details(usage, *reply);
  if (auto written = pt::request_log_write_response(log, zelvo_common::to_json_value(*message), counts); !written) {
    co_return std::unexpected(provider_error_from_conversion(std::move(written.error())));
  }
  co_return boxed_response_stream(std::move(*message), std::move(usage));
}

pt::ProviderError append_request_id(pt::ProviderError error, const std::optional<std::string>& request_id) {
  if (!request_id) return error;
  // The suffix goes into a copy, which lets the original error be returned untouched when nothing
  // is to be added.
  pt::ProviderError::Value value = error.value();
  std::string* text = suffix_target(value);
  // With the id req_7, the text "Bad gateway" becomes "Bad gateway (provider request id: req_7)".
  // A second pass finds the marker and changes nothing, so layers may call this repeatedly.
  if (text == nullptr || text->find(kRequestIdMarker) != std::string::npos) return error;
  text->append(kRequestIdMarker).append(*request_id).append(")");
  return pt::ProviderError(std::move(value));
}

void record_reply_details(ProviderUsage& usage, const ordered_json& reply) {
  // For a reply that is not an object, id is only a placeholder; the is_object() test in the
  // condition below keeps it from being read.
  const auto id = reply.is_object() ? reply.find("id") : reply.end();
  if (reply.is_object() && id != reply.end() && id->is_string()) {
    usage.response_id = id->get<std::string>();
  } else {
    usage.response_id.reset();
  }
  if (!reply.is_object()) return;
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array()) return;
  std::vector<std::string> reasons;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    const auto reason = choice.find("finish_reason");
    // Choices without a text reason leave no gap: "stop", null and "length" give two entries,
    // "stop" and "length".
    if (reason != choice.end() && reason->is_string()) reasons.push_back(reason->get<std::string>());
  }
  if (!reasons.empty()) usage.finish_reasons = std::move(reasons);
}

void strip_reasoning_input_items(ordered_json& body) {
  if (!body.is_object()) return;
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return;
  ordered_json kept = ordered_json::array();
  for (auto& item : *input) {
    const auto type = item.is_object() ? item.find("type") : item.end();
    const bool reasoning = item.is_object() && type != item.end() && type->is_string() &&
                           type->get_ref<const std::string&>() == "reasoning";
    // Kept items are moved in their original order, leaving empty shells in the old array, which
    // is replaced as a whole after the loop.
    if (!reasoning) kept.push_back(std::move(item));
  }
  *input = std::move(kept);
}

}  // namespace zelvo_providers
