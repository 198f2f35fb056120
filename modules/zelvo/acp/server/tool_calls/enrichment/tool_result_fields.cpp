/*
 * Translates a finished tool call's result into the fields and `_meta` of the update sent to the
 * client. Content items are converted one by one, and file locations are read from the result's
 * metadata with the request's arguments as a fallback. Metadata and arguments are loosely typed
 * JSON, so each value is checked for its type before use and an unsuitable one is skipped instead
 * of raising an error. The fields are first gathered in a ToolResultUpdateFields and then moved
 * onto the update in a separate step.
 */
#include "zelvo/acp/server/tool_calls/enrichment/tool_result_fields.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/agents/tool_result_meta.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;

constexpr std::string_view kToolLocationsKey = "tool_locations";
constexpr std::string_view kSubagentSessionKey = "subagent_session_id";

zelvo_acp::ToolCallContent text_content(std::string text) {
  zelvo_acp::TextContent item;
  item.text = std::move(text);
  return zelvo_acp::Content{zelvo_acp::ContentBlock(std::move(item)), std::nullopt};
}

// The visitor picks a branch by the item's type at compile time. Types without a branch give
// nullopt, which the caller takes as a cue to leave the item out.
std::optional<zelvo_acp::ToolCallContent> tool_call_content(const mcp::Content& item) {
  return std::visit(
      [](const auto& c) -> std::optional<zelvo_acp::ToolCallContent> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, mcp::TextContent>) {
          return text_content(c.text);
        } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
          zelvo_acp::ImageContent image;
          image.data = c.data;
          image.mime_type = c.mime_type;
          return zelvo_acp::Content{zelvo_acp::ContentBlock(std::move(image)), std::nullopt};
        } else if constexpr (std::is_same_v<T, mcp::EmbeddedResource>) {
          const auto& r = c.resource;
          zelvo_acp::EmbeddedResource embedded;
          // The initialisers are positional and the two records differ in order: the MIME type
          // comes first for text, the data first for a blob. A resource with neither text nor blob
          // becomes a blob with empty data.
          if (r.is_text()) {
            embedded.resource = zelvo_acp::TextResourceContents{r.mime_type, *r.text, r.uri, std::nullopt};
          } else {
            embedded.resource =
                zelvo_acp::BlobResourceContents{r.blob.value_or(std::string()), r.mime_type, r.uri, std::nullopt};
          }
          return zelvo_acp::Content{zelvo_acp::ContentBlock(std::move(embedded)), std::nullopt};
        } else {
          return std::nullopt;
        }
      },
      item);
}

// A line number as a location takes it: a whole number that fits in 32 unsigned bits.
std::optional<std::uint32_t> line_of(const Json& value) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values
  // and a huge one would not fit the signed read below. 4294967295 is accepted and 4294967296 is
  // not; -1, 3.0 and "3" give nullopt as well.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return std::nullopt;
}

// The returned pointer borrows from `object` and is valid only while that lives unchanged. Null
// means there is no object, the JSON is of another type, or the key is missing; a key that holds
// JSON null still gives a non-null pointer, so callers check the type themselves.
const Json* member(const std::optional<Json>& object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// A bad path drops the whole element, but a bad line drops just the line. For example
// [{"path":"a","line":-1},{"line":3}] gives one location, "a", without a line.
std::vector<zelvo_acp::ToolCallLocation> locations_from_meta(const mcp::CallToolResult& result) {
  std::vector<zelvo_acp::ToolCallLocation> out;
  const Json* listed = member(result.meta, kToolLocationsKey);
  if (listed == nullptr || !listed->is_array()) return out;
  for (const auto& element : *listed) {
    if (!element.is_object()) continue;
    const auto path = element.find("path");
    if (path == element.end() || !path->is_string()) continue;
    zelvo_acp::ToolCallLocation location;
    location.path = path->get<std::string>();
    if (const auto line = element.find("line"); line != element.end()) location.line = line_of(*line);
    out.push_back(std::move(location));
  }
  return out;
}

// The request's tool_call must hold a value, since it is dereferenced here without a check; the
// caller tests that first.
std::vector<zelvo_acp::ToolCallLocation> locations_from_request(const pt::ToolRequest& request) {
  std::vector<zelvo_acp::ToolCallLocation> out;
  auto named = tool_extension_name(request);
  if (!named || named->extension != "developer") return out;
  const Json* path = member(request.tool_call->arguments, "path");
  if (path == nullptr || !path->is_string()) return out;
  zelvo_acp::ToolCallLocation location;
  location.path = path->get<std::string>();
  if (named->tool == "write" || named->tool == "edit") {
    location.line = 1;
  } else if (named->tool == "read") {
    if (const Json* line = member(request.tool_call->arguments, "line")) location.line = line_of(*line);
  } else {
    return out;
  }
  out.push_back(std::move(location));
  return out;
}

}  // namespace

ToolResultUpdateFields tool_result_update_fields(const pt::ToolResult<mcp::CallToolResult>& result,
                                                 const pt::ToolRequest* request) {
  ToolResultUpdateFields fields;
  std::vector<zelvo_acp::ToolCallLocation> locations;
  if (!result) {
    fields.status = zelvo_acp::ToolCallStatus::Failed;
    fields.content.push_back(text_content(result.error().message));
  } else {
    // The status starts as completed, so a result that does not say whether it is an error counts
    // as a success. A result marked as an error still keeps its content and raw output.
    if (result->is_error.value_or(false)) fields.status = zelvo_acp::ToolCallStatus::Failed;
    fields.raw_output = result->structured_content;
    for (const auto& item : result->content) {
      if (auto converted = tool_call_content(item)) fields.content.push_back(std::move(*converted));
    }
    locations = locations_from_meta(*result);
  }
  // Failed calls come here with no locations, so they too can name the file from the request. The
  // fallback also applies when the metadata held a list in which no element was usable.
  if (locations.empty() && request != nullptr && request->tool_call) locations = locations_from_request(*request);
  // An empty list leaves the optional unset, so the update has no locations at all instead of an
  // empty list.
  if (!locations.empty()) fields.locations = std::move(locations);
  return fields;
}

std::optional<Json> tool_update_meta(const pt::ToolResult<mcp::CallToolResult>& result) {
  if (!result || !result->meta) return std::nullopt;
  Json entries = Json::object();
  if (const Json* own = member(result->meta, agents::kToolUpdateMetaKey); own != nullptr && own->is_object()) {
    // The tool's own entries are copied first so that the sub-agent id set below wins over an
    // entry of the same name. With own entries {"a":1} and the id "s2" the result is
    // {"zelvo":{"a":1,"subagentSessionId":"s2"}}.
    entries = *own;
  }
  if (const Json* subagent = member(result->meta, kSubagentSessionKey); subagent != nullptr && subagent->is_string()) {
    entries["subagentSessionId"] = *subagent;
  }
  if (entries.empty()) return std::nullopt;
  return Json{{"zelvo", std::move(entries)}};
}

// These are plain assignments, so a field that is unset here also clears whatever the update held
// before.
void apply_tool_result_fields(zelvo_acp::ToolCallUpdate& update, ToolResultUpdateFields fields) {
  update.status = fields.status;
  update.content = std::move(fields.content);
  update.raw_output = std::move(fields.raw_output);
  update.locations = std::move(fields.locations);
}

}  // namespace zelvo::acp
