#pragma once

// What stands between a turn's events and what the front ends and traces see: every stream item
// is cleaned before a front end receives it, and a message's plain text is what the reply span
// records of the user's message.

#include <optional>
#include <string>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/reply_stream.hpp"

namespace zelvo::agents {

// Errors and events other than messages pass unchanged. A message gets an id when it has none
// and reaches the front end as its display copy (merge_adjacent_text); when that copy has lost
// every item the message had, the item is dropped (none). A message that came without items is
// passed on.
std::optional<ReplyStreamItem> clean_reply_event(ReplyStreamItem item);

// The texts of the message's model copy (to_agent_copy), one line break between items.
std::string message_text(const zelvo_provider_types::Message& message);

}  // namespace zelvo::agents
