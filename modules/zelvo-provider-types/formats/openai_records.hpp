#pragma once

// The records a streamed chat-completions chunk is read into, and the cost a chat-completions
// server reports with its usage. The records are only read, never written back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo-provider-types/message_stream.hpp"

namespace zelvo_provider_types::chat {

// One element of an array "content".
struct ContentBlockPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> thought_signature;  // "thoughtSignature"
  bool operator==(const ContentBlockPart&) const = default;
};

// "content": a text, or a list of parts.
using DeltaContentBlock = std::variant<std::string, std::vector<ContentBlockPart>>;

struct DeltaToolCallFunction {
  std::optional<std::string> name;
  std::string arguments;  // a fragment of the arguments' JSON text; missing or null: empty
  bool operator==(const DeltaToolCallFunction&) const = default;
};

struct DeltaToolCall {
  std::optional<std::string> id;
  DeltaToolCallFunction function;
  std::optional<std::int32_t> index;
  std::optional<std::string> type;
  // Every other key of the tool-call object, in the order it came.
  nlohmann::ordered_json extra_fields = nlohmann::ordered_json::object();
  bool operator==(const DeltaToolCall&) const = default;
};

struct Delta {
  std::optional<DeltaContentBlock> content;
  std::optional<std::string> role;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  std::optional<std::vector<nlohmann::ordered_json>> reasoning_details;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
  bool operator==(const Delta&) const = default;
};

struct StreamingChoice {
  Delta delta;
  std::optional<std::int32_t> index;
  std::optional<std::string> finish_reason;  // an empty text counts as none
  bool operator==(const StreamingChoice&) const = default;
};

struct StreamingChunk {
  std::vector<StreamingChoice> choices;
  std::optional<std::int64_t> created;
  std::optional<std::string> id;
  std::optional<nlohmann::ordered_json> usage;  // as received
  std::optional<std::string> model;
  bool operator==(const StreamingChunk&) const = default;
};

// The chunk of one event; the first violation fails the whole read, in the JSON reader's words.
zelvo_common::ReadResult<StreamingChunk> read_streaming_chunk(const nlohmann::ordered_json& value);
zelvo_common::ReadResult<StreamingChunk> read_streaming_chunk(const zelvo_common::JsonNode& value);

// The usage of one reply with the cost the server reported under "cost" of `usage_object` (a
// finite, non-negative number), else `fallback_cost`; either is marked provider_reported.
ProviderUsage usage_with_reported_cost(std::string model, Usage usage, const nlohmann::ordered_json& usage_object,
                                       std::optional<double> fallback_cost);

// The token counts of a "usage" object in any of the families' names (OpenAI, the cache names
// of the Messages API, Ollama's counters), from a whole response or chunk or the object itself.
Usage usage_from_openai_json(const nlohmann::ordered_json& value);

// Whether the usage object has a "cost" that counts (a finite, non-negative number).
bool has_reported_cost(const nlohmann::ordered_json& usage_object);

// The usage record of a streamed chunk: none without usage, without a model name (the chunk's,
// else `fallback_model`) or without an output count.
std::optional<ProviderUsage> stream_usage(const StreamingChunk& chunk, std::optional<std::string_view> fallback_model);

}  // namespace zelvo_provider_types::chat
