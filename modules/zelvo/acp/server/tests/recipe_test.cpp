/*
 * Drives the agent through a served connection to check how session/new turns a recipe, given as a
 * deeplink or as the id of a stored file, into a session. A test builds a World first, because it
 * swaps the provider manager inside the shared services, then a Served on those same services,
 * then calls initialize, whose capabilities decide whether the agent may ask for parameter values.
 * When it asks, request_with_recipe and answer_request are the two halves of one exchange. Results
 * are checked both in the reply and in the session store, and finish ends the connection. The last
 * test calls the answer decoder directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/acp/server/new_session/recipe.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/recipe/local_recipes.hpp"
#include "zelvo/recipe/recipe_deeplink.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::EmptyPlatformRegistry;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using zelvo_testing::run_io;

// A coroutine that ends at once with an error, so a provider entry can be looked up by name while
// starting it fails.
providers::ProviderCreation cannot_start() { co_return std::unexpected(std::string("cannot start the provider")); }

// Differs from the providers and models the recipes name (beta, model-s, model-r), so a test can
// tell which source won.
constexpr std::string_view kConfiguredProvider = "ZELVO_PROVIDER: alpha\nZELVO_MODEL: model-a\n";

// Client capabilities to pass to initialize when the agent should send its parameter request. A
// plain initialize() stands for a client that cannot answer one.
const Json kAnswering = Json::parse(R"({"_meta": {"zelvo": {"recipeParameterRequests": true}}})");

// A recipe stored in the global recipe directory: "version" must be given, "tone" has a default.
constexpr std::string_view kStoredRecipe = R"(title: Release notes
description: Writes the notes of a release
instructions: Write the notes for {{ version }} in a {{ tone }} tone.
settings:
  zelvo_model: model-r
parameters:
  - key: version
    input_type: string
    requirement: required
    description: the release
  - key: tone
    input_type: select
    requirement: optional
    description: how it reads
    default: calm
    options: [calm, bright]
)";

// Shared services whose registry knows the provider "alpha" (it cannot start: the restore goes on
// without it), with the configured provider and model.
struct World {
  // Must stay declared before shared: members are initialized in declaration order, and the
  // constructor builds shared from dir.path().
  zelvo_testing::TempDir dir;
  std::shared_ptr<SharedServices> shared;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

  explicit World(const boost::asio::any_io_executor& ex)
      : shared(std::make_shared<SharedServices>(ex, dir.path() / "data")) {
    // Both names are needed: alpha is the configured provider and beta is the one shared_recipe
    // asks for.
    for (std::string name : {"alpha", "beta"}) {
      providers::ProviderRegistryEntry entry;
      entry.metadata.name = name;
      // Takes whatever arguments the registry passes and ignores them, so the entry does not
      // depend on the constructor's signature.
      entry.constructor = [](auto&&...) { return cannot_start(); };
      registry->insert_entry(std::move(entry));
    }
    // Replaces the manager in the shared services with one that sees this registry. It has to
    // happen before a Served is made from those services, or the agent could start out with the
    // previous manager.
    shared->services->provider_manager =
        std::make_shared<agents::ProviderManager>(shared->services->store, shared->sandbox.config(), registry);
    shared->sandbox.write_config(kConfiguredProvider);
  }
  session::SessionStore& store() { return *shared->services->store; }

  // Writes a recipe file into the global recipe directory and gives its id.
  std::string store_recipe(std::string_view name, std::string_view text) {
    // The directory is created first because canonical throws for a path that does not exist. The
    // id is computed from the path's text, so links are resolved beforehand: another spelling of
    // the same place would be a different input.
    auto recipes = recipe::default_recipe_dir(true);
    std::filesystem::create_directories(recipes);
    auto path = std::filesystem::canonical(recipes) / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone reads the recipe.
    std::ofstream(path) << text;
    return recipe::recipe_id_for_path(path.string());
  }

  // Lists with a default query. A failed listing marks the test as failed and yields an empty
  // list, so a caller that expects no sessions still cannot pass by accident.
  awaitable<std::vector<session::Session>> sessions() {
    session::SessionListQuery every;
    auto listed = co_await session::store_list_sessions(store(), every);
    EXPECT_TRUE(listed.has_value());
    co_return listed ? *listed : std::vector<session::Session>{};
  }
  // On failure the test is marked failed and an empty Session comes back, which lets the caller's
  // later checks run without touching a missing value.
  awaitable<session::Session> stored(std::string id) {
    auto got = co_await session::get_session(store(), std::move(id), false);
    EXPECT_TRUE(got.has_value());
    co_return got ? *got : session::Session{};
  }
};

// Serves both as the input of the deeplink tests and as the base of their expected results. Its
// single parameter has a default, "build", so it can be rendered without asking anybody, and its
// settings name a provider and a model other than the configured ones.
recipe::Recipe shared_recipe() {
  recipe::Recipe r;
  r.title = "Shared task";
  r.description = "A recipe handed over as a link";
  r.instructions = "Tidy the {{ target }} directory.";
  recipe::RecipeParameter target;
  target.key = "target";
  target.requirement = recipe::RecipeParameterRequirement::UserPrompt;
  target.description = "which directory";
  target.default_value = "build";
  r.parameters = std::vector<recipe::RecipeParameter>{target};
  r.settings = recipe::Settings{.zelvo_provider = "beta", .zelvo_model = "model-s", .temperature = 0.5f, .max_turns = std::nullopt};
  return r;
}

// Gives the keys in iteration order, so comparing the result checks the order of the fields as
// well as which ones are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The parameters of kStoredRecipe as the parameter request lists them.
Json stored_recipe_parameters() {
  // "version" has neither a default nor options, and the expected entry leaves those keys out
  // instead of holding null.
  return Json::parse(R"([{"key":"version","input_type":"string","requirement":"required","description":"the release"},
                         {"key":"tone","input_type":"select","requirement":"optional","description":"how it reads",
                          "default":"calm","options":["calm","bright"]}])");
}

// A null meta leaves "_meta" out of the params altogether, which is not the same message as one
// with "_meta": null.
Json new_session_params(const World& w, Json meta) {
  Json params{{"cwd", w.dir.path().string()}, {"mcpServers", Json::array()}};
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  return params;
}

// Sends session/new and gives the parameter request the agent sends the client in return.
awaitable<Json> request_with_recipe(Served& served, const World& w, Json meta) {
  // Call 1 is still open when this returns: the agent answers it after the client has replied to
  // the request received here. Follow up with answer_request, which reads that answer.
  Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", new_session_params(w, std::move(meta))}};
  co_await served.send(message);
  Json asked = co_await served.receive();
  co_return asked;
}

// Replies to the agent's request under the agent's own id, then reads the next message, which is
// the answer to the still open session/new. An answer holding "error" goes out as a JSON-RPC
// error; anything else becomes the result.
awaitable<Json> answer_request(Served& served, const Json& asked, Json answer) {
  Json message{{"jsonrpc", "2.0"}, {"id", asked["id"]}};
  if (answer.contains("error")) {
    message["error"] = answer["error"];
  } else {
    message["result"] = std::move(answer);
  }
  co_await served.send(message);
  Json reply = co_await served.receive();
  co_return reply;
}

// Ends the test's serving once the work after the last answer (the session's setup) is done: a
// request answered after it proves that. Closing while the setup still runs is not what these
// tests are about.
awaitable<void> finish(Served& served) {
  Json probe{{"methodId", "x"}};
  Json message{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "authenticate"}, {"params", probe}};
  co_await served.send(message);
  // Messages still queued ahead of the probe's answer are read and dropped. The bound of 16 keeps
  // a chatty connection from looping forever; the probe's own outcome does not matter, just its
  // id.
  for (int i = 0; i < 16; ++i) {
    Json next = co_await served.receive();
    if (next.contains("id") && next["id"] == 99) break;
  }
  co_await served.close();
}

// The deeplink takes precedence over recipeId: the number 5 would be refused as an id, yet it goes
// unnoticed here. The client announced no support for requests, so the parameter's default is
// used.
TEST(NewSessionRecipe, ADeepLinkWithoutRequestsStoresTheRenderedRecipeAndAnswersItsMeta) {
  // Lives outside the coroutine so that it covers the whole run. The expected extensionResults
  // below is an empty array.
  EmptyPlatformRegistry no_platform_extensions;
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    Json meta{{"recipeDeeplink", recipe::encode_recipe_deeplink(shared_recipe())},
              {"recipeId", 5},
              {"sessionTitle", "Ignored for the recipe's title"}};
    Json params = new_session_params(w, meta);
    Json answer = co_await served.call(1, "session/new", params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // The ASSERT macros cannot be used here, since they expand to a plain return, which a
    // coroutine does not allow. The test leaves by hand instead, after closing the connection, so
    // that result is never read from an error reply.
    if (!answer.contains("result")) {
      co_await finish(served);
      co_return;
    }
    const Json& result = answer["result"];

    // Stored as rendered: its text reads no parameter any more, so it keeps none.
    recipe::Recipe rendered = shared_recipe();
    // The default "build" replaces the placeholder: "Tidy the {{ target }} directory." becomes
    // this text.
    rendered.instructions = "Tidy the build directory.";
    rendered.parameters.reset();
    // Compares the whole object, so an extra field fails too. In particular no userRecipeValues
    // may appear, because the user supplied none.
    EXPECT_EQ(result["_meta"], (Json{{"recipe", zelvo_common::to_json_value(rendered)},
                                     {"extensionResults", Json::array()},
                                     {"workingDir", w.dir.path().string()}}));
    auto session = co_await w.stored(result["sessionId"].get<std::string>());
    EXPECT_EQ(session.recipe, rendered);
    // A value taken from a default does not count as one the user gave.
    EXPECT_FALSE(session.user_recipe_values.has_value());
    // Neither the recipe's title nor the client's sessionTitle becomes the name at this point, and
    // the name is not marked as chosen by the user.
    EXPECT_EQ(session.name, "New Chat");
    EXPECT_FALSE(session.user_set_name);
    // The recipe's settings choose the provider, the model and the temperature.
    EXPECT_EQ(session.provider_name, "beta");
    EXPECT_TRUE(session.model_config.has_value());
    if (session.model_config) {
      EXPECT_EQ(session.model_config->model_name, "model-s");
      // Exact comparison is fine here because 0.5 has an exact binary form.
      EXPECT_EQ(session.model_config->temperature, 0.5f);
    }
    co_await finish(served);
  });
}

// Follows the full exchange: the agent asks, the client submits, and the session that was created
// before the question is the one that gets answered.
TEST(NewSessionRecipe, AStoredRecipeAsksAClientThatCanAnswerAndKeepsTheValues) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = w.store_recipe("notes.yaml", kStoredRecipe);
    Served served(ex, w.shared->services);
    Json answering = kAnswering;
    co_await served.initialize(answering);
    Json meta{{"recipeId", id}, {"recipeParameterScopeId", "scope-7"}, {"sessionTitle", "Mine"}};
    Json asked = co_await request_with_recipe(served, w, meta);
    // Had the agent not asked, this message would be the answer to session/new and would carry no
    // method.
    EXPECT_EQ(asked["method"], kRecipeParamsMethod) << asked.dump();
    const Json& params = asked["params"];
    EXPECT_TRUE(params["sessionId"].is_string());
    EXPECT_EQ(params["parameters"], stored_recipe_parameters());
    EXPECT_EQ(params["parameterScopeId"], "scope-7");
    // While the user fills in the values the row exists already.
    auto during = co_await w.sessions();
    EXPECT_EQ(during.size(), 1u);

    // "tone" is left out on purpose. The rendered text then takes its default, calm, while the
    // stored user values keep just the submitted version.
    Json submit{{"action", "submit"}, {"values", {{"version", "2.1"}}}};
    Json answer = co_await answer_request(served, asked, submit);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    if (!answer.contains("result")) {
      co_await finish(served);
      co_return;
    }
    const Json& result = answer["result"];
    // The id announced in the question has to be the final one, so a client can tie its form to
    // the session early.
    EXPECT_EQ(result["sessionId"], params["sessionId"]);
    EXPECT_EQ(result["_meta"]["recipe"]["instructions"], "Write the notes for 2.1 in a calm tone.");
    EXPECT_EQ(result["_meta"]["userRecipeValues"], (Json{{"version", "2.1"}}));
    // This order is not alphabetical, so the check relies on Json keeping keys in insertion order.
    EXPECT_EQ(keys_of(result["_meta"]),
              (std::vector<std::string>{"recipe", "userRecipeValues", "extensionResults", "workingDir"}));

    auto session = co_await w.stored(result["sessionId"].get<std::string>());
    EXPECT_EQ(session.user_recipe_values, (std::map<std::string, std::string>{{"version", "2.1"}}));
    EXPECT_TRUE(session.recipe && session.recipe->instructions == "Write the notes for 2.1 in a calm tone.");
    // The client's title gives way to the recipe's own.
    EXPECT_EQ(session.name, "New Chat");
    // Without a provider of the recipe's own, the configured one, with the recipe's model.
    EXPECT_EQ(session.provider_name, "alpha");
    // The two sources are merged field by field: the provider comes from the configuration (alpha)
    // and the model from the recipe (model-r instead of model-a).
    EXPECT_TRUE(session.model_config && session.model_config->model_name == "model-r");
    co_await finish(served);
  });
}

struct AnswerCase {
  std::string label;
  Json answer;  // the client's result, or {"error": ...}
  // Compared with the whole error object, so code, message and data all have to match.
  Json expected_error;
};

// The pointer leads into the test's table of cases, which has to outlive the coroutine. The table
// is a local of the test, so it lives until the loop has finished.
awaitable<void> refused_answer_case(boost::asio::any_io_executor ex, const AnswerCase* c);

TEST(NewSessionRecipe, AnAnswerThatGivesNoRecipeLeavesNoSession) {
  // The cancel case carries a valid version to show that the action decides, not the values. The
  // second case gives "tone" but not the required "version". In the third, the client's error has
  // to come back to it unchanged, down to the code.
  const std::vector<AnswerCase> cases = {
      {"the user cancels", Json{{"action", "cancel"}, {"values", {{"version", "2.1"}}}},
       Json{{"code", -32602}, {"message", "Invalid params"}, {"data", {{"reason", "recipe_params_cancelled"}}}}},
      {"a required value left out", Json{{"action", "submit"}, {"values", {{"tone", "bright"}}}},
       Json{{"code", -32602}, {"message", "Invalid params"}, {"data", "recipe still missing required parameters"}}},
      {"the client's own error", Json{{"error", {{"code", -32099}, {"message", "form closed"}, {"data", "by the user"}}}},
       Json{{"code", -32099}, {"message", "form closed"}, {"data", "by the user"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // bind fills in the case, leaving a callable that takes just the executor, as run_io calls it.
    run_io(std::bind(refused_answer_case, std::placeholders::_1, &c));
  }
}

awaitable<void> refused_answer_case(boost::asio::any_io_executor ex, const AnswerCase* c) {
  // A new World for each case gives it a store of its own, so a session left by an earlier case
  // cannot affect the count below.
  World w(ex);
  std::string id = w.store_recipe("notes.yaml", kStoredRecipe);
  Served served(ex, w.shared->services);
  Json answering = kAnswering;
    co_await served.initialize(answering);
  Json meta{{"recipeId", id}};
  Json asked = co_await request_with_recipe(served, w, meta);
  EXPECT_EQ(asked["method"], kRecipeParamsMethod) << asked.dump();
  // Without a scope id the request holds only the session and the parameters.
  EXPECT_EQ(keys_of(asked["params"]), (std::vector<std::string>{"sessionId", "parameters"}));
  Json answer = co_await answer_request(served, asked, c->answer);
  // Id 1 belongs to session/new, so the failure is reported on the client's original call.
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["error"], c->expected_error) << answer.dump();
  // The row exists while the agent waits for the values, so an empty list here means that it was
  // removed again after the refusal.
  auto left = co_await w.sessions();
  EXPECT_TRUE(left.empty());
  co_await finish(served);
}

TEST(NewSessionRecipe, AClientThatCannotAnswerGetsNoSessionWhenAValueIsNeeded) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = w.store_recipe("notes.yaml", kStoredRecipe);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    // "version" has no default: no request goes out, and the session is refused.
    Json by_id = new_session_params(w, Json{{"recipeId", id}});
    // The call's first reply is already the refusal. Its text names the missing capability, so it
    // differs from the error for a submitted form that lacks a value.
    Json refused = co_await served.call(1, "session/new", by_id);
    EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
    EXPECT_EQ(refused["error"]["data"], "recipe requires parameters but the client does not support recipeParameterRequests");
    auto left = co_await w.sessions();
    EXPECT_TRUE(left.empty());
    co_await finish(served);
  });
}

// The counterpart of the refusal above: the same kind of client, but the only parameter has the
// default "build", so the recipe can be rendered without a question.
TEST(NewSessionRecipe, AClientThatCannotAnswerGetsASessionWhenEveryValueHasADefault) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    // The next message is the answer itself: nothing was asked.
    Json by_link = new_session_params(w, Json{{"recipeDeeplink", recipe::encode_recipe_deeplink(shared_recipe())}});
    Json created = co_await served.call(2, "session/new", by_link);
    EXPECT_EQ(created["id"], 2) << created.dump();
    EXPECT_EQ(created["result"]["_meta"]["recipe"]["instructions"], "Tidy the build directory.") << created.dump();
    co_await finish(served);
  });
}

// A default does not suppress the question for a client that can answer. The submitted "dist" then
// has to win over the default "build".
TEST(NewSessionRecipe, AClientThatCanAnswerIsAskedEvenWhenEveryValueHasADefault) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    Json answering = kAnswering;
    co_await served.initialize(answering);
    Json meta{{"recipeDeeplink", recipe::encode_recipe_deeplink(shared_recipe())}};
    Json asked = co_await request_with_recipe(served, w, meta);
    EXPECT_EQ(asked["method"], kRecipeParamsMethod) << asked.dump();
    Json submit{{"action", "submit"}, {"values", {{"target", "dist"}}}};
    Json answer = co_await answer_request(served, asked, submit);
    EXPECT_EQ(answer["result"]["_meta"]["recipe"]["instructions"], "Tidy the dist directory.") << answer.dump();
    co_await finish(served);
  });
}

// Just the code and the data of the error are compared; the message is not.
struct BadRecipeCase {
  std::string label;
  Json meta;
  int code;
  Json data;
};

awaitable<void> refused_recipe_case(boost::asio::any_io_executor ex, const BadRecipeCase* c);

TEST(NewSessionRecipe, RecipesThatCannotBeFoundOrReadAreRefusedBeforeTheRowExists) {
  // Adds a placeholder, owner, that the parameter list does not define. The expected error names
  // owner alone, since target is still defined.
  recipe::Recipe undefined = shared_recipe();
  undefined.instructions = "Tidy {{ target }} for {{ owner }}.";
  recipe::Recipe empty = shared_recipe();
  // shared_recipe sets no prompt, so dropping the instructions leaves the recipe with neither of
  // the two.
  empty.instructions.reset();
  // The deeplink and the id fail in different ways: a wrong type, text that cannot be decoded, a
  // recipe that fails validation, and an id that matches nothing. The last case has two faults,
  // recipe and title, and fixes which of them is reported.
  const std::vector<BadRecipeCase> cases = {
      {"a link that does not decode", Json{{"recipeDeeplink", "%%%not a link"}}, -32602,
       "recipeDeeplink: Failed to decode recipe deeplink"},
      {"a link that is not text", Json{{"recipeDeeplink", 5}}, -32602, "recipeDeeplink must be a string"},
      {"an id that is not text", Json{{"recipeId", Json::array()}}, -32602, "recipeId must be a string"},
      {"a linked recipe with a variable nobody defines",
       Json{{"recipeDeeplink", recipe::encode_recipe_deeplink(undefined)}}, -32602,
       "recipe: Missing definitions for parameters in the recipe file: owner."},
      {"a linked recipe without instructions or prompt", Json{{"recipeDeeplink", recipe::encode_recipe_deeplink(empty)}},
       -32602, "recipe: Recipe must specify at least one of `instructions` or `prompt`."},
      {"an unknown id", Json{{"recipeId", "00000000000000ff"}}, -32602, "recipe not found: 00000000000000ff"},
      {"a recipe error comes before a bad title", Json{{"recipeId", "nope"}, {"sessionTitle", 3}}, -32602,
       "recipe not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io(std::bind(refused_recipe_case, std::placeholders::_1, &c));
  }
}

awaitable<void> refused_recipe_case(boost::asio::any_io_executor ex, const BadRecipeCase* c) {
  World w(ex);
  Served served(ex, w.shared->services);
  // The client can answer requests, so these refusals also show that a broken recipe is rejected
  // before any question is sent.
  Json answering = kAnswering;
    co_await served.initialize(answering);
  Json params = new_session_params(w, c->meta);
  Json answer = co_await served.call(1, "session/new", params);
  EXPECT_EQ(answer["error"]["code"], c->code) << answer.dump();
  EXPECT_EQ(answer["error"]["data"], c->data) << answer.dump();
  // The store must hold no row once the error has been sent.
  auto left = co_await w.sessions();
  EXPECT_TRUE(left.empty());
  co_await finish(served);
}

// Values are checked just for a submit: the cancel below carries the number 2 and is accepted,
// while the same values with "submit" are refused. The other refused inputs are an array, an
// unknown action and a missing action.
TEST(RecipeParamsRecords, TheAnswerIsReadStrictly) {
  auto submitted = decode_recipe_params_response(Json{{"action", "submit"}, {"values", {{"a", "1"}}}});
  // Stops the test before the dereferences below. This is a plain function, not a coroutine, so
  // ASSERT is allowed.
  ASSERT_TRUE(submitted.has_value());
  EXPECT_EQ(submitted->action, RecipeParamsAction::Submit);
  EXPECT_EQ(submitted->values, (std::map<std::string, std::string>{{"a", "1"}}));
  auto cancelled = decode_recipe_params_response(Json{{"action", "cancel"}, {"values", {{"a", 2}}}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->action, RecipeParamsAction::Cancel);
  for (const Json& bad : {Json::array(), Json{{"action", "later"}}, Json{{"values", Json::object()}},
                          Json{{"action", "submit"}, {"values", {{"a", 2}}}}}) {
    EXPECT_FALSE(decode_recipe_params_response(bad).has_value()) << bad.dump();
  }
  // The data is an object with a reason, unlike the plain strings of the other refusals, so a
  // client can recognize a cancel without matching on prose.
  EXPECT_EQ(recipe_params_cancelled_error().data, (Json{{"reason", "recipe_params_cancelled"}}));
}

}  // namespace
}  // namespace zelvo::acp
