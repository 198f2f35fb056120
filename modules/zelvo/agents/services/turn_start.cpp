/*
 * Admits turns to a session and turns a user's message into a reply stream. A message holding an
 * elicitation answer goes to the waiting request and gets a finished stream back, without taking
 * the session's turn. Any other message first takes the turn guard, then clears the confirmation
 * state, is stored, and ends in a stream that owns the guard. The guard comes before every write,
 * so a refused turn stores nothing. Sub-agent turns share the guard and reset steps but skip the
 * rest.
 */
#include "zelvo/agents/services/turn_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/reply_event.hpp"
#include "zelvo/agents/services/turn_stream.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents {

namespace {

using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::ElicitationAction;
using zelvo_provider_types::ElicitationResponseData;
using zelvo_provider_types::Message;

// The logger is created on the first call and shared by later ones.
const std::shared_ptr<spdlog::logger>& services_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::services");
  return logger;
}

// Returns the first answer found, or null. The pointer goes into the message's own content, so it
// must not be used once the message has been moved.
const ElicitationResponseData* elicitation_answer(const Message& message) {
  for (const auto& item : message.content) {
    const auto* action = std::get_if<ActionRequired>(&item);
    if (const auto* answer = action ? std::get_if<ElicitationResponseData>(&action->data) : nullptr) return answer;
  }
  return nullptr;
}

// For the text "hi" the last field holds [{"role":"user","content":"hi"}]; the ordered JSON type
// keeps role before content.
void record_user_message(const tracing::SpanPtr& span, const std::string& text) {
  if (!span) return;
  span->record("user_message", text);
  span->record("trace_input", text);
  nlohmann::ordered_json input = nlohmann::ordered_json::array();
  input.push_back({{"role", "user"}, {"content", text}});
  span->record("gen_ai.input.messages", input.dump());
}

class FilteredStream final : public ReplyStream {
 public:
  explicit FilteredStream(ReplyStreamPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<ReplyStreamItem>> next() override {
    // An empty result tells the reader that the stream has ended, so an item dropped by cleaning
    // must lead to another read rather than be returned.
    for (;;) {
      auto item = co_await inner_->next();
      if (!item) co_return std::nullopt;
      if (auto cleaned = clean_reply_event(std::move(*item))) co_return std::move(cleaned);
    }
  }
  std::optional<std::size_t> size_hint() const override { return inner_->size_hint(); }

 private:
  ReplyStreamPtr inner_;
};

}  // namespace

ReplyStreamPtr reply_event_filter(ReplyStreamPtr inner) { return std::make_unique<FilteredStream>(std::move(inner)); }

boost::asio::awaitable<AgentResult<ReplyStreamPtr>> start_turn(std::shared_ptr<AgentServices> services,
                                                               Message message, SessionConfig config,
                                                               zelvo_common::CancellationToken cancel,
                                                               tracing::SpanPtr span) {
  message = with_generated_id(std::move(message));
  // The reference stays valid across suspensions because config is a by-value parameter kept in
  // the coroutine's frame.
  const auto& session_id = config.id;
  if (capture_message_content_enabled()) record_user_message(span, message_text(message));

  if (const auto* answer = elicitation_answer(message)) {
    ElicitationAnswer delivered{answer->action, std::nullopt};
    // The user's data travels only with an acceptance; for any other action the content stays
    // empty.
    if (answer->action == ElicitationAction::Accept) delivered.content = answer->user_data;
    // Copied because `answer` points into the message, which is moved away in the call below.
    const auto request_id = answer->id;
    auto submitted = co_await services->action_required->submit_elicitation_response(
        *services->store, session_id, request_id, std::move(delivered), std::move(message));
    if (!submitted) {
      auto failure = std::move(submitted.error()).prefixed("Failed to submit elicitation response: ");
      services_log()->error("{}", failure.message);
      co_return std::unexpected(std::move(failure));
    }
    co_return finished_reply_stream();
  }

  const auto coordinator = services->confirmations().for_session(session_id);
  std::vector<std::string> idle;
  // Declared outside the locked block so that the turn outlives the lock. Each early return from
  // here on destroys the guard and so gives the turn back.
  std::optional<TurnGuard> guard;
  {
    // Taking the turn and touching the session happen under one session lock. The block ends
    // before idle sessions are released, so that longer wait does not hold the lock.
    auto lock = co_await services->runtime->lock_session(session_id);
    ZELVO_CO_TRY(auto taken, coordinator->try_begin_turn());
    guard.emplace(std::move(taken));
    idle = services->runtime->touch(session_id);
  }
  co_await release_idle_sessions(*services, std::move(idle));
  // No stale requests and no stale lease from an earlier turn.
  coordinator->reset();

  // Without a schedule id the session's stored one is left as it is.
  if (config.schedule_id) {
    auto update = session::session_update_schedule_id(session::new_session_update(services->store, session_id),
                                                      config.schedule_id);
    auto applied = co_await session::apply_session_update(std::move(update));
    if (!applied) co_return std::unexpected(AgentError::store_message(applied.error()));
  }
  // Stored before a stream exists, so a store failure reaches the caller as an error of the start,
  // not as a stream item.
  auto added = co_await session::add_message(*services->store, session_id, std::move(message));
  if (!added) co_return std::unexpected(AgentError::store_message(added.error()));

  // Naming needs the session's provider; a session without one is not named, and its turn reports
  // the provider's failure itself.
  if (!services->disable_session_naming && services->session_namer) {
    auto provider = co_await ensure_session_provider(*services->provider_manager, session_id);
    if (provider) {
      auto naming = services->session_namer(session_id, services->store, std::move(*provider),
                                            services->runtime->latest_event_sender(session_id),
                                            services->provider_manager->config());
      // Detached, so the reply does not wait for the name and a failure of the naming task does
      // not reach this turn.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(naming), boost::asio::detached);
    }
  }

  TurnRequest request{session_id, config.max_turns, std::move(span)};
  // The guard moves into the stream, which now decides when the session is free; `true` makes it
  // begin with a machine run instead of a wait for answers.
  co_return new_reply_stream(std::move(services), std::move(request), std::move(cancel), std::move(*guard), true);
}

// Not a coroutine: it takes no session lock, stores no message and starts no naming, and relies on
// the coordinator alone to refuse a second turn.
AgentResult<ReplyStreamPtr> start_subagent_turn(std::shared_ptr<AgentServices> services, TurnRequest request,
                                                zelvo_common::CancellationToken cancel) {
  const auto coordinator = services->confirmations().for_session(request.session_id);
  auto guard = coordinator->try_begin_turn();
  if (!guard) return std::unexpected(std::move(guard.error()));
  coordinator->reset();
  return new_reply_stream(std::move(services), std::move(request), std::move(cancel), std::move(*guard), true);
}

}  // namespace zelvo::agents
