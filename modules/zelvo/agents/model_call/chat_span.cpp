/*
 * Records a model call on a "chat" span in two stages: what was requested when the span is opened,
 * and what came back once the usage is known. The set of fields is chosen at opening, and the
 * housekeeping variant builds on the general one with a larger set. Optional values that are
 * absent are skipped, not written as zero or empty text.
 */
#include "zelvo/agents/model_call/chat_span.hpp"

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/state_machine/session.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Fields = std::set<std::string, std::less<>>;

const Fields& inference_chat_span_fields() {
  static const Fields fields{"gen_ai.operation.name",       "gen_ai.provider.name",     "gen_ai.request.model",
                             "gen_ai.request.temperature",  "gen_ai.request.max_tokens", "gen_ai.response.model",
                             "gen_ai.response.finish_reasons", "gen_ai.response.id",    "gen_ai.request.id",
                             "gen_ai.usage.input_tokens",   "gen_ai.usage.output_tokens", "error.type"};
  return fields;
}

const Fields& chat_span_fields() {
  // Starts from a copy of the inference set, so a field added there appears here too: 12 copied
  // fields plus 2 make 14. The static is initialised once, even when first calls run concurrently.
  static const Fields fields = [] {
    auto all = inference_chat_span_fields();
    all.insert("zelvo.chat.purpose");
    all.insert("session.id");
    return all;
  }();
  return fields;
}

tracing::SpanPtr open_chat_span(const Fields& fields, std::string_view provider_name, const pt::ModelConfig& model,
                                tracing::SpanPtr parent) {
  auto span = std::make_shared<tracing::Span>("chat", fields, std::move(parent));
  span->record("gen_ai.operation.name", "chat");
  span->record("gen_ai.provider.name", std::string(provider_name));
  span->record("gen_ai.request.model", model.model_name);
  if (model.temperature) span->record("gen_ai.request.temperature", static_cast<double>(*model.temperature));
  if (model.max_tokens) span->record("gen_ai.request.max_tokens", *model.max_tokens);
  return span;
}

tracing::SpanPtr start_chat_span(const pt::Provider& provider, const pt::ModelConfig& model,
                                 std::string_view session_id, std::string_view purpose, tracing::SpanPtr parent) {
  // The larger set is needed because the inference set does not declare the two fields recorded
  // below.
  auto span = open_chat_span(chat_span_fields(), provider.name(), model, std::move(parent));
  span->record("zelvo.chat.purpose", std::string(purpose));
  span->record("session.id", std::string(session_id));
  return span;
}

void record_chat_response(const tracing::SpanPtr& span, const pt::ProviderUsage& usage) {
  tracing::record(span, "gen_ai.response.model", usage.model);
  record_usage_attributes(span, usage.usage);
  // The list is recorded as one JSON text, so a single reason "stop" becomes ["stop"]. A list that
  // is present but empty still records [], unlike an absent one.
  if (usage.finish_reasons)
    tracing::record(span, "gen_ai.response.finish_reasons",
                    zelvo_common::to_compact_text(nlohmann::ordered_json(*usage.finish_reasons)));
  if (usage.response_id) tracing::record(span, "gen_ai.response.id", *usage.response_id);
  if (usage.request_id) tracing::record(span, "gen_ai.request.id", *usage.request_id);
}

}  // namespace zelvo::agents
