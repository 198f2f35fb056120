#include "zelvo/agents/services/turn_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/machine_construction.hpp"

namespace zelvo::agents {

namespace {

using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::ToolConfirmationData;

class TurnStream final : public ReplyStream {
 public:
  TurnStream(std::shared_ptr<AgentServices> services, TurnRequest request, zelvo_common::CancellationToken cancel,
             TurnGuard guard, bool run_first)
      : services_(std::move(services)),
        request_(std::move(request)),
        cancel_(std::move(cancel)),
        guard_(std::move(guard)),
        phase_(run_first ? Phase::Run : Phase::Wait) {}

  ~TurnStream() override {
    inner_.reset();
    // Ended early (an error, or dropped before its end): the permit goes back with no decisions
    // cleared, and the idle sessions are released in the background.
    if (guard_) {
      guard_.reset();
      spawn_background_release(services_);
    }
  }

  boost::asio::awaitable<std::optional<ReplyStreamItem>> next() override {
    if (phase_ == Phase::Ended) co_return std::nullopt;
    auto step = zelvo_common::session_context_scope(request_.session_id, advance());
    co_return co_await std::move(step);
  }

 private:
  enum class Phase { Run, Forward, Wait, Ended };

  boost::asio::awaitable<std::optional<ReplyStreamItem>> advance() {
    for (;;) {
      switch (phase_) {
        case Phase::Run: {
          confirmation_asked_ = false;
          ran_cancelled_ = cancel_.is_cancelled();
          auto built = co_await build_state_machine(services_, request_.session_id, request_.max_turns, cancel_, request_.span);
          if (!built) co_return fail(std::move(built.error()));
          inner_ = std::move(*built);
          phase_ = Phase::Forward;
          break;
        }
        case Phase::Forward: {
          auto item = co_await inner_->next();
          if (!item) {
            inner_.reset();
            phase_ = confirmation_asked_ ? Phase::Wait : Phase::Ended;
            if (phase_ == Phase::Ended) co_await finish();
            break;
          }
          if (!*item) co_return fail(std::move(item->error()));
          if (const auto* message = std::get_if<MessageEvent>(&**item)) register_confirmations(message->message);
          co_return std::move(item);
        }
        case Phase::Wait: {
          if (ran_cancelled_) {
            // The run after the cancellation answered what was open; never wait again.
            phase_ = Phase::Ended;
            co_await finish();
            break;
          }
          // True also when the turn is cancelled meanwhile: one more run answers what is left open.
          const bool again = co_await coordinator()->wait_for_answers(cancel_);
          if (again) {
            phase_ = Phase::Run;
          } else {
            phase_ = Phase::Ended;
            co_await finish();
          }
          break;
        }
        case Phase::Ended:
          co_return std::nullopt;
      }
    }
  }

  // Tool confirmations the machine asked for keep the turn open, unless a front end already
  // holds the request.
  void register_confirmations(const zelvo_provider_types::Message& message) {
    for (const auto& item : message.content) {
      const auto* action = std::get_if<ActionRequired>(&item);
      const auto* asked = action ? std::get_if<ToolConfirmationData>(&action->data) : nullptr;
      if (!asked || services_->action_required->is_forwarded(asked->id)) continue;
      coordinator()->register_request(asked->id);
      confirmation_asked_ = true;
    }
  }

  // The coordinator the turn was admitted with, even when the table has dropped the session since.
  const std::shared_ptr<ToolConfirmationCoordinator>& coordinator() const { return guard_->coordinator(); }

  ReplyStreamItem fail(AgentError error) {
    phase_ = Phase::Ended;
    inner_.reset();
    return ReplyStreamItem(std::unexpected(std::move(error)));
  }

  // The normal end: the decisions of this turn are forgotten, the session is free again, and the
  // idle sessions beyond the runtime's capacity are released.
  boost::asio::awaitable<void> finish() {
    coordinator()->clear();
    guard_.reset();
    co_await release_idle_sessions(*services_);
  }

  std::shared_ptr<AgentServices> services_;
  TurnRequest request_;
  zelvo_common::CancellationToken cancel_;
  std::optional<TurnGuard> guard_;
  Phase phase_;
  bool confirmation_asked_ = false;
  bool ran_cancelled_ = false;
  ReplyStreamPtr inner_;
};

}  // namespace

ReplyStreamPtr new_reply_stream(std::shared_ptr<AgentServices> services, TurnRequest request,
                                zelvo_common::CancellationToken cancel, TurnGuard guard, bool run_first) {
  return std::make_unique<TurnStream>(std::move(services), std::move(request), std::move(cancel), std::move(guard),
                                      run_first);
}

}  // namespace zelvo::agents
