#pragma once

// Repairs a conversation before it goes to a model, so that it obeys what model APIs enforce:
// every tool response answers an earlier request, no request stays unanswered, roles
// alternate, the conversation starts with the user and does not end with the assistant, and
// nothing is empty. Messages hidden from the model keep their place untouched.

#include <string>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types {

struct FixedConversation {
  std::vector<Message> messages;
  std::vector<std::string> notes;  // one per change, in the order made
};

FixedConversation fix_conversation(std::vector<Message> messages);

}  // namespace zelvo_provider_types
