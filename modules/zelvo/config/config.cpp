/*
 * Works out which YAML files the store reads and answers setting lookups from them and the
 * environment. A lookup enters through read_param, which tries the environment variable first and
 * otherwise has load_merged_config_values read and merge the files anew, so no parsed settings are
 * kept between calls. The order of config_paths_ matters throughout: later files win in the merge,
 * and the last one is the primary file.
 */
#include "zelvo/config/config.hpp"


#include <spdlog/spdlog.h>

#include "platform/directories.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config_files.hpp"
#include "zelvo/config/config_merge.hpp"
#include "zelvo/config/env_value.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/config/log.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;
using zelvo_common::JsonNode;
using zelvo_common::YamlNode;

std::vector<fs::path> default_config_paths() {
  std::vector<fs::path> paths;
  paths.push_back(platform::machine_config_base() / "zelvo" / "config.yaml");
  if (auto extra = platform::get_env("ZELVO_ADDITIONAL_CONFIG_FILES")) {
    for (auto& entry : platform::split_path_list(*extra)) paths.emplace_back(std::move(entry));
  }
  if (auto dir = resolve_app_dir(AppDirKind::Config)) {
    paths.push_back(*dir / "config.yaml");
  } else {
    // Without a home the store still reads the other files; the empty primary path is skipped.
    detail::config_logger().warn("{}", dir.error());
    // Holds the last slot for the user's file. Without it primary_config_file() would return the
    // machine-wide file or the last additional one.
    paths.emplace_back();
  }
  return paths;
}

Config::Config(std::vector<fs::path> config_paths) : Config(std::move(config_paths), SecretStore::file({}), nullptr, {}) {}

Config::Config(std::vector<fs::path> config_paths, SecretStore secrets,
               std::shared_ptr<platform::CredentialStore> credentials, fs::path fallback_secrets_file)
    : config_paths_(std::move(config_paths)),
      secrets_(std::move(secrets)),
      credentials_(std::move(credentials)),
      fallback_secrets_file_(std::move(fallback_secrets_file)) {
  // primary_config_file() calls back(), which is undefined on an empty vector, so the list keeps
  // at least one entry.
  if (config_paths_.empty()) config_paths_.emplace_back();
}

Config& Config::global() {
  // The language runs this initialiser once, even when threads race to the first call. Nothing
  // called while building may call global(), because re-entering the initialisation is undefined.
  static const std::unique_ptr<Config> instance = build_config_with(default_config_setup());
  return *instance;
}

std::string Config::primary_config_path() const { return zelvo_common::to_valid_utf8(primary_config_file().string()); }

namespace detail {

// The error_code overload reports failure instead of throwing. A path whose status cannot be read
// counts as absent, and so does a symbolic link to a missing target.
bool has_metadata(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::expected<std::string, ConfigError> read_text_file(const fs::path& path) {
  auto text = zelvo_common::read_utf8_file(path);
  if (!text) return std::unexpected(ConfigError::file(text.error().message, text.error().code));
  return std::move(*text);
}

}  // namespace detail

using detail::has_metadata;
using detail::read_text_file;

bool Config::config_file_exists() const {
  for (const auto& path : config_paths_) {
    if (has_metadata(path)) return true;
  }
  return false;
}

ConfigValues Config::load_merged_config_values() const {
  auto& log = detail::config_logger();
  ConfigValues merged = YamlNode::mapping();
  for (const auto& path : config_paths_) {
    if (!has_metadata(path)) continue;
    auto text = read_text_file(path);
    if (!text) {
      log.warn("Failed to load config {}: {}. Skipping.", path.string(), text.error().message());
      continue;
    }
    auto values = zelvo_common::parse_yaml_mapping(*text);
    if (!values) {
      log.warn("Failed to load config {}: {}. Skipping.", path.string(),
               ConfigError::deserialize(std::move(values.error())).message());
      continue;
    }
    log.debug("Loading config from: {}", path.string());
    merge_config_layer(merged, std::move(*values));
  }
  // Readers see the platform extensions even before the user's file has been rewritten for them.
  sync_platform_extensions(merged);
  return merged;
}

// A valid UTF-8 environment value settles the lookup alone: if TIMEOUT is set but does not
// convert, key "timeout" fails with DeserializeError and the files are not consulted.
std::expected<void, ConfigError> Config::read_param(std::string_view key, const Convert& convert) const {
  auto env = platform::get_env(zelvo_common::to_upper(key));
  if (env && zelvo_common::is_valid_utf8(*env)) {
    auto read = convert(parse_env_value_tree(*env));
    if (!read) return std::unexpected(ConfigError::deserialize(std::move(read.error().message)));
    return {};
  }

  auto values = load_merged_config_values();
  const YamlNode* stored = values.find(key);
  if (stored == nullptr) return std::unexpected(ConfigError::not_found(std::string(key)));

  // A YAML value with no JSON form is kept as the first failure rather than returned here, so the
  // retry below still gets its turn.
  auto node = zelvo_common::yaml_to_json_node(*stored);
  zelvo_common::ReadResult<void> first =
      node ? convert(*node) : zelvo_common::ReadResult<void>(std::unexpected(std::move(node.error())));
  if (first) return {};
  // A value written as text ("50", 'true') is given a second chance as if it came from the
  // environment; when that fails too, the first reason is the one to report.
  const YamlNode& plain = stored->untagged();
  // convert can therefore run twice in one lookup. The callback from read_with fills its result
  // only on success, so a failed first attempt leaves nothing behind.
  if (plain.is_string() && convert(parse_env_value_tree(plain.as_string()))) return {};
  return std::unexpected(ConfigError::deserialize(std::move(first.error().message)));
}

}  // namespace zelvo::config
