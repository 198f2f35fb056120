#pragma once

// The message that stands in the conversation for a failed model call: shown to the user, never
// sent to the model.

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_context_management {

// The error kind a failure is stored with: authentication (also a missing API key), context
// length, credits exhausted, or other.
zelvo_provider_types::MessageErrorKind provider_error_kind(const zelvo_provider_types::ProviderError& error);

// An assistant message, visible to the user only, with one item: a creditsExhausted notice for
// CreditsExhausted, otherwise an error item explaining the failure and what to do next.
zelvo_provider_types::Message provider_error_message(const zelvo_provider_types::ProviderError& error);

}  // namespace zelvo_context_management
