/*
 * Gives the protocol types their read and write functions. Most of them only forward to the
 * generic reader or writer, which takes the layout from the tables in mcp_tables.hpp, so a change
 * of format belongs there and not here. Two things are done by hand: resource contents, whose text
 * or blob choice the table hands back to the two functions below, and the writing of Content,
 * which puts the tag in front of the members.
 */
#include "zelvo-provider-types/mcp_types.hpp"

#include <array>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-provider-types/mcp_tables.hpp"

namespace zelvo_provider_types {

using zelvo_common::Described;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::read_json_object;
using zelvo_common::read_string;

namespace mcp {

void write_resource_contents(JsonWriter& w, const ResourceContents& r) {
  w.begin_object();
  w.member("uri", r.uri);
  w.member_if("mimeType", r.mime_type);
  // Text wins when both fields are set, as it does in the reader. With neither set an empty blob
  // is written, because read_resource_contents refuses an object that has neither member.
  if (r.text) {
    w.member("text", *r.text);
  } else {
    w.member("blob", r.blob.value_or(""));
  }
  w.member_if("_meta", r.meta);
  w.end_object();
}

ReadResult<ResourceContents> read_resource_contents(const JsonNode& node) {
  // The numbers used below are positions in this list: 0 is uri, 1 mimeType, 2 text, 3 blob and 4
  // _meta. Inserting or moving a name means renumbering the calls.
  ZELVO_TRY(auto f, Fields::scan(node, {"uri", "mimeType", "text", "blob", "_meta"}, "struct ResourceContents"));
  // Comes before the reading of uri, so an object that lacks uri as well is reported with this
  // error. The offset points to the end of the object.
  if (!f.present(2) && !f.present(3)) {
    return std::unexpected(ReadError{"data did not match any variant of untagged enum ResourceContents",
                                     node.end_offset()});
  }
  ResourceContents r;
  ZELVO_TRY(r.uri, f.required(0, read_string));
  ZELVO_TRY(r.mime_type, f.optional(1, read_string));
  // When both members are present blob is not read at all, so at most one of the two fields is
  // filled.
  if (f.present(2)) {
    ZELVO_TRY(r.text, f.optional(2, read_string));
  } else {
    ZELVO_TRY(r.blob, f.optional(3, read_string));
  }
  ZELVO_TRY(r.meta, f.optional(4, read_json_object));
  return r;
}

std::string_view role_text(Role r) { return zelvo_common::described_name(r); }

ReadResult<Role> read_role(const JsonNode& node) { return zelvo_common::read_described<Role>(node); }

void write_json(JsonWriter& w, const Annotations& a) { zelvo_common::write_described(w, a); }

ReadResult<Annotations> read_annotations(const JsonNode& node) {
  return zelvo_common::read_described<Annotations>(node);
}

ReadResult<TextContent> read_text_content(const JsonNode& node) {
  return zelvo_common::read_described<TextContent>(node);
}

ReadResult<ImageContent> read_image_content(const JsonNode& node) {
  return zelvo_common::read_described<ImageContent>(node);
}

// Writes the members without the braces or a "type" member; the caller opens and closes the object
// around them.
void write_members(JsonWriter& w, const TextContent& c) { zelvo_common::write_described_members(w, c); }
void write_members(JsonWriter& w, const ImageContent& c) { zelvo_common::write_described_members(w, c); }

void write_json(JsonWriter& w, const Content& c) {
  w.begin_object();
  // The tag goes into the same object as the members, so a text item comes out as
  // {"type":"text","text":"hi"}. That is why the members-only writer is used on the next line:
  // write_described would start an object of its own.
  w.member("type", kContentTypes[c.index()]);
  std::visit([&](const auto& v) { zelvo_common::write_described_members(w, v); }, c);
  w.end_object();
}

ReadResult<Content> read_content(const JsonNode& node) { return zelvo_common::read_described<Content>(node); }

void write_json(JsonWriter& w, const CallToolRequestParams& p) { zelvo_common::write_described(w, p); }

ReadResult<CallToolRequestParams> read_call_tool_request_params(const JsonNode& node) {
  return zelvo_common::read_described<CallToolRequestParams>(node);
}

void write_json(JsonWriter& w, const CallToolResult& r) { zelvo_common::write_described(w, r); }

// Members that the table does not list end up in the extra field of the result instead of being
// lost.
ReadResult<CallToolResult> read_call_tool_result(const JsonNode& node) {
  return zelvo_common::read_described<CallToolResult>(node);
}

void write_json(JsonWriter& w, const ErrorData& e) { zelvo_common::write_described(w, e); }

ReadResult<ErrorData> read_error_data(const JsonNode& node) { return zelvo_common::read_described<ErrorData>(node); }

void write_json(JsonWriter& w, const Icon& i) { zelvo_common::write_described(w, i); }

ReadResult<Icon> read_icon(const JsonNode& node) { return zelvo_common::read_described<Icon>(node); }

void write_json(JsonWriter& w, const Tool& t) { zelvo_common::write_described(w, t); }

// Fails without a name or an inputSchema, the two members the table marks as required.
ReadResult<Tool> read_tool(const JsonNode& node) { return zelvo_common::read_described<Tool>(node); }

}  // namespace mcp
}  // namespace zelvo_provider_types
