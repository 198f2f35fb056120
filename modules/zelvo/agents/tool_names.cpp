/*
 * Builds the names and marks under which extension tools are exposed, and reads them back to
 * decide who may see or use a tool. listed_extension_tool writes the "zelvo_extension" mark into
 * the tool's metadata; tool_extension_mark reads it, and the ownership test and the code-mode
 * selection rest on that. sanitize_tool_name fits a name to a narrow alphabet and length, while
 * resolve_tool_alias maps a name a model wrote differently to one exposed name. The functions keep
 * no state.
 */
#include "zelvo/agents/tool_names.hpp"

#include <array>

#include "blake3.h"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;
// The three constants belong together: 55 kept characters, one "_" and 8 hash digits make exactly
// the 64 bytes allowed. Changing one means adjusting the others.
constexpr std::size_t kKeptPrefixChars = 55;
constexpr std::size_t kHashDigits = 8;

// Explicit ASCII ranges keep the answer independent of the locale.
bool valid_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string short_hash(std::string_view text) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte gives two digits, high half first, so four bytes make the eight digits; a
  // byte 0xa3 adds "a3". kHashDigits must stay even.
  for (std::size_t i = 0; i < kHashDigits / 2; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The "visibility" list of the tool's "_meta"."ui": none when there is none to judge by.
const Json* visibility_of(const mcp::Tool& tool) {
  // Metadata or a "ui" of the wrong type counts as absent, which visible_to takes as visible.
  if (!tool.meta || !tool.meta->is_object()) return nullptr;
  const auto ui = tool.meta->find("ui");
  if (ui == tool.meta->end() || !ui->is_object()) return nullptr;
  const auto visibility = ui->find("visibility");
  return visibility == ui->end() ? nullptr : &*visibility;
}

bool visible_to(const mcp::Tool& tool, std::string_view audience) {
  const auto* visibility = visibility_of(tool);
  if (!visibility) return true;
  // A list that is present but of another type hides the tool from both audiences, and so does an
  // empty array. Items that are not strings are skipped.
  if (!visibility->is_array()) return false;
  for (const auto& v : *visibility)
    if (v.is_string() && v.get_ref<const std::string&>() == audience) return true;
  return false;
}

}  // namespace

std::string prefixed_tool_name(std::string_view extension_key, std::string_view tool_name) {
  std::string name;
  name.reserve(extension_key.size() + 2 + tool_name.size());
  return name.append(extension_key).append("__").append(tool_name);
}

zelvo_provider_types::mcp::Tool listed_extension_tool(std::string_view extension_key,
                                                      zelvo_provider_types::mcp::Tool tool, bool keep_name) {
  if (!keep_name) tool.name = prefixed_tool_name(extension_key, tool.name);
  // The key below is set on an object, so metadata of another type is replaced first. An existing
  // object keeps its other keys, but an earlier mark is overwritten.
  if (!tool.meta || !tool.meta->is_object()) tool.meta = nlohmann::ordered_json::object();
  (*tool.meta)["zelvo_extension"] = std::string(extension_key);
  return tool;
}

std::string sanitize_tool_name(std::string_view name) {
  bool valid = name.size() <= kMaxToolNameBytes;
  for (std::size_t i = 0; valid && i < name.size(); ++i) valid = valid_name_byte(name[i]);
  if (valid) return std::string(name);

  std::string out;
  std::string_view rest = name;
  for (std::size_t n = 0; n < kKeptPrefixChars && !rest.empty(); ++n) {
    // Steps by whole characters, not bytes: a two-byte "é" becomes a single "_". Each character
    // adds one byte, so the prefix stays within 55 bytes.
    const auto len = zelvo_common::char_prefix_size(rest, 1);
    out += len == 1 && valid_name_byte(rest[0]) ? rest[0] : '_';
    rest.remove_prefix(len);
  }
  out += '_';
  // Hashes the original name, so names that look alike after replacement stay apart: "a.b" and "a
  // b" both begin "a_b_" but end in different digits.
  out += short_hash(name);
  return out;
}

bool tool_visible_to_model(const mcp::Tool& tool) { return visible_to(tool, "model"); }
bool tool_visible_to_app(const mcp::Tool& tool) { return visible_to(tool, "app"); }

std::optional<std::string> tool_extension_mark(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return std::nullopt;
  const auto found = tool.meta->find("zelvo_extension");
  if (found == tool.meta->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> tool_app_resource_uri(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return std::nullopt;
  const auto ui = tool.meta->find("ui");
  if (ui == tool.meta->end() || !ui->is_object()) return std::nullopt;
  const auto uri = ui->find("resourceUri");
  if (uri == ui->end() || !uri->is_string()) return std::nullopt;
  return uri->get<std::string>();
}

bool tool_belongs_to_extension(const mcp::Tool& tool, std::string_view extension_name) {
  const auto mark = tool_extension_mark(tool);
  // Both sides go through name_to_key, so spellings that give the same key match. A tool without a
  // mark belongs to no extension.
  return mark && config::name_to_key(*mark) == config::name_to_key(extension_name);
}

std::vector<mcp::Tool> select_code_mode_tools(std::span<const mcp::Tool> tools) {
  std::vector<mcp::Tool> out;
  for (const auto& tool : tools) {
    if (tool_app_resource_uri(tool) || !tool_visible_to_model(tool)) continue;
    if (tool_belongs_to_extension(tool, "code_execution")) continue;
    if (tool.name == "delegate" && tool_belongs_to_extension(tool, "summon")) continue;
    out.push_back(tool);
  }
  return out;
}

std::optional<std::string> resolve_tool_alias(std::string_view requested,
                                              std::span<const ToolAliasCandidate> candidates) {
  auto wanted = zelvo_common::trim_whitespace(requested);
  constexpr std::string_view kFunctions = "functions.";
  if (wanted.size() >= kFunctions.size() && wanted.starts_with(kFunctions)) wanted.remove_prefix(kFunctions.size());

  const auto matches = [&](const ToolAliasCandidate& c) {
    if (wanted == c.name) return true;
    if (const auto split = c.name.find("__"); split != std::string::npos) {
      const std::string_view name = c.name;
      // Accepts "git.status" for "git__status": 10 bytes against 11, with the split at 3. The
      // length test comes first and keeps the index and the substr calls in range.
      if (wanted.size() == c.name.size() - 1 && wanted.substr(0, split) == name.substr(0, split) &&
          wanted[split] == '.' && wanted.substr(split + 1) == name.substr(split + 2))
        return true;
    }
    if (!c.extension) return false;
    const auto joined = [&](std::string_view glue) {
      // The exact length keeps the three parts from overlapping. Extension "dev" and tool "shell"
      // joined by "." need 3 + 1 + 5 = 9 bytes, as in "dev.shell".
      return wanted.size() == c.extension->size() + glue.size() + c.name.size() && wanted.starts_with(*c.extension) &&
             wanted.substr(c.extension->size(), glue.size()) == glue && wanted.ends_with(c.name);
    };
    return joined(".") || joined("__");
  };

  const std::string* found = nullptr;
  for (const auto& c : candidates) {
    // An exact name is not an alias and is skipped. The comparison uses the untrimmed request, so
    // " shell " can still resolve to "shell".
    if (c.name == requested || !matches(c)) continue;
    if (!found) {
      found = &c.name;
    } else if (*found != c.name) {
      // Two different names make the request ambiguous; the same name listed twice does not.
      return std::nullopt;
    }
  }
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace zelvo::agents
