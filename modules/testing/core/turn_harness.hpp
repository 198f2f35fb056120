/*
 * Runs one complete agent turn inside a test and collects what a front end would have received
 * from it. The fixture's constructor wires a shared `AgentServices` to the test's own store,
 * provider registry, permission store and fake extension client. A test then creates a session
 * with `new_session`, which must come first because a turn loads its settings by session id, and
 * passes that id to `run_turn`. That drives `turn_task` on the fixture's `io` and hands back a
 * `TurnOutcome`, while callbacks from `answer_with` submit permissions on the same context as the
 * turn is being read. Afterwards `stored` and `stored_answers` read the conversation back from the
 * same store.
 */
#pragma once

// Whole turns through `start_turn` for tests: a scripted provider, a real sessions.db, extensions
// started by the services' starter (by default one in-process fake "workbench" extension), and
// helpers that run a turn to its end and answer its confirmation requests.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents::turn_testing {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using test_support::FakeClient;
using zelvo::test_support::ScriptedProvider;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

// What a front end saw of one turn.
struct TurnOutcome {
  // Set only when `start_turn` itself fails; `events` is then empty and `stream_error` unset.
  std::optional<AgentError> start_error;
  // The successful items of the stream, in the order they arrived after `reply_event_filter`.
  std::vector<AgentEvent> events;
  // Reading goes on after an error item, so with several errors this holds the last one, and
  // `events` may contain items that came after it.
  std::optional<AgentError> stream_error;

  std::vector<pt::Message> messages() const {
    std::vector<pt::Message> out;
    for (const auto& e : events)
      if (const auto* m = std::get_if<MessageEvent>(&e)) out.push_back(m->message);
    return out;
  }
  std::vector<pt::ToolConfirmationData> confirmations() const {
    std::vector<pt::ToolConfirmationData> out;
    for (const auto& m : messages())
      for (const auto& item : m.content)
        if (const auto* action = std::get_if<pt::ActionRequired>(&item))
          if (const auto* asked = std::get_if<pt::ToolConfirmationData>(&action->data)) out.push_back(*asked);
    return out;
  }
};

// Joins all text parts without a separator and skips other content, so parts "a" and "b" give
// "ab". A failed call gives "error " and the error's display text, which keeps it apart from an
// empty result.
inline std::string result_text(const zelvo_mcp::CallToolOutcome& result) {
  if (!result) return "error " + zelvo_mcp::error_display(result.error());
  std::string text;
  for (const auto& c : result->content)
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) text += t->text;
  return text;
}

class TurnHarness : public ::testing::Test {
 protected:
  // First, so that it outlives every connection the services' extensions keep on it.
  boost::asio::io_context io;

  // The default member initializers below have already run here, so `provider`, `registry`,
  // `store` and `services` exist although they are declared further down.
  TurnHarness() {
    providers::ProviderRegistryEntry entry;
    entry.metadata.name = "scripted";
    // The capture copies the shared pointer, so each creation returns the very provider the test
    // scripts and whose calls it inspects, whatever arguments are passed.
    entry.constructor = [provider = provider](std::vector<config::ExtensionConfig>,
                                              std::optional<std::filesystem::path>, std::optional<providers::ProviderTlsConfig>,
                                              bool) -> providers::ProviderCreation {
      co_return provider;
    };
    registry->insert_entry(std::move(entry));

    auto permissions_opened = config::ToolPermissionStore::open(sandbox.root() / "config");
    EXPECT_TRUE(permissions_opened);
    permissions = *permissions_opened;

    services->store = store;
    services->runtime = std::make_shared<SessionRuntime>(100);
    services->provider_manager = std::make_shared<ProviderManager>(store, sandbox.config(), registry);
    // Takes the provider manager from `services` twice, so it has to follow the assignment above;
    // earlier, both arguments would be null pointers.
    services->inspection_chain = new_tool_inspection_chain(security::security_inspectors(store, services->provider_manager), permissions,
                                                             services->provider_manager);
    services->turn_settings = TurnSettings{};
    services->disable_session_naming = true;
    // Sessions enabling "workbench" all get the one fake client of this fixture. Any other name
    // yields an error, which lets a test exercise an extension that does not start.
    services->extension_starter = starter_from_client_factory([this](const config::ExtensionConfig& c)
        -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
      if (c.name() == "workbench") co_return workbench;
      co_return std::unexpected("unknown extension " + c.name());
    });
    // Work posted to this executor advances only while `io` is being run, which `run_turn` does.
    services->executor = io.get_executor();
  }

  // A session in `mode` using the scripted provider, with `extensions` enabled (by default the
  // fake "workbench").
  std::string new_session(config::ZelvoMode mode) {
    return new_session(mode, {config::ExtensionConfig(config::ExtensionConfig::Builtin{.name = "workbench"})});
  }
  std::string new_session(config::ZelvoMode mode, const std::vector<config::ExtensionConfig>& extensions) {
    auto created = run_async(session::create_session(*store, sandbox.root() / "project", "turn",
                                                     session::SessionType::User, mode));
    EXPECT_THAT(created, HasValue());
    // The name must match the entry registered in the constructor, since that is the only provider
    // this fixture adds to the registry.
    auto update = session::session_update_provider_name(session::new_session_update(store, created->id), "scripted");
    pt::ModelConfig model;
    model.model_name = "scripted-model";
    update = session::session_update_model_config(std::move(update), model);
    EXPECT_TRUE(run_async(session::apply_session_update(std::move(update))));
    // This only records the extensions for the session; clients come from the starter set in the
    // constructor.
    for (const auto& extension : extensions)
      EXPECT_TRUE(run_async(zelvo::agents::persist_enabled_extension(*store, created->id, extension)));
    return created->id;
  }

  // A failed load is reported as a test failure and gives an empty list, as does a session without
  // a conversation.
  std::vector<pt::Message> stored(const std::string& session_id) {
    auto s = run_async(session::get_session(*store, session_id, true));
    EXPECT_THAT(s, HasValue());
    return s && s->conversation ? *s->conversation : std::vector<pt::Message>{};
  }

  // The names of the tools the model was offered in its first call; none before any call.
  std::vector<std::string> first_offered_tools() const {
    const auto calls = provider->calls();
    std::vector<std::string> out;
    if (!calls.empty())
      for (const auto& tool : calls.front().tools) out.push_back(tool.name);
    return out;
  }

  // Lists tool responses in conversation order as "id: text": a response "c1" with the text "ok"
  // becomes "c1: ok", and a failed one starts "c1: error ".
  std::vector<std::string> stored_answers(const std::string& session_id) {
    std::vector<std::string> out;
    for (const auto& m : stored(session_id))
      for (const auto& item : m.content)
        if (const auto* r = std::get_if<pt::ToolResponse>(&item)) out.push_back(r->id + ": " + result_text(r->tool_result));
    return out;
  }

  // Built from the same store, confirmations and `action_required` as the running turn, so that an
  // answer reaches the request the turn raised.
  ToolConfirmationServices answering() {
    return ToolConfirmationServices{store, services->runtime->confirmations(), services->action_required, nullptr};
  }

  // Starts a turn and reads its stream to the end on the test's io_context. `on_event` runs for
  // every event (on the reading task) and may start work of its own there.
  boost::asio::awaitable<TurnOutcome> turn_task(std::string session_id, std::string text,
                                                std::function<void(const AgentEvent&)> on_event,
                                                zelvo_common::CancellationToken cancel) {
    TurnOutcome outcome;
    auto message = pt::with_text(pt::new_user_message(), text);
    SessionConfig config{session_id, std::nullopt, std::nullopt};
    auto started = co_await start_turn(services, std::move(message), std::move(config), cancel);
    if (!started) {
      outcome.start_error = started.error();
      co_return outcome;
    }
    auto stream = reply_event_filter(std::move(*started));
    // An empty `next()` ends the stream; an item that is present may still hold an error instead
    // of an event.
    while (auto item = co_await stream->next()) {
      if (!*item) {
        outcome.stream_error = item->error();
        continue;
      }
      // The callback must run before the move on the next line, which leaves the event's contents
      // unspecified.
      if (on_event) on_event(**item);
      outcome.events.push_back(std::move(**item));
    }
    co_return outcome;
  }

  TurnOutcome run_turn(const std::string& session_id, std::string text,
                       std::function<void(const AgentEvent&)> on_event = {},
                       zelvo_common::CancellationToken cancel = {}) {
    std::optional<TurnOutcome> outcome;
    auto task = zelvo_common::session_context_scope(session_id, turn_task(session_id, std::move(text),
                                                                          std::move(on_event), std::move(cancel)));
    // An exception from the turn is rethrown out of `run_for` and so reaches the test body.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, TurnOutcome o) {
      if (e) std::rethrow_exception(e);
      outcome = std::move(o);
      // Started extensions keep work on the context (their connections) after the turn.
      io.stop();
    });
    // The previous turn left the context stopped; without this, a second `run_for` would return at
    // once without running anything.
    io.restart();
    // Bounds a turn that hangs, for instance on a confirmation nobody answers. The expectation
    // below then fails and an empty outcome is returned.
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(outcome) << "the turn did not end";
    return outcome ? std::move(*outcome) : TurnOutcome{};
  }

  // Answers every confirmation request the turn sends with `permission`.
  std::function<void(const AgentEvent&)> answer_with(std::string session_id, pt::Permission permission) {
    return answer_with(std::move(session_id), [permission](const std::string&) { return permission; });
  }

  // Answers each confirmation request the turn sends with the permission chosen for its call id.
  std::function<void(const AgentEvent&)> answer_with(std::string session_id,
                                                     std::function<pt::Permission(const std::string&)> choose) {
    return [this, session_id, choose](const AgentEvent& event) {
      const auto* m = std::get_if<MessageEvent>(&event);
      if (!m) return;
      for (const auto& item : m->message.content) {
        const auto* action = std::get_if<pt::ActionRequired>(&item);
        const auto* asked = action ? std::get_if<pt::ToolConfirmationData>(&action->data) : nullptr;
        if (!asked) continue;
        // The callback is not a coroutine and cannot await, so each answer becomes its own task
        // and the stream goes on being read. `choose` runs right here, while the capture is built,
        // not when the task starts. Because `detached` discards the task's result, the expectation
        // inside is what reports a rejected answer.
        boost::asio::co_spawn(
            io,
            [this, session_id, id = asked->id, permission = choose(asked->id)]() -> boost::asio::awaitable<void> {
              auto submitted = co_await submit_tool_confirmation(answering(), session_id, id, permission);
              EXPECT_THAT(submitted, HasValue());
            },
            boost::asio::detached);
      }
    };
  }

  // Must stay above `store`, whose initializer uses the sandbox's root; members are initialized in
  // declaration order.
  zelvo::test_support::SettingsSandbox sandbox;
  platform::ScopedEnv no_context_limit{"ZELVO_CONTEXT_LIMIT", std::nullopt};
  platform::ScopedEnv no_capture{"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", std::nullopt};
  platform::ScopedEnv spill_limit{"ZELVO_MAX_TOOL_RESPONSE_SIZE", std::nullopt};
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(sandbox.root() / "data");
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("scripted");
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  // Null until the constructor body opens it, because opening returns a result that has to be
  // checked first.
  std::shared_ptr<config::ToolPermissionStore> permissions;
  std::shared_ptr<FakeClient> workbench =
      std::make_shared<FakeClient>(std::vector<std::string>{"shell", "read_file", "hang", "fail", "big"});
  // Created empty and filled by the constructor. Being declared last, it is the first member
  // destroyed, while `io` and the others still exist.
  std::shared_ptr<AgentServices> services = std::make_shared<AgentServices>();
};

}  // namespace zelvo::agents::turn_testing
