#pragma once

// The payload of one "data:" line of a streamed chat-completions answer: a chunk, something to
// skip, or an error object some servers and gateways send mid-stream, in shapes of their own.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/formats/openai_records.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types::chat {

// The rest of a line that begins with "data:" (exactly so), trimmed; none for any other line.
std::optional<std::string_view> strip_data_prefix(std::string_view line);

struct SkipPayload {
  bool operator==(const SkipPayload&) const = default;
};
using StreamPayload = std::variant<StreamingChunk, SkipPayload, ProviderError>;

// A chunk; skip; a ServerError for an error object; a NetworkError for a payload that does not
// read.
StreamPayload parse_stream_chunk(std::string_view payload);

// The readable text of an error value ("msg" or "message" of objects, lists joined with "; "),
// cut to 500 characters; none when it is empty.
std::optional<std::string> error_text_from_value(const nlohmann::ordered_json& value);

}  // namespace zelvo_provider_types::chat
