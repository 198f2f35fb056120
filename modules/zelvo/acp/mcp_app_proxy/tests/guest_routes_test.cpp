/*
 * Drives the guest store and fetch handlers directly, without a socket: requests and peer
 * addresses are made by hand and each coroutine is run to its end. A fixture joins both handlers
 * to one store whose clock moves only when a test moves it, so expiry and eviction are checked
 * without waiting. Most tests post a page, read the nonce from the JSON answer and fetch with it.
 * The refusal tests use a fresh fixture for each case, so that the count of held entries speaks
 * for that case alone.
 */
#include "zelvo/acp/mcp_app_proxy/guest_routes.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "zelvo/acp/mcp_app_proxy/tests/route_test_support.hpp"

using namespace zelvo::acp;
using namespace zelvo::acp::testing;
using namespace std::chrono_literals;
using zelvo_testing::run_async;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The case tables below spell this value out in their JSON bodies, so a change here has to be made
// there too.
constexpr std::string_view kSecret = "s3cret-key";
constexpr std::string_view kBase = "http://127.0.0.1:40123";
const Headers kPlainText = {{"Content-Type", "text/plain; charset=utf-8"}};

// The members are initialised in the order they are declared, and state copies the store pointer,
// so store has to stand before state. The clock captures this, so an object of this type must not
// be copied or moved: the store would go on reading the time of the first object.
struct Routes {
  // The starting point is arbitrary. Tests add to it to make entries age.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  std::shared_ptr<GuestStore> store = std::make_shared<GuestStore>([this] { return now; });
  McpAppState state{std::string(kSecret), std::string(kBase), store};

  // Posts from a loopback peer with a JSON content type unless told otherwise, so that a test
  // names only what it varies.
  HttpResponse post(std::string body, std::string_view peer_address = "127.0.0.1",
                    std::string_view content_type = "application/json") {
    return run_async(store_guest_content(state, post_request("/mcp-app-guest", std::move(body), content_type),
                                         peer(peer_address)));
  }
  // Needs only the store, since a fetch is authorised by knowing the nonce and not by the secret.
  HttpResponse get(std::string target) {
    return run_async(serve_guest_content(store, get_request(std::move(target)), peer("127.0.0.1")));
  }
  // Asking for the size evicts nothing, so it shows what the calls before it left behind.
  std::size_t held() { return run_async(store->size()); }
};

// The ordered JSON type keeps the secret as the first key, and one of the refusal cases relies on
// its position in the text. Without a policy the csp key is left out altogether, which is a
// different input from an empty string.
std::string body_with(std::string_view html, std::optional<std::string_view> csp = std::nullopt) {
  nlohmann::ordered_json body{{"secret", kSecret}, {"html", html}};
  if (csp) body["csp"] = *csp;
  return body.dump();
}

// Accepts the 8-4-4-4-12 form in lower case only, with hyphens at indexes 8, 13, 18 and 23. Index
// 14 opens the third group and holds the version digit, 4; index 19 opens the fourth and holds the
// variant, one of 8, 9, a or b.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Headers without the length that every answer carries last.
Headers content_headers(const HttpResponse& response) {
  Headers headers = headers_of(response);
  // A fatal assertion cannot be used in a function that returns a value, so the emptiness is
  // tested again before back() is called.
  EXPECT_FALSE(headers.empty());
  // The length is removed only from the last place. Anywhere else it stays in the list and makes
  // the comparison fail.
  if (!headers.empty() && headers.back().first == "Content-Length") headers.pop_back();
  return headers;
}

}  // namespace

TEST(LoopbackPeer, OnlyTheLoopbackAddressesCount) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", true},        {"127.255.255.254", true}, {"::1", true},
      {"126.0.0.1", false}, {"128.0.0.1", false},       {"10.0.0.1", false},       {"0.0.0.0", false},
      {"::", false},        {"::ffff:127.0.0.1", false}, {"::127.0.0.1", false},   {"fe80::1", false},
      {"::2", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_peer(boost::asio::ip::make_address(std::string(address))), loopback) << address;
  }
}

TEST(GuestRoutes, AStoredPageIsServedAtItsGuestUrlAgainAndAgain) {
  Routes routes;
  const HttpResponse stored = routes.post(body_with("<h1>app</h1>", "default-src 'none'"));
  // Fatal, because the rest of the test reads its nonce from this body.
  ASSERT_EQ(stored.result_int(), 200) << stored.body();
  EXPECT_EQ(content_headers(stored), (Headers{{"Content-Type", "application/json"}}));

  const auto answer = nlohmann::ordered_json::parse(stored.body());
  ASSERT_TRUE(answer.is_object());
  // Exactly two keys, with nonce first: the ordered type keeps the order in which the body listed
  // them.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "nonce");
  const std::string nonce = answer["nonce"];
  EXPECT_TRUE(is_uuid_v4(nonce)) << nonce;
  // Compares the body as text, which also fixes the key order and the absence of white space that
  // parsing would hide.
  EXPECT_EQ(stored.body(), R"({"nonce":")" + nonce + R"(","guestUrl":"http://127.0.0.1:40123/mcp-app-guest?nonce=)" +
                               nonce + R"("})");

  const std::string target = "/mcp-app-guest?nonce=" + nonce;
  // The second round shows that a fetch does not use the entry up.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse page = routes.get(target);
    ASSERT_EQ(page.result_int(), 200) << page.body();
    EXPECT_EQ(page.body(), "<h1>app</h1>");
    EXPECT_EQ(content_headers(page), (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                              {"referrer-policy", "strict-origin"},
                                              {"content-security-policy", "default-src 'none'"}}));
  }
}

// A policy that cannot be sent as a header value does not stop the store; the refusal comes with
// the fetch. An empty policy and an absent one both give a page without the header.
TEST(GuestRoutes, TheStoredPolicyIsCheckedOnlyWhenThePageIsFetched) {
  struct Case {
    std::optional<std::string_view> csp;  // none: left out of the body
    std::optional<std::string> header;    // none: no policy header
    int status;
  };
  // A tab and bytes above 0x7F are allowed and come back unchanged. Line feed, carriage return,
  // NUL, 0x1F and 0x7F are refused wherever they stand, even at the very end. The NUL case gives
  // its length of 3, because a view made from the literal alone would stop after the "a".
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200},
      {"", std::nullopt, 200},
      {"default-src\t'self'", "default-src\t'self'", 200},
      {"img-src https://b\xC3\xA4r.example.com", "img-src https://b\xC3\xA4r.example.com", 200},
      {"default-src 'self'\nscript-src *", std::nullopt, 400},
      {"default-src 'self'\r", std::nullopt, 400},
      {std::string_view("a\0b", 3), std::nullopt, 400},
      {"a\x7F", std::nullopt, 400},
      {"a\x1F", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    Routes routes;
    const HttpResponse stored = routes.post(body_with("<p>page</p>", c.csp));
    ASSERT_EQ(stored.result_int(), 200) << "storing never looks at the policy";
    const std::string target = "/mcp-app-guest?nonce=" + nlohmann::json::parse(stored.body())["nonce"].get<std::string>();
    // Fetching twice shows that a refused policy is refused again with the same 400, and that the
    // entry does not turn into a 404 after the first attempt.
    for (int i = 0; i < 2; ++i) {
      const HttpResponse page = routes.get(target);
      ASSERT_EQ(page.result_int(), c.status);
      if (c.status == 400) {
        EXPECT_EQ(page.body(), "Invalid CSP");
        EXPECT_EQ(content_headers(page), kPlainText);
        continue;
      }
      Headers expected{{"Content-Type", "text/html; charset=utf-8"}, {"referrer-policy", "strict-origin"}};
      // The policy header is expected last, and the list is compared in order, so its place
      // matters as well as its value.
      if (c.header) expected.emplace_back("content-security-policy", *c.header);
      EXPECT_EQ(content_headers(page), expected);
      EXPECT_EQ(page.body(), "<p>page</p>");
    }
  }
}

// Several cases break two rules at once to show which answer wins. From a remote peer, malformed
// JSON still gives 400 for the body, a missing field 422 and a wrong secret 401, so the peer is
// tested last; a remote caller learns of the loopback rule only with the right secret.
TEST(GuestRoutes, AStoreIsRefusedInItsOrderOfChecksAndChangesNothing) {
  const std::string good = body_with("<p>x</p>");
  struct Case {
    std::string name;
    std::string body;
    std::string_view content_type;
    std::string_view peer;
    int status;
    std::string text;  // the whole body, or with a trailing "*" its start
  };
  // The wrong-secret case replaces index 11 of the body, the first character of the secret after
  // the 11 characters that open the object and name the key. "S3cret-key" then differs in case
  // only, so the comparison is exact; the cases one character short and one space too long show
  // that neither a prefix nor trimming is accepted.
  const Case cases[] = {
      {"no content type", good, "", "127.0.0.1", 415, "Content-Type must be application/json"},
      {"plain text", good, "text/plain", "127.0.0.1", 415, "Content-Type must be application/json"},
      {"json in another type", good, "text/json", "127.0.0.1", 415, "Content-Type must be application/json"},
      {"not JSON", R"({"secret": "s3cret-key", )", "application/json", "127.0.0.1", 400, "Invalid JSON body: *"},
      {"text after the value", good + " x", "application/json", "127.0.0.1", 400, "Invalid JSON body: *"},
      {"two values", good + good, "application/json", "127.0.0.1", 400, "Invalid JSON body: *"},
      {"not UTF-8", R"({"secret":"s3cret-key","html":"\xFF"})", "application/json", "127.0.0.1", 400,
       "Invalid JSON body: *"},
      {"bad JSON from afar", "{", "application/json", "203.0.113.9", 400, "Invalid JSON body: *"},
      {"no secret", R"({"html":"x"})", "application/json", "127.0.0.1", 422,
       "Invalid request body: missing field `secret`*"},
      {"no html", R"({"secret":"s3cret-key"})", "application/json", "127.0.0.1", 422,
       "Invalid request body: missing field `html`*"},
      {"secret not text", R"({"secret":5,"html":"x"})", "application/json", "127.0.0.1", 422,
       "Invalid request body: invalid type: integer `5`*"},
      {"secret null", R"({"secret":null,"html":"x"})", "application/json", "127.0.0.1", 422,
       "Invalid request body: invalid type: null*"},
      {"csp not text", R"({"secret":"s3cret-key","html":"x","csp":[]})", "application/json", "127.0.0.1", 422,
       "Invalid request body: invalid type: sequence*"},
      {"html twice", R"({"secret":"s3cret-key","html":"x","html":"y"})", "application/json", "127.0.0.1", 422,
       "Invalid request body: duplicate field `html`*"},
      {"not an object", R"(["s3cret-key","x"])", "application/json", "127.0.0.1", 422, "Invalid request body: *"},
      {"missing field from afar", R"({"html":"x"})", "application/json", "203.0.113.9", 422,
       "Invalid request body: missing field `secret`*"},
      {"wrong secret", body_with("x").replace(11, 1, "S"), "application/json", "127.0.0.1", 401, "Unauthorized"},
      {"wrong secret from afar", R"({"secret":"nope","html":"x"})", "application/json", "203.0.113.9", 401,
       "Unauthorized"},
      {"secret cut short", R"({"secret":"s3cret-ke","html":"x"})", "application/json", "127.0.0.1", 401,
       "Unauthorized"},
      {"secret too long", R"({"secret":"s3cret-key ","html":"x"})", "application/json", "127.0.0.1", 401,
       "Unauthorized"},
      {"empty secret", R"({"secret":"","html":"x"})", "application/json", "127.0.0.1", 401, "Unauthorized"},
      {"remote peer", good, "application/json", "203.0.113.9", 400,
       "MCP app guest storage is only available to loopback clients"},
      {"IPv4 in IPv6 form", good, "application/json", "::ffff:127.0.0.1", 400,
       "MCP app guest storage is only available to loopback clients"},
  };
  for (const auto& c : cases) {
    Routes routes;
    // The peer comes before the content type here, the reverse of their order in Case. Both are
    // string views, so swapping them would still compile.
    const HttpResponse answer = routes.post(c.body, c.peer, c.content_type);
    EXPECT_EQ(answer.result_int(), c.status) << c.name << ": " << answer.body();
    if (c.text.ends_with('*')) {
      // Drops the star and compares only the start: "Invalid request body: *" leaves the wording
      // after the colon open.
      EXPECT_TRUE(answer.body().starts_with(c.text.substr(0, c.text.size() - 1))) << c.name << ": " << answer.body();
    } else {
      EXPECT_EQ(answer.body(), c.text) << c.name;
    }
    EXPECT_EQ(content_headers(answer), kPlainText) << c.name;
    // A refused request must leave no entry behind, whichever check stopped it.
    EXPECT_EQ(routes.held(), 0u) << c.name;
  }
}

// The counterpart of the refusals, with inputs close to the limits. White space after the JSON
// value is fine where other text is not; a null csp counts as no policy where a null secret is
// refused; and an unknown key may appear twice, while a second html may not.
TEST(GuestRoutes, AcceptedBodiesAndPeers) {
  struct Case {
    std::string name;
    std::string body;
    std::string_view content_type;
    std::string_view peer;
  };
  const Case cases[] = {
      {"with charset", body_with("x"), "application/json; charset=utf-8", "127.0.0.1"},
      {"type in capitals", body_with("x"), "Application/JSON", "127.0.0.1"},
      {"a JSON subtype", body_with("x"), "application/vnd.example+json", "127.0.0.1"},
      {"white space around", " \n" + body_with("x") + "\r\n\t ", "application/json", "127.0.0.1"},
      {"csp null", R"({"secret":"s3cret-key","html":"x","csp":null})", "application/json", "127.0.0.1"},
      {"other keys, also twice", R"({"other":1,"secret":"s3cret-key","other":2,"html":"x"})", "application/json",
       "127.0.0.1"},
      {"127.0.0.2", body_with("x"), "application/json", "127.0.0.2"},
      {"::1", body_with("x"), "application/json", "::1"},
  };
  for (const auto& c : cases) {
    Routes routes;
    const HttpResponse answer = routes.post(c.body, c.peer, c.content_type);
    EXPECT_EQ(answer.result_int(), 200) << c.name << ": " << answer.body();
    // One entry and no more, so an accepted request stores its page exactly once.
    EXPECT_EQ(routes.held(), 1u) << c.name;
  }
}

// Equal pages are not merged. Each store gets a nonce of its own, so each entry has its own URL
// and its own age, and both stay readable.
TEST(GuestRoutes, TwoStoresOfOnePageGiveTwoEntries) {
  Routes routes;
  const auto first = nlohmann::json::parse(routes.post(body_with("same")).body());
  const auto second = nlohmann::json::parse(routes.post(body_with("same")).body());
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["guestUrl"], second["guestUrl"]);
  EXPECT_EQ(routes.held(), 2u);
  for (const auto& answer : {first, second}) {
    EXPECT_EQ(routes.get("/mcp-app-guest?nonce=" + answer["nonce"].get<std::string>()).body(), "same");
  }
}

TEST(GuestRoutes, AFetchNeedsTheNonceOfALiveEntry) {
  Routes routes;
  const std::string nonce = nlohmann::json::parse(routes.post(body_with("<p>x</p>")).body())["nonce"];
  std::string upper = nonce;
  // The cast keeps the argument within the range that std::toupper is defined for, whatever the
  // sign of char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A missing parameter is a bad query, 400, while a nonce that is present but empty or unknown is
  // simply not found, 404. Upper-case letters or an added space make it a different nonce. When
  // the parameter appears twice the first one counts, so a trailing "nonce=else" does no harm.
  const std::pair<std::string, int> cases[] = {
      {"/mcp-app-guest", 400},
      {"/mcp-app-guest?", 400},
      {"/mcp-app-guest?other=" + nonce, 400},
      {"/mcp-app-guest?nonce=", 404},
      {"/mcp-app-guest?nonce", 404},
      {"/mcp-app-guest?nonce=00000000-0000-4000-8000-000000000000", 404},
      {"/mcp-app-guest?nonce=" + upper, 404},
      {"/mcp-app-guest?nonce=" + nonce + "%20", 404},
      {"/mcp-app-guest?other=1&nonce=" + nonce, 200},
      {"/mcp-app-guest?nonce=" + nonce + "&nonce=else", 200},
  };
  for (const auto& [target, status] : cases) {
    const HttpResponse answer = routes.get(target);
    EXPECT_EQ(answer.result_int(), status) << target;
    if (status == 200) continue;
    // The two failing statuses have one fixed text each, so the status alone chooses the expected
    // body.
    EXPECT_EQ(answer.body(), status == 404 ? "Guest content not found" : "Invalid query: missing field `nonce`")
        << target;
    EXPECT_EQ(content_headers(answer), kPlainText) << target;
  }
}

TEST(GuestRoutes, AGuestUrlAnswers404OnceItsPageIsFiveMinutesOld) {
  Routes routes;
  const std::string nonce = nlohmann::json::parse(routes.post(body_with("<p>x</p>")).body())["nonce"];
  const std::string target = "/mcp-app-guest?nonce=" + nonce;
  // Now 299,999 ms old, one millisecond short of the limit, and still served.
  routes.now += GUEST_CONTENT_TTL - 1ms;
  EXPECT_EQ(routes.get(target).result_int(), 200);
  // Exactly 300,000 ms old, which already counts as expired. The fetch just before did not renew
  // the entry's age.
  routes.now += 1ms;
  const HttpResponse gone = routes.get(target);
  EXPECT_EQ(gone.result_int(), 404);
  EXPECT_EQ(gone.body(), "Guest content not found");
  // The failed fetch itself removed the entry; size() would still have counted it.
  EXPECT_EQ(routes.held(), 0u);
}

// Fills the store one past its limit and checks that only the first page is lost.
TEST(GuestRoutes, The65thPagePushesOutTheOldest) {
  Routes routes;
  std::vector<std::string> nonces;
  // The bound is inclusive, so i runs from 0 to 64 and 65 pages are stored.
  for (std::size_t i = 0; i <= MAX_GUEST_ENTRIES; ++i) {
    nonces.push_back(nlohmann::json::parse(routes.post(body_with("page " + std::to_string(i))).body())["nonce"]);
    // Gives the entries different ages, so that the oldest is beyond doubt. The whole run takes 65
    // seconds of test time, far below the 300 at which entries expire, so a missing page can only
    // have been pushed out.
    routes.now += 1s;
  }
  EXPECT_EQ(routes.get("/mcp-app-guest?nonce=" + nonces.front()).result_int(), 404);
  // Starts at 1 because page 0 is the one that made room. The other 64 must still return their own
  // text, the newest included.
  for (std::size_t i = 1; i < nonces.size(); ++i) {
    EXPECT_EQ(routes.get("/mcp-app-guest?nonce=" + nonces[i]).body(), "page " + std::to_string(i));
  }
}
