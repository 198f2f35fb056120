/*
 * Runs a single completion with adjusted model settings inside a session scope and passes the
 * provider's result through.
 */
#include "zelvo/agents/model_call/session_completion.hpp"

#include <optional>
#include <string>

#include "zelvo-common/session_context.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

pt::ProviderResult<pt::ProviderReply> complete_with_session_model(const pt::Provider& provider,
                                                                   std::string_view session_id,
                                                                   const pt::ModelConfig& model,
                                                                   std::string_view system_prompt,
                                                                   std::span<const pt::Message> messages,
                                                                   std::span<const pt::mcp::Tool> tools) {
  const auto settings = pt::disable_prompt_cache(pt::with_thinking_effort(model, pt::ThinkingEffort::Off));
  // A coroutine's body starts when it is awaited, so it runs inside the scope entered below.
  // `settings` lives in this frame and outlasts the call.
  auto call = provider.complete(settings, system_prompt, messages, tools);
  // The scope is set even for an empty id, unlike in open_provider_stream.
  auto reply = co_await zelvo_common::session_context_scope(std::optional<std::string>(session_id), std::move(call));
  co_return reply;
}

}  // namespace zelvo::agents
