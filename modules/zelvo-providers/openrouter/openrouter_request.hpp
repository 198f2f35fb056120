#pragma once

// Adjustments of a chat-completions body before it goes to the OpenRouter routing service: the
// "reasoning" object in place of "reasoning_effort", the reasoning details Gemini models need on
// assistant messages, and the rewrite of JSON Schema "$ref" keys in tool results that Gemini
// models refuse. Each works on the body in place and never fails; members are set only where the
// body or the message is a JSON object.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_providers::openrouter {

// Moves the settings' thinking effort from "reasoning_effort" into OpenRouter's "reasoning"
// object. True exactly when this call switched reasoning off ({"enabled": false}).
bool map_openrouter_reasoning(nlohmann::ordered_json& body, const zelvo_provider_types::ModelConfig& settings);

// Per assistant message the agent sees and that has content, the first "reasoning_details" array
// kept on one of its tool requests (none when no request has one).
std::vector<std::optional<nlohmann::ordered_json>> collect_reasoning_details(
    std::span<const zelvo_provider_types::Message> messages);
// Gives the body's assistant messages, in order, the collected arrays.
void attach_reasoning_details(nlohmann::ordered_json& body, std::span<const zelvo_provider_types::Message> messages);

// Replaces every "$ref" key in the text content of tool messages by a placeholder word that the
// tool results do not already use, and puts a note saying how to read it in front.
void rewrite_gemini_refs(nlohmann::ordered_json& body);

// Adds every "dollar_ref" in the text (with a directly following "_" and digits) to `words`,
// once as written and once with its \uXXXX escapes decoded.
void collect_placeholder_words(std::string_view text, std::set<std::string>& words);

// One logical character of JSON-encoded text: a \uXXXX escape naming a scalar value (not a
// surrogate), or else the UTF-8 character at `pos`.
struct JsonTextChar {
  char32_t value = 0;
  std::size_t next = 0;  // byte position after it
  bool escaped = false;  // written as a \uXXXX escape
};
// None at the end of the text and at an escape that does not decode.
std::optional<JsonTextChar> read_json_text_char(std::string_view text, std::size_t pos);

}  // namespace zelvo_providers::openrouter
