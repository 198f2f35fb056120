/*
 * Checks how a turn is routed, built, sent and read back for providers that speak the OpenAI
 * protocols. The first tests call the routing, path, body and model-description helpers directly,
 * mostly with tables of cases. The later ones use a fixture that points a provider at a scripted
 * local service, runs a whole turn, and compares the reply, the recorded requests and the request
 * log with what is expected. Replies must be queued before the turn that uses them, and the log is
 * drained before it is read because entries are filed on other threads.
 */
#include "zelvo-providers/openai/openai_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {
namespace {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;
namespace service = zelvo_testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using pt::ProviderError;
using pt::ProviderErrorKind;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

// The tests search log entries, captured log lines and error texts for this value and expect it
// nowhere but in the authorization header, so it must be distinctive enough not to turn up by
// chance.
constexpr std::string_view kKey = "sk-turn-secret-abcdef012345";
// Sent with status 400, this message leads the provider to repeat the turn once without the
// replayed reasoning.
constexpr std::string_view kRejection =
    "The encrypted content for item rs_1 could not be verified. Reason: Encrypted content could not be decrypted.";

// Model settings with exactly this name (an effort suffix stays in it).
pt::ModelConfig named(std::string model) {
  // Nothing else is set, so a name such as o3-mini-high reaches the provider whole, and splitting
  // off the effort is left to the code under test.
  pt::ModelConfig config;
  config.model_name = std::move(model);
  return config;
}

// Settings for the tests that call helpers directly. The client is there because the settings
// cannot be built without one; those tests send nothing through it, so the address needs no
// listener.
OpenAiProviderSettings settings_for(std::string name, std::string base_path, bool official) {
  auto client = api_client_with_timeout("http://127.0.0.1:9", ApiAuth::none(), 1s);
  OpenAiProviderSettings s(std::move(*client));
  s.name = std::move(name);
  s.base_path = std::move(base_path);
  s.official_endpoint = official;
  return s;
}

// Shows which input wins when provider name, base path, official flag and model name disagree. The
// rows are chosen so that neighbours differ in one or two inputs, which makes a failing row point
// at the rule that changed.
TEST(OpenAiTurnRoute, BasePathsAndModelNames) {
  struct Case {
    std::string name, base_path;
    bool official;
    std::string model;
    // The expected route for the four inputs above.
    OpenAiRoute route;
  };
  using R = OpenAiRoute;
  // With the spelling v1/chat/completions/ the path decides nothing: the official endpoint takes
  // Responses even for gpt-4o, and elsewhere o3-mini takes Responses while gpt-4o stays on chat.
  // Other chat spellings, with a leading slash or no v1, fix the chat route even for gpt-5 at the
  // official endpoint. A responses path fixes Responses in any letter case. A neutral path such as
  // api/generate leaves it to the model name. For pleumrouter the provider name overrides both a
  // responses path and o3.
  for (const auto& c : std::vector<Case>{
           {"openai", "v1/chat/completions/", true, "gpt-4o", R::Responses},
           {"openai", "v1/chat/completions/", false, "gpt-4o", R::ChatCompletions},
           {"openai", "v1/chat/completions/", false, "o3-mini", R::Responses},
           {"openai", "/v1/chat/completions", true, "o3-mini", R::ChatCompletions},
           {"openai", "chat/completions", true, "gpt-5", R::ChatCompletions},
           {"azure", "openai/v1/responses", false, "gpt-4o", R::Responses},
           {"custom", "v1/RESPONSES/", false, "llama", R::Responses},
           {"custom", "api/generate", false, "gpt-4o", R::ChatCompletions},
           {"custom", "api/generate", false, "gpt-5.1", R::Responses},
           {"nearai", "v1/chat/completions", true, "o3", R::ChatCompletions},
           {"pleumrouter", "v1/responses", false, "o3", R::ChatCompletions},
       }) {
    EXPECT_EQ(choose_openai_route(settings_for(c.name, c.base_path, c.official), c.model), c.route)
        << c.name << " " << c.base_path << " " << c.model;
  }
}

// Normalizing strips trailing slashes and nothing else: a leading slash and the letter case stay,
// a path made only of slashes becomes a single one, and an empty path stays empty.
TEST(OpenAiTurnRoute, PathTests) {
  struct Case {
    std::string_view in, normalized;
    bool responses, chat;
  };
  // For example openai/v1/Responses// loses both slashes but keeps its capital R, and still counts
  // as a responses path. Further segments do not undo the match, as v1/responses/extra shows.
  for (const auto& c : std::vector<Case>{{"/", "/", false, false},
                                         {"///", "/", false, false},
                                         {"v1/", "v1", false, false},
                                         {"/v1/chat/completions/", "/v1/chat/completions", false, true},
                                         {"", "", false, false},
                                         {"openai/v1/Responses//", "openai/v1/Responses", true, false},
                                         {"v1/responses/extra", "v1/responses/extra", true, false},
                                         {"api/CHAT/Completions", "api/CHAT/Completions", false, true}}) {
    EXPECT_EQ(normalize_base_path(c.in), c.normalized) << c.in;
    // Both path tests get the raw input, not the normalized one, so they have to cope with
    // trailing slashes and mixed case themselves.
    EXPECT_EQ(path_is_responses(c.in), c.responses) << c.in;
    EXPECT_EQ(path_is_chat_completions(c.in), c.chat) << c.in;
  }
}

// Each row gives a chat body as built for a generic service and the body that the named service
// should receive after the in-place adjustment.
TEST(OpenAiTurnBody, ServiceAdjustments) {
  struct Case {
    std::string name;
    ordered_json body;
    // The thinking effort from the model settings, which is separate from a reasoning_effort
    // already present in the body. Null means the settings carry no request parameters at all.
    std::optional<std::string> effort;
    ordered_json expected;
  };
  // The same conversation twice, differing only in the role of the first message, so the nearai
  // rows can tell whether developer was rewritten to system.
  const ordered_json dev_messages = ordered_json::parse(R"([{"role":"developer","content":"d"},{"role":"user"}])");
  const ordered_json sys_messages = ordered_json::parse(R"([{"role":"system","content":"d"},{"role":"user"}])");
  // groq has its token limit renamed; mistral already has max_tokens 1, so that value stays and
  // the 5 is dropped. zai_coding_plan gains tool_stream only when streaming is on. nearai loses
  // the effort for gpt-4o, while for o3 it keeps it, turns developer into system and renames the
  // limit. For meta the settings decide: off becomes low, max becomes xhigh, medium passes
  // through, and with no setting the high in the body is removed.
  for (const auto& c : std::vector<Case>{
           {"groq", {{"max_completion_tokens", 5}}, std::nullopt, {{"max_tokens", 5}}},
           {"mistral", {{"max_tokens", 1}, {"max_completion_tokens", 5}}, std::nullopt, {{"max_tokens", 1}}},
           {"openai", {{"max_completion_tokens", 5}}, std::nullopt, {{"max_completion_tokens", 5}}},
           {"zai_coding_plan", {{"stream", true}}, std::nullopt, {{"stream", true}, {"tool_stream", true}}},
           {"zai_coding_plan", {{"stream", false}}, std::nullopt, {{"stream", false}}},
           {"nearai",
            {{"model", "gpt-4o"}, {"reasoning_effort", "low"}, {"messages", dev_messages}},
            std::nullopt,
            {{"model", "gpt-4o"}, {"messages", dev_messages}}},
           {"nearai",
            {{"model", "o3"}, {"reasoning_effort", "low"}, {"messages", dev_messages}, {"max_completion_tokens", 9}},
            std::nullopt,
            {{"model", "o3"}, {"reasoning_effort", "low"}, {"messages", sys_messages}, {"max_tokens", 9}}},
           {"meta", {{"reasoning_effort", "high"}}, "off", {{"reasoning_effort", "low"}}},
           {"meta", ordered_json::object(), "max", {{"reasoning_effort", "xhigh"}}},
           {"meta", ordered_json::object(), "medium", {{"reasoning_effort", "medium"}}},
           {"meta", {{"reasoning_effort", "high"}}, std::nullopt, ordered_json::object()},
       }) {
    auto model = pt::bare_model_config("m");
    // Left unset when the row has no effort, so the adjustment also runs on a model without
    // request parameters.
    if (c.effort) model.request_params = ordered_json{{"thinking_effort", *c.effort}};
    // The adjustment edits its argument, so it works on a copy and the failure message can still
    // print the original body.
    auto body = c.body;
    apply_chat_service_adjustments(c.name, model, body);
    // ordered_json compares members in order, so the expected bodies must list their keys in the
    // order the adjustment leaves them, for example max_tokens last in the o3 row.
    EXPECT_EQ(body, c.expected) << c.name << " " << c.body.dump();
  }
}

// One body goes through four calls, so the steps depend on their order: no source and an empty id
// both add nothing, the first real id is written, and a later id does not replace it.
TEST(OpenAiTurnBody, PromptCacheKey) {
  auto s = settings_for("openai", "v1/responses", true);
  ordered_json body = ordered_json::object();
  apply_prompt_cache_key(s, body);
  EXPECT_FALSE(body.contains("prompt_cache_key"));
  std::optional<std::string> id = "";
  // The lambda captures id by reference, so each assignment to id below changes what this one
  // source returns. For the same reason id has to outlive the calls.
  s.session_id_source = std::make_shared<const std::function<std::optional<std::string>()>>([&] { return id; });
  apply_prompt_cache_key(s, body);
  EXPECT_FALSE(body.contains("prompt_cache_key"));
  id = "20261219_7";
  apply_prompt_cache_key(s, body);
  EXPECT_EQ(body["prompt_cache_key"], "20261219_7");
  // The body already holds a key at this point, which makes this the check that an existing key is
  // kept.
  id = "other";
  apply_prompt_cache_key(s, body);
  EXPECT_EQ(body["prompt_cache_key"], "20261219_7");
}

// A model can be described by a static entry with its exact name or by an override whose pattern
// matches. The two context limits, 10 and 20, reveal which one was used.
TEST(OpenAiTurnBody, ModelDescriptions) {
  auto s = settings_for("custom", "v1/chat/completions", false);
  ModelInfo listed;
  listed.name = "fam-listed";
  listed.context_limit = 10;
  s.models = std::vector<ModelInfo>{listed};
  ModelOverride o;
  // The pattern also matches fam-listed, and its upper case shows that matching ignores case.
  o.pattern = "FAM-*";
  o.context_limit = 20;
  o.reasoning = true;
  o.thinking_preservation_format = pt::ThinkingPreservationFormat::ContentXml;
  o.request_params = ordered_json{{"top_k", 3}};
  s.model_overrides = {o};
  // The static entry comes back unchanged, with limit 10 and none of the override's fields mixed
  // in.
  EXPECT_EQ(chat_model_description(s, "fam-listed"), listed);
  const auto from_override = chat_model_description(s, "fam-other");
  ASSERT_TRUE(from_override);
  // A description made from an override carries the requested model's name, not the pattern.
  EXPECT_EQ(from_override->name, "fam-other");
  EXPECT_EQ(from_override->context_limit, 20u);
  EXPECT_TRUE(from_override->reasoning);
  EXPECT_EQ(from_override->thinking_preservation_format, pt::ThinkingPreservationFormat::ContentXml);
  EXPECT_EQ(from_override->request_params, o.request_params);
  // What the override does not give stays unset instead of receiving a default.
  EXPECT_FALSE(from_override->input_token_cost);
  EXPECT_FALSE(chat_model_description(s, "other"));
  // Here ? takes the B and * takes def. Without the star the pattern must cover the whole name, so
  // a?c fails on abcd because of the last letter.
  EXPECT_TRUE(model_pattern_matches("a?c*", "ABCdef"));
  EXPECT_FALSE(model_pattern_matches("a?c", "abcd"));
}

// --- whole turns against the scripted service -------------------------------------------------------

class OpenAiTurnTest : public ::testing::Test {
 protected:
  // The environment overrides must be in place before the configuration is built and before any
  // test makes a provider, so they are members rather than statements in this body.
  OpenAiTurnTest()
      : root_("ZELVO_PATH_ROOT", dir_.path().string()),
        skip_backoff_("ZELVO_PROVIDER_SKIP_BACKOFF", "true"),
        keyring_("ZELVO_DISABLE_KEYRING", "1"),
        config_(std::vector<fs::path>{dir_.path() / "config.yaml"}) {
    // The request log is installed once per process while a fixture is built for each test, so
    // later fixtures get this one error and carry on. A different error fails the test.
    if (auto installed = pt::install_request_log(pt::kRequestLogKeep); !installed) {
      EXPECT_EQ(installed.error(), "request logger is already installed");
    }
  }

  // A custom openai-engine provider at the double, with a key.
  std::shared_ptr<OpenAiProvider> provider(bool streaming = true, std::optional<std::string> base_url = std::nullopt) {
    DeclarativeProviderConfig d;
    d.name = "custom_example";
    d.display_name = "Example";
    // Without an argument the provider talks to the fixture's own service. Tests that need a
    // separate request count pass the address of another one.
    d.base_url = base_url.value_or(service_.base_url() + "/v1");
    d.api_key_env = "EXAMPLE_TURN_KEY";
    d.supports_streaming = streaming;
    // The variable exists only until this method returns, so the key has to be read while the
    // provider is being built; the turns that follow run without it.
    platform::ScopedEnv key("EXAMPLE_TURN_KEY", std::string(kKey));
    auto settings = openai_provider_from_definition(d, std::nullopt, config_);
    EXPECT_TRUE(settings.has_value()) << (settings ? "" : settings.error().message);
    // Links the provider to the session that turn() sets around its coroutine, which is where the
    // prompt cache key of a Responses request comes from.
    settings->session_id_source = current_session_id_source();
    return finalize_openai_provider(std::move(*settings));
  }

  static std::vector<pt::Message> conversation() {
    return {pt::with_text(pt::new_user_message(), "What is the weather?")};
  }

  static std::vector<pt::mcp::Tool> tools() {
    pt::mcp::Tool tool;
    tool.name = "lookup";
    tool.description = "Looks things up";
    tool.input_schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    return {tool};
  }

  // Runs one turn to its end and blocks until the reply is there. A failure to open the stream and
  // a failure while reading it both come back as the error of the result, so tests need not tell
  // them apart.
  std::expected<pt::ProviderReply, ProviderError> turn(const OpenAiProvider& p, const pt::ModelConfig& model,
                                                       std::vector<pt::Message> messages = conversation(),
                                                       std::optional<std::string> session = std::nullopt) {
    const auto tool_list = tools();
    // The coroutine refers to the closure and, through it, to the arguments and the tool list.
    // That holds because all of them are locals of this method and run_async finishes before it
    // returns.
    auto inner = [&]() -> boost::asio::awaitable<std::expected<pt::ProviderReply, ProviderError>> {
      auto stream = co_await p.stream(model, "You are a test.", messages, tool_list);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      auto reply = co_await pt::collect_stream(std::move(*stream));
      co_return reply;
    };
    // The session covers the whole coroutine, both opening the stream and collecting it.
    return run_async(zelvo_common::session_context_scope(std::move(session), inner()));
  }

  // Entries still being filed on the blocking threads go before the directory does.
  ~OpenAiTurnTest() override { zelvo::config::request_log_drain(); }

  // The request-log entries, newest first.
  std::vector<std::string> log_entries() const {
    // Without this an entry of the turn just finished might not be on disk yet, and index 0 would
    // show an older one.
    zelvo::config::request_log_drain();
    std::vector<std::string> out;
    // Index 0 is the newest file and higher numbers are older. Reading stops at the first missing
    // number, so the result has no gaps and may be empty.
    for (int i = 0; i < 10; ++i) {
      const auto path = dir_.path() / "state" / "logs" / ("llm_request." + std::to_string(i) + ".jsonl");
      if (!fs::exists(path)) break;
      out.push_back(zelvo_testing::read_file(path));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // root_ and config_ take their paths from it, and it is therefore removed last.
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_, skip_backoff_, keyring_;
  zelvo::config::Config config_;
  service::ModelServiceDouble service_;
};

// Returns a pointer into the message, valid only while that message lives, or null if it has no
// tool request.
const pt::ToolRequest* first_tool_request(const pt::Message& message) {
  for (const auto& item : message.content) {
    if (const auto* request = std::get_if<pt::ToolRequest>(&item)) return request;
  }
  return nullptr;
}

// Follows one streamed turn through each stage: text pieces joined, tool call assembled, usage and
// request id carried over, then the request as sent and the log entry as written.
TEST_F(OpenAiTurnTest, AStreamedChatCompletionsTurn) {
  auto p = provider();
  service::chat::StreamScript script;
  script.text = {"It is ", "sunny."};
  script.tool_calls = {{"call_1", "lookup", R"({"q":"weather"})", 4}};
  script.usage = service::TokenUsage{12, 7, 3};
  service_.enqueue(script.reply().with_header("x-request-id", "req_chat_1"));

  auto reply = turn(*p, named("gpt-4o"));
  ASSERT_THAT(reply, HasValue());
  EXPECT_EQ(pt::concat_text(reply->message), "It is sunny.");
  const auto* call = first_tool_request(reply->message);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(call->tool_call.has_value());
  EXPECT_EQ(call->tool_call->name, "lookup");
  // The script supplies the arguments as JSON text; the reply must hold them parsed.
  EXPECT_EQ(call->tool_call->arguments, (ordered_json{{"q", "weather"}}));
  EXPECT_EQ(reply->usage.usage.input_tokens, 12);
  EXPECT_EQ(reply->usage.usage.output_tokens, 7);
  EXPECT_EQ(reply->usage.request_id, "req_chat_1");

  const auto request = service_.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kKey));
  const auto body = request.json();
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "lookup");
  // This turn was started without a session, so there is no id to use as a cache key.
  EXPECT_FALSE(body.contains("prompt_cache_key"));

  const auto entries = log_entries();
  ASSERT_FALSE(entries.empty());
  // The match needs model to be the first member of the logged body, so a change in the order in
  // which the body is built breaks it.
  EXPECT_THAT(entries[0], HasSubstr(R"("input":{"model":"gpt-4o")"));
  EXPECT_THAT(entries[0], HasSubstr(R"("data":)"));
  EXPECT_THAT(entries[0], Not(HasSubstr(kKey)));
}

// Extra request parameters can come from a static entry or from a pattern override. Three turns
// cover a listed model, one that only the pattern matches, and one that neither covers.
TEST_F(OpenAiTurnTest, ModelParametersOfAStaticEntryOrAnOverride) {
  DeclarativeProviderConfig d;
  d.name = "custom_example";
  d.display_name = "Example";
  d.base_url = service_.base_url() + "/v1";
  d.requires_auth = false;
  ModelInfo listed;
  listed.name = "fam-listed";
  // Two kinds of parameter are mixed here. top_k and temperature are free to pass through, while
  // model, stream, messages and stream_options belong to the request itself and must not be
  // replaced by these values.
  listed.request_params = ordered_json{{"top_k", 5},    {"temperature", 0.25}, {"model", "other"},
                                       {"stream", false}, {"messages", "none"},  {"stream_options", 1}};
  d.models = {listed};
  ModelOverride o;
  // Matches fam-listed as well, so the missing from_override in the first request shows that a
  // static entry shuts the override out instead of merging with it.
  o.pattern = "fam-*";
  o.request_params = ordered_json{{"from_override", true}};
  d.model_overrides = {o};
  auto settings = openai_provider_from_definition(d, std::nullopt, config_);
  ASSERT_TRUE(settings.has_value());
  auto p = finalize_openai_provider(std::move(*settings));

  for (int i = 0; i < 3; ++i) {
    service::chat::StreamScript script;
    script.text = {"ok"};
    service_.enqueue(script.reply());
  }
  ASSERT_THAT(turn(*p, named("fam-listed")), HasValue());
  ASSERT_THAT(turn(*p, named("fam-other")), HasValue());
  ASSERT_THAT(turn(*p, named("unrelated")), HasValue());
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests are recorded in the order of the turns, so index 0 belongs to fam-listed, 1 to
  // fam-other and 2 to unrelated.
  const auto listed_body = requests[0].json();
  EXPECT_EQ(listed_body["top_k"], 5);
  EXPECT_EQ(listed_body["temperature"], 0.25);
  EXPECT_EQ(listed_body["model"], "fam-listed");
  EXPECT_EQ(listed_body["stream"], true);
  EXPECT_TRUE(listed_body["messages"].is_array());
  EXPECT_NE(listed_body["stream_options"], 1);
  EXPECT_FALSE(listed_body.contains("from_override"));
  EXPECT_EQ(requests[1].json()["from_override"], true);
  EXPECT_FALSE(requests[2].json().contains("from_override"));
  EXPECT_FALSE(requests[2].json().contains("top_k"));
}

// Decides for each row whether earlier thinking and an image make it into the chat request. The
// same three messages are sent every time, so differences in the body come from the configuration
// alone.
TEST_F(OpenAiTurnTest, ThinkingPreservationAndVisionOfTheChatRoute) {
  // The word pondering occurs nowhere else in the conversation, which lets the test find the
  // thinking by a plain text search of the body.
  auto assistant = pt::message_with_content(pt::new_assistant_message(), pt::ThinkingContent{"pondering", ""});
  assistant = pt::with_text(std::move(assistant), "An answer.");
  auto picture = pt::message_with_content(pt::with_text(pt::new_user_message(), "Look"),
                                          pt::ImageContent{"iVBORw0KGgo=", "image/png", std::nullopt, std::nullopt});
  const std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "First"), assistant, picture};

  struct Case {
    std::string what;
    bool preserves_thinking;
    // Set only in the row where the provider itself drops thinking, to show that a format given by
    // an override is enough to keep it.
    std::optional<pt::ThinkingPreservationFormat> override_format;
    // Vision as stated by the static model entry; null means no entry is made. When present it
    // outranks the model settings: false here beats true there. With neither set, no image is
    // sent.
    std::optional<bool> entry_vision;
    std::optional<bool> settings_vision;
    bool reasoning_sent;
    bool image_sent;
  };
  for (const auto& c : std::vector<Case>{
           {"the provider keeps thinking", true, std::nullopt, std::nullopt, true, true, true},
           {"the provider drops thinking", false, std::nullopt, std::nullopt, std::nullopt, false, false},
           {"an override's format keeps it", false, pt::ThinkingPreservationFormat::ReasoningContent, std::nullopt,
            std::nullopt, true, false},
           {"the static entry's vision wins", false, std::nullopt, false, true, false, false},
           {"the static entry's vision turns it on", false, std::nullopt, true, std::nullopt, false, true},
       }) {
    // A new service for each row makes request 0 the request of that row.
    service::ModelServiceDouble fresh;
    service::chat::StreamScript script;
    script.text = {"ok"};
    fresh.enqueue(script.reply());
    DeclarativeProviderConfig d;
    d.name = "custom_example";
    d.display_name = "Example";
    d.base_url = fresh.base_url() + "/v1";
    d.requires_auth = false;
    d.preserves_thinking = c.preserves_thinking;
    if (c.entry_vision) {
      ModelInfo entry;
      entry.name = "vision-model";
      entry.supports_vision = c.entry_vision;
      d.models = {entry};
    }
    if (c.override_format) {
      ModelOverride o;
      o.pattern = "vision-*";
      o.thinking_preservation_format = c.override_format;
      d.model_overrides = {o};
    }
    auto settings = openai_provider_from_definition(d, std::nullopt, config_);
    ASSERT_TRUE(settings.has_value()) << c.what;
    auto p = finalize_openai_provider(std::move(*settings));
    auto model = named("vision-model");
    model.supports_vision = c.settings_vision;
    ASSERT_THAT(turn(*p, model, messages), HasValue()) << c.what;
    // Searching the dumped text avoids depending on where in the messages the thinking or the
    // image is placed.
    const auto body = fresh.requests().at(0).json().dump();
    EXPECT_EQ(body.find("pondering") != std::string::npos, c.reasoning_sent) << c.what << " " << body;
    EXPECT_EQ(body.find("image_url") != std::string::npos, c.image_sent) << c.what << " " << body;
  }
}

// The Responses counterpart of the streamed chat turn. The name o3-mini-high is split on the way
// out: the request names o3-mini and carries high as the reasoning effort.
TEST_F(OpenAiTurnTest, AStreamedResponsesTurnWithAnEffortSuffix) {
  auto p = provider();
  service::responses::StreamScript script;
  script.text = {"Thinking done: ", "rain."};
  script.function_calls = {{"call_9", "lookup", R"({"q":"rain"})", 5}};
  script.usage = service::TokenUsage{20, 9, 4};
  service_.enqueue(script.reply().with_header("x-request-id", "req_resp_1"));

  auto reply = turn(*p, named("o3-mini-high"), conversation(), "20261219_3");
  ASSERT_THAT(reply, HasValue());
  EXPECT_EQ(pt::concat_text(reply->message), "Thinking done: rain.");
  const auto* call = first_tool_request(reply->message);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, "call_9");
  EXPECT_EQ(reply->usage.usage.input_tokens, 20);
  // The third number of the scripted usage, 4, arrives as the cached part of the input.
  EXPECT_EQ(reply->usage.usage.cache_read_input_tokens, 4);
  EXPECT_EQ(reply->usage.request_id, "req_resp_1");

  const auto request = service_.requests().at(0);
  EXPECT_EQ(request.path, "/v1/responses");
  const auto body = request.json();
  EXPECT_EQ(body["model"], "o3-mini");
  EXPECT_EQ(body["reasoning"]["effort"], "high");
  EXPECT_EQ(body["stream"], true);
  // The session id passed to turn() reaches the body through the source set in provider().
  EXPECT_EQ(body["prompt_cache_key"], "20261219_3");
  EXPECT_TRUE(body["input"].is_array());
}

// An assistant message that replays the encrypted reasoning of the model, then the next question.
std::vector<pt::Message> conversation_with_reasoning(const std::string& model) {
  auto assistant = pt::new_assistant_message();
  assistant = pt::message_with_content(std::move(assistant), pt::ThinkingContent{"pondered", "enc_blob"});
  assistant = pt::with_text(std::move(assistant), "Earlier answer.");
  // Records the provider name that provider() uses and the model that produced the message; the
  // tests pass the same model for the next turn, so the reasoning is replayed to its own origin.
  assistant.metadata.inference = pt::InferenceMetadata{"custom_example", model, std::nullopt, std::nullopt};
  return {pt::with_text(pt::new_user_message(), "First"), assistant, pt::with_text(pt::new_user_message(), "Again")};
}

// Expects a Responses body, which has an input array. Entries that are not objects are passed over
// first because value() throws on them, and an object without a type counts as no match.
bool has_reasoning_item(const ordered_json& body) {
  for (const auto& item : body["input"]) {
    if (item.is_object() && item.value("type", "") == "reasoning") return true;
  }
  return false;
}

// The queue holds a rejection and then a good reply, so the turn can succeed only by sending a
// second request. The caller sees just the successful answer; the rejection shows up in the log
// and in a single warning.
TEST_F(OpenAiTurnTest, ARejectedReasoningReplayIsSentOnceMoreWithoutIt) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_providers::openai"));
  auto p = provider();
  service_.enqueue(service::error_reply(400, kRejection));
  service::responses::StreamScript script;
  script.text = {"Fresh answer."};
  service_.enqueue(script.reply());

  auto reply = turn(*p, named("o3"), conversation_with_reasoning("o3"));
  ASSERT_THAT(reply, HasValue());
  EXPECT_EQ(pt::concat_text(reply->message), "Fresh answer.");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request must contain the reasoning, otherwise its absence from the second would
  // prove nothing.
  EXPECT_TRUE(has_reasoning_item(requests[0].json()));
  EXPECT_FALSE(has_reasoning_item(requests[1].json()));
  ASSERT_EQ(log.at("warning").size(), 1u);
  EXPECT_THAT(log.at("warning")[0], ::testing::StartsWith("API rejected replayed reasoning; retrying once without it"));

  // Two entries: the first with the request and the rejection, the newer with the trimmed request.
  const auto entries = log_entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_THAT(entries[1], HasSubstr(R"("error":)"));
  EXPECT_THAT(entries[1], HasSubstr("could not be verified"));
  EXPECT_THAT(entries[1], HasSubstr(R"("type":"reasoning")"));
  EXPECT_THAT(entries[0], Not(HasSubstr(R"("type":"reasoning")")));
  EXPECT_THAT(entries[0], Not(HasSubstr(R"("error":)")));
}

// The removal of reasoning is tried once. When the trimmed request is refused in the same words,
// that error is returned and no third request follows.
TEST_F(OpenAiTurnTest, ASecondRejectionIsTheResult) {
  auto p = provider();
  service_.enqueue(service::error_reply(400, kRejection));
  // The added word tells the two rejections apart, so the checks below can confirm that the
  // returned and the newest logged error are from the second.
  service_.enqueue(service::error_reply(400, std::string(kRejection) + " (again)"));
  auto reply = turn(*p, named("o3"), conversation_with_reasoning("o3"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ProviderErrorKind::RequestFailed);
  EXPECT_THAT(reply.error().to_string(), HasSubstr("(again)"));
  ASSERT_EQ(service_.requests().size(), 2u);
  EXPECT_FALSE(has_reasoning_item(service_.requests()[1].json()));
  const auto entries = log_entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_THAT(entries[0], HasSubstr("(again)"));
}

// Each row scripts the failing replies and states the resulting error kind and how many requests
// it takes to get there, on the chat route for gpt-4o and on Responses for o3.
TEST_F(OpenAiTurnTest, ServiceErrorsOnBothRoutes) {
  struct Case {
    std::string model;
    std::function<void(service::ModelServiceDouble&)> script;
    ProviderErrorKind kind;
    // Counts the first attempt too: 4 means three retries, while a refused key gives 1 because
    // repeating it is not tried.
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"gpt-4o", [](auto& s) { s.enqueue(service::error_reply(401, "Incorrect API key")); },
       ProviderErrorKind::Authentication, 1},
      {"o3", [](auto& s) { s.enqueue(service::error_reply(401, "Incorrect API key")); },
       ProviderErrorKind::Authentication, 1},
      {"gpt-4o",
       [](auto& s) {
         for (int i = 0; i < 4; ++i) s.enqueue(service::error_reply(404, "model not found"));
       },
       ProviderErrorKind::RequestFailed, 4},
      {"gpt-4o",
       [](auto& s) {
         for (int i = 0; i < 4; ++i) s.enqueue(service::rate_limited("slow down", 0));
       },
       ProviderErrorKind::RateLimitExceeded, 4},
      {"o3",
       [](auto& s) {
         for (int i = 0; i < 4; ++i) s.enqueue(service::error_reply(500, "internal"));
       },
       ProviderErrorKind::ServerError, 4},
  };
  // Captured from debug level up, so the search for the key also covers the more detailed lines.
  zelvo_testing::LogCapture status_log(*zelvo_common::log_target("zelvo_providers::http_status"), spdlog::level::debug);
  zelvo_testing::LogCapture retry_log(*zelvo_common::log_target("zelvo_provider_types::retry"), spdlog::level::debug);
  for (const auto& c : cases) {
    // Request counts must start at zero for each row, while the log directory is shared by all of
    // them; entries[0] is the current row's because it is the newest.
    service::ModelServiceDouble fresh;
    c.script(fresh);
    auto p = provider(true, fresh.base_url() + "/v1");
    auto reply = turn(*p, named(c.model));
    ASSERT_FALSE(reply.has_value()) << c.model;
    EXPECT_EQ(reply.error().kind(), c.kind) << reply.error().to_string();
    EXPECT_EQ(fresh.requests().size(), c.requests) << reply.error().to_string();
    EXPECT_THAT(reply.error().to_string(), Not(HasSubstr(kKey)));
    const auto entries = log_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_THAT(entries[0], HasSubstr(R"("error":)"));
    EXPECT_THAT(entries[0], Not(HasSubstr(kKey)));
  }
  // The search below would pass on an empty log without checking anything, so at least one status
  // line is required first.
  EXPECT_FALSE(status_log.lines().empty());
  for (const auto& line : status_log.lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
  for (const auto& line : retry_log.lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
}

TEST_F(OpenAiTurnTest, TheOfficialEndpointSendsEveryModelToResponsesAndAsksTheRegistryAboutReasoning) {
  DeclarativeProviderConfig d;
  d.name = "openai";
  d.display_name = "OpenAI";
  d.base_url = service_.base_url() + "/v1";
  d.requires_auth = false;
  auto settings = openai_provider_from_definition(d, std::nullopt, config_);
  ASSERT_TRUE(settings.has_value());
  // The address is that of the local service, so the flag is set by hand before the provider is
  // finalized.
  settings->official_endpoint = true;
  auto p = finalize_openai_provider(std::move(*settings));
  for (int i = 0; i < 3; ++i) {
    service::responses::StreamScript script;
    script.text = {"ok"};
    service_.enqueue(script.reply());
  }
  ASSERT_THAT(turn(*p, named("gpt-4o")), HasValue());
  ASSERT_THAT(turn(*p, named("zelvo-unlisted-model")), HasValue());
  auto explicit_off = named("zelvo-unlisted-model");
  // The same unlisted name as in the turn before, so the difference between the last two requests
  // comes from this setting alone.
  explicit_off.reasoning = false;
  ASSERT_THAT(turn(*p, explicit_off), HasValue());
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.path, "/v1/responses");
  // The registry knows gpt-4o as no reasoning model; a model it does not know counts as one,
  // unless the settings say otherwise.
  EXPECT_FALSE(requests[0].json().contains("include"));
  EXPECT_EQ(requests[1].json()["include"], ordered_json::array({"reasoning.encrypted_content"}));
  EXPECT_FALSE(requests[2].json().contains("include"));
}

TEST_F(OpenAiTurnTest, ADownServiceIsANetworkError) {
  // Holds a copy of an address whose service is gone once the inner block ends, so connections to
  // it fail instead of being answered.
  std::string dead;
  {
    service::ModelServiceDouble gone;
    dead = gone.base_url();
  }
  DeclarativeProviderConfig d;
  d.name = "custom_example";
  d.display_name = "Example";
  d.base_url = dead + "/v1";
  d.requires_auth = false;
  auto settings = openai_provider_from_definition(d, std::nullopt, config_);
  ASSERT_TRUE(settings.has_value());
  auto p = finalize_openai_provider(std::move(*settings));
  // One model for each route, since gpt-4o goes to chat completions here and o3 to Responses.
  for (const auto* model : {"gpt-4o", "o3"}) {
    auto reply = turn(*p, named(model));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), ProviderErrorKind::NetworkError) << reply.error().to_string();
  }
}

// With streaming turned off the service answers with one JSON document, yet the turn still goes
// through stream() and must give the same kind of reply.
TEST_F(OpenAiTurnTest, CompleteChatCompletionReplies) {
  auto p = provider(false);
  service::chat::ChunkMeta meta;
  // This id has to come back as the response id, apart from the request id, which is taken from
  // the header.
  meta.id = "chatcmpl-whole";
  service_.enqueue(service::json_reply(200, service::chat::completion("All at once.", {{"call_3", "lookup", R"({"q":"x"})"}},
                                                                        "tool_calls", {8, 3, std::nullopt}, meta))
                       .with_header("x-request-id", "req_w1"));
  auto reply = turn(*p, named("gpt-4o"));
  ASSERT_THAT(reply, HasValue());
  EXPECT_EQ(pt::concat_text(reply->message), "All at once.");
  ASSERT_NE(first_tool_request(reply->message), nullptr);
  EXPECT_EQ(reply->usage.model, "gpt-4o");
  EXPECT_EQ(reply->usage.usage.input_tokens, 8);
  EXPECT_EQ(reply->usage.request_id, "req_w1");
  EXPECT_EQ(reply->usage.response_id, "chatcmpl-whole");
  EXPECT_EQ(reply->usage.finish_reasons, (std::vector<std::string>{"tool_calls"}));
  EXPECT_EQ(service_.requests().at(0).path, "/v1/chat/completions");
  // Accepts both a body without stream and one where it is false.
  EXPECT_FALSE(service_.requests().at(0).json().value("stream", false));

  // Valid JSON with status 200 but without the shape of a completion. It must become a failed
  // request whose text ends with the request id, so the failing call can be traced.
  service_.enqueue(service::json_reply(200, {{"unexpected", true}}).with_header("x-request-id", "req_w2"));
  auto refused = turn(*p, named("gpt-4o"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::RequestFailed);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("Failed to parse message: "));
  EXPECT_THAT(refused.error().to_string(), ::testing::EndsWith(" (provider request id: req_w2)"));
}

// Takes three unstreamed Responses replies through one provider: one cut short, one complete, and
// one that cannot be read.
TEST_F(OpenAiTurnTest, CompleteResponsesReplies) {
  auto p = provider(false);
  service::responses::StreamScript incomplete;
  incomplete.text = {"Cut off"};
  // An incomplete reply is still a success. Its finish reason is the cause, max_output_tokens,
  // whereas a finished reply below reports its status, completed.
  incomplete.status = "incomplete";
  incomplete.usage = service::TokenUsage{3, 2, std::nullopt};
  auto body = incomplete.response(true);
  // The script has no cost of its own, so it is added to the finished body. It must come back as
  // 0.5 and be marked as reported by the provider; the next reply has none, and its cost stays
  // unset.
  body["usage"]["cost"] = 0.5;
  service_.enqueue(service::json_reply(200, body).with_header("x-request-id", "req_c1"));

  auto reply = turn(*p, named("o3-low"));
  ASSERT_THAT(reply, HasValue());
  EXPECT_EQ(pt::concat_text(reply->message), "Cut off");
  // Usage keeps the name the caller asked for, with the effort suffix.
  EXPECT_EQ(reply->usage.model, "o3-low");
  EXPECT_EQ(reply->usage.finish_reasons, (std::vector<std::string>{"max_output_tokens"}));
  EXPECT_EQ(reply->usage.response_id, incomplete.id);
  EXPECT_EQ(reply->usage.request_id, "req_c1");
  EXPECT_EQ(reply->usage.usage.input_tokens, 3);
  EXPECT_EQ(reply->usage.cost, 0.5);
  EXPECT_EQ(reply->usage.cost_source, pt::CostSource::ProviderReported);
  EXPECT_EQ(service_.requests().at(0).json()["stream"], false);

  service::responses::StreamScript done;
  done.text = {"Whole"};
  service_.enqueue(service::json_reply(200, done.response(true)));
  auto completed = turn(*p, named("o3"));
  ASSERT_THAT(completed, HasValue());
  EXPECT_EQ(completed->usage.finish_reasons, (std::vector<std::string>{"completed"}));
  EXPECT_FALSE(completed->usage.cost);

  // A reply that is no Responses record: the reader's words, with the request id.
  auto broken = done.response(true);
  // Removing one required member leaves the rest intact, so the error can name exactly that field.
  broken.erase("object");
  service_.enqueue(service::json_reply(200, broken).with_header("x-request-id", "req_c2"));
  auto refused = turn(*p, named("o3"));
  ASSERT_FALSE(refused.has_value());
  // Compares the whole error, so a change in the wording or in the place of the request id fails
  // here.
  EXPECT_EQ(refused.error(), ProviderError::execution_error("Failed to parse responses API response: missing field "
                                                            "`object` (provider request id: req_c2)"));
}

}  // namespace
}  // namespace zelvo_providers
