/*
 * Requests the proxy page through serve_proxy_page and checks the status, the headers and the
 * content security policy written into the HTML. proxy_page builds a new state for each request,
 * and policy_of undoes the attribute's escaping so that policies compare as plain text. The tests
 * go from the policy without lists to widened, rejected and hostile lists, then to the order of
 * the access checks. The last one examines the template that these pages are rendered from.
 */
#include "zelvo/acp/mcp_app_proxy/proxy_page.hpp"

#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "zelvo/acp/mcp_app_proxy/csp.hpp"
#include "zelvo/acp/mcp_app_proxy/proxy_page_template.hpp"
#include "zelvo/acp/mcp_app_proxy/tests/route_test_support.hpp"

using namespace zelvo::acp;
using namespace zelvo::acp::testing;
using zelvo_testing::run_async;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::string_view kSecret = "s3cret-key";
constexpr std::string_view kBase = "http://127.0.0.1:40123";
// Ends right before the attribute's value, so the policy starts at the match position plus this
// length.
constexpr std::string_view kPolicyAttribute = R"(<meta http-equiv="Content-Security-Policy" content=")";

// The secret parameter is the one the server expects; the one the client sends is part of the
// target.
HttpResponse proxy_page(std::string target, std::string_view peer_address = "127.0.0.1",
                        std::string_view secret = kSecret) {
  McpAppState state{std::string(secret), std::string(kBase), std::make_shared<GuestStore>()};
  return run_async(serve_proxy_page(std::move(state), get_request(std::move(target)), peer(peer_address)));
}

Headers content_headers(const HttpResponse& response) {
  Headers headers = headers_of(response);
  // The length varies with the body, so it is dropped before header lists are compared. It is
  // removed only from the last place; anywhere else it stays and fails the comparison.
  if (!headers.empty() && headers.back().first == "Content-Length") headers.pop_back();
  return headers;
}

// The policy attribute's value as the HTML parser reads it back.
std::string policy_of(std::string_view page) {
  const std::size_t start = page.find(kPolicyAttribute);
  // Failures come back as text that no policy equals, so the comparison in the test fails and
  // shows the cause.
  if (start == std::string_view::npos) return "<no policy element>";
  const std::size_t from = start + kPolicyAttribute.size();
  const std::string_view raw = page.substr(from, page.find('"', from) - from);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const std::pair<std::string_view, char> entities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
    bool known = false;
    for (const auto& [entity, c] : entities) {
      if (raw.substr(i).starts_with(entity)) {
        out += c;
        // The loop's own increment steps over the entity's last character: for "&lt;" at index 5,
        // i becomes 8 here and 9 on the next round. Decoded output is not scanned again, so
        // "&amp;lt;" yields "&lt;" and not "<".
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    // Each ampersand in the value has to begin one of the four entities; a raw one could be read
    // by a browser as some other character reference.
    if (!known) return "<stray ampersand>";
  }
  return out;
}

// The policy for a request without lists, compared as a whole string, so the order of directives
// and sources counts too. The frame-src entry after 'self' is kBase.
constexpr std::string_view kBarePolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; script-src-elem 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; style-src-elem 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data: blob:; font-src 'self'; media-src 'self' data: blob:; "
    "frame-src 'self' http://127.0.0.1:40123; object-src 'none'; form-action 'none'; base-uri 'self'";

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(ProxyPage, WithoutListsThePolicyOnlyAdmitsThePageAndTheGuestListener) {
  const HttpResponse page = proxy_page("/mcp-app-proxy?secret=s3cret-key");
  ASSERT_EQ(page.result_int(), 200) << page.body();
  EXPECT_EQ(content_headers(page),
            (Headers{{"Content-Type", "text/html; charset=utf-8"}, {"referrer-policy", "no-referrer"}}));
  EXPECT_EQ(policy_of(page.body()), kBarePolicy);
  EXPECT_EQ(page.body(), render_proxy_page(kBarePolicy));
  EXPECT_EQ(page.body().find(OUTER_CSP_PLACEHOLDER), std::string::npos);
}

TEST(ProxyPage, EachQueryListWidensItsOwnDirectives) {
  // The first list decodes to an upper-case URL with path and query, two blank items and a
  // websocket source. The others add a wildcard, a quoted keyword, a repeated host with spaces
  // around it, a bare scheme and a port above 65535. The parameters color_scheme and other have no
  // effect on the policy.
  const std::string target =
      "/mcp-app-proxy?color_scheme=dark"
      "&connect_domains=HTTPS%3A%2F%2FAPI.Example.COM%2Fv1%3Fx%3D1,+,,wss://Socket.example.com:8443"
      "&resource_domains=cdn.example.com,*,%27self%27"
      "&script_domains=js.example.com,+js.example.com+"
      "&frame_domains=*.frames.example.org,data:"
      "&base_uri_domains=[::1]:8080,localhost:99999"
      "&secret=s3cret-key&other=1";
  const HttpResponse page = proxy_page(target);
  ASSERT_EQ(page.result_int(), 200) << page.body();
  // URLs come out in lower case and cut to their origin, and blank or unfit items vanish. Resource
  // hosts reach the script, style, image, font and media directives, while script hosts reach only
  // the two script ones. Duplicates are kept, so js.example.com appears twice.
  EXPECT_EQ(policy_of(page.body()),
            "default-src 'none'; script-src 'self' 'unsafe-inline' cdn.example.com js.example.com js.example.com; "
            "script-src-elem 'self' 'unsafe-inline' cdn.example.com js.example.com js.example.com; "
            "style-src 'self' 'unsafe-inline' cdn.example.com; style-src-elem 'self' 'unsafe-inline' cdn.example.com; "
            "connect-src 'self' https://api.example.com wss://socket.example.com:8443; "
            "img-src 'self' data: blob: cdn.example.com; font-src 'self' cdn.example.com; "
            "media-src 'self' data: blob: cdn.example.com; "
            "frame-src 'self' http://127.0.0.1:40123 *.frames.example.org; "
            "object-src 'none'; form-action 'none'; base-uri 'self' [::1]:8080");
}

TEST(ProxyPage, ListItemsThatAreNotSourcesAreLeftOut) {
  // Each item breaks a different rule, for example a port one above 65535, an empty port, or a
  // wildcard directly over a top-level domain. The last item decodes to "example.com;script-src",
  // whose semicolon would otherwise begin a new directive.
  const HttpResponse page = proxy_page(
      "/mcp-app-proxy?secret=s3cret-key&connect_domains=*,%27self%27,data:,https:,ftp://x.example.com,intranet,"
      "a%20b.example.com,*.com,example.com:65536,example.com:,example.com%3Bscript-src");
  ASSERT_EQ(page.result_int(), 200);
  EXPECT_EQ(policy_of(page.body()), kBarePolicy);
}

TEST(ProxyPage, NothingInTheQueryCanLeaveThePolicyAttribute) {
  // Bracketed hosts pass with whatever follows the bracket, so markup and character references
  // (which the parser would read as ";" and spaces) can reach the policy.
  const std::string hostile[] = {"[::1]><script>alert(1)</script>", "[::1]&#59&#32worker-src&#32*",
                                 "[::1]{{OUTER_CSP}}"};
  for (const auto& item : hostile) {
    // The item has to pass the source filter as one entry; if it were dropped, the checks below
    // would hold without testing the escaping.
    ASSERT_EQ(csp_source_list(item).size(), 1u) << item;
    std::string encoded;
    for (const char c : item) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Every byte is percent-encoded, "[" becoming "%5B", so that "&" and "#" arrive as part of
      // the value instead of splitting the query.
      encoded += '%';
      encoded += kHex[static_cast<unsigned char>(c) >> 4];
      encoded += kHex[static_cast<unsigned char>(c) & 15];
    }
    const HttpResponse page = proxy_page("/mcp-app-proxy?secret=s3cret-key&resource_domains=" + encoded);
    ASSERT_EQ(page.result_int(), 200);
    // The expected policy is the unescaped text, so equality shows that escaping loses nothing. It
    // also shows that a placeholder inside an item stays literal instead of being expanded again.
    const std::string policy = build_outer_csp({.resource = csp_source_list(item)}, kBase);
    EXPECT_EQ(policy_of(page.body()), policy) << item;

    // Outside the attribute the page is the template, byte for byte.
    const std::size_t at = PROXY_PAGE_TEMPLATE.find(OUTER_CSP_PLACEHOLDER);
    const std::string_view before = PROXY_PAGE_TEMPLATE.substr(0, at);
    const std::string_view after = PROXY_PAGE_TEMPLATE.substr(at + OUTER_CSP_PLACEHOLDER.size());
    EXPECT_TRUE(page.body().starts_with(before)) << item;
    EXPECT_TRUE(page.body().ends_with(after)) << item;
    // The value is what remains between the two template parts. Taking it by position, not by
    // searching for the closing quote, lets the next check see a quote that got through.
    const std::string_view value =
        std::string_view(page.body()).substr(before.size(), page.body().size() - before.size() - after.size());
    EXPECT_EQ(value.find_first_of("\"<>"), std::string_view::npos) << value;
  }
}

TEST(ProxyPage, TheSecretIsTestedBeforeThePeer) {
  struct Case {
    std::string target;
    std::string_view peer;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"/mcp-app-proxy", "127.0.0.1", 400, "Invalid query: missing field `secret`"},
      {"/mcp-app-proxy?connect_domains=example.com", "127.0.0.1", 400, "Invalid query: missing field `secret`"},
      {"/mcp-app-proxy?secret=", "127.0.0.1", 401, "Unauthorized"},
      {"/mcp-app-proxy?secret=S3cret-key", "127.0.0.1", 401, "Unauthorized"},
      {"/mcp-app-proxy?secret=s3cret-ke", "127.0.0.1", 401, "Unauthorized"},
      {"/mcp-app-proxy?secret=s3cret-key+", "127.0.0.1", 401, "Unauthorized"},
      {"/mcp-app-proxy?token=s3cret-key", "127.0.0.1", 400, "Invalid query: missing field `secret`"},
      {"/mcp-app-proxy?secret=nope", "203.0.113.9", 401, "Unauthorized"},
      {"/mcp-app-proxy?secret=s3cret-key", "203.0.113.9", 400, "MCP app proxy is only available to loopback clients"},
      {"/mcp-app-proxy?secret=s3cret-key", "::ffff:127.0.0.1", 400,
       "MCP app proxy is only available to loopback clients"},
      {"/mcp-app-proxy?secret=s3cret-key", "127.0.0.2", 200, ""},
      {"/mcp-app-proxy?secret=s3cret%2Dkey", "::1", 200, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse answer = proxy_page(c.target, c.peer);
    EXPECT_EQ(answer.result_int(), c.status) << c.target << " from " << c.peer;
    if (c.status == 200) continue;
    EXPECT_EQ(answer.body(), c.body) << c.target << " from " << c.peer;
    EXPECT_EQ(content_headers(answer), (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  }
}

TEST(ProxyPage, TheSecretIsReadFormDecoded) {
  // "+" becomes a space before "%2B" becomes a plus sign, giving "a b+c&d". In the second request
  // the plain "+" turns into a space, so the result "a b c&d" is refused.
  EXPECT_EQ(proxy_page("/mcp-app-proxy?secret=a+b%2Bc%26d", "127.0.0.1", "a b+c&d").result_int(), 200);
  EXPECT_EQ(proxy_page("/mcp-app-proxy?secret=a+b+c%26d", "127.0.0.1", "a b+c&d").result_int(), 401);
}

TEST(ProxyPageTemplate, TheDocumentHasTheStatedShape) {
  const std::string_view page = PROXY_PAGE_TEMPLATE;
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count_of(page, OUTER_CSP_PLACEHOLDER), 1u);
  EXPECT_EQ(count_of(page, std::string(kPolicyAttribute) + "{{OUTER_CSP}}\">"), 1u);

  const std::string_view head_parts[] = {
      "<head>",
      R"(<meta charset="utf-8">)",
      R"(<meta name="referrer" content="no-referrer">)",
      R"(<meta name="color-scheme" content="light dark">)",
      kPolicyAttribute,
      "<title>MCP App Sandbox</title>",
      "<style>",
      "</head>",
  };
  std::size_t last = 0;
  for (const auto part : head_parts) {
    // Each search starts at the previous match, so the parts must also appear in this order.
    const std::size_t at = page.find(part, last);
    ASSERT_NE(at, std::string_view::npos) << part;
    last = at;
  }

  // The body holds the one script and nothing else; nothing inside it ends it early.
  const std::size_t body = page.find("<body>") + 6;
  const std::string_view inside = page.substr(body, page.find("</body>") - body);
  EXPECT_TRUE(inside.starts_with("\n<script>\n(function () {\n  \"use strict\";"));
  EXPECT_TRUE(inside.ends_with("})();\n</script>\n"));
  std::string lowered(page);
  // HTML matches tag names without regard to case, so the count must as well. The cast to unsigned
  // char is needed because std::tolower is undefined for negative values.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(count_of(lowered, "</script"), 1u);
  // A comment opener inside a script can change how the parser looks for the closing tag.
  EXPECT_EQ(count_of(lowered, "<!--"), 0u);
}
