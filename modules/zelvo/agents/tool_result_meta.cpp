/*
 * Edits the reserved entries of a tool result's meta in place and writes two records as JSON.
 * Stripping erases the whole tool-update entry and attaching replaces it, so a result must be
 * stripped before an attachment is put on it, not after. Stripping and taking a mutation both end
 * by dropping a meta object they leave empty, while a meta that is not an object passes through
 * them untouched.
 */
#include "zelvo/agents/tool_result_meta.hpp"

#include <exception>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo::agents {

using Json = nlohmann::ordered_json;

namespace {

// An empty object becomes an absent meta; a null or other non-object value stays as it is.
void drop_meta_when_empty(zelvo_provider_types::mcp::CallToolResult& result) {
  if (result.meta && result.meta->is_object() && result.meta->empty()) result.meta.reset();
}

}  // namespace

void write_json(zelvo_common::JsonWriter& w, const ZelvoMcpAppToolAttachment& a) {
  w.begin_object();
  w.member("toolName", a.tool_name);
  w.member("toolNameIsActual", a.tool_name_is_actual);
  w.member("extensionName", a.extension_name);
  w.member("resourceUri", a.resource_uri);
  // Unset optionals leave their key out instead of writing null, so a reader must test for the
  // key.
  if (a.tool_meta) {
    w.key("toolMeta");
    w.value(*a.tool_meta);
  }
  if (a.resource_result) {
    w.key("resourceResult");
    zelvo_mcp::write_json(w, *a.resource_result);
  }
  if (a.read_error) w.member("readError", *a.read_error);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const ExtensionLoadResult& r) {
  w.begin_object();
  w.member("name", r.name);
  w.member("success", r.success);
  if (r.error) w.member("error", *r.error);
  w.end_object();
}

std::optional<Json> write_mcp_app_attachment(const ZelvoMcpAppToolAttachment& attachment) {
  // A failed conversion costs only the attachment: the exception ends here as a warning and an
  // empty optional, and the caller carries on with the tool result.
  try {
    return zelvo_common::to_json_value(attachment);
  } catch (const std::exception& e) {
    static const auto logger = zelvo_common::log_target("zelvo::agents::extension_lease");
    logger->warn("MCP-app attachment not written: {}", e.what());
    return std::nullopt;
  }
}

void strip_internal_tool_meta(zelvo_provider_types::mcp::CallToolResult& result) {
  if (!result.meta) return;
  if (result.meta->is_object()) {
    result.meta->erase(std::string(kToolUpdateMetaKey));
    // Looked up only after the erase above, because erasing from an ordered_json object
    // invalidates its iterators. With {"zelvo":{"mcpApp":1,"x":2}} the "x" entry survives; without
    // "x" the whole "zelvo" entry goes, and then the meta if nothing else is left.
    if (auto zelvo = result.meta->find("zelvo"); zelvo != result.meta->end() && zelvo->is_object()) {
      zelvo->erase("mcpApp");
      if (zelvo->empty()) result.meta->erase(zelvo);
    }
  }
  drop_meta_when_empty(result);
}

std::optional<ExtensionMutation> take_extension_mutation(zelvo_provider_types::mcp::CallToolResult& result) {
  if (!result.meta || !result.meta->is_object()) return std::nullopt;
  auto found = result.meta->find(std::string(kExtensionMutationMetaKey));
  if (found == result.meta->end()) return std::nullopt;
  // The value is moved out first because the erase ends the iterator's validity. Erasing before
  // the value is read means that an invalid mutation does not stay in the result.
  Json value = std::move(*found);
  result.meta->erase(found);
  drop_meta_when_empty(result);
  auto document = zelvo_common::JsonNode::from_json(value);
  auto mutation = read_extension_mutation(document);
  if (!mutation) return std::nullopt;
  return std::move(*mutation);
}

void attach_mcp_app_result(zelvo_provider_types::mcp::CallToolResult& result,
                           const ZelvoMcpAppToolAttachment& attachment) {
  // Written before the meta is touched, so that a failure leaves the result as it was.
  auto written = write_mcp_app_attachment(attachment);
  if (!written) return;
  // Other entries of an existing object are kept; a meta that is absent or not an object is
  // replaced by a new object.
  Json meta = result.meta && result.meta->is_object() ? std::move(*result.meta) : Json::object();
  meta[std::string(kToolUpdateMetaKey)] = Json{{"mcpApp", std::move(*written)}};
  result.meta = std::move(meta);
}

}  // namespace zelvo::agents
