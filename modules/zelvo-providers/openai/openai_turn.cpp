/*
 * Runs one conversation turn of the provider: picks the chat-completions or the Responses API,
 * builds the JSON body, sends it and turns the reply into a message stream. On the chat route the
 * body passes through the model description's parameters and then the per-service adjustments. On
 * the Responses route it goes to `send_responses_body`, which can send a second time. On both
 * routes the request is logged after the last change to the body and before it is sent, and the
 * log writer then travels with the reply. The provider's settings are only read here, so what a
 * turn changes lives in its own body and log.
 */
#include "zelvo-providers/openai/openai_turn.hpp"

#include <array>
#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/openai_records.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/formats/openai_responses.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo-providers/openai/responses_reply.hpp"
#include "zelvo-providers/openai_family/reply_stream.hpp"

namespace zelvo_providers {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;
using pt::ProviderError;

namespace {

using StreamResult = std::expected<pt::MessageStreamPtr, ProviderError>;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// The vision switch of a call: the static entry's flag when it sets one, else the settings'.
bool vision_for(const OpenAiProviderSettings& provider, const ModelConfig& model) {
  if (provider.models) {
    // A matching entry that leaves the flag unset does not end the search, so a later entry of the
    // same name can still decide.
    for (const auto& entry : *provider.models) {
      if (entry.name == model.model_name && entry.supports_vision) return *entry.supports_vision;
    }
  }
  return model.supports_vision.value_or(false);
}

// Model parameters that never come from a model description.
constexpr std::array<std::string_view, 4> kChatReservedParams{"model", "stream", "messages", "stream_options"};

// Writes a description's parameters over the built body: a key that is already there is replaced,
// a new one is added. The reserved keys are skipped, because replacing them would change the
// model, the conversation or the streaming mode that the rest of the turn relies on.
void copy_request_params(const ordered_json& params, ordered_json& body) {
  if (!params.is_object() || !body.is_object()) return;
  for (const auto& [key, value] : params.items()) {
    if (std::find(kChatReservedParams.begin(), kChatReservedParams.end(), key) != kChatReservedParams.end()) continue;
    body[key] = value;
  }
}

// The logger is looked up once, on first use; the static keeps it alive, so the returned reference
// stays valid.
spdlog::logger& openai_log() {
  static const auto logger = zelvo_common::log_target("zelvo_providers::openai");
  return *logger;
}

// The response line of a complete reply: the message as JSON (null when it cannot be written)
// and its counts.
std::expected<void, ProviderError> log_complete_reply(std::optional<pt::RequestLogWriter>& log,
                                                      const pt::Message& message, const pt::Usage& counts) {
  // A message that cannot be written as JSON is logged as null and the turn goes on, whereas a
  // failure to write the log entry itself is returned and ends the turn.
  std::optional<ordered_json> data;
  try {
    data = zelvo_common::to_json_value(message);
  } catch (const std::exception&) {
    data = ordered_json(nullptr);
  }
  if (auto written = pt::request_log_write_response(log, data, counts); !written) {
    return std::unexpected(provider_error_from_conversion(std::move(written.error())));
  }
  return {};
}

// A complete Responses API reply as the one item of a stream.
asio::awaitable<StreamResult> complete_responses_reply(ProviderResponse response, const ModelConfig& model,
                                                       std::optional<pt::RequestLogWriter> log) {
  // Read before `response` is moved into the JSON handler, since the later errors and the usage
  // record all need this id.
  const auto request_id = response_request_id(response.http.headers);
  auto body = co_await handle_json_response(std::move(response));
  if (!body) co_return std::unexpected(append_request_id(std::move(body.error()), request_id));
  auto reply = parse_responses_api_response(*body);
  if (!reply) {
    co_return std::unexpected(append_request_id(
        ProviderError::execution_error("Failed to parse responses API response: " + reply.error()), request_id));
  }
  auto message = responses_reply_to_message(*reply);
  if (!message) {
    co_return std::unexpected(append_request_id(ProviderError::execution_error(message.error()), request_id));
  }
  const pt::Usage counts = usage_from_responses_reply(*reply);
  // A missing "usage" member becomes JSON null, so the cost step below always gets a value.
  const auto usage_member = body->is_object() ? body->find("usage") : body->end();
  const ordered_json usage_json = usage_member != body->end() ? *usage_member : ordered_json(nullptr);
  pt::ProviderUsage usage = pt::chat::usage_with_reported_cost(model.model_name, counts, usage_json, std::nullopt);
  usage.request_id = request_id;
  usage.response_id = reply->id;
  // The reason for an incomplete reply takes precedence over the status: with
  // {"incomplete_details":{"reason":"max_output_tokens"}} the finish reason is
  // "max_output_tokens"; without a string there, it is the reply's own status.
  const auto reason = body->value(ordered_json::json_pointer("/incomplete_details/reason"), ordered_json(nullptr));
  usage.finish_reasons = std::vector<std::string>{reason.is_string() ? reason.get<std::string>() : reply->status};
  // Logging comes before the return because the message is moved into the stream there.
  if (auto logged = log_complete_reply(log, *message, counts); !logged) co_return std::unexpected(logged.error());
  co_return boxed_response_stream(std::move(*message), std::move(usage));
}

}  // namespace

// --- route choice ------------------------------------------------------------------------------------

std::string normalize_base_path(std::string_view path) {
  // Drops trailing slashes only: "v1/responses//" becomes "v1/responses", and a path made only of
  // slashes becomes "/". A leading slash and the letter case are kept, so callers that ignore case
  // lower the result themselves.
  std::string out(path);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() && path.starts_with('/')) return "/";
  return out;
}

// Accepts "responses", "v1/responses" and "v1/Responses/", and also longer paths such as
// "v1/responses/compact", through the search for "/responses".
bool path_is_responses(std::string_view path) {
  const std::string p = zelvo_common::ascii_lower(normalize_base_path(path));
  return p.ends_with("responses") || p.find("/responses") != std::string::npos;
}

bool path_is_chat_completions(std::string_view path) {
  return zelvo_common::ascii_lower(normalize_base_path(path)).find("chat/completions") != std::string::npos;
}

// The order of the tests is the rule: the two named services come first whatever their path or
// model, then the default path, then what a custom path says about itself, and the model name only
// when the path names neither API.
OpenAiRoute choose_openai_route(const OpenAiProviderSettings& provider, std::string_view model_name) {
  if (provider.name == "nearai" || provider.name == "pleumrouter") return OpenAiRoute::ChatCompletions;
  const std::string path = normalize_base_path(provider.base_path);
  const bool reasoning = pt::is_reasoning_model_name(model_name);
  // An exact, case-sensitive match. "/v1/chat/completions" with a leading slash fails it and is
  // settled by the chat-completions test below, so neither the official endpoint nor a reasoning
  // model moves it to Responses.
  if (path == kOpenAiDefaultBasePath) {
    if (provider.official_endpoint || reasoning) return OpenAiRoute::Responses;
    return OpenAiRoute::ChatCompletions;
  }
  if (path_is_responses(path)) return OpenAiRoute::Responses;
  if (path_is_chat_completions(path)) return OpenAiRoute::ChatCompletions;
  return reasoning ? OpenAiRoute::Responses : OpenAiRoute::ChatCompletions;
}

// --- model descriptions and body adjustments --------------------------------------------------------------

bool model_pattern_matches(std::string_view pattern, std::string_view model_name) {
  return model_override_matches(pattern, model_name);
}

// Fields not set here keep their defaults. Vision is one of them, so a pattern override has no say
// in it; `vision_for` reads the static entries only.
ModelInfo model_info_from_override(const ModelOverride& override_entry, std::string_view model_name) {
  ModelInfo info;
  info.name = std::string(model_name);
  info.context_limit = override_entry.context_limit;
  info.reasoning = override_entry.reasoning;
  info.thinking_preservation_format = override_entry.thinking_preservation_format;
  info.request_params = override_entry.request_params;
  return info;
}

// An exact static entry wins over the patterns, and the two are not merged: if the entry has no
// request parameters, those of a matching override are not used. Among the overrides the first
// match counts, so their order matters.
std::optional<ModelInfo> chat_model_description(const OpenAiProviderSettings& provider, std::string_view model_name) {
  if (provider.models) {
    for (const auto& entry : *provider.models) {
      if (entry.name == model_name) return entry;
    }
  }
  for (const auto& o : provider.model_overrides) {
    if (model_pattern_matches(o.pattern, model_name)) return model_info_from_override(o, model_name);
  }
  return std::nullopt;
}

// The id is asked for on each call because the provider is shared between sessions. Both the
// pointer and the function it holds may be empty, and a key already in the body is kept.
void apply_prompt_cache_key(const OpenAiProviderSettings& provider, ordered_json& body) {
  if (!provider.session_id_source || !*provider.session_id_source || !body.is_object()) return;
  const auto id = (*provider.session_id_source)();
  if (!id || id->empty() || body.contains("prompt_cache_key")) return;
  body["prompt_cache_key"] = *id;
}

// Must run after `copy_request_params`, so that parameters from a model description are adjusted
// as well. The blocks are independent: "nearai" goes through both the token-limit and the
// reasoning block.
void apply_chat_service_adjustments(std::string_view name, const ModelConfig& model, ordered_json& body) {
  if (!body.is_object()) return;
  if (one_of(name, {"groq", "kimi", "inception", "cerebras", "lmstudio", "custom_deepseek", "mistral", "moonshot",
                    "nearai", "ovhcloud"})) {
    // Renames the limit: {"max_completion_tokens": 4096} becomes {"max_tokens": 4096}. If
    // "max_tokens" is already present it stays and the other value is dropped. The value is moved
    // out first because the erase invalidates the iterator.
    if (auto it = body.find("max_completion_tokens"); it != body.end()) {
      ordered_json value = std::move(*it);
      body.erase(it);
      if (!body.contains("max_tokens")) body["max_tokens"] = std::move(value);
    }
  }
  if (name == "zai_coding_plan") {
    if (auto it = body.find("stream"); it != body.end() && *it == true && !body.contains("tool_stream")) {
      body["tool_stream"] = true;
    }
  }
  if (name == "nearai" || name == "pleumrouter") {
    const auto model_member = body.find("model");
    const bool reasoning_model = model_member != body.end() && model_member->is_string() &&
                                 pt::is_reasoning_model_name(model_member->get_ref<const std::string&>());
    // Judged by the model name in the body; a missing or non-string name counts as not reasoning.
    // Reasoning models keep their effort, but their "developer" messages are sent under the role
    // "system".
    if (!reasoning_model) {
      body.erase("reasoning_effort");
    } else if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
      for (auto& message : *messages) {
        if (!message.is_object()) continue;
        if (auto role = message.find("role"); role != message.end() && *role == "developer") *role = "system";
      }
    }
  }
  if (name == "meta") {
    // The configured effort replaces whatever the body holds: Off is sent as "low", the same as
    // Low, and Max as "xhigh". With no configured effort the member is removed, even if a model
    // description put it there.
    if (const auto effort = pt::thinking_effort_from_config(model)) {
      switch (*effort) {
        case pt::ThinkingEffort::Off:
        case pt::ThinkingEffort::Low:
          body["reasoning_effort"] = "low";
          break;
        case pt::ThinkingEffort::Medium:
          body["reasoning_effort"] = "medium";
          break;
        case pt::ThinkingEffort::High:
          body["reasoning_effort"] = "high";
          break;
        case pt::ThinkingEffort::Max:
          body["reasoning_effort"] = "xhigh";
          break;
      }
    } else {
      body.erase("reasoning_effort");
    }
  }
}

// --- the turn -------------------------------------------------------------------------------------------

pt::ProviderResult<pt::MessageStreamPtr> OpenAiProvider::stream(const ModelConfig& model,
                                                                std::string_view system_prompt,
                                                                std::span<const pt::Message> messages,
                                                                std::span<const pt::mcp::Tool> tools) const {
  // This is a coroutine that holds its arguments by reference or view, so the provider, the model,
  // the prompt, the messages and the tools must outlive the awaited turn.
  const auto& s = settings_;
  if (choose_openai_route(s, model.model_name) == OpenAiRoute::ChatCompletions) {
    const auto description = chat_model_description(s, model.model_name);
    pt::chat::MessageFormatOptions options;
    options.preserves_thinking = (description && description->thinking_preservation_format) || s.preserves_thinking;
    options.supports_vision = vision_for(s, model);
    options.thinking_preservation_format = description ? description->thinking_preservation_format : std::nullopt;
    auto body = pt::chat::build_openai_chat_request(model, system_prompt, messages, tools,
                                                    pt::ImageFormat::OpenAi, s.supports_streaming, options);
    if (!body) co_return std::unexpected(ProviderError::execution_error(std::move(body.error())));
    // Parameters first, adjustments second: a "max_completion_tokens" from the description is
    // thereby still renamed for the services that need it.
    if (description && description->request_params) copy_request_params(*description->request_params, *body);
    apply_chat_service_adjustments(s.name, model, *body);

    auto log = co_await pt::request_log_write_request(model, *body);
    if (!log) co_return std::unexpected(provider_error_from_conversion(std::move(log.error())));
    auto response = co_await send_with_retry(OpenAiRequestKind::ChatCompletions, *body, model);
    // The result of logging the error is ignored, so the caller gets the request's own error.
    if (!response) {
      (void)request_log_write_error(*log, response.error());
      co_return std::unexpected(std::move(response.error()));
    }
    if (s.supports_streaming) co_return into_message_stream(std::move(*response), std::move(*log));
    auto reply = co_await complete_chat_reply(std::move(*response), model, std::move(*log));
    co_return reply;
  }

  // The Responses API.
  const auto split = pt::split_model_effort_suffix(model.model_name);
  ModelConfig request_settings = model;
  request_settings.supports_vision = vision_for(s, model);
  // Only an unset flag is filled in; a configured false stays. A model the registry knows takes
  // the registry's flag, and an unknown one is treated as reasoning.
  if (s.official_endpoint && !request_settings.reasoning) {
    const auto entry = pt::canonical_model_lookup("openai", split.base);
    request_settings.reasoning = entry ? entry->reasoning : std::optional<bool>(true);
  }
  // Takes both the name without its effort suffix and the full name. The description's request
  // parameters and the chat adjustments are not applied on this route.
  auto body = pt::create_responses_request(request_settings, split.base, model.model_name, system_prompt, messages,
                                           tools);
  if (!body) co_return std::unexpected(ProviderError::execution_error(std::move(body.error())));
  (*body)["stream"] = s.supports_streaming;
  auto sent = co_await send_responses_body(model, std::move(*body));
  co_return sent;
}

pt::ProviderResult<pt::MessageStreamPtr> OpenAiProvider::send_responses_body(const ModelConfig& model,
                                                                             nlohmann::ordered_json payload) const {
  const auto& s = settings_;
  auto* body = &payload;
  // Set before the request is logged, so the entry shows the key, and it stays in the body for a
  // second send.
  apply_prompt_cache_key(s, *body);

  auto opened = co_await pt::request_log_write_request(model, *body);
  if (!opened) co_return std::unexpected(provider_error_from_conversion(std::move(opened.error())));
  std::optional<pt::RequestLogWriter> log = std::move(*opened);
  auto response = co_await send_with_retry(OpenAiRequestKind::Responses, *body, model);
  if (!response) {
    const auto* failed = response.error().get_if<ProviderError::RequestFailed>();
    // Only a failed request whose message is recognised as a reasoning rejection leads to a second
    // send; other errors go straight to the failure exit below.
    if (failed && pt::is_reasoning_rejection(failed->message)) {
      const std::string rejection = failed->message;
      openai_log().warn("API rejected replayed reasoning; retrying once without it error={}", rejection);
      (void)request_log_write_error(log, rejection);
      // The first log entry gets its error and is closed before another is opened, so each of the
      // two bodies has its own entry. Without the reset, `log` would still hold the first writer
      // if the second opening yields none.
      log.reset();
      // Edits the coroutine's own copy of the body, which is why the payload is taken by value.
      strip_reasoning_input_items(*body);
      auto reopened = co_await pt::request_log_write_request(model, *body);
      if (!reopened) co_return std::unexpected(provider_error_from_conversion(std::move(reopened.error())));
      if (*reopened) log.emplace(std::move(**reopened));
      response = co_await send_with_retry(OpenAiRequestKind::Responses, *body, model);
    }
  }
  // Reached by a first failure that was not retried and by a failed second send. The rejection
  // test is not repeated, so the body is stripped at most once.
  if (!response) {
    (void)request_log_write_error(log, response.error());
    co_return std::unexpected(std::move(response.error()));
  }
  if (s.supports_streaming) co_return into_message_stream_b(std::move(*response), std::move(log));
  auto reply = co_await complete_responses_reply(std::move(*response), model, std::move(log));
  co_return reply;
}

}  // namespace zelvo_providers
