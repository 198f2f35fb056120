/*
 * Opens a span for one model call with what is known beforehand, then adds what the reply reports.
 * The caller keeps the span between the two functions and passes it to the second.
 */
#include "zelvo/agents/state_machine/compaction_span.hpp"

#include <string>

namespace zelvo::agents {

tracing::SpanPtr start_chat_span(const zelvo_provider_types::Provider& provider,
                                 const zelvo_provider_types::ModelConfig& model, std::string_view session_id,
                                 std::string_view purpose, tracing::SpanPtr parent) {
  // The field names are listed up front, including response fields such as the model and token
  // counts, whose values come only with the reply.
  auto span = std::make_shared<tracing::Span>(
      "chat",
      std::initializer_list<std::string_view>{
          "gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model", "gen_ai.request.temperature",
          "gen_ai.request.max_tokens", "gen_ai.response.model", "gen_ai.response.finish_reasons",
          "gen_ai.response.id", "gen_ai.request.id", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
          "zelvo.chat.purpose", "error.type", "session.id"},
      std::move(parent));
  span->record("gen_ai.operation.name", "chat");
  span->record("gen_ai.provider.name", provider.name());
  span->record("gen_ai.request.model", model.model_name);
  span->record("zelvo.chat.purpose", std::string(purpose));
  span->record("session.id", std::string(session_id));
  // An unset temperature or token limit leaves its field without a value, so a reader can tell
  // "not requested" from a real zero.
  if (model.temperature) span->record("gen_ai.request.temperature", static_cast<double>(*model.temperature));
  if (model.max_tokens) span->record("gen_ai.request.max_tokens", *model.max_tokens);
  return span;
}

// The model is recorded each time, but a count or request id the provider did not report is left
// out rather than written as zero.
void record_chat_response(const tracing::SpanPtr& span, const zelvo_provider_types::ProviderUsage& usage) {
  tracing::record(span, "gen_ai.response.model", usage.model);
  if (usage.usage.input_tokens) tracing::record(span, "gen_ai.usage.input_tokens", *usage.usage.input_tokens);
  if (usage.usage.output_tokens) tracing::record(span, "gen_ai.usage.output_tokens", *usage.usage.output_tokens);
  if (usage.request_id) tracing::record(span, "gen_ai.request.id", *usage.request_id);
}

}  // namespace zelvo::agents
