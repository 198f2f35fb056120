#pragma once

// Prompt-cache marks for chat-completions request bodies: services that cache a request prefix
// up to a content part marked {"cache_control": {"type": "ephemeral"}} get at most four such
// marks — the latest cacheable message, one earlier message outside the cache look-back window,
// the system message and the last tool. Whether a provider and model take marks is the caller's
// decision.

#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_provider_types {

// How a provider and model take prompt caching: 0 means the request carries explicit marks;
// 1 to 3 are the kinds that cache on their own or not at all, which no caller tells apart yet.
int prompt_cache_style(std::string_view provider_id, std::string_view model_id);
// True when the request parameter "disable_prompt_cache" is the JSON boolean true.
bool prompt_cache_disabled(const ModelConfig& settings);

// Adds the marks to a finished request body in place; nothing else in it changes.
void apply_prompt_cache_marks(nlohmann::ordered_json& body);

// Whether a message's content can carry a mark: non-blank text, or content parts whose last is
// an image or a non-blank text.
bool is_cacheable_message(const nlohmann::ordered_json& message);

// Marks a cacheable message's last content part, turning string content into one text part;
// leaves any other message alone.
void mark_message_for_cache(nlohmann::ordered_json& message);

}  // namespace zelvo_provider_types
