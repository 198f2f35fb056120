#pragma once

// The pieces of the OpenAI provider's streaming turn: which API a call goes to (chat completions
// or the Responses API), the model description of a custom definition's model, the adjustments
// that OpenAI-compatible services need, and the prompt-cache key. The turn itself is
// OpenAiProvider::stream.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-providers/openai/openai_provider.hpp"

namespace zelvo_providers {

enum class OpenAiRoute { ChatCompletions, Responses };

// Every trailing "/" removed; a path that starts with "/" keeps one ("/", "///" give "/").
std::string normalize_base_path(std::string_view path);
// The normalized path (ASCII lower case) ends with "responses" or contains "/responses".
bool path_is_responses(std::string_view path);
// The normalized path (ASCII lower case) contains "chat/completions".
bool path_is_chat_completions(std::string_view path);

// The route of one call: chat completions for "nearai" and "pleumrouter"; the Responses API for
// the official endpoint's default path; then by the path, and by the model name where the path
// says nothing (or is the default path of another server).
OpenAiRoute choose_openai_route(const OpenAiProviderSettings& provider, std::string_view model_name);

// Whole-name wildcard match, ASCII case ignored: "*" any run of characters, "?" exactly one.
bool model_pattern_matches(std::string_view pattern, std::string_view model_name);

// The description an override gives a model that no static entry lists: its context limit,
// reasoning flag, thinking-preservation format and request parameters.
ModelInfo model_info_from_override(const ModelOverride& override_entry, std::string_view model_name);

// The static entry with exactly that name, else the first override whose pattern matches.
std::optional<ModelInfo> chat_model_description(const OpenAiProviderSettings& provider, std::string_view model_name);

// The member "prompt_cache_key" with the session id, when the provider has a source that yields
// a non-empty id and the body has no such member yet.
void apply_prompt_cache_key(const OpenAiProviderSettings& provider, nlohmann::ordered_json& body);

// The adjustments a chat-completions body gets for the services that differ from OpenAI's
// (token-limit name, tool streaming, reasoning effort, developer roles), by provider name.
void apply_chat_service_adjustments(std::string_view provider_name, const ModelConfig& model,
                                    nlohmann::ordered_json& body);

}  // namespace zelvo_providers
