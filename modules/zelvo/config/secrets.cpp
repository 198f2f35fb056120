// The secret half of the configuration store: reads through the cache, locked and verified
// read-modify-write changes, and the fall-back to secrets.yaml when the credential store cannot
// be used.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "platform/directories.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/config_files.hpp"
#include "zelvo/config/env_value.hpp"
#include "zelvo/config/log.hpp"
#include "zelvo/config/private_file.hpp"
#include "zelvo/config/secrets_text.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelvo_common::JsonNode;

// --- rules that do not depend on a store ---------------------------------------------------------

std::string keyring_service() {
  // Text that is not valid UTF-8, or is blank once trimmed, is passed over without an error: "
  // work " gives "work", while "   " ends at the default below.
  if (auto v = platform::get_env("ZELVO_KEYRING_SERVICE"); v && zelvo_common::is_valid_utf8(*v)) {
    auto trimmed = zelvo_common::trim_whitespace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "zelvo";
}

bool is_keyring_unavailable(std::string_view error_text) {
  // The words searched for are all lower case, so the text must be lowered before the search.
  auto lower = zelvo_common::to_lower(error_text);
  for (std::string_view word : {"keyring", "dbus", "org.freedesktop.secrets", "platform secure storage",
                                "no secret service"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// An unset variable compares unequal, and so do "true" and " 1": nothing is trimmed here.
bool strict_secrets() { return platform::get_env("ZELVO_STRICT_SECRETS") == "1"; }

std::string sanitize_service_name(std::string_view service) {
  std::string out;
  for (std::size_t i = 0; i < service.size(); ++i) {
    auto c = static_cast<unsigned char>(service[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    // A two-byte "é" gives one '_', so "é 1" becomes "__1". Different names can meet in one result
    // ("a b" and "a_b"), and such services then share one lock file.
    out += keep ? static_cast<char>(c) : '_';
    // The continuation bytes of a character belong to the '_' already written for it.
    if (c >= 0xC0) {
      while (i + 1 < service.size() && (static_cast<unsigned char>(service[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

fs::path keyring_lock_path(std::string_view service) {
  fs::path base;
  if (auto state = platform::user_state_base()) {
    base = *state;
  } else {
    std::error_code ec;
    // The error_code overload does not throw, so a missing temporary directory ends at "/tmp" and
    // the caller gets a path in every case.
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "pelloran" / "locks" / ("keyring-" + sanitize_service_name(service) + ".lock");
}

// --- texts of the two stores -----------------------------------------------------------------------

namespace detail {

std::expected<SecretMap, ConfigError> parse_secrets_json(std::string_view text) {
  auto tree = zelvo_common::parse_json_tree(text);
  if (!tree) return std::unexpected(ConfigError::deserialize(std::move(tree.error().message)));
  if (!tree->is_object()) {
    // The message describes the value that was found, which may itself be a secret, so the
    // redaction has to be active while the message is built.
    zelvo_common::ScopedValueRedaction redact;
    return std::unexpected(ConfigError::deserialize(zelvo_common::invalid_type(*tree, "a map").message));
  }
  SecretMap map;
  // Should a key occur twice among the members, the later value wins.
  for (const auto& member : tree->as_object()) map.insert_or_assign(std::string(member.key), member.value.to_json());
  return map;
}

std::expected<std::string, ConfigError> secrets_json_text(const SecretMap& map) {
  json object = json::object();
  for (const auto& [key, value] : map) object[key] = value;
  try {
    // dump() without arguments writes compact JSON and throws on a string that is not valid UTF-8;
    // the exception is turned into a ConfigError here and does not reach the callers.
    return object.dump();
  } catch (const json::exception&) {
    // nlohmann's text would quote the offending byte of a secret.
    return std::unexpected(ConfigError::deserialize("secret keys and values must be valid UTF-8"));
  }
}

std::expected<SecretMap, ConfigError> read_secrets_file(const fs::path& path) {
  if (!has_metadata(path)) return SecretMap{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Set up before parsing, so that it covers the messages of the parser and of the conversion
  // below alike.
  zelvo_common::ScopedValueRedaction redact;
  auto doc = zelvo_common::parse_yaml(*text);
  if (!doc) return std::unexpected(ConfigError::deserialize(std::move(doc.error())));
  if (!doc->is_mapping()) return SecretMap{};
  auto node = zelvo_common::yaml_to_json_node(*doc);
  if (!node) return std::unexpected(ConfigError::deserialize(std::move(node.error().message)));
  SecretMap map;
  for (const auto& member : node->as_object()) map.insert_or_assign(std::string(member.key), member.value.to_json());
  return map;
}

std::expected<std::string, ConfigError> secrets_yaml_text(const SecretMap& map) {
  auto doc = zelvo_common::YamlNode::mapping();
  for (const auto& [key, value] : map) doc.insert(key, zelvo_common::json_to_yaml(value));
  auto text = zelvo_common::write_yaml_read_back(doc);
  if (!text) return std::unexpected(ConfigError::deserialize(std::move(text.error())));
  return std::move(*text);
}

}  // namespace detail

namespace {

// Answers every call as a store that cannot be reached: the client of stores built without one.
class NoCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::string, std::string> get_password(std::string_view, std::string_view) override {
    return std::unexpected(std::string(kText));
  }
  std::expected<void, std::string> set_password(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(std::string(kText));
  }

 private:
  // The wording matters: "platform secure storage" is one of the phrases is_keyring_unavailable
  // looks for, so outside strict mode a Config without a client ends up at secrets.yaml instead of
  // failing.
  static constexpr std::string_view kText = "platform secure storage failure: no credential store";
};

// The client reports failures as plain text, so a missing entry can only be told by its wording.
// If neither phrase matches, read_secrets returns an error where it would otherwise take the store
// as having no entry yet.
bool is_missing_entry(const ConfigError& e) {
  return e.kind() == ConfigError::Kind::KeyringError &&
         (e.detail().find("No entry found") != std::string::npos ||
          e.detail().find("No matching entry found") != std::string::npos);
}

// With a pause of 50 ms between attempts, 3 s allow about 60 attempts before secret_store_lock
// gives up.
constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(50);

}  // namespace

platform::CredentialStore& Config::credentials() const {
  // One stateless object serves all Config instances that have no client of their own.
  static NoCredentialStore none;
  return credentials_ ? *credentials_ : none;
}

// --- reading -----------------------------------------------------------------------------------------

std::expected<SecretMap, ConfigError> Config::all_secrets() const {
  // The caller gets a copy of the map, so it can go on using it after the mutex is released and
  // the cache is dropped.
  std::lock_guard lock(secrets_cache_->mutex);
  if (secrets_cache_->map) return *secrets_cache_->map;
  detail::config_logger().debug("secrets cache miss, fetching from storage");
  // The mutex stays held during the read, so that concurrent misses read the store once.
  auto map = read_secrets();
  if (!map) return std::unexpected(std::move(map.error()));
  // Only a successful read is kept; after a failure the next call asks the store again.
  secrets_cache_->map = *map;
  return map;
}

// Looks in the environment first, under the key in upper case ("api_key" is looked up as API_KEY),
// and only then in the stored map. `convert` takes the value over into the caller's type, so this
// method itself returns nothing but success or an error.
std::expected<void, ConfigError> Config::read_secret(std::string_view key, const Convert& convert) const {
  zelvo_common::ScopedValueRedaction redact;
  auto env = platform::get_env(zelvo_common::to_upper(key));
  // A variable that is not valid UTF-8 counts as unset, and the stored value is used.
  if (env && zelvo_common::is_valid_utf8(*env)) {
    auto read = convert(parse_env_value_tree(*env));
    // A variable that is set but does not convert is an error; the stored value is not tried in
    // its place.
    if (!read) return std::unexpected(ConfigError::deserialize(std::move(read.error().message)));
    return {};
  }
  auto map = all_secrets();
  if (!map) return std::unexpected(std::move(map.error()));
  auto it = map->find(std::string(key));
  if (it == map->end()) return std::unexpected(ConfigError::not_found(std::string(key)));
  auto read = convert(JsonNode::from_json(it->second));
  if (!read) return std::unexpected(ConfigError::deserialize(std::move(read.error().message)));
  return {};
}

// Reads the store itself, past the cache. all_secrets uses it to fill the cache; the write path
// uses it where the current contents matter.
std::expected<SecretMap, ConfigError> Config::read_secrets() const {
  if (!secrets_.is_keyring()) return detail::read_secrets_file(secrets_.path());
  auto text = credentials().get_password(secrets_.service(), kSecretsAccount);
  if (!text) {
    // This call decides what the failure means and may set ZELVO_DISABLE_KEYRING, so it comes
    // before the error kinds are told apart.
    auto e = on_keyring_read_error(text.error());
    if (e.kind() == ConfigError::Kind::FallbackToFileStorage) return detail::read_secrets_file(fallback_secrets_file_);
    // A store without the entry yet: secrets.yaml (kept from a fall-back) is seen through it until
    // the next change copies them over.
    if (is_missing_entry(e)) {
      // Strict mode covers the missing entry too: the store starts out empty and secrets.yaml is
      // not looked at.
      if (strict_secrets()) return SecretMap{};
      return detail::read_secrets_file(fallback_secrets_file_);
    }
    return std::unexpected(std::move(e));
  }
  return detail::parse_secrets_json(*text);
}

// Sorts a failed read into two results. FallbackToFileStorage is a signal to read_secrets to use
// the file and does not leave that method; a KeyringError is a real failure or a missing entry.
ConfigError Config::on_keyring_read_error(const std::string& text) const {
  // Strict mode is asked first, so that it neither sets the variable below nor reports a
  // fall-back.
  if (strict_secrets()) return ConfigError::keyring(text);
  if (is_keyring_unavailable(text)) {
    // The variable holds for the whole process, but secrets_ still names the credential store: a
    // later read through this object asks the store again.
    platform::set_env("ZELVO_DISABLE_KEYRING", "1");
    detail::config_logger().warn("Keyring unavailable. Using file storage for secrets.");
    return ConfigError::fallback_to_file_storage();
  }
  return ConfigError::keyring(text);
}

// --- writing -----------------------------------------------------------------------------------------

std::expected<void, ConfigError> Config::write_secrets(const SecretMap& map) {
  if (!secrets_.is_keyring()) {
    // The text is complete before the file is touched; a map that cannot be written as YAML leaves
    // the old file as it was.
    auto text = detail::secrets_yaml_text(map);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_private_file(secrets_.path(), *text);
  }
  auto text = detail::secrets_json_text(map);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stored = credentials().set_password(secrets_.service(), kSecretsAccount, *text);
  if (stored) return {};
  auto e = on_keyring_write_error(stored.error(), map);
  // By now on_keyring_write_error has saved the map in secrets.yaml, so the signal counts as
  // success.
  if (e.kind() == ConfigError::Kind::FallbackToFileStorage) return {};
  return std::unexpected(std::move(e));
}

// Unlike its counterpart for reads, this one does the fall-back itself. It returns
// FallbackToFileStorage only after the file has been written; any other kind means that the map
// was not saved by the fall-back.
ConfigError Config::on_keyring_write_error(const std::string& text, const SecretMap& map) {
  if (strict_secrets()) return ConfigError::keyring(text);
  if (!is_keyring_unavailable(text)) return ConfigError::keyring(text);
  platform::set_env("ZELVO_DISABLE_KEYRING", "1");
  detail::config_logger().warn("Keyring unavailable. Using file storage for secrets.");
  // Without a fall-back file there is nowhere left to put the map, so the write has to fail.
  if (fallback_secrets_file_.empty()) return ConfigError::file(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  fs::create_directories(fallback_secrets_file_.parent_path(), ec);
  if (ec) return ConfigError::file(ec);
  auto yaml = detail::secrets_yaml_text(map);
  if (!yaml) return std::move(yaml.error());
  if (auto written = write_private_file(fallback_secrets_file_, *yaml); !written) return std::move(written.error());
  return ConfigError::fallback_to_file_storage();
}

// Writes the map and, for a credential store, reads it back and compares. On a mismatch it tries
// to put the previous map back. Both outcomes after a write drop the cache, so that the next
// reader sees what the store really holds.
std::expected<void, ConfigError> Config::write_secrets_verified(const SecretMap& map) {
  if (!secrets_.is_keyring()) {
    auto written = write_secrets(map);
    if (!written) return written;
    invalidate_secrets_cache();
    return {};
  }
  // Has to be read before the write, as it is the only copy to roll back to. If this read fails
  // the write still goes ahead, just without a way back.
  auto previous = read_secrets();
  if (auto written = write_secrets(map); !written) return written;
  // If the write fell back to secrets.yaml and the store is still unavailable, this read falls
  // back as well and checks the file.
  auto read_back = read_secrets();
  // The sizes are needed besides the loop, which looks only for the intended keys: with 2 intended
  // and 3 read back, the loop alone would not notice the extra one.
  bool verified = read_back && read_back->size() == map.size();
  if (verified) {
    for (const auto& [key, value] : map) {
      auto it = read_back->find(key);
      if (it == read_back->end() || it->second != value) {
        verified = false;
        break;
      }
    }
  }
  if (verified) {
    invalidate_secrets_cache();
    return {};
  }
  // The result is dropped because the caller gets the verification error in any case.
  if (previous) (void)write_secrets(*previous);
  invalidate_secrets_cache();
  // Gives only numbers, such as "intended 3 key(s), read back 2 key(s)", so that no key or value
  // gets into an error text.
  std::string detail = read_back ? fmt::format("intended {} key(s), read back {} key(s)", map.size(), read_back->size())
                                 : "read back failed: " + read_back.error().message();
  std::string outcome = previous ? "previous values restored" : "previous state unknown; values not rolled back";
  return std::unexpected(ConfigError::keyring("secret store verification failed (" + detail + "); " + outcome));
}

// Takes the lock that keeps other processes out of a read-modify-write. The caller must hold on to
// the returned object until its write is done.
std::expected<platform::FileLock, ConfigError> Config::secret_store_lock() const {
  fs::path lock_path;
  if (secrets_.is_keyring()) {
    lock_path = keyring_lock_path(secrets_.service());
    // A failure here may be ignored: the shared block below creates the same directory again and
    // reports the error.
    std::error_code ignored;
    fs::create_directories(lock_path.parent_path(), ignored);
  } else {
    auto resolved = resolve_private_file_path(secrets_.path());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    lock_path = std::move(*resolved);
    // += appends to the file name, giving "secrets.yaml.lock" beside the secrets; / would make it
    // a child of the file.
    lock_path += ".lock";
  }
  if (auto parent = lock_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ConfigError::directory(ec.message()));
  }
  auto file = platform::FileLock::open(lock_path);
  if (!file) return std::unexpected(ConfigError::file(file.error()));
  // The steady clock keeps the wait at 3 s even if the system time is changed. The deadline is
  // checked after an attempt, so at least one is made.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (true) {
    auto locked = file->try_lock(platform::FileLock::Mode::Exclusive);
    if (locked) return std::move(*file);
    // Whatever the cause, a failed attempt counts as another process holding the lock.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          ConfigError::lock("secrets store is busy (another process holds the lock): " + locked.error().message()));
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The one path for changes: mutex, lock file, fresh read, `change`, verified write. `change` edits
// the map in place and returns whether it is to be written; an error from it leaves the store
// untouched.
std::expected<void, ConfigError> Config::change_secrets(
    const std::function<std::expected<bool, ConfigError>(SecretMap&)>& change) {
  // A plain-file store without a path (a settings-only store) holds nothing and takes nothing.
  if (!secrets_.is_keyring() && secrets_.path().empty()) {
    return std::unexpected(ConfigError::file(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // The mutex orders the threads using this object, the lock file the processes. Both are held
  // until the method returns, so no other change made this way can come between the read and the
  // write.
  std::lock_guard guard(write_guard_);
  auto lock = secret_store_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Read from the store and not from the cache: another process may have changed it since, and
  // writing back an old map would undo that change.
  auto map = read_secrets();
  if (!map) return std::unexpected(std::move(map.error()));
  auto write = change(*map);
  if (!write) return std::unexpected(std::move(write.error()));
  // Nothing was written, so the cache and the revision stay as they are.
  if (!*write) return {};
  return write_secrets_verified(*map);
}

std::expected<void, ConfigError> Config::set_secrets(const JsonPairs& pairs) {
  // Without pairs neither the lock nor the store is touched.
  if (pairs.empty()) return {};
  return change_secrets([&](SecretMap& map) -> std::expected<bool, ConfigError> {
    // Existing keys are overwritten, and of two pairs with the same key the later one wins.
    for (const auto& [key, value] : pairs) map.insert_or_assign(key, value);
    return true;
  });
}

std::expected<void, ConfigError> Config::delete_secret(std::string_view key) {
  return change_secrets([&](SecretMap& map) -> std::expected<bool, ConfigError> {
    // Deleting a key that is not there succeeds; the unchanged map is still written and verified.
    map.erase(std::string(key));
    return true;
  });
}

std::expected<void, ConfigError> Config::delete_secrets(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return change_secrets([&](SecretMap& map) -> std::expected<bool, ConfigError> {
    // All keys go in one change, so the store is locked and written once for the whole list.
    for (const auto& key : keys) map.erase(key);
    return true;
  });
}

void Config::invalidate_secrets_cache() {
  {
    std::lock_guard lock(secrets_cache_->mutex);
    secrets_cache_->map.reset();
  }
  // Raised only after the cache is empty, so that whoever sees the new number does not find the
  // old map still cached.
  revision_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace zelvo::config
