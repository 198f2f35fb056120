/*
 * Checks how a session is forked: the request's metadata gives a cut, the source is copied up to
 * it under a new name, and the answer carries the copy's summary and extension results. The first
 * tests call the summary builder, the cut reader and the naming directly. The rest run in
 * coroutines: they build a World with its own store and provider registry, serve an agent from it,
 * write a source session, send session/fork and compare the answer with what the store then holds.
 * World must come first, because the served agent uses its services.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/fork_session/fork_session.hpp"
#include "zelvo/acp/server/session_meta_record.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// Gives the keys in the order the object iterates them, so comparing the result with a list also
// checks the order in which they were written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// --- the session summary -------------------------------------------------------------------------

zelvo_common::UtcDateTime at(std::string_view text) {
  auto parsed = zelvo_common::parse_rfc3339(text);
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // one. A bad text thus fails the test but still yields a default time.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : zelvo_common::UtcDateTime{};
}

// Optional values with nothing in them are left out, not written as null. The name, id and working
// directory are set on the session but must not appear in the summary.
TEST(SessionMetaRecord, APlainNewSessionHasExactlyTheFiveKeysAlwaysWritten) {
  session::Session plain;
  plain.name = "never shown";
  plain.id = "20260101_1";
  plain.session_type = session::SessionType::Acp;
  plain.created_at = at("2026-01-02T03:04:05Z");
  plain.working_dir = "/work";
  Json meta = build_session_meta(plain);
  EXPECT_EQ(meta, Json::parse(R"({"messageCount":0,"createdAt":"2026-01-02T03:04:05Z","userSetName":false,)"
                              R"("sessionType":"acp","hasRecipe":false})"));
}

TEST(SessionMetaRecord, EveryKeyInItsPlaceWithTypesByNameAndTimesInUtc) {
  session::Session full;
  full.message_count = 4;
  full.created_at = at("2026-01-02T03:04:05.12Z");
  full.last_message_at = at("2026-01-02T05:00:00+02:00");
  full.archived_at = at("2026-02-01T00:00:00.000001Z");
  full.user_set_name = true;
  full.session_type = session::SessionType::SubAgent;
  full.recipe = recipe::Recipe{};
  full.project_id = "project-7";
  full.provider_name = "alpha";
  pt::ModelConfig model;
  model.model_name = "model-a";
  full.model_config = model;
  full.last_message_snippet = "shorter please";
  Json meta = build_session_meta(full);
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"messageCount", "createdAt", "lastMessageAt", "archivedAt",
                                                  "userSetName", "sessionType", "hasRecipe", "projectId", "providerId",
                                                  "modelId", "lastMessageSnippet"}));
  EXPECT_EQ(meta["messageCount"], 4);
  // Fractions are written in groups of three digits: .12 becomes .120, .000001 keeps six, and a
  // whole second has none. An offset is converted, so 05:00 at +02:00 becomes 03:00Z.
  EXPECT_EQ(meta["createdAt"], "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(meta["lastMessageAt"], "2026-01-02T03:00:00Z");
  EXPECT_EQ(meta["archivedAt"], "2026-02-01T00:00:00.000001Z");
  EXPECT_EQ(meta["sessionType"], "sub_agent");
  EXPECT_EQ(meta["hasRecipe"], true);
  EXPECT_EQ(meta["modelId"], "model-a");
}

// The model id is taken from model_config and not derived from the provider, so a session with
// only a provider name gives providerId but no modelId.
TEST(SessionMetaRecord, AProviderWithoutModelSettingsGivesNoModelId) {
  session::Session provider_only;
  provider_only.provider_name = "alpha";
  Json meta = build_session_meta(provider_only);
  EXPECT_EQ(meta["providerId"], "alpha");
  EXPECT_FALSE(meta.contains("modelId"));
}

// --- reading the request ---------------------------------------------------------------------------

TEST(ForkSession, ConversationBeforeTakesSigned64BitIntegersOnly) {
  // The expected value and refused are separate because an absent value has two meanings: with
  // refused false it means no cut was asked for, and with refused true the expected value is not
  // looked at.
  struct Case {
    std::string label;
    std::optional<Json> meta;
    std::optional<std::int64_t> expected;
    bool refused;
  };
  // Numbers parsed from text reach the reader in another form than the literals: the parser stores
  // a non-negative one as unsigned, even INT64_MAX. 9223372036854775808 is one more than the
  // signed type holds; converted without a check it would turn into INT64_MIN and pass as a cut.
  // The largest unsigned number would likewise turn into -1.
  const std::vector<Case> cases = {
      {"no meta", std::nullopt, std::nullopt, false},
      {"no key", Json{{"other", 1}}, std::nullopt, false},
      {"null", Json{{"conversationBefore", nullptr}}, std::nullopt, false},
      {"zero", Json{{"conversationBefore", 0}}, 0, false},
      {"negative", Json{{"conversationBefore", -5}}, -5, false},
      {"largest", Json::parse(R"({"conversationBefore":9223372036854775807})"), INT64_MAX, false},
      {"smallest", Json::parse(R"({"conversationBefore":-9223372036854775808})"), INT64_MIN, false},
      {"above the signed range", Json::parse(R"({"conversationBefore":9223372036854775808})"), std::nullopt, true},
      {"largest unsigned", Json::parse(R"({"conversationBefore":18446744073709551615})"), std::nullopt, true},
      {"fraction", Json{{"conversationBefore", 1.5}}, std::nullopt, true},
      {"digits as text", Json{{"conversationBefore", "300"}}, std::nullopt, true},
      {"boolean", Json{{"conversationBefore", true}}, std::nullopt, true},
      {"array", Json{{"conversationBefore", Json::array({1})}}, std::nullopt, true},
      {"object", Json{{"conversationBefore", Json::object()}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_conversation_before(c.meta);
    EXPECT_EQ(read.has_value(), !c.refused);
    if (read) {
      EXPECT_EQ(*read, c.expected);
    } else {
      EXPECT_EQ(read.error().code, -32602);
      EXPECT_EQ(read.error().message, "Invalid params");
      EXPECT_EQ(read.error().data, Json("conversationBefore must be an integer timestamp"));
    }
  }
}

// Trimming only decides whether the name is blank; a name that is not blank is used as it stands.
// So " Plan " plus " (copy)" has two spaces in the middle, while a blank name gives "(copy)"
// without a leading space. Forking a fork adds the suffix again.
TEST(ForkSession, TheForkIsNamedAfterTheUntrimmedSourceName) {
  EXPECT_EQ(fork_name("Plan"), "Plan (copy)");
  EXPECT_EQ(fork_name("Plan (copy)"), "Plan (copy) (copy)");
  EXPECT_EQ(fork_name(" Plan "), " Plan  (copy)");
  EXPECT_EQ(fork_name("   "), "(copy)");
  EXPECT_EQ(fork_name(""), "(copy)");
  EXPECT_EQ(fork_name("\xe2\x80\x83\t"), "(copy)");  // an em space and a tab
}

// --- forks over a served agent -----------------------------------------------------------------

providers::ProviderCreation hand_out(providers::ProviderHandle provider) { co_return provider; }
// The failure is the value of the finished coroutine, not an exception, so the fork can turn it
// into an error answer.
providers::ProviderCreation cannot_start() { co_return std::unexpected(std::string("cannot start the provider")); }

// Shared services whose registry knows "alpha" (which starts) and "broken" (which cannot).
struct World {
  // Declared first since shared is built from its path. Members are destroyed in reverse order, so
  // the directory goes last, after World has let go of the services whose data lies below it.
  zelvo_testing::TempDir dir;
  std::shared_ptr<SharedServices> shared;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<test_support::ScriptedProvider> alpha = std::make_shared<test_support::ScriptedProvider>("alpha");

  explicit World(const boost::asio::any_io_executor& ex)
      : shared(std::make_shared<SharedServices>(ex, dir.path() / "data")) {
    providers::ProviderRegistryEntry working;
    working.metadata.name = "alpha";
    // The lambda captures its own shared_ptr and not this, so the registry does not depend on
    // World staying in place. Every creation hands out this one provider, which lets a test read
    // from alpha what the fork made it load.
    auto provider = alpha;
    working.constructor = [provider](auto&&...) { return hand_out(provider); };
    registry->insert_entry(std::move(working));
    providers::ProviderRegistryEntry broken;
    broken.metadata.name = "broken";
    broken.constructor = [](auto&&...) { return cannot_start(); };
    registry->insert_entry(std::move(broken));
    shared->services->provider_manager =
        std::make_shared<agents::ProviderManager>(shared->services->store, shared->sandbox.config(), registry);
    shared->sandbox.write_config("ZELVO_PROVIDER: alpha\nZELVO_MODEL: model-a\n");
  }
  session::SessionStore& store() { return *shared->services->store; }

  awaitable<std::size_t> session_count() {
    session::SessionListQuery every;
    auto listed = co_await session::store_list_sessions(store(), every);
    EXPECT_TRUE(listed.has_value());
    co_return listed ? listed->size() : 0;
  }

  // A session named `name` that uses `provider` with "model-a", in project-7, with three messages
  // created at 100, 200 and 300 (ids m1, m2, m3; the reply m2 was made in alpha's session
  // "remote-1") unless `messages` is false.
  awaitable<session::Session> source(std::string name, std::string provider = "alpha", bool messages = true) {
    auto created = co_await session::create_session(store(), dir.path(), std::move(name), session::SessionType::Acp,
                                                    config::ZelvoMode::Approve);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return session::Session{};
    pt::ModelConfig model;
    model.model_name = "model-a";
    // The changes are gathered in one update, with each call taking it over and handing it back,
    // and reach the store in a single call. The moved-from value must not be used in between.
    session::SessionUpdate update = session::new_session_update(nullptr, created->id);
    update = session::session_update_provider_name(std::move(update), std::move(provider));
    update = session::session_update_model_config(std::move(update), model);
    update = session::session_update_project_id(std::move(update), std::string("project-7"));
    auto applied = co_await session::store_apply_session_update(store(), std::move(update));
    EXPECT_TRUE(applied.has_value());
    if (messages) {
      session::Conversation conversation;
      // Odd numbers are user messages and even ones replies, so m1 and m3 are the user's and m2 is
      // the assistant's. The times 100, 200 and 300 are what the cuts in the tests are measured
      // against.
      for (int i = 1; i <= 3; ++i) {
        auto message = pt::with_text(i % 2 == 1 ? pt::new_user_message() : pt::new_assistant_message(),
                                     "message " + std::to_string(i));
        message.id = "m" + std::to_string(i);
        message.created = 100 * i;
        if (i == 2) message.metadata.inference = pt::InferenceMetadata{"alpha", "model-a", std::nullopt, "remote-1"};
        conversation.push_back(std::move(message));
      }
      auto replaced = co_await session::replace_conversation(store(), created->id, conversation);
      EXPECT_TRUE(replaced.has_value());
    }
    // Read back because created was returned before the update and the messages were written, so
    // it lacks both.
    auto stored = co_await session::get_session(store(), created->id, true);
    EXPECT_TRUE(stored.has_value());
    co_return stored ? *stored : session::Session{};
  }

  Json fork_params(const std::string& source_id, std::optional<Json> meta = std::nullopt) {
    Json params{{"sessionId", source_id}, {"cwd", dir.path().string()}, {"mcpServers", Json::array()}};
    // The key is added only when metadata is given, so a request without _meta and one with a null
    // cut stay two different inputs.
    if (meta) params["_meta"] = *meta;
    return params;
  }
};

// The answer to request `id`, passing over the notifications that come before it.
awaitable<Json> answer_to(Served& served, int id) {
  for (int i = 0; i < 50; ++i) {
    Json message = co_await served.receive();
    if (message.contains("id") && message["id"] == id) co_return message;
  }
  ADD_FAILURE() << "no answer to request " << id;
  co_return Json();
}

// A fork's answer; after a successful one, also its setup notifications, the last of which lists
// the session's commands, so that nothing of the fork is still running when the test ends.
awaitable<Json> fork(Served& served, int id, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/fork"}, {"params", std::move(params)}};
  co_await served.send(message);
  Json answer = co_await answer_to(served, id);
  // A refused fork has no setup to wait for, so waiting for notifications here would stall the
  // refusal tests.
  if (!answer.contains("result")) co_return answer;
  const Json fork_id = answer["result"]["sessionId"];
  bool usage = false;
  // The commands list ends the setup, so the usage update has to arrive before it to be seen. Ten
  // notices are the limit, and a notice of another session or method fails the test.
  for (int i = 0; i < 10; ++i) {
    Json notice = co_await served.receive();
    EXPECT_EQ(notice["method"], "session/update") << notice.dump();
    EXPECT_EQ(notice["params"]["sessionId"], fork_id) << notice.dump();
    const Json& kind = notice["params"]["update"]["sessionUpdate"];
    if (kind == "usage_update") usage = true;
    if (kind == "available_commands_update") break;
  }
  EXPECT_TRUE(usage);
  co_return answer;
}

// A session with no conversation and one with an empty conversation both give an empty list. A
// message without an id shows as "?", so it still counts.
std::vector<std::string> ids_of(const session::Session& session) {
  std::vector<std::string> ids;
  if (session.conversation) {
    for (const auto& message : *session.conversation) ids.push_back(message.id.value_or("?"));
  }
  return ids;
}

TEST(ForkSession, AForkHasItsOwnIdTheSourcesSettingsAndTheConversationBeforeTheCut) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    session::Session source = co_await w.source("Plan");
    // Different from the source's directory, so the working directory of the fork can be seen to
    // come from cwd. It has to exist, since a missing cwd is refused.
    const std::filesystem::path elsewhere = w.dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);

    Json cut{{"conversationBefore", 300}};
    Json params = w.fork_params(source.id, cut);
    params["cwd"] = elsewhere.string();
    Json answer = co_await fork(served, 1, params);
    const Json& result = answer["result"];
    EXPECT_TRUE(result["sessionId"].is_string()) << answer.dump();
    // A failed EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it
    // expands to a plain return; the explicit co_return takes its place before the id is read as
    // text.
    if (!result["sessionId"].is_string()) co_return;
    const std::string fork_id = result["sessionId"].get<std::string>();
    EXPECT_NE(fork_id, source.id);

    auto stored = co_await session::get_session(w.store(), fork_id, true);
    EXPECT_TRUE(stored.has_value());
    if (!stored) co_return;
    EXPECT_EQ(stored->name, "Plan (copy)");
    EXPECT_EQ(stored->working_dir, elsewhere);
    EXPECT_EQ(ids_of(*stored), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(stored->provider_name, "alpha");
    EXPECT_EQ(stored->project_id, "project-7");
    EXPECT_EQ(stored->zelvo_mode, config::ZelvoMode::Approve);
    EXPECT_EQ(stored->model_config, source.model_config);

    // The answer: the fork's mode and its summary followed by the extension results.
    EXPECT_EQ(result["modes"]["currentModeId"], "approve") << answer.dump();
    const Json& meta = result["_meta"];
    EXPECT_EQ(meta["messageCount"], 2) << meta.dump();
    EXPECT_EQ(meta["providerId"], "alpha");
    EXPECT_EQ(meta["modelId"], "model-a");
    EXPECT_EQ(meta["projectId"], "project-7");
    EXPECT_EQ(meta["sessionType"], "acp");
    EXPECT_EQ(meta["userSetName"], false);
    // The summary is rebuilt from the stored fork, so the answer must describe the session as
    // written and not the source: messageCount is 2, not 3. The extension list is empty as neither
    // the source nor the request names an extension.
    Json expected = build_session_meta(*stored);
    expected["extensionResults"] = Json::array();
    EXPECT_EQ(meta, expected);
    EXPECT_EQ(keys(meta).back(), "extensionResults");

    // The source is only read.
    auto kept = co_await session::get_session(w.store(), source.id, true);
    EXPECT_TRUE(kept.has_value());
    if (kept) {
      EXPECT_EQ(kept->name, "Plan");
      EXPECT_EQ(kept->working_dir, w.dir.path());
      EXPECT_EQ(ids_of(*kept), (std::vector<std::string>{"m1", "m2", "m3"}));
    }
    std::size_t count = co_await w.session_count();
    EXPECT_EQ(count, 2u);
    // The fork's agent is set up on this connection.
    EXPECT_TRUE(w.shared->services->runtime->entry_matches(fork_id, served.agent->connection_key()));
    co_await served.close();
  });
}

struct CutCase {
  std::string label;
  std::optional<Json> meta;
  std::vector<std::string> kept;
};

// The pointer refers into the test's table of cases, which therefore has to stay alive and
// unchanged until the coroutine ends.
awaitable<void> fork_with_cut(boost::asio::any_io_executor ex, const CutCase* cut) {
  World w(ex);
  Served served(ex, w.shared->services);
  co_await served.initialize();
  session::Session source = co_await w.source("Plan");
  Json answer = co_await fork(served, 1, w.fork_params(source.id, cut->meta));
  const Json& id = answer["result"]["sessionId"];
  EXPECT_TRUE(id.is_string()) << answer.dump();
  if (id.is_string()) {
    auto stored = co_await session::get_session(w.store(), id.get<std::string>(), true);
    EXPECT_TRUE(stored.has_value());
    if (stored) {
      EXPECT_EQ(ids_of(*stored), cut->kept);
    }
    EXPECT_EQ(answer["result"]["_meta"]["messageCount"], cut->kept.size());
  }
  co_await served.close();
}

// The cut is exclusive: at 300 the message created at 300 is dropped, at 101 only m1 (100) is
// left, at 100 nothing is. Null means no cut, whereas 0 and -1 are real cuts that come before the
// first message, and the fork is still made, with no messages.
TEST(ForkSession, TheCutKeepsTheMessagesCreatedBeforeIt) {
  const std::vector<std::string> all = {"m1", "m2", "m3"};
  const std::vector<CutCase> cases = {
      {"no meta", std::nullopt, all},
      {"null", Json{{"conversationBefore", nullptr}}, all},
      {"after the newest", Json{{"conversationBefore", 1000}}, all},
      {"at the newest", Json{{"conversationBefore", 300}}, {"m1", "m2"}},
      {"just after the first", Json{{"conversationBefore", 101}}, {"m1"}},
      {"at the first", Json{{"conversationBefore", 100}}, {}},
      {"zero", Json{{"conversationBefore", 0}}, {}},
      {"negative", Json{{"conversationBefore", -1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io(std::bind(fork_with_cut, std::placeholders::_1, &c));
  }
}

// A data text that ends in ": " is taken as the beginning of the expected text, otherwise data
// must match exactly. sessions_after tells how far the fork got: 1 means no copy was kept, 2 that
// the copy was already written.
struct RefusalCase {
  std::string label;
  Json params;  // "sessionId" is set to the source's id unless given
  int code;
  Json data;
  std::size_t sessions_after;  // the source counts
  std::string provider = "alpha";  // the source's
};

awaitable<void> refused_fork(boost::asio::any_io_executor ex, const RefusalCase* refusal) {
  World w(ex);
  Served served(ex, w.shared->services);
  co_await served.initialize();
  session::Session source = co_await w.source("Plan", refusal->provider);
  Json params = w.fork_params(source.id);
  for (const auto& [key, value] : refusal->params.items()) params[key] = value;
  Json answer = co_await fork(served, 1, params);
  EXPECT_EQ(answer["error"]["code"], refusal->code) << answer.dump();
  // The text after the prefix comes from the failed provider, so only the part in front of it is
  // fixed.
  if (refusal->data.is_string() && refusal->data.get<std::string>().ends_with(": ")) {
    const Json& data = answer["error"]["data"];
    EXPECT_TRUE(data.is_string() && data.get<std::string>().starts_with(refusal->data.get<std::string>()))
        << answer.dump();
  } else {
    EXPECT_EQ(answer["error"]["data"], refusal->data) << answer.dump();
  }
  std::size_t count = co_await w.session_count();
  EXPECT_EQ(count, refusal->sessions_after);
  co_await served.close();
}

TEST(ForkSession, RefusalsAnswerTheFirstFailingStep) {
  const Json bad_cut = "conversationBefore must be an integer timestamp";
  // The codes tell two kinds apart: -32602 for a request the client got wrong, -32603 for a source
  // or provider that could not be had. Bad cuts, an unknown source and a bad cwd leave 1 session.
  // The SSE server is refused with 2, so that check comes after the copy is written.
  const std::vector<RefusalCase> cases = {
      {"fraction", Json{{"_meta", {{"conversationBefore", 1.5}}}}, -32602, bad_cut, 1},
      {"digits as text", Json{{"_meta", {{"conversationBefore", "300"}}}}, -32602, bad_cut, 1},
      {"boolean", Json{{"_meta", {{"conversationBefore", true}}}}, -32602, bad_cut, 1},
      {"largest unsigned", Json::parse(R"({"_meta":{"conversationBefore":18446744073709551615}})"), -32602, bad_cut,
       1},
      // The cut is read before the source: a missing source with a bad cut names the cut.
      {"bad cut of a missing source", Json{{"sessionId", "20200101_9"}, {"_meta", {{"conversationBefore", false}}}},
       -32602, bad_cut, 1},
      {"unknown source", Json{{"sessionId", "20200101_9"}}, -32603, "Session not found", 1},
      {"relative cwd", Json{{"cwd", "work/project"}}, -32602, "cwd must be an absolute path", 1},
      {"missing cwd", Json{{"cwd", "/nonexistent/zelvo/fork"}}, -32602, "invalid directory path", 1},
      {"an SSE server of the client",
       Json{{"mcpServers", Json::array({{{"type", "sse"}, {"name", "events"}, {"url", "http://127.0.0.1:9/sse"},
                                        {"headers", Json::array()}}})}},
       -32602, "SSE is unsupported, migrate to streamable_http", 2},
      // The copy is written before the provider is asked for, and stays.
      {"no provider", Json::object(), -32603, "Failed to get provider while forking ACP session: ", 2, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io(std::bind(refused_fork, std::placeholders::_1, &c));
  }
}

TEST(ForkSession, ASourceWithoutMessagesOrNameForksIntoAnEmptyCopy) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    session::Session source = co_await w.source("   ", "alpha", false);
    Json params = w.fork_params(source.id);
    params["additionalDirectories"] = Json::array({"/elsewhere"});
    Json answer = co_await fork(served, 1, params);
    const Json& result = answer["result"];
    EXPECT_EQ(result["_meta"]["messageCount"], 0) << answer.dump();
    // With no message there is no time to give, so the key is missing, not null. messageCount is
    // still written, as 0.
    EXPECT_FALSE(result["_meta"].contains("lastMessageAt"));
    EXPECT_EQ(result["_meta"]["extensionResults"], Json::array());
    if (result["sessionId"].is_string()) {
      auto stored = co_await session::get_session(w.store(), result["sessionId"].get<std::string>(), true);
      EXPECT_TRUE(stored.has_value());
      if (stored) {
        EXPECT_EQ(stored->name, "(copy)");
        EXPECT_TRUE(ids_of(*stored).empty());
      }
    }
    co_await served.close();
  });
}

// The provider session comes from m2: m3 is newer, but it is a user message without inference
// data. Comparing the whole list of loaded sessions also shows that "remote-1" was loaded just
// once.
TEST(ForkSession, TheClientsServersJoinTheForkAndTheProviderResumesItsSession) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    session::Session source = co_await w.source("Plan");
    Json params = w.fork_params(source.id);
    params["mcpServers"] = Json::array(
        {{{"type", "http"}, {"name", "browser"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", Json::array()}}});
    Json answer = co_await fork(served, 1, params);
    const Json& result = answer["result"];
    EXPECT_EQ(result["_meta"]["extensionResults"].size(), 1u) << answer.dump();
    EXPECT_EQ(result["_meta"]["extensionResults"][0]["name"], "browser") << answer.dump();
    if (result["sessionId"].is_string()) {
      auto stored = co_await session::get_session(w.store(), result["sessionId"].get<std::string>(), false);
      EXPECT_TRUE(stored.has_value());
      if (stored) {
        auto enabled = session::EnabledExtensionsState::from_extension_data(stored->extension_data);
        // The server is stored with the fork, not just used for this connection. The source must
        // not gain it, which the missing key below shows.
        EXPECT_TRUE(enabled && enabled->extensions.size() == 1u && enabled->extensions[0].name() == "browser");
      }
    }
    auto kept = co_await session::get_session(w.store(), source.id, false);
    EXPECT_TRUE(kept && !kept->extension_data.contains("enabled_extensions.v0"));
    // The newest reply was made in the provider's own session "remote-1".
    EXPECT_EQ(w.alpha->loaded_sessions(), std::vector<std::string>{"remote-1"});
    co_await served.close();
  });
}

TEST(ForkSession, TheForksRecipeIsRenderedWithTheUsersValuesAndTheSourcesStaysAsStored) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    session::Session source = co_await w.source("Tidy");
    recipe::Recipe stored;
    stored.title = "Tidy";
    stored.description = "Tidies a directory";
    // The placeholder is what gets replaced: with target set to "src" the fork reads "Tidy the src
    // directory." The parameter is declared below as required, so the value stored with the
    // session has to be found.
    stored.instructions = "Tidy the {{ target }} directory.";
    recipe::RecipeParameter target;
    target.key = "target";
    target.requirement = recipe::RecipeParameterRequirement::Required;
    target.description = "which directory";
    stored.parameters = std::vector<recipe::RecipeParameter>{target};
    auto update = session::new_session_update(nullptr, source.id);
    update = session::session_update_recipe(std::move(update), stored);
    update = session::session_update_user_recipe_values(std::move(update),
                                                        std::map<std::string, std::string>{{"target", "src"}});
    auto applied = co_await session::store_apply_session_update(w.store(), std::move(update));
    EXPECT_TRUE(applied.has_value());

    Json answer = co_await fork(served, 1, w.fork_params(source.id));
    EXPECT_EQ(answer["result"]["_meta"]["hasRecipe"], true) << answer.dump();
    if (answer["result"]["sessionId"].is_string()) {
      auto forked = co_await session::get_session(w.store(), answer["result"]["sessionId"].get<std::string>(), false);
      EXPECT_TRUE(forked && forked->recipe);
      if (forked && forked->recipe) {
        EXPECT_EQ(forked->recipe->instructions, "Tidy the src directory.");
      }
    }
    auto kept = co_await session::get_session(w.store(), source.id, false);
    EXPECT_TRUE(kept && kept->recipe);
    if (kept && kept->recipe) {
      // Rendering works on the fork's copy. If the result were written to the source, its
      // placeholder would be lost and it could not be rendered with other values later.
      EXPECT_EQ(kept->recipe->instructions, stored.instructions);
    }
    co_await served.close();
  });
}

TEST(ForkSession, TheExtensionResultsAreThoseOfTheForksRestoreInItsOrder) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    session::Session source = co_await w.source("Tools");
    session::EnabledExtensionsState enabled;
    // The names are out of alphabetical order, so a sorted result list would fail the checks
    // below.
    for (std::string name : {"zeta", "alpha-tools"}) {
      config::ExtensionConfig::Stdio stdio;
      stdio.name = name;
      // There is no program at this path, so starting the extension fails. That must not fail the
      // fork: the answer still comes as a result, with success false and an error text for each
      // extension.
      stdio.cmd = (w.dir.path() / ("missing-" + name)).string();
      enabled.extensions.push_back(std::move(stdio));
    }
    // The state is written into a copy of the source's data, and that copy is what the update
    // stores.
    session::ExtensionData data = source.extension_data;
    EXPECT_TRUE(enabled.to_extension_data(data).has_value());
    auto applied = co_await session::store_apply_session_update(
        w.store(), session::session_update_extension_data(session::new_session_update(nullptr, source.id), data));
    EXPECT_TRUE(applied.has_value());

    Json answer = co_await fork(served, 1, w.fork_params(source.id));
    const Json& results = answer["result"]["_meta"]["extensionResults"];
    EXPECT_TRUE(results.is_array() && results.size() == 2u) << answer.dump();
    if (results.is_array() && results.size() == 2u) {
      EXPECT_EQ(results[0]["name"], "zeta");
      EXPECT_EQ(results[1]["name"], "alpha-tools");
      for (const auto& result : results) {
        EXPECT_EQ(result["success"], false) << result.dump();
        EXPECT_TRUE(result["error"].is_string()) << result.dump();
      }
    }
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
