#pragma once

// The Model Context Protocol records that conversations embed: content items of tool results,
// tool-call parameters and results, and the protocol's error object. Messages use the text and
// image records unchanged, so content from tool servers and content of messages are the same.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"

namespace zelvo_provider_types {

enum class Role { User, Assistant };

namespace mcp {

using Json = nlohmann::ordered_json;

struct Annotations {
  std::optional<std::vector<Role>> audience;
  std::optional<double> priority;
  std::optional<std::string> last_modified;
  bool operator==(const Annotations&) const = default;
};

struct TextContent {
  std::string text;
  std::optional<Json> meta;  // "_meta", an object
  std::optional<Annotations> annotations;
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  std::string data;  // Base64
  std::string mime_type;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::string data;  // Base64
  std::string mime_type;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const AudioContent&) const = default;
};

// The contents of a resource: text, or Base64 bytes in `blob`.
struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
  std::optional<Json> meta;
  bool is_text() const { return text.has_value(); }
  bool operator==(const ResourceContents&) const = default;
};

struct EmbeddedResource {
  ResourceContents resource;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const EmbeddedResource&) const = default;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  std::optional<std::vector<Icon>> icons;
  bool operator==(const ResourceLink&) const = default;
};

// A content item, tagged by "type": text, image, resource, audio, resource_link.
using Content = std::variant<TextContent, ImageContent, EmbeddedResource, AudioContent, ResourceLink>;

// tools/call parameters.
struct CallToolRequestParams {
  std::optional<Json> meta;
  std::string name;
  std::optional<Json> arguments;  // an object
  // A call sent again after the server asked for input: the answers by the keys of the server's
  // input requests (an object of result objects), and the state the server asked to get back.
  std::optional<Json> input_responses;
  std::optional<std::string> request_state;
  bool operator==(const CallToolRequestParams&) const = default;
};

// tools/call result.
struct CallToolResult {
  std::vector<Content> content;
  std::optional<Json> structured_content;
  std::optional<bool> is_error;
  std::optional<Json> meta;
  // The members a server added beyond these, kept so that a result goes on as it came.
  Json extra = Json::object();
  bool operator==(const CallToolResult&) const = default;
};

// The protocol's error object.
struct ErrorData {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const ErrorData&) const = default;
};

inline constexpr std::int32_t kInternalError = -32603;

// --- JSON --------------------------------------------------------------------------------------

using zelvo_common::JsonWriter;

void write_json(JsonWriter& w, const Annotations& a);
// The members of a text or image item after its "type".
void write_members(JsonWriter& w, const TextContent& c);
void write_members(JsonWriter& w, const ImageContent& c);
void write_json(JsonWriter& w, const Content& c);
void write_json(JsonWriter& w, const CallToolRequestParams& p);
void write_json(JsonWriter& w, const CallToolResult& r);
void write_json(JsonWriter& w, const ErrorData& e);
void write_json(JsonWriter& w, const Icon& i);
void write_json(JsonWriter& w, const Tool& t);

zelvo_common::ReadResult<Role> read_role(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Annotations> read_annotations(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<TextContent> read_text_content(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ImageContent> read_image_content(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Content> read_content(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<CallToolRequestParams> read_call_tool_request_params(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<CallToolResult> read_call_tool_result(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ErrorData> read_error_data(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Icon> read_icon(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Tool> read_tool(const zelvo_common::JsonNode& node);

std::string_view role_text(Role r);

}  // namespace mcp
}  // namespace zelvo_provider_types
