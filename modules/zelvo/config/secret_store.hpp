#pragma once

// Where the secrets of the configuration store live, and the rules that do not depend on a
// particular store.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::config {

// All secrets of one store: key (case-sensitive) to JSON value. Order carries no meaning.
using SecretMap = std::map<std::string, nlohmann::ordered_json>;

// Either one credential-store entry (service, account "secrets") holding the whole map as
// compact JSON, or a YAML file written owner-only.
class SecretStore {
 public:
  enum class Kind { Keyring, File };
  static SecretStore keyring(std::string service) { return SecretStore(Kind::Keyring, std::move(service), {}); }
  static SecretStore file(std::filesystem::path path) { return SecretStore(Kind::File, {}, std::move(path)); }

  Kind kind() const { return kind_; }
  bool is_keyring() const { return kind_ == Kind::Keyring; }
  const std::string& service() const { return service_; }
  const std::filesystem::path& path() const { return path_; }

  bool operator==(const SecretStore&) const = default;

 private:
  SecretStore(Kind kind, std::string service, std::filesystem::path path)
      : kind_(kind), service_(std::move(service)), path_(std::move(path)) {}
  Kind kind_;
  std::string service_;
  std::filesystem::path path_;
};

// The account name of the one credential-store entry.
inline constexpr std::string_view kSecretsAccount = "secrets";

// ZELVO_KEYRING_SERVICE trimmed, when set to valid UTF-8 and not blank; otherwise "zelvo".
std::string keyring_service();

// Whether a credential-store failure text means the store cannot be used at all (rather than a
// missing entry or a refused value): it names the keyring, D-Bus, the Secret Service or the
// platform's secure storage, in any letter case.
bool is_keyring_unavailable(std::string_view error_text);

// Strict mode (ZELVO_STRICT_SECRETS exactly "1"): credential-store failures are never answered
// from secrets.yaml.
bool strict_secrets();

// The service name as a file-name part: every character other than an ASCII letter, digit, '-',
// '.' or '_' becomes one '_' (a non-ASCII character too, whatever its length in bytes).
std::string sanitize_service_name(std::string_view service);

// The cross-process lock file of a credential-store service:
// <local state>/pelloran/locks/keyring-<sanitised service>.lock, where <local state> is the
// per-user state directory ($XDG_STATE_HOME or ~/.local/state), or the temporary directory
// when there is no home. It does not depend on ZELVO_PATH_ROOT: every agent process of the user
// that uses the service must meet at the same lock.
std::filesystem::path keyring_lock_path(std::string_view service);

}  // namespace zelvo::config
