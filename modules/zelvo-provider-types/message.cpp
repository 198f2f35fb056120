#include "zelvo-provider-types/message.hpp"

#include "platform/clock.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace {
Message new_message(Role role) {
  Message m;
  m.role = role;
  m.created = platform::unix_seconds_now();
  return m;
}
}  // namespace

Message new_user_message() { return new_message(Role::User); }
Message new_assistant_message() { return new_message(Role::Assistant); }

Message message_with_content(Message message, MessageContent item) {
  message.content.push_back(std::move(item));
  return message;
}

MessageContent text_item(std::string text) { return TextContent{std::move(text), std::nullopt, std::nullopt}; }

Message with_text(Message message, std::string_view text) {
  return message_with_content(std::move(message), text_item(strip_unicode_tag_chars(text)));
}

std::string concat_text(const Message& message) {
  std::string out;
  bool first = true;
  for (const auto& item : message.content) {
    if (const auto* t = std::get_if<TextContent>(&item)) {
      if (!first) out += '\n';
      out += t->text;
      first = false;
    }
  }
  return out;
}

}  // namespace zelvo_provider_types
