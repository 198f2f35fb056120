/*
 * Decodes the capabilities `_meta` JSON into nested structs through one describe table per struct,
 * which has to sit in the structs' own namespace, outside the unnamed one, for argument-dependent
 * lookup to reach it.
 */
#include "zelvo/acp/server/client_capabilities_meta.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo::acp {

namespace {

// The target member is a plain JSON value that could hold a string or an array just as well, so
// the object check here is what keeps the extensions a map.
zelvo_common::ReadResult<nlohmann::ordered_json> read_object_value(const zelvo_common::JsonNode& node) {
  if (!node.is_object()) {
    return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  }
  return node.to_json();
}

}  // namespace

constexpr auto describe(zelvo_common::Described<ZelvoMcpHostCapabilities>) {
  using namespace zelvo_common::table;
  using R = ZelvoMcpHostCapabilities;
  // Once a client sends mcpHostCapabilities, a missing extensions key fails the reading; the keys
  // of the two outer tables may be left out.
  return record<R>("struct ZelvoMcpHostCapabilities", required("extensions", &R::extensions).read_with(read_object_value));
}

constexpr auto describe(zelvo_common::Described<ZelvoClientCapabilities>) {
  using namespace zelvo_common::table;
  using R = ZelvoClientCapabilities;
  return record<R>("struct ZelvoClientCapabilities", optional("mcpHostCapabilities", &R::mcp_host_capabilities),
                   optional("customNotifications", &R::custom_notifications),
                   optional("recipeParameterRequests", &R::recipe_parameter_requests),
                   optional("toolCallLabelEnrichment", &R::tool_call_label_enrichment));
}

constexpr auto describe(zelvo_common::Described<ClientCapabilitiesMeta>) {
  using namespace zelvo_common::table;
  using R = ClientCapabilitiesMeta;
  return record<R>("struct ClientCapabilitiesMeta", optional("zelvo", &R::zelvo));
}

std::expected<ClientCapabilitiesMeta, std::string> read_client_capabilities_meta(const nlohmann::ordered_json& meta) {
  return zelvo_common::read_from_value(
      meta, [](const zelvo_common::JsonNode& node) { return zelvo_common::read_described<ClientCapabilitiesMeta>(node); });
}

}  // namespace zelvo::acp
