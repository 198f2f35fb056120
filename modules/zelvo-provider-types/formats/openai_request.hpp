#pragma once

// The body of one chat-completions request: per model, how the system prompt is introduced, which
// token-limit key is sent, whether a temperature is, which reasoning effort is asked for, and how
// the free request parameters of the model settings are merged in. Also the test whether a model
// is an OpenAI reasoning model and the tools as chat-completions function tools.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/formats/openai_chat.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_provider_types {

// A Grok model that reasons: the lower-cased name begins with "grok-4.5", "grok-4.3" or
// "grok-3-mini".
bool grok_reasoning_model(std::string_view model);

// The effort text a Grok reasoning model takes for an effort level.
std::string grok_reasoning_effort(std::string_view model, ThinkingEffort effort);

// The effort text an OpenAI model takes for an effort level: the first of the level's preferences
// that the model's registry entry lists; "low", "medium" or "high" for a model the registry does
// not describe; none when the entry lists none of the preferences.
std::optional<std::string> supported_reasoning_effort(std::string_view model, ThinkingEffort effort);
// The same against a registry of the caller's.
std::optional<std::string> supported_reasoning_effort(const CanonicalModelRegistry& registry, std::string_view model,
                                                      ThinkingEffort effort);

// Whether the model (a base name without effort suffix) is an OpenAI reasoning model: never for a
// registry entry of another provider; else the settings' `reasoning`, the entry's flag, and last
// the reasoning-family name pattern.
bool is_openai_reasoning_model(const ModelConfig& config, std::string_view model);
bool is_openai_reasoning_model(const CanonicalModelRegistry& registry, const ModelConfig& config,
                               std::string_view model);

}  // namespace zelvo_provider_types

namespace zelvo_provider_types::chat {

// The request parameters a chat-completions body never takes from the model settings.
inline constexpr std::string_view kReservedRequestParams[] = {
    "model",       "messages", "stream", "stream_options", "thinking_effort", "cache_ttl", "disable_prompt_cache",
    "emit_clear_thinking", "preserve_thinking_context", "preserve_unsigned_thinking"};

// The tools as {"type": "function", "function": {name, description (null without one),
// parameters, "strict": false}}; "Duplicate tool name: <name>" for a name given twice.
std::expected<std::vector<nlohmann::ordered_json>, std::string> format_tools_openai(std::span<const mcp::Tool> tools);

// Each tool's parameter schema gets "type": "object" when it has no type, then the OpenAI schema
// rewrite.
void normalize_tool_parameters(std::vector<nlohmann::ordered_json>& tools);

// The body with `model_to_write` as "model", the model classified by `model_to_classify` (its
// effort suffix split off first).
std::expected<nlohmann::ordered_json, std::string> assemble_chat_completions_body(
    const ModelConfig& config, std::string_view model_to_write, std::string_view model_to_classify,
    std::string_view system_prompt, std::span<const Message> messages, std::span<const mcp::Tool> tools,
    ImageFormat image_format, bool stream, const MessageFormatOptions& options);

// The body for the settings' model: its base name (effort suffix split off) is written.
std::expected<nlohmann::ordered_json, std::string> build_openai_chat_request(
    const ModelConfig& config, std::string_view system_prompt, std::span<const Message> messages,
    std::span<const mcp::Tool> tools, ImageFormat image_format, bool stream, const MessageFormatOptions& options);

// The body of the providers that speak chat completions without wishes of their own: earlier
// reasoning sent back, pictures when the model settings say the model sees them.
std::expected<nlohmann::ordered_json, std::string> create_openai_request(
    const ModelConfig& config, std::string_view system_prompt, std::span<const Message> messages,
    std::span<const mcp::Tool> tools, ImageFormat image_format, bool stream);
// The messages for a local chat template: reasoning kept, no pictures, no folding, no system
// message.
std::vector<nlohmann::ordered_json> format_messages_for_local_inference(std::span<const Message> messages,
                                                                        ImageFormat image_format);

}  // namespace zelvo_provider_types::chat
