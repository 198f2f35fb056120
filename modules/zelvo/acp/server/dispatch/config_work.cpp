/*
 * Runs the session mode and configuration option changes as queued work. Each first makes the
 * change, then sends the client a session update, and only then yields the answer, so the update
 * goes out before the response. A refused change becomes an error answer, while a failed send ends
 * the work with no answer at all. A provider change also hands back a follow-up step, which the
 * dispatcher runs once the answer is delivered.
 */
#include "zelvo/acp/server/dispatch/config_work.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/inventory_refresh.hpp"
#include "zelvo/acp/server/session_mode.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

// An awaitable that completes at once, for a follow-up step that has nothing to wait for.
boost::asio::awaitable<void> nothing_more() { co_return; }

// The result has two layers: the outer one says whether an answer can be given, the inner one
// holds the response or the error to answer with. Here the outer layer succeeds, even when the
// inner one is an error.
template <class T>
NotifyingWorkResult<T> answer(WorkResult<T> answer) {
  return NotifyingWorkResult<T>{std::move(answer), nullptr};
}

// Fills the outer layer with the transport failure, which makes the dispatcher end the work item
// without responding.
template <class T>
NotifyingWorkResult<T> unanswered(zelvo_jsonrpc::TransportError failure) {
  return NotifyingWorkResult<T>{std::unexpected(std::move(failure)), nullptr};
}

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> notify_session_update(
    const ConnectionContext& connection, const zelvo_acp::SessionNotification& notification) {
  auto params = zelvo_acp::encode(notification);
  auto sent = co_await connection.notify(std::string(zelvo_acp::method::kSessionUpdate), std::move(params));
  co_return sent;
}

}  // namespace

boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionModeResponse>> set_mode_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionModeRequest request, ConnectionContext connection) {
  using Response = zelvo_acp::SetSessionModeResponse;
  // The ids are not moved here because the notification below still needs them.
  auto changed = co_await set_session_mode(std::move(agent), request.session_id, request.mode_id);
  if (!changed) co_return answer<Response>(std::unexpected(std::move(changed.error())));

  zelvo_acp::CurrentModeUpdate mode{std::move(request.mode_id), std::nullopt};
  zelvo_acp::SessionNotification notification{std::move(request.session_id), zelvo_acp::SessionUpdate(std::move(mode)),
                                              std::nullopt};
  auto sent = co_await notify_session_update(connection, notification);
  // The mode stays changed although the client gets neither the update nor an answer.
  if (!sent) co_return unanswered<Response>(std::move(sent.error()));
  co_return answer<Response>(Response{});
}

boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionConfigOptionResponse>> run_config_option_work(
    ConfigOptionWorkSteps steps, std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionConfigOptionRequest request,
    ConnectionContext connection) {
  using Response = zelvo_acp::SetSessionConfigOptionResponse;
  // The ids are copied because they are used after later suspensions and by the follow-up step.
  const std::string session_id = request.session_id;
  const std::string config_id = request.config_id;
  std::optional<std::string> value_id;
  // Must be read before the value is moved into the change below. Any other kind of value leaves
  // it empty, and then no inventory refresh follows.
  if (const auto* id = std::get_if<zelvo_acp::SessionConfigValueId>(&request.value)) value_id = *id;

  auto changed = co_await steps.change(agent, session_id, config_id, std::move(request.value));
  if (!changed) co_return answer<Response>(std::unexpected(std::move(changed.error())));

  // The change is made; a failure from here on leaves it in place.
  auto update = co_await steps.build_update(agent, session_id);
  if (!update) {
    dispatch_log()->warn("failed to build config update after config change session_id={} config_id={} error={}",
                         session_id, config_id, update.error().display());
    co_return answer<Response>(std::unexpected(std::move(update.error())));
  }
  auto sent = co_await notify_session_update(connection, *update);
  if (!sent) co_return unanswered<Response>(std::move(sent.error()));

  // The answer carries the same options as the update.
  if (const auto* options = std::get_if<zelvo_acp::ConfigOptionUpdate>(&update->update)) {
    changed->config_options = options->config_options;
  }
  auto result = answer<Response>(std::move(*changed));
  if (config_id == config_option::kProvider && value_id) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    // The agent's own executor is preferred; the one running this work is the stand-by when none
    // is configured.
    if (const auto& background = agent->services().executor) executor = *background;
    // The answer never waits for the provider's model list.
    result.after_answer = [executor, agent, connection, session_id, provider_id = std::move(*value_id),
                           build = steps.build_update] {
      // The refresh is spawned during the call and the returned awaitable is already finished
      // work, so the dispatcher does not wait for the refresh. As the lambda is not itself a
      // coroutine, its captures are not needed after it returns.
      spawn_inventory_refresh_after_provider_change(executor, agent, connection, session_id, provider_id, build);
      return nothing_more();
    };
  }
  co_return result;
}

boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionConfigOptionResponse>> set_config_option_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionConfigOptionRequest request, ConnectionContext connection) {
  ConfigOptionWorkSteps steps{&set_session_config_option, &build_config_options_update};
  auto result = co_await run_config_option_work(std::move(steps), std::move(agent), std::move(request),
                                                std::move(connection));
  co_return result;
}

}  // namespace zelvo::acp
