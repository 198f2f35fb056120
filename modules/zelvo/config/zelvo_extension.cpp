/*
 * Reads and writes a ZelvoExtension as JSON and converts it to and from ExtensionConfig. One
 * constant field table per kind drives both JSON directions: reading resolves the "type" tag,
 * picks the kind's table and fills a fresh record through member pointers, and writing walks the
 * same table. A record may arrive as an object or as an array with the tag in front, and both
 * forms share the per-field reader. The conversions to and from ExtensionConfig do not use the
 * tables, so a field added to a table must also be carried over there by hand.
 */
#include "zelvo/config/zelvo_extension.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_tables.hpp"

namespace zelvo::config {

using zelvo_common::FieldName;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

namespace {

using Strings = std::vector<std::string>;

// Each value pairs with one alternative of Member. The table rows are not checked for this: a row
// whose kind and member type disagree compiles, and std::get throws std::bad_variant_access when
// that field is read or written.
enum class FieldKind : std::uint8_t {
  Text,         // a string; null refused
  OptText,      // a string; null is absent
  TextList,     // strings; null refused; left out of the written form when empty
  OptTextList,  // strings; null is absent
  OptU64,       // null is absent
  OptBool,      // null is absent
  Server,       // an MCP server
};

// The alternatives are seven distinct types, so a row can be built from a bare `&Builtin::name`
// and std::get can select by type. A pointer type such as `McpServer Builtin::*` is valid even
// though Builtin has no such row, which lets one variant serve all kinds.
template <class K>
using Member = std::variant<std::string K::*, std::optional<std::string> K::*, Strings K::*,
                            std::optional<Strings> K::*, std::optional<std::uint64_t> K::*,
                            std::optional<bool> K::*, zelvo_acp::McpServer K::*>;

template <class K>
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Member<K> member;
};

using Builtin = ZelvoExtension::Builtin;
using Platform = ZelvoExtension::Platform;
using Mcp = ZelvoExtension::Mcp;
using FK = FieldKind;

// Left undefined, so a kind without its own table fails to compile. Row order is part of the
// format: it sets the position in the array form and the order of the written keys, and row 0 is
// the required field. Inserting a row in the middle would change what existing arrays mean.
template <class K>
struct KindTraits;

// Only the first field is required; the map form names it when missing, the sequence form needs
// it and may end after any later one.
template <>
struct KindTraits<Builtin> {
  static constexpr std::string_view name = "Builtin";
  // The count must match the rows. Too many rows fail to compile, but too few leave a row with an
  // empty key, kind Text and a null member pointer that reading and writing would follow.
  static inline const std::array<FieldSpec<Builtin>, 6> fields = {{
      {"name", FK::Text, &Builtin::name},
      {"description", FK::OptText, &Builtin::description},
      {"display_name", FK::OptText, &Builtin::display_name},
      {"timeout", FK::OptU64, &Builtin::timeout},
      {"bundled", FK::OptBool, &Builtin::bundled},
      {"available_tools", FK::OptTextList, &Builtin::available_tools},
  }};
};

template <>
struct KindTraits<Platform> {
  static constexpr std::string_view name = "Platform";
  // There is no timeout here, so the array positions differ from Builtin after display_name: with
  // the tag at 0, `bundled` is element 4 here and element 5 there.
  static inline const std::array<FieldSpec<Platform>, 5> fields = {{
      {"name", FK::Text, &Platform::name},
      {"description", FK::OptText, &Platform::description},
      {"display_name", FK::OptText, &Platform::display_name},
      {"bundled", FK::OptBool, &Platform::bundled},
      {"available_tools", FK::OptTextList, &Platform::available_tools},
  }};
};

template <>
struct KindTraits<Mcp> {
  static constexpr std::string_view name = "Mcp";
  // `envKeys` and `scopes` are plain lists: a null is refused, while leaving the key out keeps the
  // record's default.
  static inline const std::array<FieldSpec<Mcp>, 10> fields = {{
      {"server", FK::Server, &Mcp::server},
      {"envKeys", FK::TextList, &Mcp::env_keys},
      {"description", FK::OptText, &Mcp::description},
      {"timeout", FK::OptU64, &Mcp::timeout},
      {"socket", FK::OptText, &Mcp::socket},
      {"clientId", FK::OptText, &Mcp::client_id},
      {"clientSecretKey", FK::OptText, &Mcp::client_secret_key},
      {"scopes", FK::TextList, &Mcp::scopes},
      {"bundled", FK::OptBool, &Mcp::bundled},
      {"available_tools", FK::OptTextList, &Mcp::available_tools},
  }};
};

// --- reading ---------------------------------------------------------------------------------

ReadResult<Strings> read_strings(const JsonNode& node) {
  return zelvo_common::read_list<std::string>(node, zelvo_common::read_string);
}

// Writes straight into the caller's record, so after a failure that record may be partly filled.
// Both callers return the error and drop it.
template <class K>
ReadResult<void> read_field(const FieldSpec<K>& spec, const JsonNode& node, K& out) {
  using zelvo_common::assign;
  using zelvo_common::assign_optional;
  switch (spec.kind) {
    case FK::Text:
      return assign(out.*std::get<std::string K::*>(spec.member), node, zelvo_common::read_string);
    case FK::OptText:
      return assign_optional(out.*std::get<std::optional<std::string> K::*>(spec.member), node,
                             zelvo_common::read_string);
    case FK::TextList:
      return assign(out.*std::get<Strings K::*>(spec.member), node, read_strings);
    case FK::OptTextList:
      return assign_optional(out.*std::get<std::optional<Strings> K::*>(spec.member), node, read_strings);
    case FK::OptU64:
      return assign_optional(out.*std::get<std::optional<std::uint64_t> K::*>(spec.member), node,
                             zelvo_common::read_u64);
    case FK::OptBool:
      return assign_optional(out.*std::get<std::optional<bool> K::*>(spec.member), node, zelvo_common::read_bool);
    case FK::Server:
      return assign(out.*std::get<zelvo_acp::McpServer K::*>(spec.member), node, zelvo_acp::read_mcp_server);
  }
  // Each named kind has returned by now; this is reached only for a value outside the enumerators.
  return {};
}

// The "expected" part of error texts, for example "struct variant ZelvoExtension::Platform".
template <class K>
std::string variant_expecting() {
  return fmt::format("struct variant ZelvoExtension::{}", KindTraits<K>::name);
}

// The fields of one kind from the members of an object; the tag and unknown keys are skipped.
// Values are read in the object's order, so that a bad value is reported before a missing field.
template <class K>
ReadResult<ZelvoExtension> read_map_fields(const JsonNode& node) {
  const auto& specs = KindTraits<K>::fields;
  // Sized from the table's own type, so it follows when rows are added. The reference and const
  // have to be stripped because std::tuple_size is not defined for a reference.
  std::array<FieldName, std::tuple_size_v<std::remove_cvref_t<decltype(specs)>>> names;
  // The slot equals the row index; the callback below and the check of slot 0 rely on that to get
  // back to the row.
  for (std::size_t i = 0; i < specs.size(); ++i) names[i] = FieldName{specs[i].key, i};
  ZELVO_TRY(auto fields, Fields::scan(node, std::span<const FieldName>(names), variant_expecting<K>()));
  // The record's own defaults stand for every field the object leaves out; the server has none
  // that fits, so it starts as an empty child process and is required below.
  K out{};
  ZELVO_CHECK(fields.read_in_order(
      [&](std::size_t slot, const JsonNode& value) { return read_field(specs[slot], value, out); }));
  // Slot 0 is `name` for Builtin and Platform and `server` for Mcp. The error points at the end of
  // the object, as a missing field has no position of its own.
  if (!fields.has(0)) return std::unexpected(zelvo_common::missing_field(specs[0].key, node.end_offset()));
  return ZelvoExtension(std::move(out));
}

// The fields of one kind from the elements after the tag; any field after the first may be cut off.
template <class K>
ReadResult<ZelvoExtension> read_seq_fields(const JsonNode& node) {
  const auto& specs = KindTraits<K>::fields;
  const auto& items = node.as_array();
  // Element 0 is the tag. read_seq has already refused an empty array, so the subtraction cannot
  // wrap around.
  const std::size_t given = items.size() - 1;
  if (given == 0) {
    return std::unexpected(zelvo_common::invalid_length(
        0, fmt::format("{} with {} elements", variant_expecting<K>(), specs.size()), node.end_offset()));
  }
  K out{};
  // Stops at the shorter of table and input. For Builtin, a tag followed by two elements gives
  // `given` = 2: items[1] goes to name, items[2] to description, and the other four fields keep
  // their defaults.
  for (std::size_t i = 0; i < specs.size() && i < given; ++i) {
    ZELVO_CHECK(read_field(specs[i], items[i + 1], out));
  }
  // Checked after the values, so a bad value within the table's range is reported before the
  // excess length. Platform with six elements after the tag fails here with 6 against 5.
  if (given > specs.size()) {
    return std::unexpected(
        zelvo_common::invalid_length(given, fmt::format("{} elements in sequence", specs.size()), node.end_offset()));
  }
  return ZelvoExtension(std::move(out));
}

// Turns the runtime index into a template argument by calling the lambda's templated operator().
// The cases must follow the order of kTags. Any index above 1 is read as Mcp, so a further kind
// needs its own case.
template <class F>
ReadResult<ZelvoExtension> dispatch_kind(std::size_t index, F&& read) {
  switch (index) {
    case 0:
      return read.template operator()<Builtin>();
    case 1:
      return read.template operator()<Platform>();
    default:
      return read.template operator()<Mcp>();
  }
}

ReadResult<std::size_t> read_tag_value(const JsonNode& tag) {
  if (!tag.is_string()) return std::unexpected(zelvo_common::invalid_type(tag, "variant identifier"));
  return ZelvoExtension::variant_from_tag(tag.as_string(), tag.end_offset());
}

// Map form: the tag may stand anywhere and is resolved as soon as it is met, so that a bad tag is
// reported before any field.
ReadResult<ZelvoExtension> read_map(const JsonNode& node) {
  // Also serves as the "tag already seen" flag.
  std::optional<std::size_t> index;
  for (const auto& m : node.as_object()) {
    if (m.key != "type") continue;
    // Comes before the value is read, so a second tag is reported as a duplicate even when its
    // value is invalid too.
    if (index) return std::unexpected(zelvo_common::duplicate_field("type", m.key_end));
    ZELVO_TRY(index, read_tag_value(m.value));
  }
  if (!index) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
  // A second pass over the same object: the fields can only be read once the whole object has been
  // searched for the tag.
  return dispatch_kind(*index, [&]<class K>() { return read_map_fields<K>(node); });
}

// Unlike in the map form, the tag has to be the first element.
ReadResult<ZelvoExtension> read_seq(const JsonNode& node) {
  const auto& items = node.as_array();
  if (items.empty()) return std::unexpected(zelvo_common::missing_field("type", node.end_offset()));
  ZELVO_TRY(auto index, read_tag_value(items.front()));
  return dispatch_kind(index, [&]<class K>() { return read_seq_fields<K>(node); });
}

// --- writing ---------------------------------------------------------------------------------

void write_strings(JsonWriter& w, std::string_view key, const Strings& list) {
  // An empty list is written as `[]`; leaving the key out is up to the caller.
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Writes members only: write_json opens the object, writes the tag first and closes the object
// afterwards.
template <class K>
void write_fields(JsonWriter& w, const K& extension) {
  for (const auto& spec : KindTraits<K>::fields) {
    switch (spec.kind) {
      case FK::Text:
        w.member(spec.key, extension.*std::get<std::string K::*>(spec.member));
        break;
      case FK::OptText:
        w.member_if(spec.key, extension.*std::get<std::optional<std::string> K::*>(spec.member));
        break;
      case FK::TextList: {
        const auto& v = extension.*std::get<Strings K::*>(spec.member);
        if (!v.empty()) write_strings(w, spec.key, v);
        break;
      }
      case FK::OptTextList: {
        // Presence decides, not size: an empty list that is present is written as `[]` and so
        // stays distinct from an absent one, unlike TextList above.
        const auto& v = extension.*std::get<std::optional<Strings> K::*>(spec.member);
        if (v) write_strings(w, spec.key, *v);
        break;
      }
      case FK::OptU64:
        w.member_if(spec.key, extension.*std::get<std::optional<std::uint64_t> K::*>(spec.member));
        break;
      case FK::OptBool:
        w.member_if(spec.key, extension.*std::get<std::optional<bool> K::*>(spec.member));
        break;
      case FK::Server:
        w.key(spec.key);
        zelvo_acp::write_json(w, extension.*std::get<zelvo_acp::McpServer K::*>(spec.member));
        break;
    }
  }
}

// --- conversion ------------------------------------------------------------------------------

std::optional<std::string> non_empty(const std::string& text) {
  // Reverses the `value_or("")` of the conversion to a config. An empty description and an absent
  // one become the same there, so both come back as absent.
  if (text.empty()) return std::nullopt;
  return text;
}

// The same for lists: an `available_tools` given as `[]` comes back as absent after a trip through
// the config.
std::optional<Strings> non_empty(const Strings& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// The server type decides the config type: HTTP becomes StreamableHttp, SSE is refused, and stdio
// becomes Stdio with its env split off.
std::expected<ConfigWithInlineEnv, std::string> mcp_to_config(const Mcp& mcp) {
  if (const auto* http = std::get_if<zelvo_acp::McpServerHttp>(&mcp.server)) {
    ExtensionConfig::StreamableHttp out;
    // Mcp has no name field of its own; the extension takes the name of its server.
    out.name = http->name;
    out.description = mcp.description.value_or("");
    out.uri = http->url;
    // A later header of the same name replaces an earlier one.
    for (const auto& header : http->headers) out.headers.insert_or_assign(header.name, header.value);
    out.env_keys = mcp.env_keys;
    out.timeout = mcp.timeout;
    out.socket = mcp.socket;
    out.client_id = mcp.client_id;
    out.client_secret_key = mcp.client_secret_key;
    out.scopes = mcp.scopes;
    out.bundled = mcp.bundled;
    out.available_tools = mcp.available_tools.value_or(Strings{});
    // The inline env is empty because HTTP headers, values included, travel inside the config
    // itself.
    return ConfigWithInlineEnv{ExtensionConfig(std::move(out)), {}};
  }
  if (std::holds_alternative<zelvo_acp::McpServerSse>(mcp.server)) {
    return std::unexpected(std::string("SSE is unsupported, migrate to streamable_http"));
  }
  const auto& stdio = std::get<zelvo_acp::McpServerStdio>(mcp.server);
  if (mcp.socket) return std::unexpected(std::string("socket is only supported for streamable_http MCP extensions"));
  // The two client fields count as soon as they are present, even as empty strings, while an empty
  // scopes list counts as not given. The call fails instead of dropping the settings unnoticed.
  if (mcp.client_id || mcp.client_secret_key || !mcp.scopes.empty()) {
    return std::unexpected(std::string("OAuth client fields are only supported for streamable_http MCP extensions"));
  }
  ExtensionConfig::Stdio out;
  out.name = stdio.name;
  out.description = mcp.description.value_or("");
  out.cmd = stdio.command;
  out.args = stdio.args;
  out.env_keys = mcp.env_keys;
  out.timeout = mcp.timeout;
  out.bundled = mcp.bundled;
  out.available_tools = mcp.available_tools.value_or(Strings{});
  std::vector<InlineEnvValue> inline_env;
  inline_env.reserve(stdio.env.size());
  for (const auto& env : stdio.env) {
    // The config receives only the names, and the values go to inline_env. With env_keys [A] and
    // env A=1, B=2, the keys become [A, B] and inline_env holds both pairs. A name repeated in env
    // is added once as a key but keeps each of its values, in order.
    if (std::ranges::find(out.env_keys, env.name) == out.env_keys.end()) out.env_keys.push_back(env.name);
    inline_env.push_back({env.name, env.value});
  }
  return ConfigWithInlineEnv{ExtensionConfig(std::move(out)), std::move(inline_env)};
}

}  // namespace

// --- ZelvoExtension --------------------------------------------------------------------------

ReadResult<std::size_t> ZelvoExtension::variant_from_tag(std::string_view tag, std::uint32_t offset) {
  // An exact, case-sensitive match. The returned position is the index that dispatch_kind switches
  // on.
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::unexpected(zelvo_common::unknown_variant(tag, kTags, offset));
}

ReadResult<ZelvoExtension> ZelvoExtension::read(const JsonNode& node) {
  if (node.is_object()) return read_map(node);
  if (node.is_array()) return read_seq(node);
  return std::unexpected(zelvo_common::invalid_type(node, "internally tagged enum ZelvoExtension"));
}

std::expected<ZelvoExtension, std::string> ZelvoExtension::from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, &ZelvoExtension::read);
}

// The visit selects the field table from the type of the held record, so no index is needed when
// writing.
void write_json(JsonWriter& w, const ZelvoExtension& extension) {
  w.begin_object();
  w.member("type", extension.type_tag());
  std::visit([&](const auto& k) { write_fields(w, k); }, extension.variant());
  w.end_object();
}

nlohmann::ordered_json write_zelvo_extension(const ZelvoExtension& extension) {
  return zelvo_common::to_json_value(extension);
}

// Only the Mcp branch can fail. An absent description becomes an empty string and absent tools
// become an empty list, as the config does not hold these two as optionals.
std::expected<ConfigWithInlineEnv, std::string> zelvo_extension_to_config(const ZelvoExtension& extension) {
  if (const auto* builtin = std::get_if<Builtin>(&extension.variant())) {
    ExtensionConfig::Builtin out;
    out.name = builtin->name;
    out.description = builtin->description.value_or("");
    out.display_name = builtin->display_name;
    out.timeout = builtin->timeout;
    out.bundled = builtin->bundled;
    out.available_tools = builtin->available_tools.value_or(Strings{});
    return ConfigWithInlineEnv{ExtensionConfig(std::move(out)), {}};
  }
  if (const auto* platform = std::get_if<Platform>(&extension.variant())) {
    ExtensionConfig::Platform out;
    out.name = platform->name;
    out.description = platform->description.value_or("");
    out.display_name = platform->display_name;
    out.bundled = platform->bundled;
    out.available_tools = platform->available_tools.value_or(Strings{});
    return ConfigWithInlineEnv{ExtensionConfig(std::move(out)), {}};
  }
  return mcp_to_config(std::get<Mcp>(extension.variant()));
}

std::expected<ExtensionConfig, std::string> session_extension_config(const ZelvoExtension& extension) {
  auto converted = zelvo_extension_to_config(extension);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Only the config is returned, so inline values would be lost here. The call therefore fails for
  // any of them, even when the name is also listed in envKeys.
  if (!converted->inline_env.empty()) {
    return std::unexpected(
        std::string("extension env values must be passed via envKeys referencing stored secrets, not inline env"));
  }
  // The explicit move is needed because a member of a local is not moved from implicitly.
  return std::move(converted->config);
}

// Cannot fail. std::visit requires an overload for each alternative, so a new config type does not
// compile until it is handled here.
ZelvoExtension config_to_zelvo_extension(const ExtensionConfig& config) {
  struct Convert {
    ZelvoExtension operator()(const ExtensionConfig::Builtin& b) const {
      // The values are positional and must follow the member order of Builtin. The description and
      // display name are both optional strings, so swapping them would still compile.
      return Builtin{b.name, non_empty(b.description), b.display_name, b.timeout, b.bundled,
                     non_empty(b.available_tools)};
    }
    ZelvoExtension operator()(const ExtensionConfig::Platform& p) const {
      return Platform{p.name, non_empty(p.description), p.display_name, p.bundled, non_empty(p.available_tools)};
    }
    ZelvoExtension operator()(const ExtensionConfig::StreamableHttp& h) const {
      zelvo_acp::McpServerHttp server;
      server.name = h.name;
      server.url = h.uri;
      for (const auto& [name, value] : h.headers) server.headers.push_back({name, value, std::nullopt});
      Mcp out;
      out.server = std::move(server);
      out.env_keys = h.env_keys;
      out.description = non_empty(h.description);
      out.timeout = h.timeout;
      out.socket = h.socket;
      out.client_id = h.client_id;
      out.client_secret_key = h.client_secret_key;
      out.scopes = h.scopes;
      out.bundled = h.bundled;
      out.available_tools = non_empty(h.available_tools);
      return out;
    }
    ZelvoExtension operator()(const ExtensionConfig::Stdio& s) const {
      Mcp out;
      // The env stays empty because the config knows names only. A stdio extension that came in
      // with env A=1 goes back out with A in envKeys and no value.
      out.server = zelvo_acp::McpServerStdio{s.name, s.cmd, s.args, {}, std::nullopt};
      out.env_keys = s.env_keys;
      out.description = non_empty(s.description);
      out.timeout = s.timeout;
      out.bundled = s.bundled;
      out.available_tools = non_empty(s.available_tools);
      return out;
    }
  };
  return std::visit(Convert{}, config.variant());
}

}  // namespace zelvo::config
