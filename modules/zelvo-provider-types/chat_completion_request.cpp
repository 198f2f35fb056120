/*
 * Reads loopback chat requests from JSON by means of one member table per record. The text reader
 * passes the parsed body to the request reader, which follows the request's table and, for each
 * message, the message's table. The tables have deduced return types, so they must be defined
 * before the readers that use them.
 */
#include "zelvo-provider-types/chat_completion_request.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types::loopback {

constexpr auto describe(zelvo_common::Described<OpenAiMessage>) {
  using namespace zelvo_common::table;
  return record<OpenAiMessage>("struct OpenAiMessage", required("role", &OpenAiMessage::role),
                               defaulted("content", &OpenAiMessage::content))
      .array_form(1);
}

constexpr auto describe(zelvo_common::Described<ChatCompletionRequest>) {
  using namespace zelvo_common::table;
  using R = ChatCompletionRequest;
  // Entry order is also the order of the array form, so reordering changes which arrays are
  // accepted. The 2 lets an array stop after `messages`: ["m", []] is enough.
  return record<R>("struct ChatCompletionRequest", required("model", &R::model), required("messages", &R::messages),
                   optional("temperature", &R::temperature), optional("max_tokens", &R::max_tokens),
                   optional("stream", &R::stream), optional("user", &R::user))
      .array_form(2);
}

zelvo_common::ReadResult<OpenAiMessage> read_openai_message(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<OpenAiMessage>(node);
}

zelvo_common::ReadResult<ChatCompletionRequest> read_chat_completion_request(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ChatCompletionRequest>(node);
}

std::expected<ChatCompletionRequest, std::string> chat_completion_request_from_json(std::string_view body) {
  return zelvo_common::read_from_text(body, read_chat_completion_request);
}

}  // namespace zelvo_provider_types::loopback
