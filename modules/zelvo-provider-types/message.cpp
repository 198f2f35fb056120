#include "zelvo-provider-types/message.hpp"

#include <algorithm>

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

std::optional<MessageErrorKind> message_error_kind(const Message& message) {
  for (const auto& item : message.content) {
    if (const auto* e = std::get_if<ErrorContent>(&item)) return e->kind;
    if (const auto* n = std::get_if<SystemNotificationContent>(&item);
        n != nullptr && n->notification_type == SystemNotificationType::CreditsExhausted) {
      return MessageErrorKind::CreditsExhausted;
    }
  }
  return std::nullopt;
}

namespace {

const std::optional<std::vector<Role>>* audience_of(const std::optional<mcp::Annotations>& annotations) {
  static const std::optional<std::vector<Role>> kNone;
  return annotations ? &annotations->audience : &kNone;
}

bool seen_by_user(const std::optional<mcp::Annotations>& annotations) {
  const auto& audience = *audience_of(annotations);
  return !audience || std::ranges::find(*audience, Role::User) != audience->end();
}

}  // namespace

Message merge_adjacent_text(const Message& message) {
  Message out;
  out.id = message.id;
  out.role = message.role;
  out.created = message.created;
  out.metadata = message.metadata;
  out.content.reserve(message.content.size());
  for (const auto& item : message.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) {
      if (!seen_by_user(text->annotations)) continue;
      auto* previous = out.content.empty() ? nullptr : std::get_if<TextContent>(&out.content.back());
      if (previous != nullptr && *audience_of(previous->annotations) == *audience_of(text->annotations)) {
        previous->text += text->text;
        continue;
      }
      out.content.push_back(item);
    } else if (const auto* image = std::get_if<ImageContent>(&item)) {
      if (seen_by_user(image->annotations)) out.content.push_back(item);
    } else if (const auto* response = std::get_if<ToolResponse>(&item); response != nullptr && response->tool_result) {
      ToolResponse copy = *response;
      std::erase_if(copy.tool_result->content, [](const mcp::Content& c) {
        return !std::visit([](const auto& k) { return seen_by_user(k.annotations); }, c);
      });
      out.content.emplace_back(std::move(copy));
    } else {
      out.content.push_back(item);
    }
  }
  return out;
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
