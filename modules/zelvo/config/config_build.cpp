// Building the process-wide store: the choice of secret store, the one-time import from a
// legacy credential-store service and the diagnostics line.

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/log.hpp"
#include "zelvo/config/secrets_text.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The credential store is off when ZELVO_DISABLE_KEYRING is set in the environment (to anything),
// or when the configuration files set it to true, "true" or 1.
bool keyring_disabled(const std::vector<fs::path>& config_paths) {
  // Only presence counts, so even "false" switches the credential store off. A value that is not
  // valid UTF-8 is ignored and the files decide.
  if (auto env = platform::get_env("ZELVO_DISABLE_KEYRING"); env && zelvo_common::is_valid_utf8(*env)) return true;
  // The answer is needed before the real store can be built, so a settings-only store over the
  // same files is used. Going through Config::global() would re-enter its own initialisation.
  Config provisional(config_paths);
  auto value = provisional.get_param<json>("ZELVO_DISABLE_KEYRING");
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return *value == "1" || *value == "true";
  if (value->is_number_integer()) return *value == 1;
  return false;
}


std::atomic<std::uint64_t> credentials_changes{0};

}  // namespace

ConfigSetup default_config_setup() {
  ConfigSetup setup;
  setup.config_paths = default_config_paths();
  // On failure config_dir stays empty, which build_config_with turns into an empty secrets file
  // path.
  if (auto dir = resolve_app_dir(AppDirKind::Config)) setup.config_dir = std::move(*dir);
  setup.credentials = platform::system_credential_store();
  return setup;
}

// keyring_disabled must read the paths before they are moved into the store. The same secrets_file
// serves both kinds: it is the store itself when the credential store is off, and the fallback
// otherwise.
std::unique_ptr<Config> build_config_with(ConfigSetup setup) {
  fs::path secrets_file = setup.config_dir.empty() ? fs::path() : setup.config_dir / "secrets.yaml";
  SecretStore store =
      keyring_disabled(setup.config_paths) ? SecretStore::file(secrets_file) : SecretStore::keyring(keyring_service());
  auto config = std::make_unique<Config>(std::move(setup.config_paths), std::move(store), std::move(setup.credentials),
                                         secrets_file);
  // The import runs before the diagnostics, so the logged key names include what was just
  // imported, and before any caller can see the store.
  if (config->secret_store().is_keyring()) config->migrate_legacy_keyring();
  config->log_secrets_diagnostics();
  return config;
}

// Each failure returns before the marker is stored, which is what makes the next start try again.
void Config::migrate_legacy_keyring() {
  auto& log = detail::config_logger();
  auto raw = platform::get_env("ZELVO_KEYRING_SERVICE_LEGACY");
  if (!raw || !zelvo_common::is_valid_utf8(*raw)) return;
  std::string legacy(zelvo_common::trim_whitespace(*raw));
  if (legacy.empty()) return;
  // The service name is part of the key, so pointing the variable at another legacy service gets
  // an import of its own.
  const std::string marker = "ZELVO_KEYRING_LEGACY_MIGRATED:" + legacy;
  if (get_param<std::string>(marker)) return;

  auto failed = [&](const std::string& text) {
    log.warn("legacy keyring migration failed (will retry next start): {}", text);
  };
  std::size_t count = 0;
  // When the legacy service is the current one there is nothing to copy, and only the marker is
  // recorded.
  if (legacy != secrets_.service()) {
    // A legacy entry that cannot be read (or does not exist) has nothing to import.
    if (auto text = credentials().get_password(legacy, kSecretsAccount)) {
      auto imported = detail::parse_secrets_json(*text);
      if (!imported) return failed(imported.error().detail());
      {
        // Taken before the store's lock file, as the lock order demands. The block ends before
        // set_param below, which needs this non-recursive mutex itself.
        std::lock_guard guard(write_guard_);
        auto lock = secret_store_lock();
        if (!lock) return failed(lock.error().message());
        // Read past the cache and under both locks, so that the map written back includes changes
        // other processes have made.
        auto current = read_secrets();
        if (!current) return failed(current.error().message());
        // Keys already in the current store keep their current values.
        for (auto& [key, value] : *imported) {
          // emplace leaves an existing key alone and reports false. With legacy keys a and b and b
          // already present, only a is added and count is 1.
          if (current->emplace(key, std::move(value)).second) ++count;
        }
        if (count > 0) {
          if (auto written = write_secrets_verified(*current); !written) return failed(written.error().message());
        }
      }
      log.info("Legacy keyring migration: {} key(s) reconciled from '{}'.", count, legacy);
    }
  }
  // A map cached before the import would lack the new keys.
  invalidate_secrets_cache();
  (void)set_param(marker, fmt::format("{} keys imported", count));
  log.info("legacy keyring migration done: {} key(s) imported from '{}'", count, legacy);
}

void Config::log_secrets_diagnostics() const {
  const std::string service = keyring_service();
  auto raw_legacy = platform::get_env("ZELVO_KEYRING_SERVICE_LEGACY");
  std::string legacy =
      raw_legacy && zelvo_common::is_valid_utf8(*raw_legacy) ? "Some(" + zelvo_common::debug_quoted(*raw_legacy) + ")" : "None";
  // These defaults are what gets logged when the entry cannot be read.
  std::size_t chars = 0;
  bool parses = false;
  std::vector<std::string> names;
  // Read once more without locks, whichever store is in use; only sizes and key names are shown.
  if (auto text = credentials().get_password(service, kSecretsAccount)) {
    chars = zelvo_common::char_count(*text);
    // Valid JSON that is not an object, such as an array, is logged as parses=false with no names.
    if (auto tree = zelvo_common::parse_json_tree(*text); tree && tree->is_object()) {
      parses = true;
      for (const auto& member : tree->as_object()) names.push_back(zelvo_common::debug_quoted(member.key));
    }
  }
  // The percentage is a whole-number division: 640 characters give 50, 1279 give 99, and a longer
  // entry can exceed 100.
  detail::config_logger().info(
      "secrets store diagnostics: service='{}' legacy={} entry_chars={} capacity_used_pct={} key_count={} parses={} "
      "key_names=[{}]",
      service, legacy, chars, chars * 100 / 1280, names.size(), parses, fmt::join(names, ", "));
}

// The cache is emptied before the count moves, so a thread that sees the new count does not find
// the old cached map. The first call may build the whole store.
void notify_secrets_changed() {
  Config::global().invalidate_secrets_cache();
  credentials_changes.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t credentials_change_count() { return credentials_changes.load(std::memory_order_acquire); }

}  // namespace zelvo::config
