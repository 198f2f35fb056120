#include "zelvo/agents/services/reply_event.hpp"

#include <utility>
#include <variant>

namespace zelvo::agents {

std::optional<ReplyStreamItem> clean_reply_event(ReplyStreamItem item) {
  if (!item) return item;
  auto* event = std::get_if<MessageEvent>(&*item);
  if (event == nullptr) return item;
  auto message = zelvo_provider_types::with_generated_id(std::move(event->message));
  auto shown = zelvo_provider_types::merge_adjacent_text(message);
  if (!message.content.empty() && shown.content.empty()) return std::nullopt;
  // Built in place: from a temporary event, g++ 12 takes the moved-from variant's other
  // alternatives for uninitialised and warns.
  return std::optional<ReplyStreamItem>(std::in_place, std::in_place, std::in_place_type<MessageEvent>,
                                        std::move(shown));
}

std::string message_text(const zelvo_provider_types::Message& message) {
  return zelvo_provider_types::concat_text(zelvo_provider_types::to_agent_copy(message));
}

}  // namespace zelvo::agents
