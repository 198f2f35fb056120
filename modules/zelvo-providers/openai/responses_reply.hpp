#pragma once

// A complete (not streamed) Responses API reply: the record it is read into, the token usage it
// reports and the assistant message built from its output items.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/formats/openai_responses_records.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

namespace zelvo_providers {

struct ResponsesApiResponse {
  std::string id;
  std::string object;
  std::int64_t created_at = 0;
  std::string status;
  std::string model;
  std::vector<zelvo_provider_types::responses::ResponseOutputItemInfo> output;
  std::optional<zelvo_provider_types::responses::ResponseReasoningInfo> reasoning;
  std::optional<zelvo_provider_types::responses::ResponseUsage> usage;
  bool operator==(const ResponsesApiResponse&) const = default;
};

// Members are read in the object's order (unknown ones skipped) and the first bad value ends the
// read; then the first missing one of id, object, status, model and output. Also the array of
// all eight values. Errors are the reading layer's texts ("missing field `object`", "invalid
// type: floating point `1.5`, expected i64", ...).
std::expected<ResponsesApiResponse, std::string> parse_responses_api_response(const nlohmann::ordered_json& value);

// The counts of `usage`; all absent without it.
zelvo_provider_types::Usage usage_from_responses_reply(const ResponsesApiResponse& reply);

// The assistant message of the output items (reasoning, text, tool calls), created now.
std::expected<zelvo_provider_types::Message, std::string> responses_reply_to_message(const ResponsesApiResponse& reply);

}  // namespace zelvo_providers
