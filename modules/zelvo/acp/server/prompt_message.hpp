#pragma once

// The user message a client's prompt makes.

#include <vector>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo::acp {

// One user message with an item per prompt block, in order: texts as text (made safe, keeping
// only their audience), images as images, a resource link as a text naming it ("[name](uri)"),
// an embedded text resource as its text; audio and embedded binary resources, which no model
// input here takes, are left out.
zelvo_provider_types::Message prompt_to_message(const std::vector<zelvo_acp::ContentBlock>& prompt);

}  // namespace zelvo::acp
