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

void put_optional_meta(Json& out, const std::optional<Json>& meta) {
  if (meta) out["_meta"] = *meta;
}

void put_annotations(Json& out, const std::optional<Annotations>& a) {
  if (a) out["annotations"] = write_json(*a);
}

Json write_resource_contents(const ResourceContents& r) {
  Json out = Json::object();
  out["uri"] = r.uri;
  if (r.mime_type) out["mimeType"] = *r.mime_type;
  if (r.text) {
    out["text"] = *r.text;
  } else {
    out["blob"] = r.blob.value_or("");
  }
  put_optional_meta(out, r.meta);
  return out;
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

Json write_json(const Annotations& a) {
  Json out = Json::object();
  if (a.audience) {
    Json list = Json::array();
    for (auto r : *a.audience) list.push_back(role_text(r));
    out["audience"] = std::move(list);
  }
  if (a.priority) out["priority"] = zelvo_common::finite_or_null(*a.priority);
  if (a.last_modified) out["lastModified"] = *a.last_modified;
  return out;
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

void write_members(Json& out, const TextContent& c) {
  out["text"] = c.text;
  put_optional_meta(out, c.meta);
  put_annotations(out, c.annotations);
}

void write_members(Json& out, const ImageContent& c) {
  out["data"] = c.data;
  out["mimeType"] = c.mime_type;
  put_optional_meta(out, c.meta);
  put_annotations(out, c.annotations);
}

Json write_json(const Content& c) {
  Json out = Json::object();
  out["type"] = kContentTypes[c.index()];
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextContent> || std::is_same_v<T, ImageContent>) {
          write_members(out, v);
        } else if constexpr (std::is_same_v<T, AudioContent>) {
          out["data"] = v.data;
          out["mimeType"] = v.mime_type;
          put_optional_meta(out, v.meta);
          put_annotations(out, v.annotations);
        } else if constexpr (std::is_same_v<T, EmbeddedResource>) {
          out["resource"] = write_resource_contents(v.resource);
          put_optional_meta(out, v.meta);
          put_annotations(out, v.annotations);
        } else {
          out["uri"] = v.uri;
          out["name"] = v.name;
          if (v.title) out["title"] = *v.title;
          if (v.description) out["description"] = *v.description;
          if (v.mime_type) out["mimeType"] = *v.mime_type;
          if (v.size) out["size"] = *v.size;
          put_optional_meta(out, v.meta);
          put_annotations(out, v.annotations);
        }
      },
      c);
  return out;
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

Json write_json(const CallToolRequestParams& p) {
  Json out = Json::object();
  put_optional_meta(out, p.meta);
  out["name"] = p.name;
  if (p.arguments) out["arguments"] = *p.arguments;
  return out;
}

ReadResult<CallToolRequestParams> read_call_tool_request_params(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"_meta", "name", "arguments"}, "struct CallToolRequestParams"));
  CallToolRequestParams p;
  ZELVO_TRY(p.meta, f.optional(0, read_json_object));
  ZELVO_TRY(p.name, f.required(1, read_string));
  ZELVO_TRY(p.arguments, f.optional(2, read_json_object));
  return p;
}

Json write_json(const CallToolResult& r) {
  Json out = Json::object();
  Json content = Json::array();
  for (const auto& c : r.content) content.push_back(write_json(c));
  out["content"] = std::move(content);
  if (r.structured_content) out["structuredContent"] = *r.structured_content;
  if (r.is_error) out["isError"] = *r.is_error;
  put_optional_meta(out, r.meta);
  return out;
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

Json write_json(const ErrorData& e) {
  Json out = Json::object();
  out["code"] = e.code;
  out["message"] = e.message;
  if (e.data) out["data"] = *e.data;
  return out;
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
