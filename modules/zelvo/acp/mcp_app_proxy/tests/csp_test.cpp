/*
 * Pins down how source lists from a query become a content security policy, in three stages:
 * whether a host is acceptable, how one item is normalised or dropped, and which directives a
 * finished list ends up in. The first two tests walk tables of input and expected result, with the
 * input printed on failure. The last compares whole policy strings, so a change in the order of
 * directives or in spacing fails it too.
 */
#include "zelvo/acp/mcp_app_proxy/csp.hpp"

#include <gtest/gtest.h>

using namespace zelvo::acp;

// A name needs at least two labels unless it is localhost, and a wildcard may only stand first,
// with two labels after it: "*.example.com" passes while "*.com" and "a.*.com" fail. A port is
// judged by its number and not its length, so "0065535" is in range and "65536" is not; a leading
// plus is accepted, but a plus without digits is refused.
TEST(CspHost, HostsAndPorts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},        {"LocalHost:8080", true},     {"127.0.0.1", true},
      {"127.0.0.1:+443", true},   {"[::1]:3000", true},         {"::1", true},
      {"[::1]", true},            {"*.example.com", true},      {"a-b.example.com:0065535", true},
      {"example.com:65536", false}, {"example.com:", false},    {"example.com:+", false},
      {"example.com:-1", false},  {"example.com:8o", false},    {"example", false},
      {"*.com", false},           {"*", false},                 {"", false},
      {"a.*.com", false},         {"-a.example.com", false},    {"a-.example.com", false},
      {"a..com", false},          {"user@example.com", false},  {"[]:80", false},
      {"exa_mple.com", false},    {"01.2.3.4", true /* a name of numeric labels */},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_csp_host(text), valid) << text;
}

// A kept item is lower-cased and cut down to scheme, host and port; path, query and fragment go,
// and an item without a scheme stays without one. Keywords such as 'self', bare schemes and the
// lone star are left out, so a query cannot add them to the policy. A semicolon would start a new
// directive, so an item that contains one is dropped whole, not cut short.
TEST(CspSource, ItemsAreNormalisedOrLeftOut) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  HTTPS://CDN.Example.COM/path/x.js?v=1#top ", "https://cdn.example.com"},
      {"wss://Socket.example.com:8443", "wss://socket.example.com:8443"},
      {"*.Example.org", "*.example.org"},
      {"localhost:5173", "localhost:5173"},
      {"http://[::1]:3000/x", "http://[::1]:3000"},
      {"*", std::nullopt},
      {"'self'", std::nullopt},
      {"data:", std::nullopt},
      {"https:", std::nullopt},
      {"ftp://files.example.com", std::nullopt},
      {"intranet", std::nullopt},
      {"a b.example.com", std::nullopt},
      {"*.com", std::nullopt},
      {"example.com;script-src", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [item, expected] : cases) EXPECT_EQ(normalize_csp_source(item), expected) << item;
  // Splits into five items: the empty one and "bad", a single label, fall out. The order is kept,
  // and so is the repeated a.example.com.
  EXPECT_EQ(csp_source_list(" a.example.com ,,B.example.com,bad, a.example.com"),
            (std::vector<std::string>{"a.example.com", "b.example.com", "a.example.com"}));
  EXPECT_TRUE(csp_source_list("").empty());
}

// With no sources the policy still has its fixed parts, and the guest base URL already stands in
// frame-src, since the nested frame has to load from there.
TEST(OuterCsp, EachListWidensItsOwnDirectives) {
  EXPECT_EQ(build_outer_csp({}, "http://127.0.0.1:41000"),
            "default-src 'none'; script-src 'self' 'unsafe-inline'; script-src-elem 'self' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; style-src-elem 'self' 'unsafe-inline'; connect-src 'self'; "
            "img-src 'self' data: blob:; font-src 'self'; media-src 'self' data: blob:; "
            "frame-src 'self' http://127.0.0.1:41000; object-src 'none'; form-action 'none'; base-uri 'self'");
  // Each list gets a host with a letter of its own, so a source in the wrong directive shows up at
  // once. The resource host r appears in the script, style, image, font and media directives, the
  // script host s only in the two script ones. The repeated f host shows that the builder does not
  // remove duplicates either.
  CspSources sources;
  sources.resource = {"r.example.com"};
  sources.script = {"s.example.com"};
  sources.connect = {"wss://c.example.com"};
  sources.frame = {"f.example.com", "f.example.com"};
  sources.base_uri = {"b.example.com"};
  EXPECT_EQ(build_outer_csp(sources, "http://127.0.0.1:41000"),
            "default-src 'none'; script-src 'self' 'unsafe-inline' r.example.com s.example.com; "
            "script-src-elem 'self' 'unsafe-inline' r.example.com s.example.com; "
            "style-src 'self' 'unsafe-inline' r.example.com; style-src-elem 'self' 'unsafe-inline' r.example.com; "
            "connect-src 'self' wss://c.example.com; img-src 'self' data: blob: r.example.com; "
            "font-src 'self' r.example.com; media-src 'self' data: blob: r.example.com; "
            "frame-src 'self' http://127.0.0.1:41000 f.example.com f.example.com; object-src 'none'; "
            "form-action 'none'; base-uri 'self' b.example.com");
}
