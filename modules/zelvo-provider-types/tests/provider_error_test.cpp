/*
 * Builds ProviderError values through their factory functions and checks the views other code has
 * of them: kind, display text, short type name, debug text, typed payload and equality. The
 * display text is the brief form, while the debug text and the payload also give optional details
 * such as a retry delay or a top-up address.
 */
#include <gtest/gtest.h>

#include <set>

#include "zelvo-provider-types/provider_error.hpp"

using namespace zelvo_provider_types;
using namespace std::chrono_literals;
using PE = ProviderError;

TEST(ProviderError, DisplayTextsAndKindNames) {
  struct Case {
    ProviderError error;
    ProviderErrorKind kind;
    const char* display;
    const char* type;
  };
  // Rows stand in the order of the ProviderErrorKind values, because the loop compares each kind
  // with its row index; a variant added in the middle needs its row at the same place. An empty
  // detail keeps the label and its trailing space, as in "Server error: ".
  const Case cases[] = {
      {PE::not_configured(), ProviderErrorKind::NotConfigured, "Provider is not configured", "not_configured"},
      {PE::authentication("bad key"), ProviderErrorKind::Authentication, "Authentication error: bad key", "auth"},
      {PE::context_length_exceeded("too long"), ProviderErrorKind::ContextLengthExceeded,
       "Context length exceeded: too long", "context_length"},
      {PE::rate_limit_exceeded("slow down", 30s), ProviderErrorKind::RateLimitExceeded,
       "Rate limit exceeded: slow down", "rate_limit"},
      {PE::server_error(""), ProviderErrorKind::ServerError, "Server error: ", "server"},
      {PE::network_error("reset"), ProviderErrorKind::NetworkError, "Network error: reset", "network"},
      {PE::request_failed("400"), ProviderErrorKind::RequestFailed, "Request failed: 400", "request"},
      {PE::invalid_value("x"), ProviderErrorKind::InvalidValue, "Invalid value: x", "invalid_value"},
      {PE::execution_error("boom"), ProviderErrorKind::ExecutionError, "Execution error: boom", "execution"},
      {PE::usage_error("n/a"), ProviderErrorKind::UsageError, "Usage data error: n/a", "usage"},
      {PE::not_implemented("nope"), ProviderErrorKind::NotImplemented, "Unsupported operation: nope",
       "not_implemented"},
      {PE::endpoint_not_found("/v1/x"), ProviderErrorKind::EndpointNotFound, "Endpoint not found (404): /v1/x",
       "endpoint_not_found"},
      {PE::credits_exhausted("out of credit", "https://example.com/top-up"), ProviderErrorKind::CreditsExhausted,
       "Credits exhausted: out of credit", "credits_exhausted"},
      {PE::refusal("unsafe", "violence"), ProviderErrorKind::Refusal, "Provider refused request: unsafe", "refusal"},
      {PE::missing_api_key("OPENAI_API_KEY"), ProviderErrorKind::MissingApiKey,
       "Missing API key (configure OPENAI_API_KEY)", "auth"},
  };
  ASSERT_EQ(std::size(cases), 15u);
  // Type names have to be distinct except for "auth", which Authentication and MissingApiKey
  // share. The set holds views, so the names must outlive the call that returns them.
  std::set<std::string_view> types_other_than_auth;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.display;  // variant number = position
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.error_type(), c.type) << c.display;
    if (c.error.error_type() != "auth") {
      // insert reports false in second when the name is already present, which turns a duplicate
      // into a failure.
      EXPECT_TRUE(types_other_than_auth.insert(c.error.error_type()).second) << c.type;
    }
  }
}

TEST(ProviderError, OptionalFieldsStayAvailableButHidden) {
  // get_if gives a pointer to the payload when the error is of that variant and null otherwise,
  // hence the check before it is dereferenced.
  auto e = PE::credits_exhausted("details", "https://buy");
  ASSERT_NE(e.get_if<PE::CreditsExhausted>(), nullptr);
  EXPECT_EQ(e.get_if<PE::CreditsExhausted>()->top_up_url, "https://buy");
  EXPECT_EQ(e.to_string().find("https://buy"), std::string::npos);
  EXPECT_EQ(e.get_if<PE::Refusal>(), nullptr);

  // The delay is kept at nanosecond resolution, so 1500ms must come back whole and not rounded to
  // seconds.
  auto r = PE::rate_limit_exceeded("wait", 1500ms);
  EXPECT_EQ(r.get_if<PE::RateLimitExceeded>()->retry_delay, std::chrono::nanoseconds(1500ms));
}

TEST(ProviderError, DebugForm) {
  struct Case {
    ProviderError error;
    const char* debug;
  };
  // A variant with one text prints it in parentheses; those with named fields print them in
  // braces. Quotes and newlines are escaped: the input holds a real newline, while the raw string
  // expects a backslash and an n. A delay of zero prints as 0ns and stays distinct from a missing
  // one, which prints as none. Durations move to a larger unit once it reaches one, so 1500ms
  // becomes 1.5s but 250ms stays.
  const Case cases[] = {
      {PE::not_configured(), "NotConfigured"},
      {PE::server_error("upstream \"x\"\n"), R"(ServerError("upstream \"x\"\n"))"},
      {PE::authentication(""), R"(Authentication(""))"},
      {PE::rate_limit_exceeded("slow", 1500ms), R"(RateLimitExceeded { details: "slow", retry_delay: 1.5s })"},
      {PE::rate_limit_exceeded("slow", 30s), R"(RateLimitExceeded { details: "slow", retry_delay: 30s })"},
      {PE::rate_limit_exceeded("slow"), R"(RateLimitExceeded { details: "slow", retry_delay: none })"},
      {PE::rate_limit_exceeded("slow", 0s), R"(RateLimitExceeded { details: "slow", retry_delay: 0ns })"},
      {PE::rate_limit_exceeded("slow", 250ms), R"(RateLimitExceeded { details: "slow", retry_delay: 250ms })"},
      {PE::credits_exhausted("d", "u"), R"(CreditsExhausted { details: "d", top_up_url: "u" })"},
      {PE::credits_exhausted("d"), R"(CreditsExhausted { details: "d", top_up_url: none })"},
      {PE::refusal("d"), R"(Refusal { details: "d", category: none })"},
      {PE::missing_api_key("K"), R"(MissingApiKey { env: "K" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);
}

TEST(ProviderError, EqualityComparesVariantAndPayload) {
  // Equal text is not enough: the variant counts, and so does an optional field that the display
  // text leaves out, such as the refusal category.
  EXPECT_EQ(PE::server_error("a"), PE::server_error("a"));
  EXPECT_NE(PE::server_error("a"), PE::network_error("a"));
  EXPECT_NE(PE::refusal("a", "c1"), PE::refusal("a", "c2"));
}
