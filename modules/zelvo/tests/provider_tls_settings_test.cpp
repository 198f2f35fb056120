/*
 * Checks how the provider TLS settings are read from configuration keys into an optional
 * ProviderTlsConfig, and how the record's builder methods fill it. A certificate and a key count
 * only as a pair, and one without the other is an error even when a CA is set; with none of the
 * three keys set there is no record at all. The tests write small YAML files into a temporary
 * folder, load them, and compare the result with records built by `record`.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo/config/config.hpp"

using zelvo_providers::load_provider_tls_config;
using zelvo_providers::ProviderTlsConfig;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// The loader returns these texts without a prefix; the start-up prefix seen elsewhere is added by
// the registry cell.
constexpr const char* kCertWithoutKey =
    "Client certificate provided (ZELVO_CLIENT_CERT_PATH) but no private key (ZELVO_CLIENT_KEY_PATH)";
constexpr const char* kKeyWithoutCert =
    "Client private key provided (ZELVO_CLIENT_KEY_PATH) but no certificate (ZELVO_CLIENT_CERT_PATH)";

// Builds the expected record through the same methods callers use. Each method is called on a
// moved record and its result assigned back, and a part that is not given stays unset.
ProviderTlsConfig record(std::optional<std::pair<std::string, std::string>> identity, std::optional<std::string> ca) {
  ProviderTlsConfig tls;
  if (identity) tls = std::move(tls).with_client_identity(identity->first, identity->second);
  if (ca) tls = std::move(tls).with_ca_cert(*ca);
  return tls;
}

}  // namespace

TEST(ProviderTlsSettings, ReadFromTheConfigurationInPairs) {
  zelvo_testing::TempDir dir;
  struct Case {
    const char* name;
    const char* yaml;
    std::optional<ProviderTlsConfig> expected;  // none with `error`: no record
    // Null means that loading must succeed. A case that sets it leaves `expected` empty, since
    // only one of the two is compared.
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"nothing set: no record", "other: 1\n", std::nullopt},
      {"CA only", "ZELVO_CA_CERT_PATH: /etc/pelloran/ca.pem\n", record(std::nullopt, "/etc/pelloran/ca.pem")},
      {"identity only",
       "ZELVO_CLIENT_CERT_PATH: /etc/pelloran/c.pem\nZELVO_CLIENT_KEY_PATH: /etc/pelloran/k.pem\n",
       record(std::pair{"/etc/pelloran/c.pem", "/etc/pelloran/k.pem"}, std::nullopt)},
      {"identity and CA, files need not exist",
       "ZELVO_CLIENT_CERT_PATH: /missing/c.pem\nZELVO_CLIENT_KEY_PATH: /missing/k.pem\nZELVO_CA_CERT_PATH: /missing/ca\n",
       record(std::pair{"/missing/c.pem", "/missing/k.pem"}, "/missing/ca")},
      {"an empty certificate path counts as set", "ZELVO_CLIENT_CERT_PATH: ''\nZELVO_CLIENT_KEY_PATH: /k.pem\n",
       record(std::pair{"", "/k.pem"}, std::nullopt)},
      {"paths are taken as written", "ZELVO_CA_CERT_PATH: ' ~/ca.pem '\n", record(std::nullopt, " ~/ca.pem ")},
      {"a value that is not text counts as not set", "ZELVO_CA_CERT_PATH: [a, b]\n", std::nullopt},
      {"certificate without key", "ZELVO_CLIENT_CERT_PATH: /c.pem\nZELVO_CA_CERT_PATH: /ca.pem\n", std::nullopt,
       kCertWithoutKey},
      {"key without certificate: the CA does not rescue it", "ZELVO_CLIENT_KEY_PATH: /k.pem\nZELVO_CA_CERT_PATH: /ca.pem\n",
       std::nullopt, kKeyWithoutCert},
      {"a key that is not text is missing", "ZELVO_CLIENT_CERT_PATH: /c.pem\nZELVO_CLIENT_KEY_PATH: {a: 1}\n",
       std::nullopt, kCertWithoutKey},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own (c0, c1 and so on), so no file replaces that of an
    // earlier case.
    zelvo::config::Config config({dir.write("c" + std::to_string(n++) + "/config.yaml", c.yaml)});
    auto loaded = load_provider_tls_config(config);
    if (c.error) {
      EXPECT_THAT(loaded, ErrorIs(c.error));
    } else {
      // Compares the whole optional: for "nothing set" the call must succeed and hold no record,
      // which differs from holding an empty one.
      EXPECT_THAT(loaded, HasValue(c.expected));
    }
  }
}

TEST(ProviderTlsSettings, TheEnvironmentWinsOverTheFile) {
  zelvo_testing::TempDir dir;
  // The file alone would be refused, as it has a certificate but no key. The environment supplies
  // the key and also overrides the certificate, so a pair mixed from both sources would show up as
  // /file/c.pem.
  zelvo::config::Config config({dir.write("config.yaml", "ZELVO_CLIENT_CERT_PATH: /file/c.pem\n")});
  platform::ScopedEnv key("ZELVO_CLIENT_KEY_PATH", "/env/k.pem");
  platform::ScopedEnv cert("ZELVO_CLIENT_CERT_PATH", "/env/c.pem");
  EXPECT_THAT(load_provider_tls_config(config),
              HasValue(std::optional<ProviderTlsConfig>(record(std::pair{"/env/c.pem", "/env/k.pem"}, std::nullopt))));
}

TEST(ProviderTlsSettings, BuildersReplaceWhatTheRecordHeld) {
  auto tls = record(std::pair{"/a.pem", "/a.key"}, "/ca1.pem");
  // Both parts are already set, so this shows that a second call overwrites its part and does not
  // add to it.
  tls = std::move(tls).with_client_identity("/b.pem", "/b.key").with_ca_cert("/ca2.pem");
  EXPECT_EQ(tls, record(std::pair{"/b.pem", "/b.key"}, "/ca2.pem"));
}
