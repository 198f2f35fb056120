#include "zelvo/session/azure_persisted_fields.hpp"

namespace zelvo::session {

zelvo_common::ReadResult<AzurePersistedFields> read_azure_persisted_fields(const zelvo_common::JsonNode& node) {
  ZELVO_TRY(auto fields, zelvo_common::Fields::scan_map_or_seq(node, {"model_name", "request_params"},
                                                               "struct AzurePersistedFields", 1));
  AzurePersistedFields out;
  ZELVO_TRY(out.model_name, fields.required(0, zelvo_common::read_string));
  ZELVO_TRY(out.request_params, fields.optional(1, zelvo_common::read_json_object));
  return out;
}

std::expected<AzurePersistedFields, std::string> read_azure_persisted_fields(std::string_view text) {
  return zelvo_common::read_from_text(
      text, [](const zelvo_common::JsonNode& node) { return read_azure_persisted_fields(node); });
}

}  // namespace zelvo::session
