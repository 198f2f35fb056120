#pragma once

// The conversation the benchmarks read and write.

#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_bench {

// A realistic mix: user text, assistant text with a tool call, the tool's result.
std::vector<zelvo_provider_types::Message> sample_conversation(int count);

}  // namespace zelvo_bench
