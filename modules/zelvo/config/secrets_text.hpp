#pragma once

// The text forms of a secret map in the two stores. Internal to the module; error texts never
// quote a secret value.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelvo/config/config_error.hpp"
#include "zelvo/config/secret_store.hpp"

namespace zelvo::config::detail {

// A credential-store entry: one JSON object (DeserializeError otherwise).
std::expected<SecretMap, ConfigError> parse_secrets_json(std::string_view text);
std::expected<std::string, ConfigError> secrets_json_text(const SecretMap& map);

// secrets.yaml: a missing file, an empty one or a document that is no mapping is the empty map;
// text that does not parse is a DeserializeError.
std::expected<SecretMap, ConfigError> read_secrets_file(const std::filesystem::path& path);
std::expected<std::string, ConfigError> secrets_yaml_text(const SecretMap& map);

}  // namespace zelvo::config::detail
