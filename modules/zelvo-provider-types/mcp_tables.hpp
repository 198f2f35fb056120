/*
 * Maps the protocol structs to their JSON form at compile time. Each describe overload takes an
 * empty-handed tag naming one type and returns that type's table, which pairs JSON member names
 * with struct fields and marks them required or optional. The generic readers and writers are
 * called with the type alone, so the overload is what connects a type to its table. Shapes that a
 * plain member list cannot express use a pair of functions or a tag member instead.
 */
#pragma once

// The tables of the protocol records (record_table.hpp), for this module's readers that embed
// them: the message readers read tool calls and results straight from their text, which needs
// the tables of the records inside, not only their readers. Include it in .cpp files only.

#include <array>
#include <string_view>

#include "zelvo-common/record_table.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_provider_types {

// The table receives names without values, so their order has to follow the enumerators of Role.
inline constexpr std::array<std::string_view, 2> kRoleNames = {"user", "assistant"};

constexpr auto describe(zelvo_common::Described<Role>) { return zelvo_common::table::enumeration<Role>(kRoleNames); }

namespace mcp {

// Position is meaning here: write_json in mcp_types.cpp picks the name with the index of the
// variant's current alternative, so index 2 is written as "resource". A new alternative of Content
// needs its name at the same position.
inline constexpr std::array<std::string_view, 5> kContentTypes = {"text", "image", "resource", "audio",
                                                                  "resource_link"};

// Text or bytes: whichever of "text" and "blob" is there decides. Written with "blob" when there
// is no text.
zelvo_common::ReadResult<ResourceContents> read_resource_contents(const zelvo_common::JsonNode& node);
// Declared here because the table below needs the addresses of both functions; they are defined in
// mcp_types.cpp.
void write_resource_contents(JsonWriter& w, const ResourceContents& r);

// A codec rather than a record: that one of two members must be there is a rule across members,
// which marking each of them required or optional cannot state.
constexpr auto describe(zelvo_common::Described<ResourceContents>) {
  return zelvo_common::table::codec<ResourceContents>(read_resource_contents, write_resource_contents);
}
constexpr auto describe(zelvo_common::Described<Content>) {
  // The value of "type" selects the alternative, and the members of that alternative stand beside
  // it in the same object.
  return zelvo_common::table::tagged<Content>("type", kContentTypes, "internally tagged enum RawContent");
}

constexpr auto describe(zelvo_common::Described<Annotations>) {
  using namespace zelvo_common::table;
  // The strings are the names in the JSON and differ from the field names, as with lastModified
  // and last_modified. Renaming a field is harmless to the protocol; changing a string is not.
  return record<Annotations>("struct Annotations", optional("audience", &Annotations::audience),
                             optional("priority", &Annotations::priority),
                             optional("lastModified", &Annotations::last_modified));
}

constexpr auto describe(zelvo_common::Described<TextContent>) {
  using namespace zelvo_common::table;
  // read_with replaces the reader chosen by the field's type. Here it holds "_meta" to a JSON
  // object.
  return record<TextContent>("struct RawTextContent", required("text", &TextContent::text),
                             optional("_meta", &TextContent::meta).read_with(json_object),
                             optional("annotations", &TextContent::annotations));
}

// Images and audio have the same members.
template <class T>
constexpr auto describe_data_content(std::string_view expecting) {
  using namespace zelvo_common::table;
  // T must have the fields data, mime_type, meta and annotations under exactly these names, or the
  // instantiation does not compile. The expecting text is passed in because it differs between the
  // two types.
  return record<T>(expecting, required("data", &T::data), required("mimeType", &T::mime_type),
                   optional("_meta", &T::meta).read_with(json_object), optional("annotations", &T::annotations));
}
constexpr auto describe(zelvo_common::Described<ImageContent>) { return describe_data_content<ImageContent>("struct RawImageContent"); }
constexpr auto describe(zelvo_common::Described<AudioContent>) { return describe_data_content<AudioContent>("struct RawAudioContent"); }

constexpr auto describe(zelvo_common::Described<EmbeddedResource>) {
  using namespace zelvo_common::table;
  using R = EmbeddedResource;
  return record<R>("struct RawEmbeddedResource", required("resource", &R::resource),
                   optional("_meta", &R::meta).read_with(json_object), optional("annotations", &R::annotations));
}

// In the order of IconTheme in mcp_tool.hpp: Light is 0 and Dark is 1. Swapping either list alone
// would exchange the themes without a compile error.
inline constexpr std::array<std::string_view, 2> kIconThemes = {"light", "dark"};

constexpr auto describe(zelvo_common::Described<IconTheme>) {
  return zelvo_common::table::enumeration<IconTheme>(kIconThemes);
}

constexpr auto describe(zelvo_common::Described<Icon>) {
  using namespace zelvo_common::table;
  // Required and optional follow the struct: src is its one plain field, the others are
  // std::optional.
  return record<Icon>("struct Icon", required("src", &Icon::src), optional("mimeType", &Icon::mime_type),
                      optional("sizes", &Icon::sizes), optional("theme", &Icon::theme));
}

constexpr auto describe(zelvo_common::Described<ResourceLink>) {
  using namespace zelvo_common::table;
  using L = ResourceLink;
  // Only uri and name are required; a link without a title or a size is complete.
  return record<L>("struct RawResource", required("uri", &L::uri), required("name", &L::name),
                   optional("title", &L::title), optional("description", &L::description),
                   optional("mimeType", &L::mime_type), optional("size", &L::size),
                   optional("_meta", &L::meta).read_with(json_object), optional("annotations", &L::annotations),
                   optional("icons", &L::icons));
}

constexpr auto describe(zelvo_common::Described<ToolAnnotations>) {
  using namespace zelvo_common::table;
  using A = ToolAnnotations;
  // Each hint has three states, since a missing hint is kept apart from one that is false. Nothing
  // here fills in a default.
  return record<A>("struct ToolAnnotations", optional("title", &A::title),
                   optional("readOnlyHint", &A::read_only_hint), optional("destructiveHint", &A::destructive_hint),
                   optional("idempotentHint", &A::idempotent_hint), optional("openWorldHint", &A::open_world_hint));
}

constexpr auto describe(zelvo_common::Described<Tool>) {
  using namespace zelvo_common::table;
  using T = Tool;
  // inputSchema is required when reading, although the struct starts with an empty object; that
  // default serves tools built in code. The schema fields can hold any JSON value by their C++
  // type, so json_object is what narrows them to objects.
  return record<T>("struct Tool", required("name", &T::name), optional("title", &T::title),
                   optional("description", &T::description),
                   required("inputSchema", &T::input_schema).read_with(json_object),
                   optional("outputSchema", &T::output_schema).read_with(json_object),
                   optional("annotations", &T::annotations),
                   optional("execution", &T::execution).read_with(json_object), optional("icons", &T::icons),
                   optional("_meta", &T::meta).read_with(json_object));
}

constexpr auto describe(zelvo_common::Described<CallToolRequestParams>) {
  using namespace zelvo_common::table;
  using P = CallToolRequestParams;
  // Missing arguments stay distinct from an empty object. requestState has no json_object reader,
  // unlike the three members that do.
  return record<P>("struct CallToolRequestParams", optional("_meta", &P::meta).read_with(json_object),
                   required("name", &P::name), optional("arguments", &P::arguments).read_with(json_object),
                   optional("inputResponses", &P::input_responses).read_with(json_object),
                   optional("requestState", &P::request_state));
}

// A result keeps what a server added to it: the agent hands results on as they came.
constexpr auto describe(zelvo_common::Described<CallToolResult>) {
  using namespace zelvo_common::table;
  using R = CallToolResult;
  // structuredContent has no json_object reader, so it is not held to an object as "_meta" is.
  // Members not listed here go to extra, so adding one to this table also moves it out of extra.
  return record<R>("struct CallToolResult", required("content", &R::content),
                   optional("structuredContent", &R::structured_content), optional("isError", &R::is_error),
                   optional("_meta", &R::meta).read_with(json_object))
      .keep_unknown(&R::extra);
}

constexpr auto describe(zelvo_common::Described<ErrorData>) {
  using namespace zelvo_common::table;
  // The error object of JSON-RPC, where data is optional and may have any shape.
  return record<ErrorData>("struct ErrorData", required("code", &ErrorData::code),
                           required("message", &ErrorData::message), optional("data", &ErrorData::data));
}

}  // namespace mcp
}  // namespace zelvo_provider_types
