#pragma once

// The configuration of one extension (a tool server): which kind it is, how it is reached or
// started, and the settings every kind shares. It is tagged by "type" and read from JSON values
// and text (map form, or sequence form with the tag first), from the entries of the `extensions`
// map of config.yaml, and written in one form for every output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config {

// Environment variables and HTTP headers: unordered, one value per name.
using TextMap = std::map<std::string, std::string>;

// How the "type" value of an entry is taken.
enum class ExtensionTagRule : std::uint8_t {
  Text,         // a string naming the variant
  AnyScalar,    // any scalar, as its text (YAML read straight from text)
  TextOrIndex,  // a string, or the variant's index 0 to 3 (config.yaml entries)
};

// The two forms of an extension configuration: the configuration form (config.yaml, session data)
// and the recipe form (a recipe's "extensions"). The recipe form keeps the description as given
// until it is converted, and its platform entries may leave out the display name at the end of the
// array form.
enum class ExtensionForm : std::uint8_t { Config, Recipe };

// A mapping key that is not text, as a reading path presents it. An unsigned integer selects the
// field at that position; any other key is refused as a field identifier.
struct NonTextKey {
  std::optional<std::uint64_t> index;
  std::string found;  // in the words of an "invalid type" error: "integer `-1`", "boolean `true`"
};

// What sets one read of an extension configuration apart from another.
struct ExtensionReadRules {
  ExtensionForm form = ExtensionForm::Config;
  ExtensionTagRule tag = ExtensionTagRule::Text;
  // Read from YAML: errors word a null the way the YAML reader does ("unit value", not "null").
  // Values keep their YAML types: an unquoted number where a text is expected is refused.
  bool yaml_errors = false;
  // When set, runs on every value of the entry other than the tag, in the entry's order and before
  // any field is read; its error ends the read. YAML readers refuse values under a YAML tag here.
  std::function<zelvo_common::ReadResult<void>(const zelvo_common::JsonNode&)> check_value;
  // For reading paths whose mappings may hold keys that are not text (YAML recipes): what the key of
  // a member of the entry was, when it was not text. Unset, every key is text.
  std::function<std::optional<NonTextKey>(const zelvo_common::JsonMember&)> non_text_key;
};

class ExtensionConfig {
 public:
  // A child process spoken to over its standard input and output.
  struct Stdio {
    std::string name;
    std::string description;
    std::string cmd;
    std::vector<std::string> args;
    TextMap envs;
    // Variables whose values come from stored secrets when the extension starts.
    std::vector<std::string> env_keys;
    std::optional<std::uint64_t> timeout;  // seconds; absent means the consumer's default
    std::optional<std::string> cwd;
    std::optional<bool> bundled;
    std::vector<std::string> available_tools;
    bool operator==(const Stdio&) const = default;
  };
  // A built-in server started by name.
  struct Builtin {
    std::string name;
    std::string description;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> timeout;
    std::optional<bool> bundled;
    std::vector<std::string> available_tools;
    bool operator==(const Builtin&) const = default;
  };
  // An in-process extension selected by name.
  struct Platform {
    std::string name;
    std::string description;
    std::optional<std::string> display_name;
    std::optional<bool> bundled;
    std::vector<std::string> available_tools;
    bool operator==(const Platform&) const = default;
  };
  // A server reached over streamable HTTP.
  struct StreamableHttp {
    std::string name;
    std::string description;
    std::string uri;
    TextMap envs;
    std::vector<std::string> env_keys;
    TextMap headers;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> socket;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret_key;
    std::vector<std::string> scopes;
    std::optional<bool> bundled;
    std::vector<std::string> available_tools;
    bool operator==(const StreamableHttp&) const = default;
  };

  // In variant order, which is also the order in which errors list the tags.
  using Variant = std::variant<Stdio, Builtin, Platform, StreamableHttp>;
  static constexpr std::array<std::string_view, 4> kTags = {"stdio", "builtin", "platform", "streamable_http"};

  ExtensionConfig(Stdio v) : v_(std::move(v)) {}
  ExtensionConfig(Builtin v) : v_(std::move(v)) {}
  ExtensionConfig(Platform v) : v_(std::move(v)) {}
  ExtensionConfig(StreamableHttp v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  std::size_t index() const { return v_.index(); }
  std::string_view type_tag() const { return kTags[v_.index()]; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }

  // Fields every kind has.
  const std::string& name() const;
  const std::string& description() const;
  std::optional<bool> bundled() const;
  const std::vector<std::string>& available_tools() const;
  // Absent for platform extensions, which have no time-out.
  std::optional<std::uint64_t> timeout() const;

  // The key under which running extensions and config.yaml entries are kept: name_to_key(name).
  std::string key() const;

  // The variant index of a tag; exact and case-sensitive.
  static zelvo_common::ReadResult<std::size_t> variant_from_tag(std::string_view tag, std::uint32_t offset = 0);

  // Reader of the reading layer (map or sequence form), for records nested in other records.
  static zelvo_common::ReadResult<ExtensionConfig> read(const zelvo_common::JsonNode& node);
  // The same by the given rules. The recipe form keeps the description in `description` as given
  // (absent and null as no value) and leaves the configuration's own empty.
  static zelvo_common::ReadResult<ExtensionConfig> read_with(const zelvo_common::JsonNode& node,
                                                              const ExtensionReadRules& rules,
                                                              std::optional<std::string>* description = nullptr);
  static std::expected<ExtensionConfig, std::string> from_json_value(const nlohmann::ordered_json& value);
  static std::expected<std::vector<ExtensionConfig>, std::string> list_from_json_value(
      const nlohmann::ordered_json& value);
  // Errors end with " at line L column C".
  static std::expected<ExtensionConfig, std::string> from_json_text(std::string_view text);

  // The keys of one config.yaml entry other than `enabled`, in the entry's order, as an object of
  // the reading layer's tree (see yaml_to_record_tree). The tag may also be the variant index 0 to
  // 3 there, and errors use the YAML wording ("unit value" for null).
  static std::expected<ExtensionConfig, std::string> from_entry_fields(const zelvo_common::JsonNode& fields);

  bool operator==(const ExtensionConfig&) const = default;

 private:
  Variant v_;
};

// The written form: `type` first, then the kind's fields in declaration order.
void write_json(zelvo_common::JsonWriter& w, const ExtensionConfig& config);
// The same members without the enclosing object, for records that hold them at their own level.
void write_extension_config_members(zelvo_common::JsonWriter& w, const ExtensionConfig& config);

// An extension name as a key: ASCII letters, digits, "-" and "_" kept and lower-cased, white space
// dropped, every other character (non-ASCII letters and bytes that are not UTF-8 included) "_".
std::string name_to_key(std::string_view name);

// Environment variables an extension may not set, because they change how every program loads
// or finds its code (PATH, LD_PRELOAD, NODE_OPTIONS ...). Compared without regard to ASCII case.
bool is_reserved_env_var(std::string_view name);
// The map without reserved names; each removed name is logged as a warning.
TextMap without_reserved_env_vars(TextMap envs);

}  // namespace zelvo::config
