#pragma once

// "retry": decides what happens when the agent is about to end its turn with a final reply.
//  - Goal: with a goal set, the first finish of a turn gets a hidden reminder to check the goal;
//    the second clears the goal and lets the turn end.
//  - Grind: with a grind goal set, every finish gets a hidden order to keep working, so only the
//    turn budget or the user ends the turn.
//  - Recipe retry: otherwise, when the session's recipe has retry settings, its success checks run
//    as shell commands; on a failed check the on-failure command runs and the conversation is cut
//    back to the turn's kickoff message for another try, up to the recipe's `max_retries`.
// It also owns the `/goal` and `/grind` commands, which show, set and clear the two goals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {

// The two goals, kept in the session's extension data under "goal" / "v0".
struct GoalState {
  std::optional<std::string> goal;
  std::optional<std::string> grind;
  bool operator==(const GoalState&) const = default;
};

inline constexpr std::string_view kGoalStateName = "goal";
inline constexpr std::string_view kGoalStateVersion = "v0";

// The goals stored in `data`. A missing entry, or one that is not an object whose "goal" and
// "grind" are each a text or null, reads as no goals; an empty text counts as no goal.
GoalState read_goal_state(const session::ExtensionData& data);

// The effect that stores `state`: {"goal": ..., "grind": ...}, null for a missing goal. Fails with
// "Failed to serialize goal state: <cause>" when a text cannot be written as JSON (not UTF-8).
AgentResult<StepEffect> goal_state_write(const GoalState& state);

// Whether `tail` (a kickoff tail) ends with a final assistant reply: one that holds no error item,
// no credits-exhausted notice, no tool request and no item waiting for the user.
bool is_turn_ending_reply(std::span<const Message> tail);

// What a shell command left behind. Standard output is not captured: it goes to /dev/null.
struct ShellCommandOutput {
  // A command ended by a signal counts as 128 plus the signal's number, as shells report it.
  std::int32_t exit_code = 0;
  // The last 8192 bytes the command wrote to standard error.
  std::string standard_error;
  std::string standard_output;
};

inline constexpr std::size_t kShellStderrKept = 8192;
inline constexpr std::size_t kShellStderrPiece = 4096;

// "exit code: <code>".
std::string exit_status_text(std::int32_t exit_code);

// A duration in the short form the log and error texts use: "300s", "1.5s", "250ms", "0ns".
std::string short_duration_text(std::chrono::milliseconds duration);

// Whole seconds as a time-out, saturating where milliseconds run out.
std::chrono::milliseconds timeout_from_seconds(std::uint64_t seconds);

// Runs `command` with `/bin/sh -c` in a process group of its own, the agent's environment plus
// ZELVO_TERMINAL=1 and AGENT=zelvo, standard input and output on /dev/null. Waits for the exit and
// drains standard error together. Dropping the run before the command ends kills the whole group.
// Fails with the system's error when the shell cannot be started or waited for.
boost::asio::awaitable<AgentResult<ShellCommandOutput>> run_shell_command(std::string command);

// The same, given up after `timeout` (the group is then killed): the error
// "Shell command timed out after <timeout>: <command>". A time-out beyond the clock's range means
// no deadline.
boost::asio::awaitable<AgentResult<ShellCommandOutput>> run_shell_command_with_timeout(std::string command,
                                                                                      std::chrono::milliseconds timeout);

class RetryOperation final : public Operation {
 public:
  // The time-outs of success checks and of the on-failure command when the recipe gives none.
  RetryOperation(std::chrono::seconds check_timeout, std::chrono::seconds on_failure_timeout)
      : check_timeout_(check_timeout), on_failure_timeout_(on_failure_timeout) {}

  std::string_view name() const override { return "retry"; }

  std::chrono::seconds check_timeout() const { return check_timeout_; }
  std::chrono::seconds on_failure_timeout() const { return on_failure_timeout_; }

  boost::asio::awaitable<AgentResult<std::optional<Step>>> handle_slash_command(
      const SlashCommand& command, const Session& session, const Conversation& conversation,
      const StepContext& ctx) override;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  boost::asio::awaitable<AgentResult<std::optional<Step>>> recipe_retry(const Session& session,
                                                                       const Conversation& conversation,
                                                                       std::span<const Message> tail,
                                                                       const StepContext& ctx) const;

  std::chrono::seconds check_timeout_;
  std::chrono::seconds on_failure_timeout_;
};

}  // namespace zelvo::agents
