#pragma once

// Small pieces the agent services share with the front ends, the reply machine and the callers
// of the session store: starting a partial session update, the switch for recording message
// contents in telemetry, errors that carry their cause, shortening a text for display, and the
// services' fixed error texts.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo-common/unicode.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents {

using session::new_session_update;

// The update with its provider_name column set to `provider_id`, replacing an earlier value.
session::SessionUpdate session_update_text_field(session::SessionUpdate update, std::string provider_id);

// True when OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT holds "true" in any letter case;
// read again on every call. Message contents go into telemetry only then.
bool capture_message_content_enabled();

// A failure of the agent services: its whole text, and the failure it adds context to.
struct ServiceError {
  std::string message;
  std::shared_ptr<const ServiceError> source;

  explicit ServiceError(std::string text, std::shared_ptr<const ServiceError> cause = nullptr)
      : message(std::move(text)), source(std::move(cause)) {}
};

// A new error "<context>: <error's message>" whose source is `error`.
ServiceError format_run_text(ServiceError error, std::string_view context);

// Shortening a text for display, in characters.
using zelvo_common::safe_truncate;

// The services' fixed error texts.
// "Provider rejected mode update: " + the provider's error text.
ServiceError provider_rejected_mode_update(std::string_view provider_error);
// "Request already completed: " + the request id.
ServiceError request_already_completed(std::string_view request_id);
// "Request not found: " + the request id.
ServiceError request_not_found(std::string_view request_id);
// "missing provider": the permission judge has no provider for the session.
ServiceError missing_provider();
// "missing model": the permission judge has no model configuration for the session.
ServiceError missing_model();

}  // namespace zelvo::agents
