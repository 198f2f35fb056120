#include "zelvo-provider-types/mcp_types.hpp"

#include <array>

#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {

using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::read_any;
using zelvo_common::read_bool;
using zelvo_common::read_f64;
using zelvo_common::read_json_object;
using zelvo_common::read_string;
using zelvo_common::read_u64;

namespace mcp {

namespace {

constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};
constexpr std::array<std::string_view, 5> kContentTypes = {"text", "image", "resource", "audio", "resource_link"};

void put_annotations(JsonWriter& w, const std::optional<Annotations>& a) {
  if (!a) return;
  w.key("annotations");
  write_json(w, *a);
}

void write_resource_contents(JsonWriter& w, const ResourceContents& r) {
  w.begin_object();
  w.member("uri", r.uri);
  w.member_if("mimeType", r.mime_type);
  if (r.text) {
    w.member("text", *r.text);
  } else {
    w.member("blob", r.blob.value_or(""));
  }
  w.member_if("_meta", r.meta);
  w.end_object();
}

ReadResult<ResourceContents> read_resource_contents(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"uri", "mimeType", "text", "blob", "_meta"}, "struct ResourceContents"));
  if (!f.present(2) && !f.present(3)) {
    return std::unexpected(ReadError{"data did not match any variant of untagged enum ResourceContents",
                                     node.end_offset()});
  }
  ResourceContents r;
  ZELVO_TRY(r.uri, f.required(0, read_string));
  ZELVO_TRY(r.mime_type, f.optional(1, read_string));
  if (f.present(2)) {
    ZELVO_TRY(r.text, f.optional(2, read_string));
  } else {
    ZELVO_TRY(r.blob, f.optional(3, read_string));
  }
  ZELVO_TRY(r.meta, f.optional(4, read_json_object));
  return r;
}

template <class T>
ReadResult<T> read_data_content(const JsonNode& node, std::string_view expecting) {
  ZELVO_TRY(auto f, Fields::scan(node, {"data", "mimeType", "_meta", "annotations"}, expecting));
  T c;
  ZELVO_TRY(c.data, f.required(0, read_string));
  ZELVO_TRY(c.mime_type, f.required(1, read_string));
  ZELVO_TRY(c.meta, f.optional(2, read_json_object));
  ZELVO_TRY(c.annotations, f.optional(3, read_annotations));
  return c;
}

}  // namespace

std::string_view role_text(Role r) { return r == Role::User ? "user" : "assistant"; }

ReadResult<Role> read_role(const JsonNode& node) {
  ZELVO_TRY(auto i, zelvo_common::read_unit_variant(node, kRoles));
  return i == 0 ? Role::User : Role::Assistant;
}

void write_json(JsonWriter& w, const Annotations& a) {
  w.begin_object();
  if (a.audience) {
    w.key("audience");
    w.begin_array();
    for (auto r : *a.audience) w.string(role_text(r));
    w.end_array();
  }
  w.member_if("priority", a.priority);
  w.member_if("lastModified", a.last_modified);
  w.end_object();
}

ReadResult<Annotations> read_annotations(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"audience", "priority", "lastModified"}, "struct Annotations"));
  Annotations a;
  ZELVO_TRY(a.audience, f.optional(0, [](const JsonNode& n) { return zelvo_common::read_list<Role>(n, read_role); }));
  ZELVO_TRY(a.priority, f.optional(1, read_f64));
  ZELVO_TRY(a.last_modified, f.optional(2, read_string));
  return a;
}

ReadResult<TextContent> read_text_content(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"text", "_meta", "annotations"}, "struct RawTextContent"));
  TextContent t;
  ZELVO_TRY(t.text, f.required(0, read_string));
  ZELVO_TRY(t.meta, f.optional(1, read_json_object));
  ZELVO_TRY(t.annotations, f.optional(2, read_annotations));
  return t;
}

ReadResult<ImageContent> read_image_content(const JsonNode& node) {
  return read_data_content<ImageContent>(node, "struct RawImageContent");
}

void write_members(JsonWriter& w, const TextContent& c) {
  w.member("text", c.text);
  w.member_if("_meta", c.meta);
  put_annotations(w, c.annotations);
}

void write_members(JsonWriter& w, const ImageContent& c) {
  w.member("data", c.data);
  w.member("mimeType", c.mime_type);
  w.member_if("_meta", c.meta);
  put_annotations(w, c.annotations);
}

void write_json(JsonWriter& w, const Content& c) {
  w.begin_object();
  w.member("type", kContentTypes[c.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextContent> || std::is_same_v<T, ImageContent>) {
          write_members(w, v);
        } else if constexpr (std::is_same_v<T, AudioContent>) {
          w.member("data", v.data);
          w.member("mimeType", v.mime_type);
          w.member_if("_meta", v.meta);
          put_annotations(w, v.annotations);
        } else if constexpr (std::is_same_v<T, EmbeddedResource>) {
          w.key("resource");
          write_resource_contents(w, v.resource);
          w.member_if("_meta", v.meta);
          put_annotations(w, v.annotations);
        } else {
          w.member("uri", v.uri);
          w.member("name", v.name);
          w.member_if("title", v.title);
          w.member_if("description", v.description);
          w.member_if("mimeType", v.mime_type);
          w.member_if("size", v.size);
          w.member_if("_meta", v.meta);
          put_annotations(w, v.annotations);
        }
      },
      c);
  w.end_object();
}

ReadResult<Content> read_content(const JsonNode& node) {
  ZELVO_TRY(auto kind, zelvo_common::read_tag(node, "type", kContentTypes, "internally tagged enum RawContent"));
  switch (kind) {
    case 0: {
      ZELVO_TRY(auto t, read_text_content(node));
      return Content(std::move(t));
    }
    case 1: {
      ZELVO_TRY(auto i, read_image_content(node));
      return Content(std::move(i));
    }
    case 2: {
      ZELVO_TRY(auto f, Fields::scan(node, {"resource", "_meta", "annotations"}, "struct RawEmbeddedResource"));
      EmbeddedResource r;
      ZELVO_TRY(r.resource, f.required(0, read_resource_contents));
      ZELVO_TRY(r.meta, f.optional(1, read_json_object));
      ZELVO_TRY(r.annotations, f.optional(2, read_annotations));
      return Content(std::move(r));
    }
    case 3: {
      ZELVO_TRY(auto a, read_data_content<AudioContent>(node, "struct RawAudioContent"));
      return Content(std::move(a));
    }
    default: {
      ZELVO_TRY(auto f, Fields::scan(node,
                                     {"uri", "name", "title", "description", "mimeType", "size", "_meta", "annotations"},
                                     "struct RawResource"));
      ResourceLink l;
      ZELVO_TRY(l.uri, f.required(0, read_string));
      ZELVO_TRY(l.name, f.required(1, read_string));
      ZELVO_TRY(l.title, f.optional(2, read_string));
      ZELVO_TRY(l.description, f.optional(3, read_string));
      ZELVO_TRY(l.mime_type, f.optional(4, read_string));
      ZELVO_TRY(l.size, f.optional(5, read_u64));
      ZELVO_TRY(l.meta, f.optional(6, read_json_object));
      ZELVO_TRY(l.annotations, f.optional(7, read_annotations));
      return Content(std::move(l));
    }
  }
}

void write_json(JsonWriter& w, const CallToolRequestParams& p) {
  w.begin_object();
  w.member_if("_meta", p.meta);
  w.member("name", p.name);
  w.member_if("arguments", p.arguments);
  w.end_object();
}

ReadResult<CallToolRequestParams> read_call_tool_request_params(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"_meta", "name", "arguments"}, "struct CallToolRequestParams"));
  CallToolRequestParams p;
  ZELVO_TRY(p.meta, f.optional(0, read_json_object));
  ZELVO_TRY(p.name, f.required(1, read_string));
  ZELVO_TRY(p.arguments, f.optional(2, read_json_object));
  return p;
}

void write_json(JsonWriter& w, const CallToolResult& r) {
  w.begin_object();
  w.key("content");
  w.begin_array();
  for (const auto& c : r.content) write_json(w, c);
  w.end_array();
  w.member_if("structuredContent", r.structured_content);
  w.member_if("isError", r.is_error);
  w.member_if("_meta", r.meta);
  w.end_object();
}

ReadResult<CallToolResult> read_call_tool_result(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"content", "structuredContent", "isError", "_meta"}, "struct CallToolResult"));
  CallToolResult r;
  ZELVO_TRY(r.content, f.required(0, [](const JsonNode& n) { return zelvo_common::read_list<Content>(n, read_content); }));
  ZELVO_TRY(r.structured_content, f.optional(1, read_any));
  ZELVO_TRY(r.is_error, f.optional(2, read_bool));
  ZELVO_TRY(r.meta, f.optional(3, read_json_object));
  return r;
}

void write_json(JsonWriter& w, const ErrorData& e) {
  w.begin_object();
  w.member("code", e.code);
  w.member("message", e.message);
  w.member_if("data", e.data);
  w.end_object();
}

ReadResult<ErrorData> read_error_data(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"code", "message", "data"}, "struct ErrorData"));
  ErrorData e;
  ZELVO_TRY(e.code, f.required(0, zelvo_common::read_i32));
  ZELVO_TRY(e.message, f.required(1, read_string));
  ZELVO_TRY(e.data, f.optional(2, read_any));
  return e;
}

}  // namespace mcp
}  // namespace zelvo_provider_types
