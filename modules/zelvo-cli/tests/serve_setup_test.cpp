/*
 * Checks the decisions behind starting a server: which secret applies, whether it may be missing,
 * what a generated token looks like, when TLS is on, and which addresses and source roots are
 * accepted. The tests call separate functions with plain values and share no state. An empty
 * optional means "no secret" from configured_secret, but "nothing to refuse" from
 * refuse_missing_secret.
 */
#include "zelvo-cli/cli/serve_setup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "testing/temp_dir.hpp"

using namespace zelvo_cli;

TEST(ServeSetup, TheSecretIsTrimmedAndWhiteSpaceAloneIsNone) {
  EXPECT_EQ(configured_secret("  s3cret\t\n"), "s3cret");
  // E2 80 83 is U+2003 and C2 A0 is U+00A0, so trimming has to work on whole code points rather
  // than single bytes.
  EXPECT_EQ(configured_secret("\xE2\x80\x83key\xC2\xA0"), "key");  // Unicode spaces too
  EXPECT_EQ(configured_secret(" \t "), std::nullopt);
  EXPECT_EQ(configured_secret(""), std::nullopt);
  EXPECT_EQ(configured_secret(std::nullopt), std::nullopt);
  // FF can't occur in UTF-8; such a value counts as no secret instead of being passed on.
  EXPECT_EQ(configured_secret("bad\xFF"), std::nullopt);
}

// The first argument says that a secret exists, the second that the flag was given. Either is
// enough; only when both are false does a message come back.
TEST(ServeSetup, NoSecretNeedsTheUnauthenticatedFlag) {
  EXPECT_EQ(refuse_missing_secret(true, false), std::nullopt);
  EXPECT_EQ(refuse_missing_secret(true, true), std::nullopt);
  EXPECT_EQ(refuse_missing_secret(false, true), std::nullopt);
  EXPECT_EQ(refuse_missing_secret(false, false),
            "ZELVO_SERVER__SECRET_KEY must be set to start `zelvo serve`; pass --dangerously-unauthenticated to run "
            "without ACP authentication");
}

TEST(ServeSetup, GeneratedTokensHaveThePrefixAndDifferEachTime) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    const std::string token = generate_access_token();
    // The prefix takes 10 characters, which leaves 32 random ones: 200 tokens give the 6,400 draws
    // counted below.
    ASSERT_EQ(token.size(), 42U);
    ASSERT_TRUE(token.starts_with("zelvo-acp-"));
    for (char c : token.substr(10)) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << token;
      characters.insert(c);
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200U);
  // 6,400 draws reach every one of the 62 characters (a biased or stuck source would not).
  EXPECT_EQ(characters.size(), 62U);
}

TEST(ServeSetup, TlsIsOnByFlagSettingOrAnyPath) {
  EXPECT_FALSE(tls_chosen(false, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(tls_chosen(false, false, std::nullopt, std::nullopt));
  EXPECT_TRUE(tls_chosen(true, false, std::nullopt, std::nullopt));
  EXPECT_TRUE(tls_chosen(false, true, std::nullopt, std::nullopt));
  // A false setting does not turn TLS off when a path is given.
  EXPECT_TRUE(tls_chosen(false, false, std::string("cert.pem"), std::nullopt));
  // One path alone is enough, even without its partner.
  EXPECT_TRUE(tls_chosen(false, false, std::nullopt, std::string("key.pem")));
}

TEST(ServeSetup, ListenAddressesAreLiteralsOnly) {
  // Returns the address or the error as text, so good and bad input are compared in the same way.
  const auto text = [](std::string_view host, std::uint16_t port) {
    auto address = listen_address(host, port);
    if (!address) return address.error();
    std::ostringstream out;
    out << *address;
    return out.str();
  };
  EXPECT_EQ(text("127.0.0.1", 3284), "127.0.0.1:3284");
  EXPECT_EQ(text("[::1]", 3284), "[::1]:3284");
  EXPECT_EQ(text("0.0.0.0", 0), "0.0.0.0:0");
  // Refused here are a host name, IPv6 without brackets, a shortened IPv4 form, an empty host, an
  // unclosed bracket, a port inside the host and a zone suffix.
  for (std::string_view bad : {"localhost", "::1", "127.1", "", "[::1", "127.0.0.1:80", "[fe80::1%lo]"}) {
    EXPECT_EQ(text(bad, 3284), "invalid socket address syntax") << bad;
  }
}

TEST(ServeSetup, SourceRootsAreSplitAndMadeCanonicalWhereTheyExist) {
  zelvo_testing::TempDir dir;
  // The temporary directory may itself be reached through a symbolic link, so the expected value
  // is made canonical too.
  const auto real = std::filesystem::canonical(dir.path());
  // Three entries split at colons: an existing directory with a redundant "/./", a missing
  // absolute path and a relative one. The last two must come back unchanged.
  const std::string list = dir.path().string() + "/./:" + "/no/such/root:relative/x";
  const auto roots = agent_source_roots(list);
  ASSERT_EQ(roots.size(), 3U);
  EXPECT_EQ(roots[0], real);
  EXPECT_EQ(roots[1], std::filesystem::path("/no/such/root"));
  EXPECT_EQ(roots[2], std::filesystem::path("relative/x"));
  // An empty list gives no roots, not one empty path.
  EXPECT_TRUE(agent_source_roots("").empty());
}
