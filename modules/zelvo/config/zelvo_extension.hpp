#pragma once

// One extension as the desktop interface describes it over the custom protocol methods: tagged by
// "type" with the kinds builtin, platform and mcp. The mcp kind holds one MCP server in the form
// a new session's MCP servers take (a child process, an HTTP or an SSE server) beside the agent's
// own settings for it. Read from JSON values (map form, or sequence form with the tag first),
// written in one form, and converted to and from the agent's ExtensionConfig.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::config {

class ZelvoExtension {
 public:
  struct Builtin {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> timeout;
    std::optional<bool> bundled;
    std::optional<std::vector<std::string>> available_tools;
    bool operator==(const Builtin&) const = default;
  };
  struct Platform {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> display_name;
    std::optional<bool> bundled;
    std::optional<std::vector<std::string>> available_tools;
    bool operator==(const Platform&) const = default;
  };
  // The name and the command or address come from the server.
  struct Mcp {
    zelvo_acp::McpServer server;
    std::vector<std::string> env_keys;  // "envKeys"
    std::optional<std::string> description;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> socket;
    std::optional<std::string> client_id;          // "clientId"
    std::optional<std::string> client_secret_key;  // "clientSecretKey"
    std::vector<std::string> scopes;
    std::optional<bool> bundled;
    std::optional<std::vector<std::string>> available_tools;
    bool operator==(const Mcp&) const = default;
  };

  // In variant order, which is also the order in which errors list the tags.
  using Variant = std::variant<Builtin, Platform, Mcp>;
  static constexpr std::array<std::string_view, 3> kTags = {"builtin", "platform", "mcp"};

  ZelvoExtension(Builtin v) : v_(std::move(v)) {}
  ZelvoExtension(Platform v) : v_(std::move(v)) {}
  ZelvoExtension(Mcp v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  std::string_view type_tag() const { return kTags[v_.index()]; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }

  // The variant index of a tag; exact and case-sensitive.
  static zelvo_common::ReadResult<std::size_t> variant_from_tag(std::string_view tag, std::uint32_t offset = 0);

  // Reader of the reading layer (map or sequence form), for records nested in other records.
  static zelvo_common::ReadResult<ZelvoExtension> read(const zelvo_common::JsonNode& node);
  static std::expected<ZelvoExtension, std::string> from_json_value(const nlohmann::ordered_json& value);

  bool operator==(const ZelvoExtension&) const = default;

 private:
  Variant v_;
};

// The written form: "type" first, then the kind's fields in declaration order; absent fields are
// left out, and so are an empty `envKeys` and `scopes`.
void write_json(zelvo_common::JsonWriter& w, const ZelvoExtension& extension);
nlohmann::ordered_json write_zelvo_extension(const ZelvoExtension& extension);

// An environment value given inline by a child-process server.
struct InlineEnvValue {
  std::string name;
  std::string value;
  bool operator==(const InlineEnvValue&) const = default;
};

struct ConfigWithInlineEnv {
  ExtensionConfig config;
  std::vector<InlineEnvValue> inline_env;  // in the order of the server's `env`
};

// The configuration a record stands for, with the inline environment values of a child-process
// server beside it (their names are added to `env_keys`). SSE servers, and a socket or OAuth
// client fields beside a child process, are refused.
std::expected<ConfigWithInlineEnv, std::string> zelvo_extension_to_config(const ZelvoExtension& extension);

// The same for extensions of a session, which never take secrets inline: a record with any inline
// environment value is refused.
std::expected<ExtensionConfig, std::string> session_extension_config(const ZelvoExtension& extension);

// The record of a configuration. Environment values and the working directory are not carried;
// headers come in the map's order.
ZelvoExtension config_to_zelvo_extension(const ExtensionConfig& config);

}  // namespace zelvo::config
