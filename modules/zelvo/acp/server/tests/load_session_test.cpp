/*
 * Exercises loading a stored session over an ACP connection, from the replay of its history to the
 * resumption of work that was cut short. Most tests build a World, store a conversation in it,
 * open a Served connection on the same services, send session/load and compare the exact order of
 * messages the client gets. The store, the scripted provider and the active-run registry are
 * shared between the test and the server, so a test can prepare a state before the load and
 * inspect it afterwards. A successful load is followed by two setup notifications, which have to
 * be read before the connection is closed. The last tests call the provider-side resume and the
 * error mapping directly, without a connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversation_builders.hpp"
#include "served_agent.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/load_session/interrupted_work.hpp"
#include "zelvo/acp/server/load_session/load_session.hpp"
#include "zelvo/acp/server/load_session/provider_resume.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::confirmation_answered;
using acp_testing::confirmation_asked;
using acp_testing::Json;
using acp_testing::message_of;
using acp_testing::Served;
using acp_testing::SharedServices;
using acp_testing::text;
using acp_testing::tool_request;
using boost::asio::awaitable;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// The session default before anything is stored. The stored sessions below name their own provider
// and model, which is how one of them can point at "broken" while this still says alpha.
constexpr std::string_view kConfigured = "ZELVO_PROVIDER: alpha\nZELVO_MODEL: model-a\n";

// A coroutine that takes the pointer by value, so its frame owns a reference of its own. The
// registry lambda that calls it is an ordinary function, and nothing in a suspended creation
// points back into that lambda's captures.
providers::ProviderCreation hand_out(std::shared_ptr<pt::Provider> provider) { co_return provider; }
providers::ProviderCreation cannot_start() { co_return std::unexpected(std::string("cannot start the provider")); }

// A store, a registry whose "alpha" always hands out one scripted provider (and whose "broken"
// cannot be built), and the model inventory the session options are read from.
struct World {
  // Declared before `shared`, whose initializer already uses dir.path(). Members are destroyed in
  // reverse order, so the directory object also outlives this struct's hold on the services that
  // write into it.
  zelvo_testing::TempDir dir;
  std::shared_ptr<SharedServices> shared;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  // The registry's constructor lambda hands out this same object, so what a test scripts here is
  // what the server's session uses, and the provider sessions the server loads can be read back
  // from here.
  std::shared_ptr<test_support::ScriptedProvider> alpha = std::make_shared<test_support::ScriptedProvider>("alpha");
  std::shared_ptr<const SharedServerState> state;

  // Builds from the bottom up: the config file and the registry come first because the provider
  // manager is made from both, then the permission chain, which needs that manager, and last the
  // server state over the same store.
  explicit World(const boost::asio::any_io_executor& ex)
      : shared(std::make_shared<SharedServices>(ex, dir.path() / "data")) {
    shared->sandbox.write_config(kConfigured);
    // A load refuses a working directory that does not exist, so the project has to be on disk
    // before any session in it is loaded.
    std::filesystem::create_directories(project());
    providers::ProviderRegistryEntry entry;
    entry.metadata.name = "alpha";
    entry.identity_resolver = std::make_shared<const providers::IdentityResolverFn>(
        []() -> std::expected<providers::InventoryIdentityInputs, std::string> {
          return providers::InventoryIdentityInputs{"alpha", "alpha", {{"endpoint", "https://alpha.example"}}, {}};
        });
    entry.configured_check = std::make_shared<const std::function<bool()>>([] { return true; });
    // A local copy lets the lambda capture the shared pointer by value. Using the member directly
    // would capture `this`, and the registry entry would then depend on the World staying alive.
    auto provider = alpha;
    entry.constructor = [provider](auto&&...) { return hand_out(provider); };
    registry->insert_entry(std::move(entry));
    // Gets neither an identity resolver nor a configured check. Only its constructor matters to
    // the tests: the name is found in the registry, and the failure comes when the provider is
    // created.
    providers::ProviderRegistryEntry broken;
    broken.metadata.name = "broken";
    broken.constructor = [](auto&&...) { return cannot_start(); };
    registry->insert_entry(std::move(broken));
    auto& services = *shared->services;
    // Replaces the manager so that providers are looked up in the registry filled above, while
    // sessions still come from the store the services already use.
    services.provider_manager =
        std::make_shared<agents::ProviderManager>(services.store, shared->sandbox.config(), registry);
    services.disable_session_naming = true;
    // What a resumed turn's tool calls are checked against.
    auto permissions = config::ToolPermissionStore::open(shared->sandbox.root() / "config");
    // EXPECT rather than ASSERT, because ASSERT_* returns from the enclosing function with a plain
    // return, which neither a constructor nor a coroutine accepts. That is why the coroutines
    // below follow a failed EXPECT with an `if` or a co_return of their own.
    EXPECT_TRUE(permissions.has_value());
    if (permissions) {
      services.inspection_chain = agents::new_tool_inspection_chain({}, *permissions, services.provider_manager);
    }

    auto server_state = std::make_shared<ServerState>();
    // The same store the services hold. With a separate one, an id made by stored_session would be
    // unknown to the server.
    server_state->store = services.store;
    server_state->inventory = std::make_shared<const providers::ProviderInventory>(
        services.store, shared->sandbox.config_handle());
    auto shared_state = std::make_shared<SharedServerState>();
    // Both state objects are filled through non-const pointers and only then moved into place.
    // `state` points to const, so nothing can be set through it after this constructor.
    shared_state->server_state = std::move(server_state);
    state = std::move(shared_state);
  }

  std::filesystem::path project() const { return dir.path() / "project"; }
  agents::AgentServices& services() { return *shared->services; }

  // A stored session of `type` in the project directory, with `provider` and the model
  // "model-a", holding `conversation`.
  awaitable<std::string> stored_session(std::vector<pt::Message> conversation, std::string provider = "alpha",
                                        session::SessionType type = session::SessionType::Acp) {
    // The Auto mode given here is what the replay test later reads back as currentModeId "auto" in
    // the load's answer.
    auto created = co_await session::create_session(*services().store, project(), "Loaded", type,
                                                    config::ZelvoMode::Auto);
    EXPECT_TRUE(created.has_value());
    // An empty id tells the caller that no session exists. The failed expectation above has
    // already marked the test, so the steps that need created->id are skipped instead of
    // dereferencing an error.
    if (!created) co_return std::string();
    auto update = session::new_session_update(services().store, created->id);
    update = session::session_update_provider_name(std::move(update), std::move(provider));
    update = session::session_update_model_config(std::move(update), pt::bare_model_config("model-a"));
    auto applied = co_await session::apply_session_update(std::move(update));
    EXPECT_TRUE(applied.has_value());
    // Writes the messages in a step separate from the provider and model. The message metadata is
    // kept as given, so a provider session id such as "ps-7" reaches the load.
    auto replaced = co_await session::replace_conversation(*services().store, created->id, conversation);
    EXPECT_TRUE(replaced.has_value());
    co_return created->id;
  }
};

Json load_params(const std::string& session_id, std::string cwd, Json meta = nullptr) {
  Json params{{"sessionId", session_id}, {"cwd", std::move(cwd)}, {"mcpServers", Json::array()}};
  // A null `meta` leaves the key out altogether, which is the request of a client that asks for no
  // tail. Passing {"replayTail", 1} puts that object under "_meta".
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  return params;
}

// "<sessionUpdate>" for session/update notifications ("<kind>:<text>" for text chunks), the
// method for other notifications and requests, "answer" for the answer to `id`.
std::string label(const Json& message, int id) {
  // The check for "method" matters because each side numbers its own requests: a request from the
  // server may carry the same id as ours. With id 1, {"id":1,"result":...} is "answer", whereas a
  // permission request with id 1 is labelled by its method.
  if (message.contains("id") && message["id"] == id && !message.contains("method")) return "answer";
  const std::string method = message.value("method", "?");
  if (method != "session/update") return method;
  const Json& update = message["params"]["update"];
  std::string kind = update.value("sessionUpdate", "?");
  // Only text content is appended, so a user text "second" gives "user_message_chunk:second". A
  // tool_call has no text object here and stays a bare kind, which keeps the expected lists short.
  if (update.contains("content") && update["content"].is_object() && update["content"]["type"] == "text") {
    return kind + ":" + update["content"]["text"].get<std::string>();
  }
  return kind;
}

// Sends session/load as request `id` and gives what the client received up to and including the
// answer, which comes last.
awaitable<std::vector<Json>> load(Served& served, int id, Json params) {
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/load"}, {"params", std::move(params)}};
  co_await served.send(request);
  std::vector<Json> received;
  // The bound keeps a load that is never answered from reading without end. After 64 messages the
  // list is returned as it is, and the caller's check of the last element then fails.
  for (int guard = 0; guard < 64; ++guard) {
    Json next = co_await served.receive();
    // Stored before the test for the answer, so that callers can take the answer from back() and
    // what came ahead of it from the front.
    received.push_back(next);
    if (label(next, id) == "answer" || next.is_null()) break;
  }
  co_return received;
}

// Keeps one label per message in order of arrival, so a comparison with an expected list checks
// order and count together and leaves no room for an extra notification.
std::vector<std::string> labels(const std::vector<Json>& messages, int id) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(label(m, id));
  return out;
}

// The active-run id a session_info_update carries: a text, or null when no run is active.
Json active_run_of(const Json& message) { return message["params"]["update"]["_meta"]["zelvo"]["activeRunId"]; }

// Fails unless the next message is the answer to a fresh request: nothing else is pending.
awaitable<void> expect_nothing_more(Served& served) {
  // The content of the answer is not examined, only its id, so the method may well be refused. The
  // id 999 is far from those the tests use for their loads, and an earlier leftover message cannot
  // pass for it.
  Json probe{{"methodId", "x"}};
  Json answer = co_await served.call(999, "authenticate", probe);
  EXPECT_EQ(answer["id"], 999) << answer.dump();
}

// The two setup notifications that follow a load's answer; the connection must not close before
// they are out, or the load's work is cut short.
awaitable<void> receive_setup(Served& served) {
  // The order is part of the check: usage first, then the commands. Both labels are taken with id
  // -1, which no request here uses, since neither message may be an answer.
  Json usage = co_await served.receive();
  EXPECT_EQ(label(usage, -1), "usage_update") << usage.dump();
  Json commands = co_await served.receive();
  EXPECT_EQ(label(commands, -1), "available_commands_update") << commands.dump();
}

std::vector<pt::Message> four_messages() {
  // The only one of the four with an inference record. The later reply "m-4" has none, so finding
  // "ps-7" means searching back past the newest messages to the newest one that carries a record.
  auto first_reply = message_of(pt::Role::Assistant, 2, {text("reply one")}, "m-2");
  first_reply.metadata.inference = pt::InferenceMetadata{"alpha", "model-a", std::nullopt, "ps-7"};
  return {message_of(pt::Role::User, 1, {text("first")}, "m-1"), first_reply,
          message_of(pt::Role::User, 3, {text("second")}, "m-3"),
          message_of(pt::Role::Assistant, 4, {text("reply two")}, "m-4")};
}

TEST(LoadSession, ReplaysTheHistoryThenAnswersThenSendsTheSetup) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(four_messages());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();

    // A tail of 1 still replays two messages. Counting back one message lands on "reply two", and
    // the start then moves to "second", the user message that opened that turn. The two messages
    // before it, m-1 and m-2, are the replaySkipped count of 2.
    Json tail{{"replayTail", 1}};
    Json params_1 = load_params(id, w.project().string(), tail);
    auto got = co_await load(served, 1, params_1);
    EXPECT_EQ(labels(got, 1),
              (std::vector<std::string>{"user_message_chunk:second", "agent_message_chunk:reply two", "answer"}))
        << "the replay starts at the user message that opened the last turn";
    // load puts the answer last, so back() is the answer whatever was replayed before it.
    const Json& result = got.back()["result"];
    EXPECT_EQ(result["modes"]["currentModeId"], "auto") << got.back().dump();
    EXPECT_EQ(result["modes"]["availableModes"].size(), 4u);
    EXPECT_TRUE(result["configOptions"].is_array() && !result["configOptions"].empty()) << got.back().dump();
    EXPECT_EQ(result["_meta"], (Json{{"extensionResults", Json::array()},
                                     {"workingDir", w.project().string()},
                                     {"replaySkipped", 2}}));
    // The setup of the session follows the answer.
    co_await receive_setup(served);
    // The provider took the provider-side session up again.
    EXPECT_EQ(w.alpha->loaded_sessions(), std::vector<std::string>{"ps-7"});

    // The whole history without a tail, and no count of skipped messages.
    Json params_2 = load_params(id, w.project().string());
    auto whole = co_await load(served, 2, params_2);
    // Four text chunks, one for each stored message, and the answer make five.
    EXPECT_EQ(labels(whole, 2).size(), 5u);
    EXPECT_EQ(label(whole.front(), 2), "user_message_chunk:first");
    // Compares the whole object, so a replaySkipped key, even one with the value 0, would fail
    // here.
    EXPECT_EQ(whole.back()["result"]["_meta"],
              (Json{{"extensionResults", Json::array()}, {"workingDir", w.project().string()}}));
    co_await receive_setup(served);
    co_await expect_nothing_more(served);
    co_await served.close();
  });
}

TEST(LoadSession, RefusalsComeBeforeAnythingIsSent) {
  struct Case {
    // Each case breaks one condition only. The code and the data text together show which check
    // refused the load, since two of the cases share the code -32602.
    std::string label;
    bool known;
    std::string cwd;  // relative to the project when it begins with '/'; else as it stands
    int code;
    std::string data;  // "<id>" stands for the session id
  };
  const std::vector<Case> cases = {
      {"an id the store does not know", false, "/", -32002, "Session not found: <id>"},
      {"a relative working directory", true, "project", -32602, "cwd must be an absolute path"},
      {"a working directory that does not exist", true, "/missing", -32602, "invalid directory path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io([&c](boost::asio::any_io_executor ex) -> awaitable<void> {
      World w(ex);
      // An id that was never stored. Only the cases with `known` set replace it, so the first case
      // expects "Session not found: 20260101_404".
      std::string id = "20260101_404";
      if (c.known) id = co_await w.stored_session(four_messages());
      Served served(ex, w.shared->services, true, w.state);
      co_await served.initialize();
      // Turns the case's short form into a path. "/" becomes the project path plus a slash, which
      // the next line strips to give the valid directory; "/missing" becomes a path below the
      // project that was never created; "project" stays relative.
      std::string cwd = c.cwd.starts_with('/') ? (w.project().string() + c.cwd) : c.cwd;
      if (cwd.ends_with('/')) cwd.pop_back();
      Json params_3 = load_params(id, cwd);
      auto got = co_await load(served, 1, params_3);
      // The session in the two known cases has four messages to replay, so a size of 1 shows that
      // the directory is checked before the replay begins.
      EXPECT_EQ(got.size(), 1u) << "nothing comes before the answer";
      std::string data = c.data;
      if (auto at = data.find("<id>"); at != std::string::npos) data.replace(at, 4, id);
      EXPECT_EQ(got.back()["error"]["code"], c.code) << got.back().dump();
      EXPECT_EQ(got.back()["error"]["data"], data) << got.back().dump();
      co_await expect_nothing_more(served);
      co_await served.close();
    });
  }
}

TEST(LoadSession, AProviderThatCannotBeHadFailsTheLoadAfterTheReplay) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::vector<pt::Message> conversation = {message_of(pt::Role::User, 1, {text("hello")})};
    // The session is valid in itself and its history can be read; only the provider it names fails
    // to start. That separates this failure from the refusals, which happen before the first
    // chunk.
    std::string id = co_await w.stored_session(conversation, "broken");
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json params_4 = load_params(id, w.project().string());
    auto got = co_await load(served, 1, params_4);
    EXPECT_EQ(labels(got, 1), (std::vector<std::string>{"user_message_chunk:hello", "answer"}));
    const Json& error = got.back()["error"];
    EXPECT_EQ(error["code"], -32603) << got.back().dump();
    // Only the prefix is compared, because the text of the underlying cause follows it.
    EXPECT_TRUE(error["data"].is_string() &&
                error["data"].get<std::string>().starts_with("Failed to get provider while loading ACP session: "))
        << got.back().dump();
    // A failed load sends no usage or command notifications. This is why receive_setup is not
    // called on this path, where it would wait for messages that do not come.
    co_await expect_nothing_more(served);
    co_await served.close();
  });
}

// One stored recipe is loaded with different user values. `instructions` chooses the expected
// outcome as well as the text: a value means the load succeeds and renders it, none means it is
// refused.
struct RecipeCase {
  std::string label;
  std::optional<std::map<std::string, std::string>> values;
  std::optional<std::string> instructions;  // as answered and stored; none: the load is refused
};

// Takes the case by pointer, so the frame holds only an address. The case has to stay alive until
// the coroutine ends, which the test's local vector provides while run_io runs.
awaitable<void> recipe_case(boost::asio::any_io_executor ex, const RecipeCase* c) {
  World w(ex);
  std::vector<pt::Message> conversation = {message_of(pt::Role::User, 1, {text("hello")})};
  std::string id = co_await w.stored_session(conversation);
  recipe::Recipe stored;
  stored.title = "Tidy";
  stored.description = "Tidies a directory";
  stored.instructions = "Tidy the {{ target }} directory.";
  recipe::RecipeParameter target;
  target.key = "target";
  // Required, and given no value of its own here, so leaving out the user's value has to be an
  // error instead of rendering an empty name.
  target.requirement = recipe::RecipeParameterRequirement::Required;
  target.description = "which directory";
  stored.parameters = std::vector<recipe::RecipeParameter>{target};
  auto update = session::new_session_update(w.services().store, id);
  update = session::session_update_recipe(std::move(update), stored);
  // No values at all are stored as an absent map, not as an empty one. This is the state that
  // leads to "missing required parameters: target".
  update = session::session_update_user_recipe_values(std::move(update), c->values);
  auto applied = co_await session::apply_session_update(std::move(update));
  EXPECT_TRUE(applied.has_value());

  Served served(ex, w.shared->services, true, w.state);
  co_await served.initialize();
  Json params = load_params(id, w.project().string());
  auto got = co_await load(served, 1, params);
  // Reads the session again from the store, because the rendered text must be saved as well as
  // answered. With target = "src", "Tidy the {{ target }} directory." becomes "Tidy the src
  // directory." in both places.
  auto after = co_await session::get_session(*w.services().store, id, false);
  EXPECT_TRUE(after && after->recipe);
  if (c->instructions) {
    EXPECT_EQ(got.back()["result"]["_meta"]["recipe"]["instructions"], *c->instructions) << got.back().dump();
    EXPECT_EQ(got.back()["result"]["_meta"]["userRecipeValues"], (Json{{"target", "src"}})) << got.back().dump();
    if (after && after->recipe) {
      EXPECT_EQ(after->recipe->instructions, c->instructions);
    }
    // Only the success branch reads the setup, as a refused load is followed by none.
    co_await receive_setup(served);
  } else {
    EXPECT_EQ(got.back()["error"]["code"], -32602) << got.back().dump();
    EXPECT_EQ(got.back()["error"]["data"], "recipe: missing required parameters: target") << got.back().dump();
    if (after && after->recipe) {
      EXPECT_EQ(after->recipe->instructions, stored.instructions) << "the stored recipe is left as it was";
    }
  }
  co_await served.close();
}

TEST(LoadSession, AStoredRecipeWithTemplatesIsRenderedWithTheUsersValues) {
  const std::vector<RecipeCase> cases = {
      {"the user's value fills the template", std::map<std::string, std::string>{{"target", "src"}},
       "Tidy the src directory."},
      {"a required parameter without a value", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io([&c](boost::asio::any_io_executor ex) { return recipe_case(ex, &c); });
  }
}

// The latest turn asked to confirm t1 and the user allowed it, but the call never ran.
std::vector<pt::Message> confirmed_but_not_run() {
  auto answer = message_of(pt::Role::User, 3, {confirmation_answered("t1")});
  // A hidden answer is left out of the replay. The tests that load this conversation therefore
  // expect one user chunk and one tool_call, with nothing for this third message.
  answer.metadata.user_visible = false;
  return {message_of(pt::Role::User, 1, {text("list the files")}),
          message_of(pt::Role::Assistant, 2,
                     {tool_request("t1", "developer__shell", Json{{"command", "ls"}}),
                      confirmation_asked("t1", "developer__shell")}),
          answer};
}

// The latest turn still waits for the user's answer about t1.
std::vector<pt::Message> waiting_for_confirmation() {
  // The same request and question as in the conversation above, without the answer. That missing
  // message alone moves t1 from "confirmed, still to run" to "pending".
  return {message_of(pt::Role::User, 1, {text("list the files")}),
          message_of(pt::Role::Assistant, 2,
                     {tool_request("t1", "developer__shell", Json{{"command", "ls"}}),
                      confirmation_asked("t1", "developer__shell")})};
}

TEST(InterruptedToolWork, FindsWaitingConfirmationsAndConfirmedCallsOfTheLatestTurn) {
  auto answered_elsewhere = waiting_for_confirmation();
  // A tool response for t1 settles the question even though no confirmation answer was ever
  // stored, so the call must neither be asked about again nor run again.
  answered_elsewhere.push_back(message_of(pt::Role::User, 3, {acp_testing::tool_response("t1", "ran")}));
  auto older_turn = waiting_for_confirmation();
  // A new user text opens a later turn. The unanswered question now belongs to an earlier one and
  // is dropped, although t1 still has no response.
  older_turn.push_back(message_of(pt::Role::User, 3, {text("never mind")}));
  struct Case {
    const char* label;
    std::optional<session::Conversation> conversation;
    // `pending` counts the questions still waiting for the user, while `resume` says whether there
    // is anything to continue. They differ for a confirmed call that never ran: nothing is left to
    // ask, so 0, yet the turn has to go on, so true.
    std::size_t pending;
    bool resume;
  };
  const std::vector<Case> cases = {
      {"no conversation", std::nullopt, 0, false},
      {"a confirmation waiting", waiting_for_confirmation(), 1, true},
      {"a confirmed call that never ran", confirmed_but_not_run(), 0, true},
      {"a confirmation whose call has a response", answered_elsewhere, 0, false},
      {"a confirmation before the latest turn", older_turn, 0, false},
  };
  for (const auto& c : cases) {
    auto work = interrupted_tool_work(c.conversation);
    EXPECT_EQ(work.pending.size(), c.pending) << c.label;
    EXPECT_EQ(work.resume, c.resume) << c.label;
  }
  EXPECT_EQ(interrupted_tool_work(waiting_for_confirmation()).pending.at(0).id, "t1");
  const std::string run = new_resume_run_id();
  // The prefix "resume_" takes 7 of the 43 characters and leaves 36 for the part that follows it.
  EXPECT_EQ(run.size(), 43u);
  EXPECT_TRUE(run.starts_with("resume_")) << run;
}

// Reads until the client has been told that the session has no active run and, when `setup`,
// has got the setup that follows a load's answer (at most `limit` messages); true when both came.
// Closing the connection before the setup has gone out would cut the load's work short.
awaitable<bool> drain_until_no_run(Served& served, std::vector<Json>& seen, bool setup = true, int limit = 32) {
  // The label is tested first on purpose. active_run_of indexes a const object, which cannot add
  // missing keys, so it may be applied only to a message known to be a session_info_update.
  auto cleared = [](const Json& m) { return label(m, -1) == "session_info_update" && active_run_of(m).is_null(); };
  auto set_up = [](const Json& m) { return label(m, -1) == "available_commands_update"; };
  // Messages already read by load are searched before anything new is received. The resumed turn
  // runs beside the load, so its clearing notice may have arrived ahead of the answer, and waiting
  // for a second one would hang.
  bool no_run = std::any_of(seen.begin(), seen.end(), cleared);
  // available_commands_update is the later of the two setup notifications, so seeing it means that
  // both are out. Without `setup` the condition counts as met from the start.
  bool commands = !setup || std::any_of(seen.begin(), seen.end(), set_up);
  for (int i = 0; i < limit && !(no_run && commands); ++i) {
    Json next = co_await served.receive();
    seen.push_back(next);
    no_run = no_run || cleared(next);
    commands = commands || set_up(next);
  }
  co_return no_run && commands;
}

TEST(LoadSession, AConfirmedCallThatNeverRanResumesAsARunOfItsOwn) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    // Queued before the load, because the resumed turn starts on its own and may ask the provider
    // for a reply before the test gets control back.
    w.alpha->push_text("all done");
    std::string id = co_await w.stored_session(confirmed_but_not_run());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json params_5 = load_params(id, w.project().string());
    auto got = co_await load(served, 1, params_5);
    auto seen = labels(got, 1);
    // A lower bound instead of an exact count, since messages of the resumed turn may fall between
    // the announcement and the answer. The first three positions are fixed and are the only ones
    // indexed; the size check has to come before them.
    EXPECT_GE(seen.size(), 4u);
    if (seen.size() < 4u) co_return;
    EXPECT_EQ(seen[0], "user_message_chunk:list the files");
    EXPECT_EQ(seen[1], "tool_call");
    EXPECT_EQ(seen[2], "session_info_update") << "the run is announced right after the replay";
    const Json run = active_run_of(got[2]);
    EXPECT_TRUE(run.is_string() && run.get<std::string>().starts_with("resume_") && run.get<std::string>().size() == 43)
        << got[2].dump();
    // The load itself succeeds whether or not the resumed turn has finished, so the run's end is
    // awaited separately below.
    EXPECT_TRUE(got.back().contains("result")) << got.back().dump();
    // The resumed turn runs on a task of its own and always ends by clearing the run.
    bool cleared = co_await drain_until_no_run(served, got);
    EXPECT_TRUE(cleared);
    // The notice and the registry are checked separately: a client could be told that no run is
    // active while the entry stayed behind and blocked later turns.
    EXPECT_FALSE(w.services().runtime->active_runs()->current_id(id).has_value());
    co_await served.close();
  });
}

TEST(LoadSession, AWaitingConfirmationIsAskedAgainOnTheResumedRun) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(waiting_for_confirmation());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json params = load_params(id, w.project().string());
    // Sent by hand instead of through load, which reads on until the answer and would take the
    // permission request along with the rest. Here the first three messages are read on their own,
    // and then whichever of the two outcomes comes.
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/load"}, {"params", params}};
    co_await served.send(request);
    std::vector<Json> got;
    for (int i = 0; i < 3; ++i) got.push_back(co_await served.receive());
    EXPECT_EQ(labels(got, 1), (std::vector<std::string>{"user_message_chunk:list the files", "tool_call",
                                                        "session_info_update"}));
    EXPECT_TRUE(active_run_of(got.back()).is_string()) << got.back().dump();

    // Next comes the question again; where questions cannot be put to the client yet, the load
    // fails instead, after ending the run it announced, and the resumed turn ends on its own.
    int cleared = 0;
    std::optional<Json> asked;
    std::optional<Json> answer;
    // Stops as soon as the question arrives. On the other path it needs both the answer and two
    // clearing notices, which may come in any order, so stopping at the answer could miss a
    // notice. The limit of 32 ends the loop if neither outcome occurs.
    for (int i = 0; i < 32 && !asked && !(answer && cleared >= 2); ++i) {
      Json next = co_await served.receive();
      if (next.value("method", "") == "session/request_permission") asked = next;
      if (label(next, 1) == "answer") answer = next;
      if (label(next, 1) == "session_info_update" && active_run_of(next).is_null()) ++cleared;
    }
    if (asked) {
      EXPECT_EQ((*asked)["params"]["sessionId"], id) << asked->dump();
      // The question must name the stored call, so that the client can connect it with the
      // tool_call it has just been sent in the replay.
      EXPECT_EQ((*asked)["params"]["toolCall"]["toolCallId"], "t1") << asked->dump();
    } else {
      EXPECT_TRUE(answer.has_value());
      if (answer) {
        EXPECT_EQ((*answer)["error"]["code"], -32603) << answer->dump();
      }
      EXPECT_EQ(cleared, 2) << "one by the load, one by the resumed turn";
      EXPECT_FALSE(w.services().runtime->active_runs()->current_id(id).has_value());
    }
    co_await served.close();
  });
}

TEST(LoadSession, ASessionWhoseTurnIsTakenFailsAfterAnnouncingAndClearingItsRun) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(waiting_for_confirmation());
    auto coordinator = w.services().confirmations().for_session(id);
    // Takes the session's turn before the load and keeps the result in a variable for the rest of
    // the test. The active-run registry stays empty, so the load gets as far as announcing a run
    // and is refused only when it tries to begin the turn.
    auto held = coordinator->try_begin_turn();
    EXPECT_TRUE(held.has_value());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json params_6 = load_params(id, w.project().string());
    auto got = co_await load(served, 1, params_6);
    // Two replayed messages, the run announced, the run cleared, then the error. The clearing has
    // to come before the answer, or the client would be left showing a run that does not exist.
    EXPECT_EQ(labels(got, 1), (std::vector<std::string>{"user_message_chunk:list the files", "tool_call",
                                                        "session_info_update", "session_info_update", "answer"}));
    if (got.size() == 5u) {
      EXPECT_TRUE(active_run_of(got[2]).is_string()) << got[2].dump();
      EXPECT_TRUE(active_run_of(got[3]).is_null()) << got[3].dump();
    }
    EXPECT_EQ(got.back()["error"]["code"], -32603) << got.back().dump();
    EXPECT_EQ(got.back()["error"]["data"], "Failed to resume pending tool confirmation: session already has an active turn");
    EXPECT_FALSE(w.services().runtime->active_runs()->current_id(id).has_value());
    // The failure is final: neither the setup notifications nor a second clearing notice follows
    // the answer.
    co_await expect_nothing_more(served);
    co_await served.close();
  });
}

TEST(ResumeInterruptedRun, NothingLeftToResumeEndsTheAnnouncedRunAtOnce) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    // The load saw a waiting confirmation, but by now the stored turn has its tool result.
    auto settled = waiting_for_confirmation();
    settled.push_back(message_of(pt::Role::User, 3, {acp_testing::tool_response("t1", "ran")}));
    std::string id = co_await w.stored_session(settled);
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    // Built from the conversation as it was before t1 got its result, while the store holds the
    // settled one. The call below thus receives an outdated list, which a load can also hold if
    // the turn is settled in between.
    auto seen_by_load = interrupted_tool_work(waiting_for_confirmation()).pending;
    // Called directly, without a session/load, so the only messages on the connection are the two
    // notices of the run itself.
    auto resumed = co_await resume_interrupted_run(served.agent, served.connection->context(), id, seen_by_load);
    // Finding nothing to do counts as success. The announcement has already gone out by then, so
    // the run must still be cleared for the client.
    EXPECT_TRUE(resumed.has_value());
    Json announced = co_await served.receive();
    EXPECT_TRUE(active_run_of(announced).is_string()) << announced.dump();
    Json cleared = co_await served.receive();
    EXPECT_TRUE(active_run_of(cleared).is_null()) << cleared.dump();
    EXPECT_FALSE(w.services().runtime->active_runs()->current_id(id).has_value());
    co_await expect_nothing_more(served);
    co_await served.close();
  });
}

// Both cases store the same waiting confirmation, which would be resumed for an ordinary session.
// Either the session's type or a run already under way has to prevent that without failing the
// load.
struct NoResumeCase {
  std::string label;
  session::SessionType type;
  bool running_turn;  // another turn of the session is running in the process
};

awaitable<void> no_resume_case(boost::asio::any_io_executor ex, const NoResumeCase* c) {
  World w(ex);
  std::string id = co_await w.stored_session(waiting_for_confirmation(), "alpha", c->type);
  auto& runs = *w.services().runtime->active_runs();
  if (c->running_turn) {
    // Registered before the load, as if another connection were in the middle of a turn. Such a
    // run makes the load skip the resume and succeed, whereas a turn taken at the coordinator or a
    // Live reservation makes the load fail.
    EXPECT_TRUE(runs.begin(id, "run_elsewhere", zelvo_common::CancellationToken()).has_value());
  }
  Served served(ex, w.shared->services, true, w.state);
  co_await served.initialize();
  Json params_7 = load_params(id, w.project().string());
  auto got = co_await load(served, 1, params_7);
  // No session_info_update appears: a resume that is skipped is not announced, so there is nothing
  // to clear either.
  EXPECT_EQ(labels(got, 1), (std::vector<std::string>{"user_message_chunk:list the files", "tool_call", "answer"}));
  EXPECT_TRUE(got.back().contains("result")) << got.back().dump();
  if (c->running_turn) {
    // The load must leave the other run's entry alone. The finish below returning true shows that
    // the run was still registered under its own id.
    EXPECT_EQ(runs.current_id(id), "run_elsewhere");
    EXPECT_TRUE(runs.finish(id, "run_elsewhere"));
  } else {
    EXPECT_FALSE(runs.current_id(id).has_value());
  }
  co_await receive_setup(served);
  co_await expect_nothing_more(served);
  co_await served.close();
}

TEST(LoadSession, InterruptedWorkIsNotResumedForASubAgentOrWhileATurnRuns) {
  const std::vector<NoResumeCase> cases = {
      {"a sub-agent session", session::SessionType::SubAgent, false},
      {"a turn of the session still running", session::SessionType::Acp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io([&c](boost::asio::any_io_executor ex) { return no_resume_case(ex, &c); });
  }
}

TEST(LoadSession, WhileLiveVoiceHoldsTheSessionTheResumeIsRefusedWithoutARunNotice) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(waiting_for_confirmation());
    auto& runs = *w.services().runtime->active_runs();
    // A reservation blocks the session without naming a run. The resume is refused before any
    // announcement, hence the missing session_info_update, and with -32602 instead of the -32603
    // of a turn that is already taken.
    EXPECT_TRUE(runs.reserve(id));
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json params_8 = load_params(id, w.project().string());
    auto got = co_await load(served, 1, params_8);
    EXPECT_EQ(labels(got, 1), (std::vector<std::string>{"user_message_chunk:list the files", "tool_call", "answer"}));
    EXPECT_EQ(got.back()["error"]["code"], -32602) << got.back().dump();
    EXPECT_EQ(got.back()["error"]["data"], "session already has an active Live run");
    // Undoes the reservation made above. No setup is read before closing, since the load was
    // refused.
    runs.release_reservation(id);
    co_await served.close();
  });
}

TEST(LoadSession, TwoConnectionsLoadOneSessionAndBothHoldIt) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(four_messages());
    Served first(ex, w.shared->services, true, w.state);
    Served second(ex, w.shared->services, true, w.state);
    co_await first.initialize();
    co_await second.initialize();
    Json params_9 = load_params(id, w.project().string());
    auto by_first = co_await load(first, 1, params_9);
    Json params_10 = load_params(id, w.project().string());
    // The second load is sent while the setup messages of the first connection are still unread.
    // Both use request id 1, which is no conflict because ids belong to a connection.
    auto by_second = co_await load(second, 1, params_10);
    EXPECT_EQ(labels(by_first, 1), labels(by_second, 1)) << "each client is sent the whole history";
    EXPECT_EQ(labels(by_second, 1).size(), 5u);
    EXPECT_TRUE(by_second.back().contains("result")) << by_second.back().dump();
    // Checked after both loads, so it shows that the second connection was added to the session's
    // entry and did not replace the first.
    EXPECT_TRUE(w.services().runtime->entry_matches(id, first.agent->connection_key()));
    EXPECT_TRUE(w.services().runtime->entry_matches(id, second.agent->connection_key()));
    co_await receive_setup(first);
    co_await receive_setup(second);
    co_await first.close();
    co_await second.close();
  });
}

TEST(LoadSession, ASessionClosedOnTheConnectionIsReopenedOnlyByALoadThatSucceeds) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(four_messages());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json close{{"sessionId", id}};
    Json closed = co_await served.call(1, "session/close", close);
    EXPECT_TRUE(closed.contains("result")) << closed.dump();
    bool is_closed = co_await is_session_closed(*served.agent, id);
    EXPECT_TRUE(is_closed);

    // A relative path is refused by the early checks, before any replay. This is the cheapest way
    // to get a failed load for a session that exists.
    Json params_11 = load_params(id, "relative");

    auto failed = co_await load(served, 2, params_11);
    EXPECT_TRUE(failed.back().contains("error"));
    // Asked again between the two loads. Without this check, a failed load that reopened the
    // session would go unnoticed, because the successful one below reopens it anyway.
    is_closed = co_await is_session_closed(*served.agent, id);
    EXPECT_TRUE(is_closed) << "a failed load leaves the session closed";

    Json params_12 = load_params(id, w.project().string());

    auto loaded = co_await load(served, 3, params_12);
    EXPECT_TRUE(loaded.back().contains("result")) << loaded.back().dump();
    is_closed = co_await is_session_closed(*served.agent, id);
    EXPECT_FALSE(is_closed);
    co_await receive_setup(served);
    co_await served.close();
  });
}

TEST(LoadSession, AClosedSessionWithInterruptedToolWorkReopensAndResumesIt) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    w.alpha->push_text("all done");
    std::string id = co_await w.stored_session(confirmed_but_not_run());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json close{{"sessionId", id}};
    // Closing first leaves the stored messages in place, so the confirmed call that never ran is
    // still found when the session is loaded again.
    Json closed = co_await served.call(1, "session/close", close);
    EXPECT_TRUE(closed.contains("result")) << closed.dump();

    Json params = load_params(id, w.project().string());
    auto got = co_await load(served, 2, params);
    EXPECT_TRUE(got.back().contains("result")) << got.back().dump();
    bool is_closed = co_await is_session_closed(*served.agent, id);
    EXPECT_FALSE(is_closed);
    // A JSON pointer is used because the search covers every received message, the answer
    // included. contains() is simply false where the path is missing, so no label has to be
    // checked first.
    const Json::json_pointer run_id("/params/update/_meta/zelvo/activeRunId");
    bool announced =
        std::any_of(got.begin(), got.end(), [&](const Json& m) { return m.contains(run_id) && m.at(run_id).is_string(); });
    EXPECT_TRUE(announced) << "the interrupted call resumes as a run of its own";
    // `got` is handed over with the messages already read, so a clearing notice that came before
    // the answer is still counted.
    bool cleared = co_await drain_until_no_run(served, got);
    EXPECT_TRUE(cleared);
    co_await served.close();
  });
}

TEST(LoadSession, AClosedSessionWhoseResumeFailsStaysClosed) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    std::string id = co_await w.stored_session(waiting_for_confirmation());
    Served served(ex, w.shared->services, true, w.state);
    co_await served.initialize();
    Json close{{"sessionId", id}};
    Json closed = co_await served.call(1, "session/close", close);
    EXPECT_TRUE(closed.contains("result")) << closed.dump();
    // The turn is taken elsewhere, so the waiting confirmation cannot be resumed.
    auto coordinator = w.services().confirmations().for_session(id);
    // Taken after the close and before the load. The history and the provider are fine, so the
    // load fails only at its resume step, much later than the relative path in the test above.
    auto held = coordinator->try_begin_turn();
    EXPECT_TRUE(held.has_value());

    Json params = load_params(id, w.project().string());
    auto got = co_await load(served, 2, params);
    EXPECT_EQ(got.back()["error"]["data"], "Failed to resume pending tool confirmation: session already has an active turn")
        << got.back().dump();
    bool is_closed = co_await is_session_closed(*served.agent, id);
    // Covers the late failure: the session counts as open again only when the whole load has
    // succeeded, the resume included.
    EXPECT_TRUE(is_closed) << "a failed load leaves the session closed";
    co_await served.close();
  });
}

// --- the provider-side session ------------------------------------------------------------------

pt::Message replied_by(std::string provider, std::optional<std::string> provider_session, std::int64_t created) {
  auto m = message_of(pt::Role::Assistant, created, {text("r")});
  // The provider name and its session id travel in the same record, which lets the resume check
  // that the id belongs to the provider now in use. An absent `provider_session` stands for a
  // reply that left no session to take up.
  m.metadata.inference = pt::InferenceMetadata{std::move(provider), "model-a", std::nullopt, std::move(provider_session)};
  return m;
}

// `loaded` lists the provider sessions that should have been requested, in order. An empty list
// means that the provider must not be asked at all.
struct ResumeCase {
  std::string label;
  std::optional<session::Conversation> conversation;
  std::vector<std::string> loaded;
};

// Needs no World, as the function under test works on a provider and a conversation alone. A fresh
// provider for each case keeps the recorded sessions from adding up.
awaitable<void> resume_case(boost::asio::any_io_executor, const ResumeCase* c) {
  auto provider = std::make_shared<test_support::ScriptedProvider>("alpha");
  co_await resume_provider_session(provider, c->conversation);
  EXPECT_EQ(provider->loaded_sessions(), c->loaded);
}

TEST(ResumeProviderSession, OnlyTheNewestInferenceRecordDecides) {
  // The conversations run from oldest to newest. Messages without a record are passed over, so a
  // user message after "ps-2" still gives "ps-2". The first record found from the end settles the
  // matter: if it names "beta" or has no session id, the search does not go back to "ps-1", which
  // would lack the later turns.
  const std::vector<ResumeCase> cases = {
      {"no conversation", std::nullopt, {}},
      {"an empty conversation", session::Conversation{}, {}},
      {"no inference record at all", session::Conversation{message_of(pt::Role::User, 1, {text("q")})}, {}},
      {"the newest names this provider", session::Conversation{replied_by("alpha", "ps-1", 1), replied_by("alpha", "ps-2", 2)},
       {"ps-2"}},
      {"a newest user message is passed over",
       session::Conversation{replied_by("alpha", "ps-2", 1), message_of(pt::Role::User, 2, {text("again")})},
       {"ps-2"}},
      {"the user switched providers since", session::Conversation{replied_by("alpha", "ps-1", 1), replied_by("beta", "pb", 2)},
       {}},
      {"the newest has no provider session", session::Conversation{replied_by("alpha", "ps-1", 1), replied_by("alpha", std::nullopt, 2)},
       {}},
  };
  // One capture spans all the cases, so the check after the loop covers each of them: having
  // nothing to resume is normal and must not be logged as a warning.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io([&c](boost::asio::any_io_executor ex) { return resume_case(ex, &c); });
  }
  EXPECT_TRUE(log.at("warning").empty());
}

TEST(ResumeProviderSession, AFailureIsOneWarningAndNothingMore) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
  run_io([](boost::asio::any_io_executor) -> awaitable<void> {
    auto provider = std::make_shared<test_support::ScriptedProvider>("alpha");
    // The scripted provider notes the requested session even when it is set to fail, so the test
    // can tell a failed attempt from one that was never made.
    provider->load_result = std::unexpected(pt::ProviderError::execution_error("agent went away"));
    std::optional<session::Conversation> conversation = session::Conversation{replied_by("alpha", "ps-1", 1)};
    // Returns normally in spite of the error. The session stays usable without the provider's own
    // session, and the log is the only place where the failure shows.
    co_await resume_provider_session(provider, conversation);
    EXPECT_EQ(provider->loaded_sessions(), std::vector<std::string>{"ps-1"});
  });
  auto warnings = log.at("warning");
  // ASSERT is possible here because the test body is an ordinary function and not a coroutine. It
  // is also needed, since warnings[0] below would be out of range on an empty list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Could not resume provider session during ACP session setup provider=alpha error="))
      << warnings[0];
  EXPECT_NE(warnings[0].find("agent went away"), std::string::npos) << warnings[0];
}

TEST(ToAcpProviderError, SignInIsAuthenticationRequiredAndEverythingElseAnInternalErrorWithContext) {
  // For a sign-in error both the peer's text and the context are dropped: the client gets a fixed
  // message and no data, and has the code -32000 to act on.
  const auto sign_in = to_acp_provider_error(agents::AgentError("peer says sign in", agents::AgentError::Kind::AuthRequired),
                                             "Failed to get provider while loading ACP session");
  EXPECT_EQ(sign_in.code, -32000);
  EXPECT_EQ(sign_in.message, "Authentication required");
  EXPECT_FALSE(sign_in.data.has_value());
  // No kind is given, and the error is treated as an ordinary failure. The data is then the
  // context, a colon and a space, and the error's own text, the same form the "broken" provider
  // test matches by its prefix.
  const auto other = to_acp_provider_error(agents::AgentError("Could not create provider: no such thing"),
                                           "Failed to get provider while loading ACP session");
  EXPECT_EQ(other.code, -32603);
  EXPECT_EQ(other.data, Json("Failed to get provider while loading ACP session: Could not create provider: no such thing"));
}

}  // namespace
}  // namespace zelvo::acp
