#pragma once

// The "chat" span of a housekeeping model call (a compaction summary, a tool-pair summary): the
// generative-AI fields of the call, its purpose and the session.

#include <string_view>

#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

tracing::SpanPtr start_chat_span(const zelvo_provider_types::Provider& provider,
                                 const zelvo_provider_types::ModelConfig& model, std::string_view session_id,
                                 std::string_view purpose, tracing::SpanPtr parent = nullptr);

// The reported model and the token counts the reply has; the total is not recorded.
void record_chat_response(const tracing::SpanPtr& span, const zelvo_provider_types::ProviderUsage& usage);

}  // namespace zelvo::agents
