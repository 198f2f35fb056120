#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <libsecret/secret.h>

#include "platform/environment.hpp"

namespace platform {
namespace {

constexpr std::string_view kUnreachable = "platform secure storage failure: ";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.pelloran.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// GLib would otherwise try to autolaunch a bus when none is configured, leaving a stray daemon
// behind in headless runs (CI, cron, ssh).
bool session_bus_configured() {
  if (auto address = get_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    struct stat st {};
    auto socket = std::filesystem::path(*runtime) / "bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

std::string failure_text(GError* error) {
  std::string text(kUnreachable);
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::string, std::string> get_password(std::string_view service, std::string_view account) override {
    if (!session_bus_configured()) return std::unexpected(no_bus());
    std::string svc(service), acc(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", svc.c_str(),
                                                  "account", acc.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_text(error));
    if (password == nullptr) return std::unexpected(std::string(kNoCredentialEntry));
    std::string out(password);
    secret_password_free(password);
    return out;
  }

  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    if (!session_bus_configured()) return std::unexpected(no_bus());
    std::string svc(service), acc(account), pw(password);
    std::string label = svc + " (" + acc + ")";
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 pw.c_str(), nullptr, &error, "service", svc.c_str(), "account",
                                                 acc.c_str(), nullptr);
    if (!stored) return std::unexpected(failure_text(error));
    return {};
  }

 private:
  static std::string no_bus() { return std::string(kUnreachable) + "no D-Bus session bus for the Secret Service"; }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace platform
