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

// Joins each message to the one before it when both are of one kind (assistant; user with a tool
// response; other user) and, unless `forced`, both have the same userVisible and turnContext
// flags: its content is appended and the rest of it dropped.
std::vector<Message> merge_consecutive_messages(std::vector<Message> messages, bool forced);

}  // namespace zelvo_provider_types
