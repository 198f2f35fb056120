#pragma once

// Provider and usage records that the desktop interface receives from the agent's extension
// methods. Members are written in the order declared here; an optional member without a value
// is left out (never written as null); a number that is not finite is written as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_sdk_types {

struct CanonicalModelInfoDto {
  std::string provider;
  std::string model;
  std::uint64_t context_limit = 0;
  std::optional<std::uint64_t> max_output_tokens;
  bool reasoning = false;
  std::optional<double> input_token_cost;
  std::optional<double> output_token_cost;
  std::optional<double> cache_read_token_cost;
  std::optional<double> cache_write_token_cost;
  std::string currency;
  bool operator==(const CanonicalModelInfoDto&) const = default;
};

struct ProviderTemplateCapabilitiesDto {
  bool tool_call = false;
  bool reasoning = false;
  bool attachment = false;
  bool temperature = false;
  bool operator==(const ProviderTemplateCapabilitiesDto&) const = default;
};

struct ProviderTemplateModelDto {
  std::string id;
  std::string name;
  std::uint64_t context_limit = 0;
  ProviderTemplateCapabilitiesDto capabilities;
  bool deprecated = false;
  bool operator==(const ProviderTemplateModelDto&) const = default;
};

struct CustomProviderConfigDto {
  std::string provider_id;
  std::string engine;
  std::string display_name;
  std::string api_url;
  std::vector<std::string> models;
  std::optional<bool> supports_streaming;
  std::map<std::string, std::string> headers;
  bool requires_auth = false;
  std::optional<std::string> catalog_provider_id;
  std::optional<std::string> base_path;
  bool toolshim = false;
  std::optional<std::string> api_key_env;
  bool api_key_set = false;
  bool preserves_thinking = false;
  std::optional<std::uint64_t> default_context_limit;
  bool operator==(const CustomProviderConfigDto&) const = default;
};

struct ProviderInventoryModelDto {
  std::string id;
  std::string name;
  std::optional<std::string> family;
  std::optional<std::uint64_t> context_limit;
  std::optional<bool> reasoning;
  bool recommended = false;
  bool operator==(const ProviderInventoryModelDto&) const = default;
};

struct UsageSummaryTotals {
  double total_cost = 0;
  double reported_cost = 0;
  double estimated_cost = 0;
  std::int64_t unpriced_turns = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t turns = 0;
  std::int64_t compactions = 0;
  bool operator==(const UsageSummaryTotals&) const = default;
};

void write_json(zelvo_common::JsonWriter& w, const CanonicalModelInfoDto& v);
void write_json(zelvo_common::JsonWriter& w, const ProviderTemplateCapabilitiesDto& v);
void write_json(zelvo_common::JsonWriter& w, const ProviderTemplateModelDto& v);
void write_json(zelvo_common::JsonWriter& w, const CustomProviderConfigDto& v);
void write_json(zelvo_common::JsonWriter& w, const ProviderInventoryModelDto& v);
void write_json(zelvo_common::JsonWriter& w, const UsageSummaryTotals& v);

// Any record of this file read back from its written form (an object): members always written
// are required, optional ones may be missing or null. The interface only receives these records;
// reading serves tests and tools.
template <class T>
zelvo_common::ReadResult<T> read_record(const zelvo_common::JsonNode& node);

}  // namespace zelvo_sdk_types
