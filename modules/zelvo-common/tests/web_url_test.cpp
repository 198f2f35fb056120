#include "zelvo-common/web_url.hpp"

#include <gtest/gtest.h>

#include <string>

using zelvo_common::parse_web_url;
using zelvo_common::WebHostKind;

namespace {

// The host as one text: the name, the dotted IPv4 address, or the eight IPv6 pieces in hex.
std::string host_of(std::string_view text) {
  const auto url = parse_web_url(text);
  if (!url) return "invalid";
  switch (url->host_kind) {
    case WebHostKind::Domain:
      return url->scheme + " " + url->domain;
    case WebHostKind::Ipv4:
      return url->scheme + " " + std::to_string(url->ipv4 >> 24) + "." + std::to_string((url->ipv4 >> 16) & 255) +
             "." + std::to_string((url->ipv4 >> 8) & 255) + "." + std::to_string(url->ipv4 & 255);
    case WebHostKind::Ipv6: {
      std::string out = url->scheme + " [";
      for (std::size_t i = 0; i < 8; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", url->ipv6[i]);
        out += (i ? ":" : "") + std::string(piece);
      }
      return out + "]";
    }
  }
  return "?";
}

}  // namespace

TEST(WebUrl, HostsAreReadAsBrowsersReadThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost", "http localhost"},
      {"HTTPS://LocalHost:8080/path?q#f", "https localhost"},
      {"http://user:pass@localhost", "http localhost"},
      {"http://evil.example@localhost", "http localhost"},
      {"http:localhost", "http localhost"},
      {"http:\\\\localhost", "http localhost"},
      {"  http://local\thost\n  ", "http localhost"},
      {"http://%6Cocalhost", "http localhost"},
      {"http://localhost.", "http localhost."},
      {"http://localhost.example", "http localhost.example"},
      {"http://127.0.0.1", "http 127.0.0.1"},
      {"http://127.1", "http 127.0.0.1"},
      {"http://2130706433", "http 127.0.0.1"},
      {"http://0x7f.1", "http 127.0.0.1"},
      {"http://0177.0.0.1", "http 127.0.0.1"},
      {"http://127.0.0.1.", "http 127.0.0.1"},
      {"http://[::1]", "http [0:0:0:0:0:0:0:1]"},
      {"http://[0:0:0:0:0:0:0:1]:3000", "http [0:0:0:0:0:0:0:1]"},
      {"http://[::ffff:127.0.0.1]", "http [0:0:0:0:0:ffff:7f00:1]"},
      {"http://[1::]", "http [1:0:0:0:0:0:0:0]"},
      {"ws://10.0.0.1", "ws 10.0.0.1"},
      // What does not parse.
      {"", "invalid"},
      {"localhost", "invalid"},
      {"ftp://", "invalid"},
      {"http://", "invalid"},
      {"http://:80", "invalid"},
      {"http://localhost:99999", "invalid"},
      {"http://localhost:8x", "invalid"},
      {"http://256.0.0.1", "invalid"},
      {"http://1.2.3.4.5", "invalid"},
      {"http://0x", "http 0.0.0.0"},
      {"http://foo.09", "invalid"},
      {"http://[::1", "invalid"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid"},
      {"http://[::1::]", "invalid"},
      {"http://[::127.0.0.01]", "invalid"},
      {"http://exa mple", "invalid"},
      {"http://a%25b", "invalid"},
      {"http://\xC3\xA9xample", "invalid"},
      {"file:///etc", "invalid"},
      {"null", "invalid"},
      {"mailto:a@localhost", "invalid"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(host_of(text), expected) << text;
}

TEST(WebUrl, PortsAreKeptAsWritten) {
  EXPECT_EQ(parse_web_url("http://localhost:0")->port, 0);
  EXPECT_EQ(parse_web_url("http://localhost:65535")->port, 65535);
  EXPECT_FALSE(parse_web_url("http://localhost:")->port);
  EXPECT_FALSE(parse_web_url("http://localhost")->port);
}

TEST(WebUrl, PercentDecodingKeepsWhatIsNoEscape) {
  EXPECT_EQ(zelvo_common::percent_decode("a%2Bb%2fc"), "a+b/c");
  EXPECT_EQ(zelvo_common::percent_decode("100%"), "100%");
  EXPECT_EQ(zelvo_common::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(zelvo_common::percent_decode("a+b"), "a+b");
  EXPECT_EQ(zelvo_common::percent_decode("a+b%2B", true), "a b+");
}
