/*
 * Turns a provider error into an assistant message for the user to read. Exhausted credits become
 * a system notification and return early; other errors become error content, with text chosen by
 * kind and a coarser kind attached for code that must tell them apart.
 */
#include "zelvo-context-management/provider_error_message.hpp"

#include <string>

namespace zelvo_context_management {

namespace pt = zelvo_provider_types;
using Kind = pt::ProviderErrorKind;

// Kinds without a case of their own, such as network errors and refusals, come out as Other, so
// only the message text distinguishes them.
pt::MessageErrorKind provider_error_kind(const pt::ProviderError& error) {
  switch (error.kind()) {
    case Kind::Authentication:
    case Kind::MissingApiKey:
      return pt::MessageErrorKind::Authentication;
    case Kind::ContextLengthExceeded:
      return pt::MessageErrorKind::ContextLengthExceeded;
    case Kind::CreditsExhausted:
      return pt::MessageErrorKind::CreditsExhausted;
    default:
      return pt::MessageErrorKind::Other;
  }
}

pt::Message provider_error_message(const pt::ProviderError& error) {
  auto message = pt::new_assistant_message();
  message.metadata.user_visible = true;
  // Hidden from the model, so estimate_conversation_tokens skips this message and it adds nothing
  // to the conversation's total.
  message.metadata.agent_visible = false;
  if (const auto* credits = error.get_if<pt::ProviderError::CreditsExhausted>()) {
    pt::SystemNotificationContent notice;
    notice.notification_type = pt::SystemNotificationType::CreditsExhausted;
    notice.msg = credits->top_up_url
                     ? "Please add credits to your account, then resend your message to continue."
                     : "Please check your account with your provider to add more credits, then resend your message "
                       "to continue.";
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    // The key is present either way, with null when there is no URL, so a reader of the data can
    // test the value without first checking for the key.
    data["top_up_url"] = credits->top_up_url ? nlohmann::ordered_json(*credits->top_up_url) : nullptr;
    notice.data = std::move(data);
    message.content.emplace_back(std::move(notice));
    return message;
  }
  std::string text;
  if (error.kind() == Kind::ContextLengthExceeded) {
    text = error.to_string() + "\n\nThe conversation is too long for the model's context window.";
  } else if (error.kind() == Kind::NetworkError) {
    text = error.to_string() + "\n\nPlease resend your message to try again.";
  } else if (const auto* refusal = error.get_if<pt::ProviderError::Refusal>()) {
    text = "The provider refused this request.\n\n" + refusal->details;
    if (refusal->category) text += "\n\nCategory: " + *refusal->category;
    // The three escaped bytes are an em dash in UTF-8. The space after them also ends the last hex
    // escape, which would otherwise take in any hex digit that followed.
    text += "\n\nPlease start a new session to continue \xE2\x80\x94 resending this conversation is likely to be "
            "refused again.";
  } else {
    text = "Ran into this error: " + error.to_string() + ".\n\nPlease retry if you think this is a transient or "
           "recoverable error.";
  }
  message.content.emplace_back(pt::ErrorContent{provider_error_kind(error), std::move(text)});
  return message;
}

}  // namespace zelvo_context_management
