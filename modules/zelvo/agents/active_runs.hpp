#pragma once

// The run each session currently has: the running turn's id and the cancellation token that
// stops it, and whether a live-voice conversation holds the session. A front end refuses a second
// run with the id of the run in the way, a cancel request reaches the running turn through its
// token, and the session runtime treats a session with an entry here as busy.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

class SessionReleaseHost;

// Why `ActiveRuns::begin` or `ActiveRuns::attach` refused a run.
struct ActiveRunError {
  enum class Kind {
    Busy,         // the session already has a run: `running_turn_id`
    Reserved,     // live voice holds the session and no run is in progress (begin only)
    NotReserved,  // the session has no entry to attach to (attach only)
  };
  Kind kind;
  std::string running_turn_id;
  bool operator==(const ActiveRunError&) const = default;
};

// The error the start of a prompt or retry turn reports for a refusal of `ActiveRuns::begin`.
AgentError run_start_refusal(const ActiveRunError& refusal);

class ActiveRuns {
 public:
  // Registers the agent services, whose idle release runs after a reservation ends. A second
  // call is a programming error: throws std::logic_error("active run services already set").
  void set_services(std::weak_ptr<SessionReleaseHost> services);

  // Starts a run on a session that has none and is not reserved.
  std::expected<void, ActiveRunError> begin(std::string_view session_id, std::string turn_id,
                                            zelvo_common::CancellationToken cancel);
  // Starts a run on a session that has an entry without a run (normally a live-voice
  // reservation); the reservation stays as it is.
  std::expected<void, ActiveRunError> attach(std::string_view session_id, std::string turn_id,
                                             zelvo_common::CancellationToken cancel);

  std::optional<std::string> current_id(std::string_view session_id) const;
  // A handle on the running turn's token; none without a run.
  std::optional<zelvo_common::CancellationToken> cancel_token(std::string_view session_id) const;
  // Cancels the running turn's token, when there is a run.
  void cancel(std::string_view session_id) const;

  // Ends the run when `turn_id` is the session's current one (its token is dropped, not
  // cancelled); a stale id changes nothing and answers false.
  bool finish(std::string_view session_id, std::string_view turn_id);

  // Reserves a session that has no entry; false otherwise.
  bool reserve(std::string_view session_id);
  // Ends the reservation, then starts the release of idle sessions beyond the runtime's capacity
  // on a task of its own (when the services are registered and still exist).
  void release_reservation(std::string_view session_id);

  // True while the session has a run or a reservation.
  bool is_active(std::string_view session_id) const;

 private:
  struct RunningTurn {
    std::string turn_id;
    zelvo_common::CancellationToken cancel;
  };
  struct RunEntry {
    std::optional<RunningTurn> run;
    bool reserved = false;
  };

  mutable std::mutex mutex_;
  bool services_set_ = false;
  std::weak_ptr<SessionReleaseHost> services_;
  std::map<std::string, RunEntry, std::less<>> runs_;
};

// The body of a turn delegated by live voice: it gets the run's turn id and cancellation token.
using DelegatedRunBody = std::function<boost::asio::awaitable<void>(std::string turn_id,
                                                                    zelvo_common::CancellationToken cancel)>;

// Attaches a new run ("run_" and a random UUID, with a new token) to the session and hands back
// the task that runs `body` with them, ready to be spawned; on a refusal, no run is started and
// the answer is "Zelvo is already working on a task.".
std::expected<boost::asio::awaitable<void>, std::string> start_delegated_run(ActiveRuns& runs,
                                                                             std::string_view session_id,
                                                                             DelegatedRunBody body);

}  // namespace zelvo::agents
