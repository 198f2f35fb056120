#pragma once

// Prompt-cache marks for chat-completions request bodies: services that cache a request prefix
// up to a content part marked {"cache_control": {"type": "ephemeral"}} get at most four such
// marks — the latest cacheable message, one earlier message outside the cache look-back window,
// the system message and the last tool. Whether a provider and model take marks is the caller's
// decision.

#include <nlohmann/json.hpp>

namespace zelvo_provider_types {

// Adds the marks to a finished request body in place; nothing else in it changes.
void apply_prompt_cache_marks(nlohmann::ordered_json& body);

// Whether a message's content can carry a mark: non-blank text, or content parts whose last is
// an image or a non-blank text.
bool is_cacheable_message(const nlohmann::ordered_json& message);

// Marks a cacheable message's last content part, turning string content into one text part;
// leaves any other message alone.
void mark_message_for_cache(nlohmann::ordered_json& message);

}  // namespace zelvo_provider_types
