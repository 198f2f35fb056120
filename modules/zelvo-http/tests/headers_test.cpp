#include "zelvo-http/headers.hpp"
#include "zelvo-http/loopback.hpp"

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
  EXPECT_FALSE(h.get("cookie").has_value());

  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.fields(), (std::vector<HttpHeaders::Field>{{"SET-COOKIE", "c=3"}, {"Content-Type", "text/plain"}}));
  EXPECT_EQ(h.remove("content-type"), 1u);
  h.set("X-New", "v");
  EXPECT_EQ(h.fields(), (std::vector<HttpHeaders::Field>{{"SET-COOKIE", "c=3"}, {"X-New", "v"}}));
}

TEST(HttpHeadersTest, NamesAreTokensAndValuesHoldNoControlBytes) {
  struct Case {
    std::string text;
    bool name_ok, value_ok;
  };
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
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/mcp", true},     {"http://LocalHost/", true},
      {"http://127.0.0.1:1/", true},           {"https://127.255.255.254/x", true},
      {"http://[::1]:3000/", true},            {"http://localhost.example.com/", false},
      {"http://localhostx/", false},           {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},             {"http://[::2]/", false},
      {"https://example.com/127.0.0.1", false}, {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
}

}  // namespace
}  // namespace zelvo_http
