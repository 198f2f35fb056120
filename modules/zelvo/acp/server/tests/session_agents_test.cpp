/*
 * Checks how a connection gets the agent for a stored session: when it is refused, when it is
 * restored, and what the client's own declarations change. get_session_agent is the usual way in;
 * it needs an initialized connection and leaves an entry in the shared runtime under the session
 * id and the connection's key. Several Served objects over one SharedServices stand for several
 * clients of the same store and runtime, so tests can tell state kept per connection from state
 * that is shared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using zelvo_testing::run_io;

// As a plain function and not a coroutine, this may use ASSERT_FALSE, which keeps error() from
// being read on a result that holds a value. It returns only from this helper; the calling test
// goes on.
void expect_not_found(const AcpResult<void>& result, const std::string& session_id) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, -32002);
  EXPECT_EQ(result.error().message, "Resource not found");
  EXPECT_EQ(result.error().data, Json("Session not found: " + session_id));
}

TEST(SessionAgents, ASessionThatCannotBeServedIsNotFound) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    {
      // Before the connection's first message there is no client to serve it for.
      Served served(ex, shared.services);
      // The id is a stored one, so the missing client, not the store, makes this fail.
      auto early = co_await get_session_agent(served.agent, stored.id);
      expect_not_found(early, stored.id);
      co_await served.close();
    }
    Served served(ex, shared.services);
    co_await served.initialize();
    // An id the store does not know: not found, not the store's own message.
    auto unknown = co_await get_session_agent(served.agent, "20260101_999");
    expect_not_found(unknown, "20260101_999");
    {
      // closed_sessions is changed with sessions_mutex held. The inner block releases the lock
      // before get_session_agent is called again.
      auto guard = co_await served.agent->sessions_mutex.lock();
      served.agent->closed_sessions.insert(stored.id);
    }
    auto closed = co_await get_session_agent(served.agent, stored.id);
    expect_not_found(closed, stored.id);
    EXPECT_FALSE(shared.services->runtime->contains(stored.id));
    {
      // A session the client closes is closed for this connection.
      Served other(ex, shared.services);
      co_await other.initialize();
      // The same session is closed for served, but each agent has its own closed_sessions, so it
      // still opens here over the same services.
      auto opened = co_await get_session_agent(other.agent, stored.id);
      EXPECT_TRUE(opened.has_value());
      Json close_params{{"sessionId", stored.id}};
      Json answer = co_await other.call(5, "session/close", close_params);
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
      auto after_close = co_await get_session_agent(other.agent, stored.id);
      expect_not_found(after_close, stored.id);
      co_await other.close();
    }
    co_await served.close();
  });
}

TEST(SessionAgents, AStoredSessionIsRestoredForEachConnectionThatAsksForIt) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    auto& runtime = *shared.services->runtime;
    Served first(ex, shared.services);
    // The false makes this a desktop client, named zelvo-desktop when it sends no client info. The
    // first client sends its own name, so the extension manager's answer shows which of them it
    // sees.
    Served second(ex, shared.services, false);
    Json shell_info{{"name", "pelloran-shell"}, {"version", "1.0"}};
    Json no_capabilities = Json::object();
    co_await first.initialize(no_capabilities, shell_info);
    co_await second.initialize();

    // Capture starts after both initialize calls, so the warnings checked at the end come from
    // attaching the session.
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
    auto one = co_await get_session_agent(first.agent, stored.id);
    EXPECT_TRUE(one.has_value());
    EXPECT_TRUE(runtime.entry_matches(stored.id, first.agent->connection_key()));
    EXPECT_EQ(shared.services->extension_manager()->get_client(stored.id)->name, "pelloran-shell");
    // Again on the same connection: attached, nothing restored a second time.
    auto again = co_await get_session_agent(first.agent, stored.id);
    EXPECT_TRUE(again.has_value());

    // Another connection is restored as a second owner and becomes the one the extensions see.
    auto two = co_await get_session_agent(second.agent, stored.id);
    EXPECT_TRUE(two.has_value());
    // One session can have an entry for each of several connections: restoring it for the second
    // must not push out the first.
    EXPECT_TRUE(runtime.entry_matches(stored.id, first.agent->connection_key()));
    EXPECT_TRUE(runtime.entry_matches(stored.id, second.agent->connection_key()));
    EXPECT_EQ(shared.services->extension_manager()->get_client(stored.id)->name, "zelvo-desktop");
    // A session without a provider restores none and says nothing about it.
    EXPECT_TRUE(log.at("warning").empty());
    co_await first.close();
    co_await second.close();
  });
}

TEST(SessionAgents, AProviderThatCannotBeRestoredIsReportedAndTheSessionIsServedWithoutIt) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    auto update = session::session_update_provider_name(session::new_session_update(shared.services->store, stored.id), "missing-provider");
    auto applied = co_await session::store_apply_session_update(*shared.services->store, std::move(update));
    EXPECT_TRUE(applied.has_value());
    // restore_session_agent is handed this Session object, so the copy in memory must name the
    // same provider as the stored one.
    stored.provider_name = "missing-provider";
    Served served(ex, shared.services);
    co_await served.initialize();

    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
    // Called directly, not through get_session_agent, to look at the value it returns. It takes
    // the client connection, so initialize has to come first.
    auto restored = co_await restore_session_agent(served.agent, *served.agent->client_connection.get(), stored);
    EXPECT_TRUE(restored.has_value());
    if (restored) EXPECT_TRUE(restored->empty());
    auto warnings = log.at("warning");
    EXPECT_EQ(warnings.size(), 1u);
    // EXPECT_EQ does not stop the test, so this keeps warnings[0] from reading an empty vector.
    if (warnings.empty()) co_return;
    EXPECT_TRUE(warnings[0].starts_with("Failed to restore provider session_id=" + stored.id + " error="))
        << warnings[0];
    EXPECT_TRUE(shared.services->runtime->entry_matches(stored.id, served.agent->connection_key()));
    co_await served.close();
  });
}

TEST(SessionAgents, OnlyAnAuthenticationRequiredFailureAsksForSignIn) {
  using Kind = agents::AgentError::Kind;
  EXPECT_FALSE(is_auth_required_error(agents::AgentError("plain")));
  EXPECT_FALSE(is_auth_required_error(agents::AgentError("gone", Kind::NotFound)));
  agents::AgentError sign_in("sign in first", Kind::AuthRequired);
  // This check comes before the next one because that one moves from sign_in.
  EXPECT_TRUE(is_auth_required_error(sign_in));
  // Context written before the text keeps the kind of the failure.
  EXPECT_TRUE(is_auth_required_error(std::move(sign_in).prefixed("Could not create provider: ")));
}

// One row of the table below. A null client_info leaves clientInfo out of the initialize request,
// and name only labels failures.
struct ContextCase {
  const char* name;
  bool cli_client;
  Json capabilities;
  Json client_info;
  std::string expected_name;
  bool expected_mcp_apps;
};

TEST(SessionAgents, TheClientContextFollowsWhatTheClientDeclared) {
  const Json with_ui = Json::parse(
      R"({"_meta":{"zelvo":{"mcpHostCapabilities":{"extensions":{"io.modelcontextprotocol/ui":{}}}}}})");
  const Json without_ui = Json::parse(R"({"_meta":{"zelvo":{"mcpHostCapabilities":{"extensions":{"other":{}}}}}})");
  // The client's own name wins; otherwise cli_client picks the default. Apps support works alike:
  // with no declared map the desktop has it and the command line does not, but once a map is
  // given, its ui key decides. So the third row turns support on for the command line and the
  // fourth turns it off for the desktop.
  const std::vector<ContextCase> cases = {
      {"nothing declared, command line", true, Json::object(), nullptr, "zelvo-cli", false},
      {"nothing declared, desktop", false, Json::object(), nullptr, "zelvo-desktop", true},
      {"the apps capability on the command line", true, with_ui, Json{{"name", "norrick"}, {"version", "2"}}, "norrick",
       true},
      {"a map without the apps capability on the desktop", false, without_ui, nullptr, "zelvo-desktop", false},
  };
  for (const auto& c : cases) {
    zelvo_testing::TempDir dir;
    run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
      SharedServices shared(ex, dir.path());
      Served served(ex, shared.services, c.cli_client);
      co_await served.initialize(c.capabilities, c.client_info);
      auto context = session_client_context(*served.agent, *served.agent->client_connection.get());
      EXPECT_EQ(context.profile.name, c.expected_name) << c.name;
      EXPECT_EQ(context.profile.supports_mcp_apps(), c.expected_mcp_apps) << c.name;
      co_await served.close();
    });
  }
}

TEST(SessionAgents, GeneratedNamesReachTheClientUnlessNamingIsOff) {
  for (bool naming_off : {false, true}) {
    zelvo_testing::TempDir dir;
    run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
      SharedServices shared(ex, dir.path());
      // Set before the session is attached, since the sender checked below depends on it.
      shared.services->disable_session_naming = naming_off;
      auto stored = co_await shared.new_session(dir.path());
      Served served(ex, shared.services);
      co_await served.initialize();
      auto attached = co_await get_session_agent(served.agent, stored.id);
      EXPECT_TRUE(attached.has_value());
      auto sender = shared.services->runtime->latest_event_sender(stored.id);
      // With naming on, attaching leaves an event sender for the session. With naming off there is
      // none, so no notice is expected and the rest is skipped.
      EXPECT_EQ(sender.has_value(), !naming_off);
      if (sender) {
        session::SessionNameUpdate update;
        update.session_id = stored.id;
        update.name = "Trip planning";
        update.updated_at = stored.updated_at;
        update.message_count = 4;
        update.user_set_name = true;
        // This goes into the runtime's sender, not to the client; it must come out as the
        // session/update notice read next.
        EXPECT_TRUE(sender->send(agents::SessionNotification(update)));
        Json note = co_await served.receive();
        EXPECT_EQ(note["method"], "session/update");
        EXPECT_EQ(note["params"]["sessionId"], stored.id);
        EXPECT_EQ(note["params"]["update"]["sessionUpdate"], "session_info_update");
        EXPECT_EQ(note["params"]["update"]["title"], "Trip planning");
        // The time comes from the stored session and differs from run to run, so only its type is
        // checked.
        EXPECT_TRUE(note["params"]["update"]["updatedAt"].is_string());
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(note["params"]["update"]["_meta"], (Json{{"messageCount", 4}, {"userSetName", true}}));
      }
      co_await served.close();
    });
  }
}

TEST(SessionAgents, AttachingBeyondTheCapacityReleasesTheIdleSessionAndItIsRestoredOnItsNextUse) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    // With room for one session, attaching the second has to push out the first, which has no run
    // active.
    SharedServices shared(ex, dir.path(), 1);
    auto first = co_await shared.new_session(dir.path());
    auto second = co_await shared.new_session(dir.path());
    auto& runtime = *shared.services->runtime;
    Served served(ex, shared.services);
    co_await served.initialize();
    auto a = co_await get_session_agent(served.agent, first.id);
    EXPECT_TRUE(a.has_value());
    auto b = co_await get_session_agent(served.agent, second.id);
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(runtime.entry_matches(first.id, served.agent->connection_key()));
    EXPECT_TRUE(runtime.entry_matches(second.id, served.agent->connection_key()));
    // Only the runtime entry was lost, not the stored session, so asking again builds it anew: the
    // entry goes from first to second and back to first.
    auto again = co_await get_session_agent(served.agent, first.id);
    EXPECT_TRUE(again.has_value());
    EXPECT_TRUE(runtime.entry_matches(first.id, served.agent->connection_key()));
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
