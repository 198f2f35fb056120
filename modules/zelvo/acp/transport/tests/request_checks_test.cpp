/*
 * Pins down, on plain values and without a server, the checks made on a request's head: whether it
 * presents the secret, whether its origin is allowed and whether it asks for a WebSocket. Allowed
 * origins are first built from the given values and from whether there is a secret; the origin
 * checks then consult that result. The last test covers how the given values themselves are parsed
 * and refused.
 */
#include "zelvo/acp/transport/request_checks.hpp"

#include <gtest/gtest.h>

using namespace zelvo::acp;

TEST(SecretCheck, HeaderOrFirstTokenParameterPresentsTheSecret) {
  // Holds a plus and a slash because these tell the two ways of sending it apart: the header is
  // compared as it stands, while the query is decoded first, so s3cr%2Bt%2Fkey becomes s3cr+t/key.
  const std::string secret = "s3cr+t/key";
  struct Case {
    // No value means that no header was sent, which is not the same as an empty one.
    std::optional<std::string_view> header;
    std::string_view target;
    bool admitted;
  };
  // Either place is enough by itself. Case, a missing last letter and a trailing space all count
  // as differences, and an empty header with an empty token admits nobody.
  const Case cases[] = {
      {"s3cr+t/key", "/acp", true},
      {std::nullopt, "/acp?token=s3cr%2Bt%2Fkey", true},
      {std::nullopt, "/acp?a=1&token=s3cr%2Bt/key&b", true},
      // A wrong header with the right token, and the right header with a wrong token.
      {"wrong", "/acp?token=s3cr%2Bt%2Fkey", true},
      {"s3cr+t/key", "/acp?token=wrong", true},
      // A plus sign sent unencoded arrives as a space.
      {std::nullopt, "/acp?token=s3cr+t/key", false},
      // Only the first token counts.
      {std::nullopt, "/acp?token=wrong&token=s3cr%2Bt%2Fkey", false},
      // A header that is not visible ASCII counts as none; the query decides.
      {"s3cr+t/key\x80", "/acp?token=s3cr%2Bt%2Fkey", true},
      {"s3cr+t/key\x80", "/acp", false},
      {"s3cr+t/ke", "/acp", false},
      {"s3cr+t/key ", "/acp", false},
      {"S3CR+T/KEY", "/acp", false},
      {std::nullopt, "/acp", false},
      {std::nullopt, "/acp?tok=s3cr%2Bt%2Fkey", false},
      {"", "/acp?token=", false},
  };
  for (const auto& c : cases) {
    // The row is printed on failure because the loop goes on through the other rows.
    EXPECT_EQ(request_has_secret(secret, c.header, c.target), c.admitted)
        << (c.header ? std::string(*c.header) : "no header") << " " << c.target;
  }
}

TEST(SecretCheck, ComparisonNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(secret_matches("abc", "abc"));
  EXPECT_FALSE(secret_matches("abc", "abd"));
  // One shorter and one longer candidate, so a common beginning is not enough in either direction.
  EXPECT_FALSE(secret_matches("abc", "ab"));
  EXPECT_FALSE(secret_matches("abc", "abcd"));
  EXPECT_FALSE(secret_matches("abc", "Abc"));
}

TEST(OriginRule, LoopbackAndExactOrigins) {
  const AllowedOrigins loopback = allowed_origins_for({}, false);
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost", true},      {"https://LOCALHOST:8443", true}, {"http://127.0.0.2", true},
      {"http://[::1]:3000", true},     {"http://127.1", true},           {"http://10.0.0.1", false},
      {"http://localhost.example", false}, {"http://localhostx", false}, {"ftp://localhost", false},
      {"null", false},                 {"file://", false},               {"http://localhost\x80", false},
      {"", false},                     {"ws://localhost", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(is_origin_allowed(loopback, origin), allowed) << origin;

  // With a secret and no values, the desktop pages' origins come in too.
  const AllowedOrigins desktop = allowed_origins_for({}, true);
  EXPECT_TRUE(is_origin_allowed(desktop, "null"));
  EXPECT_TRUE(is_origin_allowed(desktop, "file://"));
  EXPECT_TRUE(is_origin_allowed(desktop, "http://localhost"));

  // Given values replace everything else and match byte for byte.
  const AllowedOrigins listed = allowed_origins_for({"https://app.example", "http://example.com/"}, true);
  EXPECT_TRUE(is_origin_allowed(listed, "https://app.example"));
  EXPECT_FALSE(is_origin_allowed(listed, "https://APP.example"));
  EXPECT_FALSE(is_origin_allowed(listed, "http://example.com"));
  EXPECT_FALSE(is_origin_allowed(listed, "http://localhost"));
  EXPECT_FALSE(is_origin_allowed(listed, "null"));
}

TEST(OriginCheck, OnlyUpgradesAreCheckedAndPassAsTheInternalOrigin) {
  const AllowedOrigins loopback = allowed_origins_for({}, false);
  // The same foreign origin passes on a plain request and is refused on an upgrade.
  EXPECT_EQ(check_origin(loopback, false, "http://evil.example"), OriginVerdict::Pass);
  EXPECT_EQ(check_origin(loopback, true, "http://evil.example"), OriginVerdict::Refuse);
  EXPECT_EQ(check_origin(loopback, true, "http://localhost:5173"), OriginVerdict::PassAsInternal);
  // An upgrade without an Origin header is let through like one from loopback.
  EXPECT_EQ(check_origin(loopback, true, std::nullopt), OriginVerdict::PassAsInternal);
  EXPECT_TRUE(INTERNAL_ORIGIN.starts_with("http://"));
}

TEST(OriginCheck, WebSocketUpgradesAreRecognised) {
  EXPECT_TRUE(is_websocket_upgrade("GET", "Upgrade", "websocket"));
  // Connection is searched as a comma-separated list, and the case of the Upgrade value does not
  // matter.
  EXPECT_TRUE(is_websocket_upgrade("GET", "keep-alive, Upgrade", "WebSocket"));
  EXPECT_FALSE(is_websocket_upgrade("POST", "Upgrade", "websocket"));
  EXPECT_FALSE(is_websocket_upgrade("GET", std::nullopt, "websocket"));
  // Unlike Connection, Upgrade must be the one word: a list or a leading space fails.
  EXPECT_FALSE(is_websocket_upgrade("GET", "Upgrade", "websocket, h2c"));
  EXPECT_FALSE(is_websocket_upgrade("GET", "Upgrade", " websocket"));
  // Contains "upgrade" but is another word, so whole list entries are compared.
  EXPECT_FALSE(is_websocket_upgrade("GET", "upgraded", "websocket"));
  EXPECT_FALSE(is_websocket_upgrade("GET", "Upgrade\x80", "websocket"));
}

TEST(AllowedOriginValues, WildcardsAndControlBytesAreRefused) {
  // Blanks around the value go, the trailing slash stays.
  EXPECT_EQ(parse_allowed_origin("  https://app.example/  ").value(), "https://app.example/");
  // Only a lone asterisk is the wildcard.
  EXPECT_EQ(parse_allowed_origin("**").value(), "**");
  EXPECT_EQ(parse_allowed_origin("http://caf\xC3\xA9").value(), "http://caf\xC3\xA9");
  EXPECT_EQ(parse_allowed_origin(" * ").error(), "--allowed-origin must be a non-wildcard Origin value");
  // Nothing is left after trimming, which gives the same error as the wildcard.
  EXPECT_EQ(parse_allowed_origin("   ").error(), "--allowed-origin must be a non-wildcard Origin value");
  EXPECT_EQ(parse_allowed_origin("http://a\x01").error(),
            "invalid --allowed-origin value `http://a\x01`: failed to parse header value");
  // DEL is refused like the bytes below the space, while the bytes above it, as in the UTF-8 value
  // before, are accepted.
  EXPECT_EQ(parse_allowed_origin("http://a\x7F").error(),
            "invalid --allowed-origin value `http://a\x7F`: failed to parse header value");
  // Two of the three values are bad; the error belongs to the earlier one, so order decides which
  // is reported.
  const auto first_error = parse_allowed_origins({"http://a", "*", "http://b\x01"});
  ASSERT_FALSE(first_error);
  EXPECT_EQ(first_error.error(), "--allowed-origin must be a non-wildcard Origin value");
  // An empty list is no error; it yields the empty list that selects the default origins.
  EXPECT_EQ(parse_allowed_origins({}).value(), std::vector<std::string>{});
}
