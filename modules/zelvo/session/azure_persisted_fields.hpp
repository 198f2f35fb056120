#pragma once

// The part of a stored model configuration that an Azure AI Foundry session takes from the
// stored text itself: the deployment's model name and its request settings. The general
// configuration reader rewrites model names (the effort-suffix rule) and is not the authority
// for these two fields on that provider.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo::session {

inline constexpr std::string_view kAzureFoundryProvider = "azure_foundry";

struct AzurePersistedFields {
  std::string model_name;
  // An object when present.
  std::optional<nlohmann::ordered_json> request_params;
  bool operator==(const AzurePersistedFields&) const = default;
};

// An object (model_name required, request_params null or an object, other members skipped, a
// member given twice refused) or an array of one or two elements in that order.
zelvo_common::ReadResult<AzurePersistedFields> read_azure_persisted_fields(const zelvo_common::JsonNode& node);
// One whole JSON text; errors end with " at line L column C".
std::expected<AzurePersistedFields, std::string> read_azure_persisted_fields(std::string_view text);

}  // namespace zelvo::session
