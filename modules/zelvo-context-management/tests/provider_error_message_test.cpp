/*
 * Checks how a ProviderError becomes a message for the chat. provider_error_message gives an
 * assistant message that the agent does not see, holding one content item: an ErrorContent for the
 * errors in the first table, a system notification when credits have run out. From either form
 * message_error_kind must get the kind back.
 */
#include "zelvo-context-management/provider_error_message.hpp"

#include <gtest/gtest.h>

namespace zelvo_context_management {
namespace {

namespace pt = zelvo_provider_types;

TEST(ProviderErrorMessage, ErrorItemsByVariant) {
  // The frame depends on the variant. Rate limit and missing key errors get a prefix and a full
  // stop around to_string(), context length and network errors begin with to_string() itself, and
  // a refusal shows its bare reason, with a Category paragraph only if a category was given.
  const struct {
    pt::ProviderError error;
    pt::MessageErrorKind kind;
    std::string text;
  } cases[] = {
      {pt::ProviderError::rate_limit_exceeded("slow"), pt::MessageErrorKind::Other,
       "Ran into this error: " + pt::ProviderError::rate_limit_exceeded("slow").to_string() +
           ".\n\nPlease retry if you think this is a transient or recoverable error."},
      {pt::ProviderError::missing_api_key("X_API_KEY"), pt::MessageErrorKind::Authentication,
       "Ran into this error: " + pt::ProviderError::missing_api_key("X_API_KEY").to_string() +
           ".\n\nPlease retry if you think this is a transient or recoverable error."},
      {pt::ProviderError::context_length_exceeded("too big"), pt::MessageErrorKind::ContextLengthExceeded,
       pt::ProviderError::context_length_exceeded("too big").to_string() +
           "\n\nThe conversation is too long for the model's context window."},
      {pt::ProviderError::network_error("reset"), pt::MessageErrorKind::Other,
       pt::ProviderError::network_error("reset").to_string() + "\n\nPlease resend your message to try again."},
      {pt::ProviderError::refusal("unsafe"), pt::MessageErrorKind::Other,
       "The provider refused this request.\n\nunsafe\n\nPlease start a new session to continue \u2014 resending this "
       "conversation is likely to be refused again."},
      {pt::ProviderError::refusal("unsafe", "cyber"), pt::MessageErrorKind::Other,
       "The provider refused this request.\n\nunsafe\n\nCategory: cyber\n\nPlease start a new session to continue "
       "\u2014 resending this conversation is likely to be refused again."},
  };
  for (const auto& c : cases) {
    const auto m = provider_error_message(c.error);
    EXPECT_EQ(m.role, pt::Role::Assistant);
    EXPECT_FALSE(m.id.has_value());
    EXPECT_TRUE(m.metadata.user_visible);
    EXPECT_FALSE(m.metadata.agent_visible);
    ASSERT_EQ(m.content.size(), 1u);
    // std::get throws when the item holds another alternative, so this also checks the type of the
    // content.
    EXPECT_EQ(std::get<pt::ErrorContent>(m.content[0]), (pt::ErrorContent{c.kind, c.text}));
    EXPECT_EQ(pt::message_error_kind(m), c.kind);
  }
}

TEST(ProviderErrorMessage, CreditsExhaustedIsANotice) {
  for (const auto& url : {std::optional<std::string>("https://top.up"), std::optional<std::string>()}) {
    // The details text is expected neither in the notice nor in its data.
    const auto m = provider_error_message(pt::ProviderError::credits_exhausted("details hidden", url));
    ASSERT_EQ(m.content.size(), 1u);
    const auto& notice = std::get<pt::SystemNotificationContent>(m.content[0]);
    EXPECT_EQ(notice.notification_type, pt::SystemNotificationType::CreditsExhausted);
    EXPECT_EQ(notice.msg, url ? "Please add credits to your account, then resend your message to continue."
                              : "Please check your account with your provider to add more credits, then resend your "
                                "message to continue.");
    // The top_up_url key is present in both rounds; without a URL its value is JSON null, so a
    // reader of the data can look it up without testing for the key first.
    EXPECT_EQ(notice.data, (nlohmann::ordered_json{{"top_up_url", url ? nlohmann::ordered_json(*url) : nullptr}}));
    EXPECT_EQ(pt::message_error_kind(m), pt::MessageErrorKind::CreditsExhausted);
    EXPECT_FALSE(m.metadata.agent_visible);
  }
}

}  // namespace
}  // namespace zelvo_context_management
