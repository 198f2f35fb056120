#pragma once

// Content items addressed to one audience: text and image items, and the items inside a tool
// result, may name the roles they are for; thinking is for the model side only.

#include <optional>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types {

// The view of `item` for `role`: the item, a copy narrowed to what `role` may see (a successful
// tool result keeps only its content items for `role`, possibly none), or nothing. An item with no
// annotations or no audience is for everyone; an empty audience list is for no one.
std::optional<MessageContent> content_for_audience(const MessageContent& item, Role role);

}  // namespace zelvo_provider_types
