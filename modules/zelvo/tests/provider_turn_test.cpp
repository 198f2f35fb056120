// Whole turns through start_turn with the real provider kinds of the registry, each talking to
// the loopback model service that plays its hosted service: a tool call and its answer, then the
// closing text, stored in the session; failures of the service end the turn with the provider's
// message and leave the stored conversation as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/core/turn_harness.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo/providers/builtin_registration.hpp"
#include "zelvo/providers/declarative_registration.hpp"

namespace zelvo::agents::turn_testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
namespace chat = zelvo_testing::chat;
namespace responses = zelvo_testing::responses;

// Stands for the key in the settings of every kind here. Tests search requests and error messages
// for it, and AMissingKeyEndsTheTurnWithoutSendingIt finds the variable to unset by comparing
// values with it, so no other setting may have this value.
constexpr const char* kKey = "turn-test-key-31337";

// One row of the parameterized tests. A value in `env` may contain {base}, which the fixture
// replaces with the address of its own service, known only at run time.
struct Kind {
  std::string provider;
  std::string model;
  std::vector<std::pair<std::string, std::string>> env;  // set for the provider's settings
  bool responses = false;                                // the service speaks the Responses API
  std::string chat_path;                                 // where the turn posts
  // Left empty, no model list is scripted for the kind.
  std::string models_path = "";                          // the model list the provider may read
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, which it
// would otherwise show as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.provider << " " << kind.model; }

// Joins the turn harness to a model service and to the settings that point one kind at it. The
// members below are built before the constructor body runs, so the service has its address by the
// time the variables are filled in.
class ProviderTurnTest : public TurnHarness, public ::testing::WithParamInterface<Kind> {
 protected:
  ProviderTurnTest() {
    // Registration comes before the variables are set, so the address and key a turn uses must be
    // read later than this, when its provider is made.
    providers::register_builtin_providers(*registry, sandbox.config());
    for (const auto& [name, value] : GetParam().env) {
      std::string v = value;
      // 6 is the length of "{base}". A value without the placeholder, such as the key, is set as
      // it stands.
      if (auto at = v.find("{base}"); at != std::string::npos) v.replace(at, 6, service.base_url());
      env.push_back(std::make_unique<platform::ScopedEnv>(name, v));
    }
    // A provider may look its model's context limit up in the service's model list.
    if (!GetParam().models_path.empty()) {
      service.route("GET", GetParam().models_path,
                    zelvo_testing::json_reply(200, zelvo_testing::models_list({GetParam().model})));
    }
  }

  // Stores the provider and model in a new session, which is where the turn finds them. The update
  // is only a description until apply_session_update runs, and it is moved from step to step. A
  // failure is reported with EXPECT because the ASSERT macros need a function returning void.
  std::string session_on(const Kind& kind) {
    const auto id = new_session(config::ZelvoMode::Auto);
    auto update = session::session_update_provider_name(session::new_session_update(store, id), kind.provider);
    pt::ModelConfig model;
    model.model_name = kind.model;
    update = session::session_update_model_config(std::move(update), model);
    EXPECT_TRUE(run_async(session::apply_session_update(std::move(update))));
    return id;
  }

  void script_tool_call_then_text(const Kind& kind) {
    // Both branches script the same exchange in different wire formats, so the tests can check
    // each kind with the same expectations. The replies are queued in the order the turn asks for
    // them: the tool call first, then the text.
    if (kind.responses) {
      responses::StreamScript call;
      // The name joins the extension and its tool with two underscores; the workbench itself
      // receives just "shell".
      call.function_calls = {{"call-1", "workbench__shell", R"({"command":"ls"})"}};
      call.usage = {.input = 20, .output = 5};
      service.enqueue(call.reply());
      responses::StreamScript answer;
      // Sent in two pieces, which must be stored as one text: "The folder is empty."
      answer.text = {"The folder ", "is empty."};
      answer.usage = {.input = 30, .output = 4};
      service.enqueue(answer.reply());
      return;
    }
    chat::StreamScript call;
    call.tool_calls = {{"call-1", "workbench__shell", R"({"command":"ls"})"}};
    call.usage = zelvo_testing::TokenUsage{.input = 20, .output = 5};
    service.enqueue(call.reply());
    chat::StreamScript answer;
    answer.text = {"The folder ", "is empty."};
    answer.usage = zelvo_testing::TokenUsage{.input = 30, .output = 4};
    service.enqueue(answer.reply());
  }

  // Leaves out GET requests, since a provider may also read the model list, and the tests count
  // only calls to the model.
  std::vector<zelvo_testing::RecordedRequest> posts() const {
    std::vector<zelvo_testing::RecordedRequest> out;
    for (auto& r : service.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  zelvo_testing::ModelServiceDouble service;
  platform::ScopedEnv skip_backoff{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  // Each ScopedEnv is held by pointer, so a growing vector moves pointers and not the objects
  // responsible for the variables. Declared last, they are also destroyed first, while the service
  // still exists.
  std::vector<std::unique_ptr<platform::ScopedEnv>> env;
};

TEST_P(ProviderTurnTest, AToolCallAndTheClosingTextAreStored) {
  const auto& kind = GetParam();
  // Must come before run_turn, which sends its first request to the service.
  script_tool_call_then_text(kind);
  const auto id = session_on(kind);
  auto outcome = run_turn(id, "what is in the folder?");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  ASSERT_EQ(workbench->calls().size(), 1u);
  EXPECT_EQ(workbench->calls()[0].name, "shell");
  const auto conversation = stored(id);
  // At least the user's message, the tool call, the tool's answer and the closing text.
  ASSERT_GE(conversation.size(), 4u);
  EXPECT_EQ(pt::concat_text(conversation.back()), "The folder is empty.");
  // The id ties the answer to its call: the model named it call-1, and the stored answer must
  // carry the same id.
  EXPECT_EQ(stored_answers(id), std::vector<std::string>{"call-1: ran shell"});

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, kind.chat_path);
  // Kinds differ in the header that carries the key. Joining the two values lets one check accept
  // either.
  EXPECT_THAT(sent[0].header("Authorization") + sent[0].header("api-key"), HasSubstr(kKey));
  // The second call carries the tool's answer back to the model.
  EXPECT_THAT(sent[1].body, HasSubstr("call-1"));
  EXPECT_THAT(sent[1].body, HasSubstr("ran shell"));
}

TEST_P(ProviderTurnTest, ServiceFailuresEndTheTurnWithTheProvidersMessage) {
  const auto& kind = GetParam();
  struct Case {
    zelvo_testing::ScriptedReply reply;
    std::string message;
  } cases[] = {
      {zelvo_testing::error_reply(401, "Incorrect API key provided"), "Incorrect API key provided"},
      {zelvo_testing::error_reply(404, "The model does not exist"), "The model does not exist"},
      {zelvo_testing::rate_limited("Rate limit reached for requests", 0), "Rate limit reached"},
  };
  for (auto& c : cases) {
    // A route instead of a queued reply, so that a repeated call meets the same failure. Each case
    // sets the same path again and so replaces the reply of the case before.
    service.route("POST", kind.chat_path, c.reply);
    // A new session for each case, so that its conversation starts with this turn's message and
    // holds no earlier failure.
    const auto id = session_on(kind);
    auto outcome = run_turn(id, "hello");
    ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
    // The user's message is kept, followed only by the failure, which the user sees and the
    // model does not.
    const auto conversation = stored(id);
    ASSERT_FALSE(conversation.empty());
    EXPECT_EQ(pt::concat_text(conversation.front()), "hello");
    const auto& last = conversation.back();
    ASSERT_EQ(last.content.size(), 1u);
    // get_if gives null for any other kind of content, so ordinary text holding the same words
    // would not pass as a failure.
    const auto* failure = std::get_if<pt::ErrorContent>(&last.content[0]);
    ASSERT_NE(failure, nullptr) << kind.provider;
    EXPECT_FALSE(last.metadata.agent_visible);
    EXPECT_THAT(failure->message, HasSubstr(c.message)) << kind.provider;
    // The stored message is shown to the user, so it must not repeat the key.
    EXPECT_EQ(failure->message.find(kKey), std::string::npos);
    // Compares addresses, which works because `last` refers into this same vector. The failure may
    // itself have the assistant's role, so it is exempt; any other assistant message would be a
    // partly received reply.
    for (const auto& m : conversation)
      if (m.role == pt::Role::Assistant && &m != &last) ADD_FAILURE() << "a half reply was stored";
  }
}

TEST_P(ProviderTurnTest, RepliesWithNothingEndWithTheFallbackShownToTheUser) {
  const auto& kind = GetParam();
  // The first call and the three tries after it all come back empty.
  for (int i = 0; i < 4; ++i) {
    if (kind.responses) {
      responses::StreamScript empty;
      // The reply reports usage but has no text and no tool call, which is what makes it empty;
      // the stream itself is well formed.
      empty.usage = {.input = 5, .output = 0};
      service.enqueue(empty.reply());
    } else {
      chat::StreamScript empty;
      empty.usage = zelvo_testing::TokenUsage{.input = 5, .output = 0};
      service.enqueue(empty.reply());
    }
  }
  const auto id = session_on(kind);
  auto outcome = run_turn(id, "hello");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  const auto conversation = stored(id);
  ASSERT_GE(conversation.size(), 2u);
  const auto& last = conversation.back();
  EXPECT_EQ(pt::concat_text(last), "The model returned an empty response. Please resend your message to continue.");
  EXPECT_TRUE(last.metadata.user_visible);
  // Unlike a service failure, which is hidden from the model, this fallback stays in the
  // conversation that the model sees.
  EXPECT_TRUE(last.metadata.agent_visible);
  // One first call and three more tries; a fifth would find no reply queued.
  EXPECT_EQ(posts().size(), 4u);
}

// The settings of the kind with the service's address replaced by `base`.
std::vector<std::unique_ptr<platform::ScopedEnv>> pointed_at(const Kind& kind, const std::string& base) {
  // The new scopes cover those of the fixture for as long as the caller keeps the returned vector,
  // so it must be held in a variable for the whole turn.
  std::vector<std::unique_ptr<platform::ScopedEnv>> out;
  for (const auto& [name, value] : kind.env) {
    const auto at = value.find("{base}");
    // Only the address moves. The key and the model name stay as the fixture set them.
    if (at == std::string::npos) continue;
    std::string v = value;
    v.replace(at, 6, base);
    out.push_back(std::make_unique<platform::ScopedEnv>(name, v));
  }
  return out;
}

// How a turn that could not reach its model ended: the start or stream error, or the failure
// stored as the last message, which the user sees and the model does not.
std::string failure_of(const TurnOutcome& outcome, const std::vector<pt::Message>& conversation) {
  // The errors of the outcome are checked before the stored conversation, and a prefix tells them
  // apart. A conversation that does not end in a single failure hidden from the model gives an
  // empty string, which fails the callers' substring checks.
  if (outcome.start_error) return "start: " + outcome.start_error->message;
  if (outcome.stream_error) return "stream: " + outcome.stream_error->message;
  if (conversation.empty() || conversation.back().content.size() != 1) return "";
  const auto* failure = std::get_if<pt::ErrorContent>(&conversation.back().content[0]);
  if (failure == nullptr || conversation.back().metadata.agent_visible) return "";
  return failure->message;
}

TEST_P(ProviderTurnTest, AnEndpointThatIsDownEndsTheTurnWithANetworkError) {
  const auto& kind = GetParam();
  std::string dead;
  {
    // The service is destroyed at the end of this block, which leaves an address where nothing
    // listens. The address is copied out before that.
    zelvo_testing::ModelServiceDouble gone;
    dead = gone.base_url();
  }
  const auto moved = pointed_at(kind, dead);
  const auto id = session_on(kind);
  auto outcome = run_turn(id, "hello");
  const auto conversation = stored(id);
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(pt::concat_text(conversation.front()), "hello");
  const std::string failure = failure_of(outcome, conversation);
  // Stops before the port, which can differ from run to run.
  EXPECT_THAT(failure, HasSubstr("Network error: Could not connect to 127.0.0.1:")) << kind.provider;
  EXPECT_EQ(failure.find(kKey), std::string::npos);
  // The fixture's own service is still up, so an empty list shows that the turn really used the
  // dead address.
  EXPECT_TRUE(posts().empty());
}

TEST_P(ProviderTurnTest, AMissingKeyEndsTheTurnWithoutSendingIt) {
  const auto& kind = GetParam();
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset;
  for (const auto& [name, value] : kind.env) {
    // No value means the variable is removed for the rest of the test. For azure_foundry this
    // picks one of three settings, the API key, and leaves the endpoint and the model.
    if (value == kKey) unset.push_back(std::make_unique<platform::ScopedEnv>(name, std::nullopt));
  }
  // A service that is reached without a key says so.
  service.route("POST", kind.chat_path, zelvo_testing::error_reply(401, "You didn't provide an API key"));
  const auto id = session_on(kind);
  auto outcome = run_turn(id, "hello");
  const auto conversation = stored(id);
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(pt::concat_text(conversation.front()), "hello");
  // OpenAI may run without a key (a local server at OPENAI_HOST needs none), so the request goes
  // out without one; the other kinds refuse to start the call.
  const std::map<std::string, std::string> expected = {
      {"openai", "Status: 401 Unauthorized. Response: You didn't provide an API key"},
      {"openrouter", "Configuration value not found: OPENROUTER_API_KEY"},
      {"azure_foundry", "set AZURE_FOUNDRY_API_KEY or AZURE_FOUNDRY_AD_TOKEN"},
  };
  // at() throws for a provider missing from the table, so a kind added to the suite needs its
  // message here too. Matching a substring also allows the prefix that failure_of may add.
  EXPECT_THAT(failure_of(outcome, conversation), HasSubstr(expected.at(kind.provider)));
  const auto sent = posts();
  if (kind.provider == "openai") {
    ASSERT_EQ(sent.size(), 1u);
    // The header must be absent altogether; an empty one would still count as sent.
    EXPECT_FALSE(sent[0].has_header("authorization"));
  } else {
    EXPECT_TRUE(sent.empty()) << kind.provider;
  }
}

// openai appears twice because its model decides the protocol: gpt-4o posts to chat completions
// and gpt-5 to the Responses API. The last row gives no model list path, so that field keeps its
// empty default.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProviderTurnTest,
    ::testing::Values(
        Kind{"openai", "gpt-4o", {{"OPENAI_HOST", "{base}"}, {"OPENAI_API_KEY", kKey}}, false, "/v1/chat/completions",
             "/v1/models"},
        Kind{"openai", "gpt-5", {{"OPENAI_HOST", "{base}"}, {"OPENAI_API_KEY", kKey}}, true, "/v1/responses",
             "/v1/models"},
        Kind{"openrouter", "openai/gpt-4o", {{"OPENROUTER_HOST", "{base}"}, {"OPENROUTER_API_KEY", kKey}}, false,
             "/api/v1/chat/completions", "/api/v1/models"},
        Kind{"azure_foundry", "Phi-4",
             {{"AZURE_FOUNDRY_ENDPOINT", "{base}"}, {"AZURE_FOUNDRY_API_KEY", kKey}, {"AZURE_FOUNDRY_MODEL", "Phi-4"}},
             false, "/v1/chat/completions"}),
    [](const ::testing::TestParamInfo<Kind>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them to
      // be unique. "openrouter" with "openai/gpt-4o" becomes openrouter_openai_gpt_4o. The cast
      // matters because isalnum is undefined for negative char values.
      std::string name = info.param.provider + "_" + info.param.model;
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });


// A provider the user declared in a file of the custom providers folder with the openai engine,
// its key in the environment.
class CustomProviderTurnTest : public TurnHarness {
 protected:
  zelvo_testing::ModelServiceDouble service;
  platform::ScopedEnv skip_backoff{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  // The same variable is named by api_key_env in the definition: the file holds the name and the
  // environment holds the key.
  platform::ScopedEnv key{"CUSTOM_EXAMPLE_API_KEY", kKey};
};

TEST_F(CustomProviderTurnTest, ADeclaredProviderRunsATurn) {
  const auto dir = sandbox.root() / "config" / "custom_providers";
  std::filesystem::create_directories(dir);
  // The base URL already ends in /v1, and the engine adds the rest, so the turn posts to
  // /v1/chat/completions. The nested braces under "models" make an array with one object of two
  // members.
  const Json definition = {{"name", "custom_example"},
                           {"engine", "openai"},
                           {"display_name", "Example"},
                           {"description", "An example service"},
                           {"api_key_env", "CUSTOM_EXAMPLE_API_KEY"},
                           {"base_url", service.base_url() + "/v1"},
                           {"models", Json::array({{{"name", "example-large"}, {"context_limit", 64000}}})},
                           {"supports_streaming", true}};
  {
    // The block closes the stream, so the whole definition is on disk before registration reads
    // the folder.
    std::ofstream out(dir / "custom_example.json");
    out << definition.dump(2);
  }
  // Goes into the harness's own registry, the one a turn looks its provider up in, so it must
  // happen before run_turn.
  ASSERT_TRUE(providers::register_declarative_providers(*registry, providers::default_declarative_engines(), dir));
  auto entry = registry->entry("custom_example");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider_type, providers::ProviderType::Custom);

  chat::StreamScript answer;
  answer.text = {"Hello from ", "the example."};
  answer.usage = zelvo_testing::TokenUsage{.input = 12, .output = 4};
  // The path the declared address and the openai engine should lead to; a request built
  // differently would not receive this answer.
  service.route("POST", "/v1/chat/completions", answer.reply());
  const auto id = new_session(config::ZelvoMode::Auto);
  auto update = session::session_update_provider_name(session::new_session_update(store, id), "custom_example");
  pt::ModelConfig model;
  model.model_name = "example-large";
  update = session::session_update_model_config(std::move(update), model);
  ASSERT_TRUE(run_async(session::apply_session_update(std::move(update))));

  auto outcome = run_turn(id, "hi");
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  EXPECT_EQ(pt::concat_text(stored(id).back()), "Hello from the example.");
  // The checks in the loop would pass unnoticed if nothing had been posted, so the flag makes sure
  // that at least one request was examined.
  bool posted = false;
  for (const auto& r : service.requests()) {
    if (r.method != "POST") continue;
    posted = true;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.json()["model"], "example-large");
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace zelvo::agents::turn_testing
