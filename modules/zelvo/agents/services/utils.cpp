/*
 * Builds the services' error values, with their fixed texts, and answers whether message contents
 * may be recorded in telemetry.
 */
#include "zelvo/agents/services/utils.hpp"

#include "platform/environment.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::agents {

session::SessionUpdate session_update_text_field(session::SessionUpdate update, std::string provider_id) {
  return session::session_update_provider_name(std::move(update), std::move(provider_id));
}

// An unset variable counts as off, and so does "1": the value is compared whole after lowercasing,
// so "True" turns recording on.
bool capture_message_content_enabled() {
  const auto value = platform::get_env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT");
  return value && zelvo_common::to_lower(*value) == "true";
}

// The message is read before the error is moved into the source. Context "load" and message "no
// file" give "load: no file", and repeated calls build a chain from the outermost context to the
// first cause.
ServiceError format_run_text(ServiceError error, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += error.message;
  return ServiceError(std::move(text), std::make_shared<const ServiceError>(std::move(error)));
}

ServiceError provider_rejected_mode_update(std::string_view provider_error) {
  return ServiceError("Provider rejected mode update: " + std::string(provider_error));
}

ServiceError request_already_completed(std::string_view request_id) {
  return ServiceError("Request already completed: " + std::string(request_id));
}

ServiceError request_not_found(std::string_view request_id) {
  return ServiceError("Request not found: " + std::string(request_id));
}

ServiceError missing_provider() { return ServiceError("missing provider"); }

ServiceError missing_model() { return ServiceError("missing model"); }

}  // namespace zelvo::agents
