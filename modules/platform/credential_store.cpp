/*
 * Keeps passwords in the desktop's Secret Service by calling libsecret through function pointers
 * bound at run time. Each call first looks for a session bus, then fetches the table of bound
 * functions, and only then contacts the service, naming an entry by two string attributes.
 * Failures travel back as texts: everything except a missing entry starts with kUnreachable, which
 * is how callers tell the two kinds apart.
 */
#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <libsecret/secret.h>

#include "platform/environment.hpp"
#include "platform/shared_library.hpp"

namespace platform {
namespace {

constexpr std::string_view kUnreachable = "platform secure storage failure: ";

const SecretSchema* credential_schema() {
  // Zero-filling matters: libsecret reads the attribute list up to the first entry without a name,
  // here the third. The two names must match those passed to lookup and store below.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.pelloran.Credential";
    // Without the "don't match name" flag, lookups compare the schema name too, so renaming the
    // schema would hide entries stored before.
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
  // A non-empty address settles the question alone; whether a bus answers there shows only when
  // libsecret connects.
  if (auto address = get_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    struct stat st {};
    auto socket = std::filesystem::path(*runtime) / "bus";
    // With XDG_RUNTIME_DIR=/run/user/1000 this tests /run/user/1000/bus; a missing path or an
    // ordinary file counts as no bus.
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

// libsecret, loaded the first time the store is used: most runs never use it, and it brings the
// whole GLib stack with it.
struct SecretLibrary {
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_free) free_password = nullptr;
  decltype(&::g_error_free) free_error = nullptr;
};

std::expected<SecretLibrary, std::string> load_secret_library() {
  auto library = SharedLibrary::open("libsecret-1.so.0");
  if (!library) return std::unexpected(std::move(library.error()));
  SecretLibrary api;
  // All four binds run before the first result is examined, and the first failure in list order is
  // reported. `bound` is a copy because the list's elements are const and the error is moved out.
  for (auto bound : {library->bind(api.lookup, "secret_password_lookup_sync"),
                     library->bind(api.store, "secret_password_store_sync"),
                     library->bind(api.free_password, "secret_password_free"),
                     library->bind(api.free_error, "g_error_free")}) {
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return api;
}

// The library, or why it cannot be used, as a store failure.
std::expected<const SecretLibrary*, std::string> secret_library() {
  // Loaded once, even with several threads calling. A failure is remembered as well, so a library
  // installed later is noticed only after a restart. The returned pointer refers to this static
  // and stays valid.
  static const std::expected<SecretLibrary, std::string> loaded = load_secret_library();
  if (!loaded) return std::unexpected(std::string(kUnreachable) + loaded.error());
  return &*loaded;
}

// Takes ownership of `error`: its message is copied before it is freed, so the caller must not
// touch it afterwards.
std::string failure_text(const SecretLibrary& api, GError* error) {
  std::string text(kUnreachable);
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) api.free_error(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::string, std::string> get_password(std::string_view service, std::string_view account) override {
    if (!session_bus_configured()) return std::unexpected(no_bus());
    auto api = secret_library();
    if (!api) return std::unexpected(std::move(api.error()));
    std::string svc(service), acc(account);
    GError* error = nullptr;
    // The variadic call takes name and value pairs as C strings up to the closing nullptr, hence
    // the terminated copies above.
    gchar* password = (*api)->lookup(credential_schema(), nullptr, &error, "service", svc.c_str(), "account",
                                     acc.c_str(), nullptr);
    // A failed lookup also returns null, so the error has to be tested first; null without an
    // error means that no entry matches.
    if (error != nullptr) return std::unexpected(failure_text(**api, error));
    if (password == nullptr) return std::unexpected(std::string(kNoCredentialEntry));
    std::string out(password);
    (*api)->free_password(password);
    return out;
  }

  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    if (!session_bus_configured()) return std::unexpected(no_bus());
    auto api = secret_library();
    if (!api) return std::unexpected(std::move(api.error()));
    std::string svc(service), acc(account), pw(password);
    // Service "mail" with account "user1" gives "mail (user1)". The label is for display; lookups
    // go by the attributes.
    std::string label = svc + " (" + acc + ")";
    GError* error = nullptr;
    gboolean stored = (*api)->store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                    nullptr, &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (!stored) return std::unexpected(failure_text(**api, error));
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
