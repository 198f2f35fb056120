// The write side of the settings: load the primary file, change it, save it whole.

#include <string>

#include "platform/files.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/config_files.hpp"
#include "zelvo/config/log.hpp"
#include "zelvo/config/private_file.hpp"
#include "zelvo/config/section_migration.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;
using zelvo_common::YamlNode;

namespace {

// The save that follows a corrupt load replaces the file; what the user wrote by hand is kept
// beside it (with its access bits) so that a typo never costs them their settings.
void keep_corrupt_copy(const fs::path& path) {
  fs::path copy = path;
  copy += ".corrupt";
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    detail::config_logger().warn("Could not keep a copy of the corrupt config file {}: {}", path.string(), ec.message());
  } else {
    detail::config_logger().warn("The corrupt config file was copied to {}", copy.string());
  }
}

// A replaced file keeps its access bits: a user who made config.yaml private keeps it private.
void keep_mode_of(const fs::path& target, platform::AtomicWriteOptions& options) {
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (ec || !fs::is_regular_file(st)) return;
  options.mode = st.permissions();
  options.exact_mode = true;
}

}  // namespace

std::expected<ConfigValues, ConfigError> Config::load_config_values() {
  const fs::path& path = primary_config_file();
  if (!detail::has_metadata(path)) return YamlNode::mapping();
  auto text = detail::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = zelvo_common::parse_yaml_mapping(*text);
  ConfigValues values = YamlNode::mapping();
  if (parsed) {
    values = std::move(*parsed);
  } else {
    detail::config_logger().warn("Config file {} is corrupt: {}. Starting fresh.", path.string(),
                                 ConfigError::deserialize(std::move(parsed.error())).message());
    keep_corrupt_copy(path);
  }
  if (migrate_config_sections(values)) {
    if (auto saved = save_config_values(values); !saved) {
      detail::config_logger().warn("Failed to save migrated config: {}", saved.error().message());
    }
  }
  return values;
}

std::expected<void, ConfigError> Config::save_config_values(const ConfigValues& values) {
  auto target = detail::resolve_one_link(primary_config_file(),
                                         "Too many symlink levels (or a cycle) while resolving config path: ");
  if (!target) return std::unexpected(std::move(target.error()));

  // A text that would not load again must never replace the file: the next change would start
  // fresh and drop every setting.
  auto text = zelvo_common::write_yaml_read_back(values);
  if (!text) return std::unexpected(ConfigError::deserialize(std::move(text.error())));

  if (auto parent = target->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ConfigError::directory(ec.message()));
  }

  // One temporary name per file: a second saver in another process waits for the first one's
  // lock, and a temporary file left by a failed save is simply reused.
  platform::AtomicWriteOptions options;
  options.temp_path = fs::path(*target).replace_extension("tmp");
  keep_mode_of(*target, options);
  auto written = platform::replace_file_atomically(*target, *text, options);
  if (!written) {
    const auto& e = written.error();
    if (e.step == platform::AtomicWriteError::Step::Lock) return std::unexpected(ConfigError::lock(e.code.message()));
    return std::unexpected(ConfigError::file(e.code));
  }
  revision_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

std::expected<void, ConfigError> Config::set_params_values(std::vector<std::pair<std::string, Converted>> pairs) {
  std::lock_guard guard(write_guard_);
  auto values = load_config_values();
  if (!values) return std::unexpected(std::move(values.error()));
  for (auto& [key, value] : pairs) {
    if (!value) return std::unexpected(std::move(value.error()));
    values->insert(std::string_view(key), std::move(*value));
  }
  return save_config_values(*values);
}

std::expected<void, ConfigError> Config::set_params(const JsonPairs& pairs) {
  if (pairs.empty()) return {};
  std::vector<std::pair<std::string, Converted>> converted;
  converted.reserve(pairs.size());
  for (const auto& [key, value] : pairs) converted.emplace_back(key, detail::to_yaml_value_of(value));
  return set_params_values(std::move(converted));
}

std::expected<void, ConfigError> Config::set_param_or_secret(std::string_view key, const nlohmann::ordered_json& value,
                                                             bool secret) {
  if (secret) return set_secret(key, value);
  return set_param(key, value);
}

std::expected<void, ConfigError> Config::update_param_value(
    std::string_view key, const std::function<Converted(const YamlNode*)>& change) {
  std::lock_guard guard(write_guard_);
  auto values = load_config_values();
  if (!values) return std::unexpected(std::move(values.error()));
  auto changed = change(values->find(key));
  if (!changed) return std::unexpected(std::move(changed.error()));
  values->insert(key, std::move(*changed));
  return save_config_values(*values);
}

std::expected<void, ConfigError> Config::delete_param(std::string_view key) {
  std::lock_guard guard(write_guard_);
  auto values = load_config_values();
  if (!values) return std::unexpected(std::move(values.error()));
  auto& entries = values->as_mapping();
  std::erase_if(entries, [&](const zelvo_common::YamlEntry& e) { return e.key.is_string() && e.key.as_string() == key; });
  return save_config_values(*values);
}

std::expected<void, ConfigError> Config::remove_config_file() {
  std::lock_guard guard(write_guard_);
  std::error_code ec;
  if (!fs::remove(primary_config_file(), ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(ConfigError::file(ec));
  }
  // Settings read from the file before are gone as surely as after a save.
  revision_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

}  // namespace zelvo::config
