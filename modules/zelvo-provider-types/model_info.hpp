/*
 * Plain data describing one model, with limits, prices and capabilities that may each be left
 * unset.
 */
#pragma once

// What a provider says about one of its models.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo_provider_types {

enum class ThinkingPreservationFormat { ContentPrepend, ContentXml, ReasoningContent };

struct ModelInfo {
  std::string name;
  std::optional<std::string> resolved_model;
  std::optional<std::size_t> context_limit;
  // Prices per single token, in `currency`.
  std::optional<double> input_token_cost;
  std::optional<double> output_token_cost;
  std::optional<double> cache_read_token_cost;
  std::optional<double> cache_write_token_cost;
  std::optional<std::string> currency;
  std::optional<bool> supports_cache_control;
  // Not optional, unlike the other capability flags, so a model nothing is known about reads the
  // same as one that does not reason.
  bool reasoning = false;
  std::optional<bool> supports_vision;
  std::optional<ThinkingPreservationFormat> thinking_preservation_format;
  std::optional<nlohmann::ordered_json> request_params;

  // Compares prices as exact doubles, so tiny rounding differences make two records unequal.
  bool operator==(const ModelInfo&) const = default;
};

}  // namespace zelvo_provider_types
