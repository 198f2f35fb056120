/*
 * Checks header storage and syntax, loopback detection and URL parsing by calling the functions
 * directly, with no server or client. Most tests walk a table that pairs an input with its
 * expected result, and the loop prints the input when a row fails. A new rule is therefore usually
 * pinned by adding a row. Rows for refused input matter as much as the accepted ones, since they
 * mark where a rule ends.
 */
#include "zelvo-http/headers.hpp"
#include "zelvo-http/loopback.hpp"
#include "zelvo-http/url.hpp"

#include <gtest/gtest.h>

namespace zelvo_http {
namespace {

TEST(HttpHeadersTest, LookupIgnoresLetterCaseAndKeepsRepeatedFieldsInOrder) {
  HttpHeaders h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // A name has to match as a whole: "cookie" is the tail of "Set-Cookie" and still finds nothing.
  EXPECT_FALSE(h.get("cookie").has_value());

  // Setting a repeated field puts the new value at the place of the first match, takes over the
  // new spelling and drops the later match, so three fields become two.
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.fields(), (std::vector<HttpHeaders::Field>{{"SET-COOKIE", "c=3"}, {"Content-Type", "text/plain"}}));
  EXPECT_EQ(h.remove("content-type"), 1u);
  // With no field of that name present, set appends at the end.
  h.set("X-New", "v");
  EXPECT_EQ(h.fields(), (std::vector<HttpHeaders::Field>{{"SET-COOKIE", "c=3"}, {"X-New", "v"}}));
}

TEST(HttpHeadersTest, NamesAreTokensAndValuesHoldNoControlBytes) {
  struct Case {
    std::string text;
    bool name_ok, value_ok;
  };
  // Names are stricter than values: a tab, a space or a byte above 0x7F fails in a name but passes
  // in a value, and an empty text is a valid value but no name. The NUL row gives its length, 4,
  // because a plain literal would be cut at the NUL.
  const Case cases[] = {
      {"X-Api-Key", true, true},     {"a!#$%&'*+-.^_`|~9", true, true}, {"", false, true},
      {"has space", false, true},    {"colon:", false, true},           {"tab\tinside", false, true},
      {"line\nfeed", false, false},  {"cr\r", false, false},            {std::string("nul\0", 4), false, false},
      {"del\x7F", false, false},     {"caf\xC3\xA9", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_header_name(c.text), c.name_ok) << c.text;
    EXPECT_EQ(is_valid_header_value(c.text), c.value_ok) << c.text;
  }
}

TEST(LoopbackTest, RecognisesLoopbackHostsOnly) {
  // The whole 127.x.x.x range counts, as does localhost in any letter case, but the host must
  // match in full: a longer name that starts with localhost, or an address that stands in the
  // path, does not. Text that is no URL gives false.
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/mcp", true},     {"http://LocalHost/", true},
      {"http://127.0.0.1:1/", true},           {"https://127.255.255.254/x", true},
      {"http://[::1]:3000/", true},            {"http://localhost.example.com/", false},
      {"http://localhostx/", false},           {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},             {"http://[::2]/", false},
      {"https://example.com/127.0.0.1", false}, {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
  // A bare host is accepted with or without the IPv6 brackets, so callers may pass either form.
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
}

TEST(UrlTest, AbsoluteUrlsAreTakenAsWrittenAndGiveTheirHost) {
  struct Case {
    std::string text;
    bool absolute;
    std::optional<std::string> host;
  };
  // A scheme alone does not make a URL absolute here: "localhost:8080/x" is refused. The host
  // keeps its letter case and loses its IPv6 brackets, and a file URL is absolute without having
  // one. The length 21 covers the 19 characters up to the slash, the NUL and the x.
  const Case cases[] = {
      {"https://api.example.org/v1/query", true, "api.example.org"},
      {"http://127.0.0.1:8123/v1/query", true, "127.0.0.1"},
      {"HTTP://Example.ORG/", true, "Example.ORG"},
      {"http://[::1]:3000/mcp", true, "::1"},
      {"custom-scheme://host/path", true, "host"},
      {"file:///tmp/x", true, std::nullopt},
      {"not a url", false, std::nullopt},
      {"example.org/v1/query", false, std::nullopt},
      {"localhost:8080/x", false, std::nullopt},
      {"/v1/query", false, std::nullopt},
      {"", false, std::nullopt},
      {"http://", false, std::nullopt},
      {" http://example.org/", false, std::nullopt},
      {"http://a b/", false, std::nullopt},
      {std::string("http://example.org/\0x", 21), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_url(c.text), c.absolute) << c.text;
    EXPECT_EQ(url_host(c.text), c.host) << c.text;
  }
}

TEST(UrlTest, TheSchemeIsReadByTheUrlStandardsRuleAndLowerCased) {
  // A drive path such as C:\pics\a.png yields the scheme "c", so a caller cannot take the presence
  // of a scheme as proof of a URL.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTPS://example.org/a.png", "https"},
      {"File:///tmp/a.png", "file"},
      {"C:\\pics\\a.png", "c"},
      {"svn+ssh://host/x", "svn+ssh"},
      {"data:image/png;base64,AAAA", "data"},
      {"/tmp/a.png", std::nullopt},
      {"a.png", std::nullopt},
      {"1http://x/", std::nullopt},
      {"ht tp://x/", std::nullopt},
      {":x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(url_scheme(text), scheme) << text;
}

TEST(UrlTest, AFileUrlNamesALocalPathOnlyWithoutAHostOrWithLocalhost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"FILE://localhost/tmp/a.png", "/tmp/a.png"},
      {"file://LocalHost/tmp/a.png", "/tmp/a.png"},
      {"file:/tmp/a.png", "/tmp/a.png"},
      {"file:a.png", "/a.png"},
      {"file:///tmp/a%20b%2Fc.png", "/tmp/a b/c.png"},
      {"file:///tmp/%C3%A9t%C3%A9.png", "/tmp/\xC3\xA9t\xC3\xA9.png"},
      {"file:///tmp/x/../y/./a.png", "/tmp/y/a.png"},
      {"file:///tmp/x/%2e%2E/a.png", "/tmp/a.png"},
      {"file:///../../a.png", "/a.png"},
      {"file:///tmp/dir/", "/tmp/dir/"},
      {"file:///tmp/dir/..", "/tmp/"},
      {"file://", "/"},
      {"file:\\\\localhost\\tmp\\a.png", "/tmp/a.png"},
      {"file:///tmp/a.png?size=2#top", "/tmp/a.png"},
      {"file://server/share/a.png", std::nullopt},
      {"file://127.0.0.1/tmp/a.png", std::nullopt},
      {"file:///tmp/a%00b.png", std::nullopt},
      {"http://localhost/tmp/a.png", std::nullopt},
      {"/tmp/a.png", std::nullopt},
  };
  for (const auto& [url, path] : cases) {
    const auto got = file_url_path(url);
    // Presence is compared first, so a mismatch is reported without reading an empty optional.
    EXPECT_EQ(got.has_value(), path.has_value()) << url;
    if (got && path) {
      EXPECT_EQ(got->string(), *path) << url;
    }
  }
}

}  // namespace
}  // namespace zelvo_http
