#pragma once

// Conversations that benchmarks and tests read and write: generated, and the same every run.

#include <string>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_testing {

// A realistic mix: user text, assistant text with a tool call, the tool's result.
std::vector<zelvo_provider_types::Message> sample_conversation(int count);

// A long working session, varied the way stored ones are: prose with punctuation and non-ASCII
// text, reasoning, tool calls with nested arguments, multi-line tool output full of escapes,
// failed calls and usage figures. The same `exchanges` always give the same messages.
std::vector<zelvo_provider_types::Message> working_session(int exchanges);

// The stored form of a conversation: one compact JSON array of messages.
std::string conversation_text(const std::vector<zelvo_provider_types::Message>& messages);

}  // namespace zelvo_testing
