/*
 * Reads a model name and optional request settings from stored JSON. One field table serves both
 * readers: the text form parses the input and passes the resulting node to the node form.
 */
#include "zelvo/session/azure_persisted_fields.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo::session {

constexpr auto describe(zelvo_common::Described<AzurePersistedFields>) {
  using namespace zelvo_common::table;
  using F = AzurePersistedFields;
  // The listing order matters, because the array form goes by position: model_name first, then
  // request_params.
  return record<F>("struct AzurePersistedFields", required("model_name", &F::model_name),
                   optional("request_params", &F::request_params).read_with(zelvo_common::read_json_object))
      .array_form(1);
}

zelvo_common::ReadResult<AzurePersistedFields> read_azure_persisted_fields(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<AzurePersistedFields>(node);
}

std::expected<AzurePersistedFields, std::string> read_azure_persisted_fields(std::string_view text) {
  return zelvo_common::read_from_text(
      text, [](const zelvo_common::JsonNode& node) { return read_azure_persisted_fields(node); });
}

}  // namespace zelvo::session
