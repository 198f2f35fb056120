#pragma once

// The "chat" span of one model call, with fields named after the OpenTelemetry conventions for
// generative-AI calls, so that the observability layers can show provider, model, token counts
// and the purpose of the call. The inference step opens one per model call; the housekeeping
// calls (compaction, tool-pair summaries) open theirs with a purpose and the session id.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo_provider_types {
class Provider;
}

namespace zelvo::agents {

// The 14 fields of a housekeeping call's span, purpose and session id included.
const std::set<std::string, std::less<>>& chat_span_fields();
// The 12 fields of the inference step's span: the same without "zelvo.chat.purpose" and
// "session.id".
const std::set<std::string, std::less<>>& inference_chat_span_fields();

// A "chat" span declaring `fields` under `parent`, with the operation name, the provider, the
// requested model and, when the settings have them, the temperature and the output limit.
tracing::SpanPtr open_chat_span(const std::set<std::string, std::less<>>& fields, std::string_view provider_name,
                                const zelvo_provider_types::ModelConfig& model, tracing::SpanPtr parent = nullptr);

// The span of a housekeeping call, its purpose ("compaction", "tool_pair_compaction") and the
// session id set; "error.type" is left for the caller to record on failure.
tracing::SpanPtr start_chat_span(const zelvo_provider_types::Provider& provider,
                                 const zelvo_provider_types::ModelConfig& model, std::string_view session_id,
                                 std::string_view purpose, tracing::SpanPtr parent = nullptr);

// The reply record of one call on the fields of those names that `span` declares: the reported
// model, the input and output counts and the two cache counts that are present, the finish
// reasons as a compact JSON array, and the response and request ids. The total is not recorded.
void record_chat_response(const tracing::SpanPtr& span, const zelvo_provider_types::ProviderUsage& usage);

}  // namespace zelvo::agents
