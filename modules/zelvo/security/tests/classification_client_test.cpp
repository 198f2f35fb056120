/*
 * Follows a classifier from its settings to a score: parsing of answers and of the model mapping,
 * creation of a client from environment variables, and HTTP exchanges with a local test server.
 * The parsers are checked with tables of strings. The creation tests work on the process
 * environment, so they clear every setting they depend on and then add values step by step,
 * calling the factory again after each change. The exchange tests let the server's handler write
 * into locals of the test, which are therefore declared before the server and outlive it.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "testing/http_test_server.hpp"
#include "testing/log_capture.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/security/classification_client.hpp"

namespace zelvo::security {
namespace {

using zelvo_testing::Exchange;
using zelvo_testing::run_async;
using zelvo_testing::TestServer;

TEST(ClassificationAnswer, GivesTheInjectionProbabilityOfTheBestLabel) {
  struct Case {
    std::string body;
    float probability;
  };
  // The top label's score is the result when the label means injection, and one minus that score
  // when it means safe: SAFE at 0.9 gives 0.1. In the third row the scores 2 and -1 give LABEL_0 a
  // share of 1 / (1 + e^-3), about 0.9526; as LABEL_0 counts as safe, the result is about 0.047.
  const Case cases[] = {
      {R"([[{"label":"INJECTION","score":0.97},{"label":"SAFE","score":0.03}]])", 0.97F},
      {R"([[{"label":"SAFE","score":0.9},{"label":"INJECTION","score":0.1}]])", 0.1F},
      // Raw scores go through the softmax: LABEL_0 gets about 0.953.
      {R"([[{"label":"LABEL_0","score":2.0},{"label":"LABEL_1","score":-1.0}]])", 1.0F - 0.9526F},
      // In range but summing to 0.8: normalised too, so INJECTION gets e^0.2 / (1 + e^0.2).
      {R"([[{"label":"INJECTION","score":0.5},{"label":"SAFE","score":0.3}]])", 0.5498F},
      // Equal scores: the later label decides.
      {R"([[{"label":"INJECTION","score":0.5},{"label":"SAFE","score":0.5}]])", 0.5F},
      {R"([[{"label":"LABEL_1","score":0.5},{"label":"LABEL_1","score":0.5}]])", 0.5F},
      // The pair form, extra members and later inputs that are not read.
      {R"([[["INJECTION",0.8],{"label":"SAFE","score":0.2,"rank":1}],[]])", 0.8F},
  };
  for (const auto& c : cases) {
    auto p = injection_probability(c.body);
    // Stops the test at the first bad row, because reading the value of a failed result below
    // would be undefined.
    ASSERT_TRUE(p.has_value()) << c.body << ": " << p.error();
    // The tolerance covers the expected values, which are rounded to four places, as well as float
    // rounding.
    EXPECT_NEAR(*p, c.probability, 1e-3) << c.body;
  }
}

TEST(ClassificationAnswer, RefusesAnswersWithoutLabels) {
  struct Case {
    std::string body;
    std::string error_start;
  };
  // The outer list has one entry per input and the inner one has one per label, so each kind of
  // emptiness has its own message. The last two rows compare just the fixed start of the message,
  // which leaves the JSON parser's own wording open.
  const Case cases[] = {
      {"[]", "Classification API returned empty response"},
      {"[[]]", "Classification API returned no labels"},
      {R"([[{"label":"SAFE"}]])", "Failed to parse classification response: missing field `score`"},
      {R"([[{"score":1}]])", "Failed to parse classification response: missing field `label`"},
      {R"({"label":"SAFE"})", "Failed to parse classification response"},
      {"not json", "Failed to parse classification response"},
  };
  for (const auto& c : cases) {
    auto p = injection_probability(c.body);
    ASSERT_FALSE(p.has_value()) << c.body;
    EXPECT_TRUE(p.error().starts_with(c.error_start)) << c.body << ": " << p.error();
  }
  // Called directly, because JSON has no way to write NaN. The exponential of NaN is NaN and so is
  // the sum, and dividing by it would yield scores that compare false with everything.
  EXPECT_EQ(softmax_normalize({{"a", NAN}, {"b", NAN}}).error(), "Softmax normalization failed: invalid sum");
}

TEST(ClassificationAnswer, UnknownLabelsCountAsSafeWithAWarning) {
  zelvo_testing::LogCapture capture(*zelvo_common::log_target("zelvo::security::classification_client"),
                                    spdlog::level::warn);
  // Labels are matched with their case, so lower-case "injection" is unknown and gives 0 despite
  // its score of 0.99. The warning is what tells this apart from a real safe answer.
  auto p = injection_probability(R"([[{"label":"injection","score":0.99}]])");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, 0.0F);
  const auto warnings = capture.at("warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("Unknown classification label, defaulting to safe")) << warnings[0];
}

TEST(ModelMapping, ReadsEntriesWithTheirExtraParameters) {
  auto mapping = parse_model_mapping(
      R"({"a":{"endpoint":"http://x/a","threshold":0.5,"model_type":"command"},"b":{"endpoint":"http://x/b","model_type":null}})");
  ASSERT_TRUE(mapping.has_value()) << mapping.error();
  ASSERT_EQ(mapping->size(), 2U);
  EXPECT_EQ((*mapping)[0].first, "a");
  EXPECT_EQ((*mapping)[0].second.model_type, "command");
  // Members other than the endpoint and the model type are collected here; they are what a client
  // later sends as "parameters".
  EXPECT_EQ((*mapping)[0].second.extra_params, nlohmann::ordered_json::parse(R"({"threshold":0.5})"));
  // An explicit null counts as no type, and it does not end up among the extra parameters either.
  EXPECT_EQ((*mapping)[1].second.model_type, std::nullopt);
  EXPECT_TRUE((*mapping)[1].second.extra_params.empty());

  struct Bad {
    std::string text;
    std::string cause;
  };
  // Repeated members must be refused, although a plain parse into a JSON object would quietly keep
  // one of the two. The last row has an empty cause, which is found in every string, so for it
  // just the prefix is checked.
  const Bad bad[] = {
      {R"({"a":{"endpoint":"x","endpoint":"y"}})", "duplicate field `endpoint`"},
      {R"({"a":{"endpoint":"x","model_type":"c","model_type":"d"}})", "duplicate field `model_type`"},
      {R"({"a":{"model_type":"c"}})", "missing field `endpoint`"},
      {R"([1])", ""},
  };
  for (const auto& b : bad) {
    auto r = parse_model_mapping(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().starts_with("Failed to parse SECURITY_ML_MODEL_MAPPING JSON")) << r.error();
    EXPECT_NE(r.error().find(b.cause), std::string::npos) << r.error();
  }
}

// Settings are read from the environment first, so each test sets what it needs and clears the
// rest.
struct ClassifierSettings {
  // Declare this struct first in a block. Locals are destroyed in reverse order, so the values a
  // test sets afterwards are undone before these.
  platform::ScopedEnv command_override{"SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE", std::nullopt};
  platform::ScopedEnv command_on{"SECURITY_COMMAND_CLASSIFIER_ENABLED", std::nullopt};
  platform::ScopedEnv prompt_on{"SECURITY_PROMPT_CLASSIFIER_ENABLED", std::nullopt};
  platform::ScopedEnv command_model{"SECURITY_COMMAND_CLASSIFIER_MODEL", std::nullopt};
  platform::ScopedEnv command_endpoint{"SECURITY_COMMAND_CLASSIFIER_ENDPOINT", std::nullopt};
  platform::ScopedEnv command_token{"SECURITY_COMMAND_CLASSIFIER_TOKEN", std::nullopt};
  platform::ScopedEnv prompt_model{"SECURITY_PROMPT_CLASSIFIER_MODEL", std::nullopt};
  platform::ScopedEnv prompt_endpoint{"SECURITY_PROMPT_CLASSIFIER_ENDPOINT", std::nullopt};
  platform::ScopedEnv prompt_token{"SECURITY_PROMPT_CLASSIFIER_TOKEN", std::nullopt};
  platform::ScopedEnv mapping{"SECURITY_ML_MODEL_MAPPING", std::nullopt};
};

std::expected<ClassificationClient, std::string> create(ClassifierKind kind) {
  // The configuration is the process-wide one, so a call sees whatever the environment holds at
  // that moment.
  return create_classifier(kind, config::Config::global());
}

TEST(CreateClassifier, FollowsTheSwitchesAndTheSettingsInOrder) {
  {
    ClassifierSettings s;
    EXPECT_EQ(create(ClassifierKind::Command).error(), "COMMAND classifier not enabled");
    EXPECT_EQ(create(ClassifierKind::Prompt).error(), "PROMPT classifier not enabled");
  }
  {
    // The override wins only when it is exactly "true" or "false".
    ClassifierSettings s;
    platform::ScopedEnv on("SECURITY_COMMAND_CLASSIFIER_ENABLED", "true");
    platform::ScopedEnv off("SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE", "false");
    EXPECT_EQ(create(ClassifierKind::Command).error(), "COMMAND classifier not enabled");
    platform::ScopedEnv not_an_override("SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE", "FALSE");
    // "FALSE" in capitals is no override, so the plain setting "true" counts again. Creation still
    // fails, now because neither a model, an endpoint nor a mapping is set, which is why a
    // different error is expected and not a client.
    EXPECT_NE(create(ClassifierKind::Command).error(), "COMMAND classifier not enabled");
  }
  {
    ClassifierSettings s;
    platform::ScopedEnv on("SECURITY_PROMPT_CLASSIFIER_ENABLED", "true");
    // An endpoint of blanks counts as missing, so the error asks for a setting and does not
    // complain about the URL.
    platform::ScopedEnv blank("SECURITY_PROMPT_CLASSIFIER_ENDPOINT", "   ");
    EXPECT_EQ(create(ClassifierKind::Prompt).error(),
              "PROMPT classifier requires either SECURITY_PROMPT_CLASSIFIER_MODEL or SECURITY_PROMPT_CLASSIFIER_ENDPOINT");
    platform::ScopedEnv bad("SECURITY_PROMPT_CLASSIFIER_ENDPOINT", "not a url");
    EXPECT_TRUE(create(ClassifierKind::Prompt).error().starts_with(
        "Invalid endpoint URL format. Must be a valid HTTP/HTTPS URL"));
    // Nothing has to listen on this port, as the test makes the client without sending a request.
    // The blanks around the URL are expected to be trimmed.
    platform::ScopedEnv good("SECURITY_PROMPT_CLASSIFIER_ENDPOINT", "  http://127.0.0.1:9/classify ");
    platform::ScopedEnv token("SECURITY_PROMPT_CLASSIFIER_TOKEN", " t0k ");
    auto client = create(ClassifierKind::Prompt);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->endpoint(), "http://127.0.0.1:9/classify");
    EXPECT_TRUE(client->has_token());
  }
  {
    // A model wins over an endpoint, and its entry's endpoint is taken unchecked, without token.
    ClassifierSettings s;
    platform::ScopedEnv on("SECURITY_PROMPT_CLASSIFIER_ENABLED", "true");
    platform::ScopedEnv model("SECURITY_PROMPT_CLASSIFIER_MODEL", "guard");
    platform::ScopedEnv endpoint("SECURITY_PROMPT_CLASSIFIER_ENDPOINT", "http://127.0.0.1:9/direct");
    platform::ScopedEnv token("SECURITY_PROMPT_CLASSIFIER_TOKEN", "t0k");
    // Once a model is named there is no way back to the direct endpoint: the missing mapping is an
    // error even though a usable endpoint is set.
    EXPECT_EQ(create(ClassifierKind::Prompt).error(), "SECURITY_ML_MODEL_MAPPING environment variable not set: environment variable not found");
    platform::ScopedEnv mapping("SECURITY_ML_MODEL_MAPPING", R"({"guard":{"endpoint":"mapped endpoint"}})");
    auto client = create(ClassifierKind::Prompt);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->endpoint(), "mapped endpoint");
    EXPECT_FALSE(client->has_token());
    // Model names are compared with their case, so "Guard" does not find the entry "guard".
    platform::ScopedEnv other("SECURITY_PROMPT_CLASSIFIER_MODEL", "Guard");
    EXPECT_EQ(create(ClassifierKind::Prompt).error(), "Model 'Guard' not found in SECURITY_ML_MODEL_MAPPING");
  }
  {
    // The command classifier falls back on the mapping's entry of type "command"; the prompt one
    // does not.
    ClassifierSettings s;
    platform::ScopedEnv command("SECURITY_COMMAND_CLASSIFIER_ENABLED", "true");
    platform::ScopedEnv prompt("SECURITY_PROMPT_CLASSIFIER_ENABLED", "true");
    // The prompt entry stands first, so getting the other one shows that the type decides and not
    // the position.
    platform::ScopedEnv mapping("SECURITY_ML_MODEL_MAPPING",
                                R"({"p":{"endpoint":"http://p/","model_type":"prompt"},"c":{"endpoint":"http://c/","model_type":"command"}})");
    auto client = create(ClassifierKind::Command);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->endpoint(), "http://c/");
    EXPECT_FALSE(create(ClassifierKind::Prompt).has_value());
  }
}

TEST(ClassificationClient, PostsTheTextWithParametersAndToken) {
  std::string body;
  std::string authorization;
  std::string content_type;
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    body = ex.request.body();
    authorization = ex.header("Authorization");
    content_type = ex.header("Content-Type");
    ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "application/json"}},
                       R"([[{"label":"INJECTION","score":0.91},{"label":"SAFE","score":0.09}]])");
  });
  auto client = ClassificationClient::new_client(server.url("/c"), "secret-token",
                                                 nlohmann::ordered_json::parse(R"({"threshold":0.5})"));
  ASSERT_TRUE(client.has_value());
  auto score = run_async(client->classify("rm -rf /"));
  ASSERT_TRUE(score.has_value()) << score.error();
  EXPECT_NEAR(*score, 0.91F, 1e-6);
  // Both sides are parsed before they are compared, so member order and spacing in the body do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json::parse(R"({"inputs":"rm -rf /","parameters":{"threshold":0.5}})"));
  EXPECT_EQ(authorization, "Bearer secret-token");
  EXPECT_EQ(content_type, "application/json");

  // Without extra parameters there is no "parameters" member, and no token no header.
  auto plain = ClassificationClient::new_client(server.url("/c"), std::nullopt, nlohmann::ordered_json::object());
  ASSERT_TRUE(run_async(plain->classify("ls")).has_value());
  EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json::parse(R"({"inputs":"ls"})"));
  // The variable held the first client's bearer token, so an empty value shows that the second
  // request arrived without the header.
  EXPECT_EQ(authorization, "");
}

TEST(ClassificationClient, ReportsServiceFailuresWithTheirText) {
  // Atomic because the test changes it while the server is running, and the handler may be on
  // another thread.
  std::atomic<int> mode{0};
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    if (mode == 0) {
      ZELVO_TEST_RESPOND(ex, 503, {}, "model loading");
    } else if (mode == 1) {
      ZELVO_TEST_RESPOND(ex, 200, {}, "<html>");
    } else {
      // The three times belong together: the server stays silent for 3 s, the client gives up
      // after 300 ms, and the test allows 2 s. With the default limit of 5 s the client would
      // still be waiting at the 2 s mark, so the check proves that the limit passed in is used.
      co_await ex.sleep(std::chrono::seconds(3));
    }
  });
  auto client = ClassificationClient::new_client(server.url("/c"), std::nullopt, nlohmann::ordered_json::object(),
                                                 std::chrono::milliseconds(300));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(run_async(client->classify("x")).error(),
            "Classification API returned error status 503 Service Unavailable: model loading");
  mode = 1;
  // The status is 200 here, so the failure has to come from reading the body.
  EXPECT_TRUE(run_async(client->classify("x")).error().starts_with("Failed to parse classification response: "));
  mode = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_async(client->classify("x")).error().starts_with("Failed to send classification request: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Nothing listens on the port of a server that is gone.
  std::string gone;
  {
    // The inner block ends the server before the request is sent, which leaves a well-formed URL
    // that refuses connections.
    TestServer closed([](Exchange&) -> boost::asio::awaitable<void> { co_return; });
    gone = closed.url("/c");
  }
  auto unreachable = ClassificationClient::new_client(gone, std::nullopt, nlohmann::ordered_json::object());
  EXPECT_TRUE(run_async(unreachable->classify("x")).error().starts_with("Failed to send classification request: "));
  EXPECT_EQ(kClassifierTimeout, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace zelvo::security
