/*
 * Runs a reply machine in its own coroutine and hands its events to a reader one at a time. The
 * first `next` opens a channel and spawns the run, whose context holds the sender. Calls to `next`
 * read the channel until it closes, then wait for the outcome and yield its error or the end.
 * Stream and completion handler share the outcome, because the run can outlive the stream, and a
 * process-wide counter follows each run from its start to that handler.
 */
#include "zelvo/agents/reply_stream.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-common/session_context.hpp"
#include "zelvo-common/unbounded_channel.hpp"

namespace zelvo::agents {

namespace {

class FinishedStream final : public ReplyStream {
 public:
  boost::asio::awaitable<std::optional<ReplyStreamItem>> next() override { co_return std::nullopt; }
  std::optional<std::size_t> size_hint() const override { return 0; }
};

// What the run leaves for the stream once it has ended.
struct RunOutcome {
  std::optional<AgentResult<void>> result;
  zelvo_common::CancellationToken done;  // fired when `result` is set
};

// Owns the event sender: when the run ends the sender goes with its frame, which ends the
// stream's channel after the last event.
boost::asio::awaitable<AgentResult<void>> run_machine(MachineRun run, StepContext ctx) {
  // `run` and `ctx` are taken by value, so the frame keeps the machine, the session and the hooks
  // alive even when the stream is gone.
  ZELVO_CO_CHECK(co_await machine_run_shared_loop(*run.session, *run.machine, ctx, run.hooks));
  co_return AgentResult<void>{};
}

// The machine runs started and not yet ended, by session.
class MachineRunCount {
 public:
  void started(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    ++by_session_[session_id];
    ++total_;
  }
  // Needs one earlier `started` with the same id, because the total is lowered even if the session
  // is not found. An entry that reaches zero is erased, so the map holds only sessions with
  // running machines.
  void ended(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session_id);
    if (it != by_session_.end() && --it->second == 0) by_session_.erase(it);
    --total_;
  }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::size_t of(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session_id);
    return it == by_session_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> by_session_;
  std::size_t total_ = 0;
};

MachineRunCount machine_runs;

class MachineRunStream final : public ReplyStream {
 public:
  MachineRunStream(MachineRun run, std::string session_id, zelvo_common::CancellationToken cancel)
      : run_(std::move(run)), session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}

  ~MachineRunStream() override {
    // A stream dropped before its end abandons the run where it waits.
    if (started_) dropped_.cancel();
  }

  boost::asio::awaitable<std::optional<ReplyStreamItem>> next() override {
    if (ended_) co_return std::nullopt;
    if (!started_) co_await start();
    if (auto event = co_await receiver_->receive()) co_return ReplyStreamItem(std::move(*event));
    // The channel can close before the completion handler has stored the result, as the sender
    // goes with the run's frame; reading the outcome without this wait could find it empty.
    if (!outcome_->result) co_await outcome_->done.cancelled();
    // Set before the error is returned, so a failed run yields its error once and the following
    // call gives none.
    ended_ = true;
    if (!*outcome_->result) co_return ReplyStreamItem(std::unexpected(std::move(outcome_->result->error())));
    co_return std::nullopt;
  }

 private:
  boost::asio::awaitable<void> start() {
    // Set before the first suspension, so a stream destroyed from here on cancels the run.
    started_ = true;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = zelvo_common::make_unbounded_channel<AgentEvent>(ex);
    receiver_.emplace(std::move(receiver));
    StepContext ctx{std::move(sender), cancel_, run_.span};
    auto work = zelvo_common::run_unless_cancelled(dropped_, run_machine(run_, std::move(ctx)));
    auto scoped = zelvo_common::session_context_scope(session_id_, std::move(work));
    // Counted before the spawn, so the handler's `ended` cannot come first and no spawned run is
    // missing from the count.
    machine_runs.started(session_id_);
    // The handler captures the outcome and the id by value and not `this`, since the stream may be
    // destroyed before the run ends.
    boost::asio::co_spawn(zelvo_common::base_executor(ex), std::move(scoped),
                          [outcome = outcome_, session_id = session_id_](std::exception_ptr failure,
                                                                         std::optional<AgentResult<void>> result) {
                            machine_runs.ended(session_id);
                            // An exception and a run abandoned through `dropped_`, which leaves no
                            // result, both become the same Cancelled error.
                            if (failure || !result) {
                              outcome->result =
                                  std::unexpected(AgentError{"the turn was stopped", AgentError::Kind::Cancelled});
                            } else {
                              outcome->result = std::move(*result);
                            }
                            // Fired last: a reader woken by it dereferences `result` at once.
                            outcome->done.cancel();
                          });
  }

  MachineRun run_;
  std::string session_id_;
  zelvo_common::CancellationToken cancel_;
  zelvo_common::CancellationToken dropped_;
  std::optional<zelvo_common::UnboundedReceiver<AgentEvent>> receiver_;
  std::shared_ptr<RunOutcome> outcome_ = std::make_shared<RunOutcome>();
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

ReplyStreamPtr finished_reply_stream() { return std::make_unique<FinishedStream>(); }

std::size_t running_machine_runs() { return machine_runs.total(); }
std::size_t running_machine_runs(std::string_view session_id) { return machine_runs.of(session_id); }

ReplyStreamPtr reply_stream(MachineRun run, std::string session_id, zelvo_common::CancellationToken cancel) {
  return std::make_unique<MachineRunStream>(std::move(run), std::move(session_id), std::move(cancel));
}

}  // namespace zelvo::agents
