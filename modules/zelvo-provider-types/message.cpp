/*
 * Builds messages, narrows them to what one role may see and gathers streamed pieces into a list.
 * Visibility rests on the audience in an item's annotations, and the copying functions and the
 * whole-message tests ask the same predicate about it. Streamed messages enter through
 * accumulate_message, which updates an entry, merges into the last one with the help of
 * join_with_last_item, or appends.
 */
#include "zelvo-provider-types/message.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-provider-types/message_audience.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace {
Message new_message(Role role) {
  Message m;
  m.role = role;
  // Whole seconds, so messages made within one second carry the same time. The id stays unset
  // until one of the id functions below fills it.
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
  // The text is stripped here because text_item and message_with_content store what they are
  // given.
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

// Points into the annotations, so the result is valid only while they live unchanged. The static
// empty value makes missing annotations and annotations without an audience compare equal.
const std::optional<std::vector<Role>>* audience_of(const std::optional<mcp::Annotations>& annotations) {
  static const std::optional<std::vector<Role>> kNone;
  return annotations ? &annotations->audience : &kNone;
}

// No annotations or no audience: everyone; an empty audience list: no one.
bool seen_by(const std::optional<mcp::Annotations>& annotations, Role role) {
  const auto& audience = *audience_of(annotations);
  return !audience || std::ranges::find(*audience, role) != audience->end();
}

// The items `role` may see, in order; a successful tool result keeps only the content `role` may
// see. With `join_text`, consecutive text items for the same audience become one.
Message copy_for(const Message& message, Role role, bool join_text) {
  Message out;
  out.id = message.id;
  out.role = message.role;
  out.created = message.created;
  out.metadata = message.metadata;
  out.content.reserve(message.content.size());
  for (const auto& item : message.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) {
      if (!seen_by(text->annotations, role)) continue;
      // The neighbour is looked up in the copy, not in the message, so a dropped item does not
      // break a run: "a" for all, "b" for the assistant only and "c" for all give the user "ac".
      auto* previous = out.content.empty() ? nullptr : std::get_if<TextContent>(&out.content.back());
      if (join_text && previous != nullptr &&
          *audience_of(previous->annotations) == *audience_of(text->annotations)) {
        previous->text += text->text;
        continue;
      }
      out.content.push_back(item);
    } else if (std::holds_alternative<ThinkingContent>(item) || std::holds_alternative<RedactedThinkingContent>(item)) {
      // This branch has to stand before content_for_audience, which gives the user no thinking;
      // here it is kept for either role.
      out.content.push_back(item);
    } else if (auto seen = content_for_audience(item, role)) {
      out.content.push_back(std::move(*seen));
    }
  }
  return out;
}

}  // namespace

std::optional<MessageContent> content_for_audience(const MessageContent& item, Role role) {
  if (const auto* text = std::get_if<TextContent>(&item)) {
    if (!seen_by(text->annotations, role)) return std::nullopt;
  } else if (const auto* image = std::get_if<ImageContent>(&item)) {
    if (!seen_by(image->annotations, role)) return std::nullopt;
  } else if (const auto* response = std::get_if<ToolResponse>(&item); response != nullptr && response->tool_result) {
    // The response stays even when no content is left, so its request still has an answer. The
    // erasing works on a copy because the caller's item is const.
    ToolResponse copy = *response;
    std::erase_if(copy.tool_result->content, [role](const mcp::Content& c) {
      return !std::visit([role](const auto& k) { return seen_by(k.annotations, role); }, c);
    });
    return MessageContent(std::move(copy));
  } else if (std::holds_alternative<ThinkingContent>(item) || std::holds_alternative<RedactedThinkingContent>(item)) {
    if (role == Role::User) return std::nullopt;
  }
  // Kinds without an audience end here unchanged, and so does a tool response that holds an error.
  return item;
}

Message merge_adjacent_text(const Message& message) { return copy_for(message, Role::User, true); }

// Joining is off, so the copy equals the message when nothing is filtered, as agent_sees_whole
// assumes.
Message to_agent_copy(const Message& message) { return copy_for(message, Role::Assistant, false); }

bool goes_to_model_whole(const Message& message) {
  return agent_sees_whole(message) && std::ranges::none_of(message.content, [](const MessageContent& item) {
           const auto* response = std::get_if<ToolResponse>(&item);
           // The presence of the key decides, whatever its value.
           return response != nullptr && response->metadata && response->metadata->is_object() &&
                  response->metadata->contains(kUnclaimedToolKey);
         });
}

// Answers without building the copy, so the kinds tested here must match those
// content_for_audience filters for the assistant. A message without content counts as whole.
bool agent_sees_whole(const Message& message) {
  return std::ranges::all_of(message.content, [](const MessageContent& item) {
    if (const auto* text = std::get_if<TextContent>(&item)) return seen_by(text->annotations, Role::Assistant);
    if (const auto* image = std::get_if<ImageContent>(&item)) return seen_by(image->annotations, Role::Assistant);
    const auto* response = std::get_if<ToolResponse>(&item);
    if (response == nullptr || !response->tool_result) return true;
    return std::ranges::all_of(response->tool_result->content, [](const mcp::Content& c) {
      return std::visit([](const auto& k) { return seen_by(k.annotations, Role::Assistant); }, c);
    });
  });
}

std::string new_message_id() { return "msg_" + zelvo_common::new_uuid_v4(); }

Message with_generated_id(Message message) {
  if (!message.id) message.id = new_message_id();
  return message;
}

Message message_with_generated_id(Message message) {
  message.id = new_message_id();
  return message;
}

bool join_with_last_item(std::vector<MessageContent>& content, MessageContent& item, bool join_thinking) {
  // A false result leaves both arguments unchanged, so the caller can still append the item.
  if (content.empty()) return false;
  auto& last = content.back();
  if (auto* text = std::get_if<TextContent>(&item)) {
    auto* last_text = std::get_if<TextContent>(&last);
    if (last_text == nullptr || *audience_of(last_text->annotations) != *audience_of(text->annotations)) return false;
    last_text->text += text->text;
    return true;
  }
  auto* thinking = std::get_if<ThinkingContent>(&item);
  auto* last_thinking = std::get_if<ThinkingContent>(&last);
  // An unsigned block takes any continuation, but a signed one only the same signature: "" then
  // "s" joins and becomes "s", while "s" then "" stays two items.
  if (!join_thinking || thinking == nullptr || last_thinking == nullptr ||
      !(last_thinking->signature.empty() || last_thinking->signature == thinking->signature)) {
    return false;
  }
  last_thinking->thinking += thinking->thinking;
  if (!thinking->signature.empty()) last_thinking->signature = std::move(thinking->signature);
  return true;
}

void accumulate_message(std::vector<Message>& list, Message message) {
  auto& meta = message.metadata;
  if (message.content.empty() && (meta.inference || meta.output_token_limit_reached)) {
    Message* entry = nullptr;
    // A limit report without an id skips the search, since two missing ids would compare equal
    // there, and becomes an entry of its own.
    if (!meta.output_token_limit_reached || message.id) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->role != message.role || !it->metadata.user_visible) continue;
        if (meta.output_token_limit_reached && it->id != message.id) continue;
        entry = &*it;
        break;
      }
    }
    if (entry != nullptr) {
      if (meta.inference) entry->metadata.inference = std::move(meta.inference);
      // Or-ing keeps a limit once reported; a later piece without the flag cannot clear it.
      entry->metadata.output_token_limit_reached |= meta.output_token_limit_reached;
    } else if (meta.output_token_limit_reached) {
      meta.user_visible = true;
      meta.agent_visible = false;
      list.push_back(std::move(message));
    }
    return;
  }
  // Only the last entry is compared and both ids must be set: ids a, b, a give three entries, and
  // messages without an id are not merged.
  if (list.empty() || !list.back().id || !message.id || *list.back().id != *message.id) {
    list.push_back(std::move(message));
    return;
  }
  auto& last = list.back();
  if (meta.inference) last.metadata.inference = std::move(meta.inference);
  last.metadata.output_token_limit_reached |= meta.output_token_limit_reached;
  // Joining is tried for exactly one item; two or more are appended as they came.
  if (message.content.size() == 1 && join_with_last_item(last.content, message.content.front(), true)) return;
  std::ranges::move(message.content, std::back_inserter(last.content));
}

std::string concat_text(const Message& message) {
  std::string out;
  bool first = true;
  for (const auto& item : message.content) {
    if (const auto* t = std::get_if<TextContent>(&item)) {
      // The flag, not an empty `out`, decides on the separator, so the texts "" and "b" give
      // "\nb".
      if (!first) out += '\n';
      out += t->text;
      first = false;
    }
  }
  return out;
}

}  // namespace zelvo_provider_types
