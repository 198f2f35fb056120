/*
 * Checks the validators that an input wizard runs on typed text, and the scoring that filters a
 * provider list by search text. A validator returns an optional message, empty when the text is
 * accepted, so one table can drive plain functions and the stateful name check alike. The scoring
 * tests take the string similarity on its own first, then the score built for a search, where an
 * absent result means the entry is dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelvo-cli/session/input/wizard_checks.hpp"

using namespace zelvo_cli::input;

// Blanks are judged differently per check: " 30 " passes as a refresh interval but fails as a tool
// timeout, and a single blank passes as a provider name but not as a description. The rows also
// pin the upper limits, 18446744073709551615 for the interval and 4294967295 for max turns, with
// the next number up refused in each case.
TEST(WizardChecks, AcceptOrGiveTheirMessage) {
  struct Case {
    const char* prompt;
    std::function<CheckResult(std::string_view)> check;
    std::string_view text;
    std::optional<std::string> message;
  };
  const std::optional<std::string> ok;
  // Declared before the table because the rows refer to it through std::cref, so it has to outlive
  // them. Its match is case-sensitive: Developer is free while developer is taken.
  const ExtensionNameCheck names({"developer", "memory"});
  const std::vector<Case> cases = {
      {"provider name", check_provider_name, " ", ok},
      {"provider name", check_provider_name, "", "Please enter a name"},
      {"api url", check_provider_api_url, "https://", ok},
      {"api url", check_provider_api_url, "http://localhost:8080", ok},
      {"api url", check_provider_api_url, "ftp://host", "URL must start with either http:// or https://"},
      {"api url", check_provider_api_url, " https://x", "URL must start with either http:// or https://"},
      {"credential command", check_credential_command, " ", "Please enter a command"},
      {"credential command", check_credential_command, "pass show key", ok},
      {"refresh interval", check_refresh_interval, " 30 ", ok},
      {"refresh interval", check_refresh_interval, "+30", ok},
      {"refresh interval", check_refresh_interval, "18446744073709551615", ok},
      {"refresh interval", check_refresh_interval, "18446744073709551616", "Please enter a whole number of seconds"},
      {"refresh interval", check_refresh_interval, "-1", "Please enter a whole number of seconds"},
      {"refresh interval", check_refresh_interval, "3.5", "Please enter a whole number of seconds"},
      {"refresh interval", check_refresh_interval, "+", "Please enter a whole number of seconds"},
      {"refresh interval", check_refresh_interval, "++3", "Please enter a whole number of seconds"},
      {"models", check_provider_models, "  ", "Please enter at least one model name"},
      {"models", check_provider_models, "a, b", ok},
      {"model name", check_model_name, "\t", "Please enter a model name"},
      {"extension name", std::cref(names), "Developer", ok},
      {"extension name", std::cref(names), "developer", "An extension with this name already exists"},
      {"extension name", std::cref(names), "", "Please enter a name"},
      {"extension command", check_extension_command, " ", ok},
      {"extension command", check_extension_command, "", "Please enter a command"},
      {"remote uri", check_remote_extension_uri, "", "Please enter a URI"},
      {"remote uri", check_remote_extension_uri, "ws://x", "URI should start with http:// or https://"},
      {"remote uri", check_remote_extension_uri, "https://mcp.example/mcp", ok},
      {"description", check_extension_description, " ", "Please enter a valid description"},
      {"tool timeout", check_tool_timeout, " 30 ", "Please enter a valid timeout"},
      {"tool timeout", check_tool_timeout, "+30", ok},
      {"tool timeout", check_tool_timeout, "-1", "Please enter a valid timeout"},
      {"max turns", check_max_turns, "0", "Value must be at least 1"},
      {"max turns", check_max_turns, "+0", "Value must be at least 1"},
      {"max turns", check_max_turns, "4294967295", ok},
      {"max turns", check_max_turns, "4294967296", "Please enter a valid number"},
      {"max turns", check_max_turns, "", "Please enter a valid number"},
      {"max turns", check_max_turns, "ten", "Please enter a valid number"},
  };
  // The rows share one source line, so a failure prints the prompt and the text to tell them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.message) << c.prompt << ": '" << c.text << "'";
}

// For martha and marhta, six matches and one transposition give a Jaro score of 0.9444; the common
// prefix of 3 adds 3 * 0.1 * 0.0556, which makes 0.9611. jellyfish and smellyfish have no common
// prefix, so 0.8963 is the plain Jaro score.
TEST(ProviderSearch, JaroWinklerOfKnownPairs) {
  EXPECT_NEAR(jaro_winkler("martha", "marhta"), 0.9611, 1e-4);
  EXPECT_NEAR(jaro_winkler("dixon", "dicksonx"), 0.8133, 1e-4);
  EXPECT_NEAR(jaro_winkler("jellyfish", "smellyfish"), 0.8963, 1e-4);
  EXPECT_DOUBLE_EQ(jaro_winkler("same", "same"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("", "a"), 0.0);
}

// A contained search word lifts the score above 1, while an entry that is merely similar stays
// below 1 and so ranks behind it.
TEST(ProviderSearch, KeepsEntriesScoringAboveTheThreshold) {
  // One word of the name: above 1.
  const auto word = provider_search_score("OpenAI Compatible", "compatible", {"compatible"});
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(word);
  EXPECT_GT(*word, 1.0);
  // No search text keeps every entry.
  const auto empty = provider_search_score("Ollama", "", {});
  ASSERT_TRUE(empty);
  EXPECT_GE(*empty, 1.0);
  // A text far from the name and not in it is dropped.
  EXPECT_FALSE(provider_search_score("Ollama", "zzzz", {"zzzz"}));
  // Close but not contained: the similarity alone decides.
  const auto near = provider_search_score("Anthropic", "anthropc", {"anthropc"});
  ASSERT_TRUE(near);
  EXPECT_LT(*near, 1.0);
}
