/*
 * Turns the JSON of a complete reply into a typed record, and that record into token counts or an
 * assistant message. The record description decides which members must be present and which reader
 * handles each nested value. Parsing comes first; the two conversions then take the record by
 * const reference and do not depend on each other. Parsing and message building can fail and hand
 * back plain text, while the usage conversion has no error path.
 */
#include "zelvo-providers/openai/responses_reply.hpp"

#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-provider-types/formats/openai_responses_stream.hpp"

namespace zelvo_providers {

namespace responses = zelvo_provider_types::responses;

namespace {

// Binds the item reader to the list reader, so that the record description can pass one function
// taking a single node.
zelvo_common::ReadResult<std::vector<responses::ResponseOutputItemInfo>> read_output(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_list<responses::ResponseOutputItemInfo>(node, responses::read_response_output_item);
}

}  // namespace

constexpr auto describe(zelvo_common::Described<ResponsesApiResponse>) {
  using namespace zelvo_common::table;
  using R = ResponsesApiResponse;
  return record<R>("struct ResponsesApiResponse", required("id", &R::id), required("object", &R::object),
                   defaulted("created_at", &R::created_at), required("status", &R::status),
                   required("model", &R::model), required("output", &R::output).read_with(read_output),
                   optional("reasoning", &R::reasoning).read_with(responses::read_complete_reasoning_info),
                   optional("usage", &R::usage).read_with(responses::read_complete_response_usage))
      .array_form();
}

std::expected<ResponsesApiResponse, std::string> parse_responses_api_response(const nlohmann::ordered_json& value) {
  const auto document = zelvo_common::JsonNode::from_json(value);
  auto read = zelvo_common::read_described<ResponsesApiResponse>(document);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

zelvo_provider_types::Usage usage_from_responses_reply(const ResponsesApiResponse& reply) {
  return zelvo_provider_types::usage_from_responses_usage(reply.usage);
}

std::expected<zelvo_provider_types::Message, std::string> responses_reply_to_message(const ResponsesApiResponse& reply) {
  auto content = zelvo_provider_types::responses_output_to_content(reply.output, false);
  if (!content) return std::unexpected(std::move(content.error()));
  auto message = zelvo_provider_types::new_assistant_message();
  // The message is moved through each call and assigned back, so content is added in output order.
  // An empty output leaves the new assistant message as it was created.
  for (auto& item : *content) message = zelvo_provider_types::message_with_content(std::move(message), std::move(item));
  return message;
}

}  // namespace zelvo_providers
