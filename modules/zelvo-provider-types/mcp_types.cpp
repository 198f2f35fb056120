#include "zelvo-provider-types/mcp_types.hpp"

#include <array>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types {

using zelvo_common::Described;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::read_json_object;
using zelvo_common::read_string;

namespace {
constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};
}  // namespace

constexpr auto describe(Described<Role>) { return zelvo_common::table::enumeration<Role>(kRoles); }

namespace mcp {

namespace {

constexpr std::array<std::string_view, 5> kContentTypes = {"text", "image", "resource", "audio", "resource_link"};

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

// Text or bytes: whichever of "text" and "blob" is there decides.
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

}  // namespace

constexpr auto describe(Described<ResourceContents>) {
  return zelvo_common::table::codec<ResourceContents>(read_resource_contents, write_resource_contents);
}
// Tagged by "type", read by hand below.
constexpr auto describe(Described<Content>) { return zelvo_common::table::codec<Content>(read_content); }

constexpr auto describe(Described<Annotations>) {
  using namespace zelvo_common::table;
  return record<Annotations>("struct Annotations", optional("audience", &Annotations::audience),
                             optional("priority", &Annotations::priority),
                             optional("lastModified", &Annotations::last_modified));
}

constexpr auto describe(Described<TextContent>) {
  using namespace zelvo_common::table;
  return record<TextContent>("struct RawTextContent", required("text", &TextContent::text),
                             optional("_meta", &TextContent::meta).read_with(read_json_object),
                             optional("annotations", &TextContent::annotations));
}

// Images and audio have the same members.
template <class T>
constexpr auto describe_data_content(std::string_view expecting) {
  using namespace zelvo_common::table;
  return record<T>(expecting, required("data", &T::data), required("mimeType", &T::mime_type),
                   optional("_meta", &T::meta).read_with(read_json_object), optional("annotations", &T::annotations));
}
constexpr auto describe(Described<ImageContent>) { return describe_data_content<ImageContent>("struct RawImageContent"); }
constexpr auto describe(Described<AudioContent>) { return describe_data_content<AudioContent>("struct RawAudioContent"); }

constexpr auto describe(Described<EmbeddedResource>) {
  using namespace zelvo_common::table;
  using R = EmbeddedResource;
  return record<R>("struct RawEmbeddedResource", required("resource", &R::resource),
                   optional("_meta", &R::meta).read_with(read_json_object), optional("annotations", &R::annotations));
}

constexpr auto describe(Described<ResourceLink>) {
  using namespace zelvo_common::table;
  using L = ResourceLink;
  return record<L>("struct RawResource", required("uri", &L::uri), required("name", &L::name),
                   optional("title", &L::title), optional("description", &L::description),
                   optional("mimeType", &L::mime_type), optional("size", &L::size),
                   optional("_meta", &L::meta).read_with(read_json_object), optional("annotations", &L::annotations));
}

constexpr auto describe(Described<CallToolRequestParams>) {
  using namespace zelvo_common::table;
  using P = CallToolRequestParams;
  return record<P>("struct CallToolRequestParams", optional("_meta", &P::meta).read_with(read_json_object),
                   required("name", &P::name), optional("arguments", &P::arguments).read_with(read_json_object));
}

constexpr auto describe(Described<CallToolResult>) {
  using namespace zelvo_common::table;
  using R = CallToolResult;
  return record<R>("struct CallToolResult", required("content", &R::content),
                   optional("structuredContent", &R::structured_content), optional("isError", &R::is_error),
                   optional("_meta", &R::meta).read_with(read_json_object));
}

constexpr auto describe(Described<ErrorData>) {
  using namespace zelvo_common::table;
  return record<ErrorData>("struct ErrorData", required("code", &ErrorData::code),
                           required("message", &ErrorData::message), optional("data", &ErrorData::data));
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

void write_members(JsonWriter& w, const TextContent& c) { zelvo_common::write_described_members(w, c); }
void write_members(JsonWriter& w, const ImageContent& c) { zelvo_common::write_described_members(w, c); }

void write_json(JsonWriter& w, const Content& c) {
  w.begin_object();
  w.member("type", kContentTypes[c.index()]);
  std::visit([&](const auto& v) { zelvo_common::write_described_members(w, v); }, c);
  w.end_object();
}

ReadResult<Content> read_content(const JsonNode& node) {
  ZELVO_TRY(auto kind, zelvo_common::read_tag(node, "type", kContentTypes, "internally tagged enum RawContent"));
  // The tag is none of the variant's members, so each variant's reader skips it.
  auto variant = [&]<class T>() -> ReadResult<Content> {
    ZELVO_TRY(auto v, zelvo_common::read_described<T>(node));
    return Content(std::move(v));
  };
  switch (kind) {
    case 0:
      return variant.template operator()<TextContent>();
    case 1:
      return variant.template operator()<ImageContent>();
    case 2:
      return variant.template operator()<EmbeddedResource>();
    case 3:
      return variant.template operator()<AudioContent>();
    default:
      return variant.template operator()<ResourceLink>();
  }
}

void write_json(JsonWriter& w, const CallToolRequestParams& p) { zelvo_common::write_described(w, p); }

ReadResult<CallToolRequestParams> read_call_tool_request_params(const JsonNode& node) {
  return zelvo_common::read_described<CallToolRequestParams>(node);
}

void write_json(JsonWriter& w, const CallToolResult& r) { zelvo_common::write_described(w, r); }

ReadResult<CallToolResult> read_call_tool_result(const JsonNode& node) {
  return zelvo_common::read_described<CallToolResult>(node);
}

void write_json(JsonWriter& w, const ErrorData& e) { zelvo_common::write_described(w, e); }

ReadResult<ErrorData> read_error_data(const JsonNode& node) { return zelvo_common::read_described<ErrorData>(node); }

}  // namespace mcp
}  // namespace zelvo_provider_types
