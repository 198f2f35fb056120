#pragma once

// The built-in Amazon Bedrock kind.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

// One model of the Bedrock kind's known list: its id and, for the few whose limit Bedrock sets
// itself, that context limit (the others take the canonical registry's).
struct BedrockKnownModel {
  std::string_view id;
  std::optional<std::size_t> declared_limit;
};

// The known list, in the kind's order.
std::span<const BedrockKnownModel> bedrock_known_model_table();

zelvo_providers::ProviderMetadata aws_provider_metadata();

}  // namespace zelvo::providers
