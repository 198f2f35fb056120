/*
 * Checks the helpers that cut a text to a number of characters, put context in front of an error,
 * read the message capture switch from the environment and set the provider of a session. The
 * first three are exercised by plain calls on given inputs. The last one needs a store in a
 * temporary directory, where a session is created, changed and read back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::agents;
using namespace zelvo::session::test_support;
using zelvo::config::ZelvoMode;
using zelvo::session::SessionType;
using zelvo_testing::HasValue;

TEST(SafeTruncate, CutsByCharactersAndEndsWithThreeDots) {
  const std::string hundred(100, 'x');
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  std::string accented;
  for (int i = 0; i < 6; ++i) accented += e_acute;
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The dots count towards the limit: 101 characters cut to 100 keep 97 and gain three dots. Where
  // the limit is below three and the text does not fit, the result is still the three dots and so
  // exceeds the limit, as with "abc" and 2 or 0.
  const Case cases[] = {
      {hundred + "y", 100, std::string(97, 'x') + "..."},
      {hundred, 100, hundred},
      {"abc", 2, "..."},
      {"abc", 0, "..."},
      {"", 0, ""},
      {"abcd", 3, "..."},
      {"abcd", 4, "abcd"},
      // six characters in twelve bytes fit in six; cut to five they keep two whole characters
      {accented, 6, accented},
      {accented, 5, e_acute + e_acute + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_truncate(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
}

TEST(FormatRunText, PrefixesTheContextAndKeepsTheCause) {
  // Each call wraps the error it is given: the message becomes context, colon and inner message,
  // and source holds the inner error. Two calls therefore give a chain of three, ending at the
  // bare cause, whose source is null.
  const auto inner = format_run_text(ServiceError("connection refused"), "Could not reach provider");
  const auto outer = format_run_text(inner, "Could not create provider");
  EXPECT_EQ(outer.message, "Could not create provider: Could not reach provider: connection refused");
  ASSERT_NE(outer.source, nullptr);
  EXPECT_EQ(outer.source->message, "Could not reach provider: connection refused");
  ASSERT_NE(outer.source->source, nullptr);
  EXPECT_EQ(outer.source->source->message, "connection refused");
  EXPECT_EQ(outer.source->source->source, nullptr);

  const auto fixed = format_run_text(missing_model(), "Could not configure agent");
  EXPECT_EQ(fixed.message, "Could not configure agent: missing model");
}

TEST(CaptureMessageContent, OnlyTheWordTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Blanks around the word are not trimmed, and "1" or "yes" does not switch the capture on.
  const Case cases[] = {
      {"true", true},   {"TRUE", true},     {"True", true},    {"tRuE", true},  {std::nullopt, false},
      {"1", false},     {"yes", false},     {"", false},       {" true", false}, {"true ", false},
      {"truee", false}, {"\xFFtrue", false}, {"false", false},
  };
  for (const auto& c : cases) {
    // The variable is set anew for each row and lasts for that row only. An empty optional means
    // that it is unset, which differs from the empty string although both read as off.
    platform::ScopedEnv env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", c.value);
    EXPECT_EQ(capture_message_content_enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST(SessionUpdateTextField, SetsOnlyTheProviderReplacingAnEarlierValue) {
  TempDir dir;
  auto store = std::make_shared<zelvo::session::SessionStore>(dir.path());
  auto created = run_async(zelvo::session::create_session(*store, "/w", "s", SessionType::User, ZelvoMode::Auto));
  ASSERT_THAT(created, HasValue());

  auto first = session_update_text_field(new_session_update(store, created->id), "openai");
  // The update holding "openai" is not applied by itself; the second call changes the same pending
  // update, so one write reaches the store and carries "anthropic".
  ASSERT_TRUE(run_async(zelvo::session::apply_session_update(session_update_text_field(std::move(first), "anthropic"))));
  auto read = run_async(zelvo::session::get_session(*store, created->id, false));
  ASSERT_THAT(read, HasValue());
  EXPECT_EQ(read->provider_name, "anthropic");
  EXPECT_EQ(read->name, "s");
  EXPECT_EQ(read->model_config, std::nullopt);
}
