/*
 * Acts when a turn is about to end, and decides whether the model must go on. The step method
 * consults the stored goals first and the recipe's shell checks only when no goal is set; a failed
 * check rewinds the conversation to its kickoff message. State is kept in two places: goals in the
 * session's extension data, and the reminder flag and attempt count in message metadata. Shell
 * commands run as child processes with a time limit, and their failures come back as error values.
 * The slash commands read, set or clear the goals that later steps consult.
 */
#include "zelvo/agents/state_machine/ops_retry.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/notices.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoKickoffForCommand = "slash command conversation has no kickoff message";
constexpr std::string_view kCommandWithoutId = "Persisted slash command message has no id";

// The platform layer gives the child three pipes. The outer shell points standard input and
// output at /dev/null and then becomes `/bin/sh -c <command>` itself, so the command runs exactly
// as given, never blocks on an unread output pipe and never reads from the agent.
constexpr std::string_view kQuietStreams = "exec </dev/null >/dev/null && exec /bin/sh -c \"$1\"";

std::shared_ptr<spdlog::logger> retry_log() { return zelvo_common::log_target("zelvo::agents::retry"); }

// --- shell commands ---------------------------------------------------------------------------

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  // Adding a very large timeout to the current time would overflow the clock, so a timeout that
  // does not fit gives no deadline and the caller runs the command without a limit.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return std::nullopt;
  return now + timeout;
}

std::chrono::milliseconds timeout_of(std::chrono::seconds seconds) {
  // Negative values must be caught before the unsigned cast, where -1 would become a huge number
  // and end up as the longest possible timeout.
  if (seconds.count() <= 0) return std::chrono::milliseconds::zero();
  return timeout_from_seconds(static_cast<std::uint64_t>(seconds.count()));
}

// Appends `piece`, first dropping the oldest bytes so that at most kShellStderrKept remain.
void keep_last(std::string& kept, std::string_view piece) {
  if (piece.size() >= kShellStderrKept) {
    kept.assign(piece.substr(piece.size() - kShellStderrKept));
    return;
  }
  const std::size_t total = kept.size() + piece.size();
  // With a limit of 10, 8 bytes kept and a piece of 5, the oldest 3 are dropped. The piece is
  // shorter than the limit here, so the number erased is less than what is held.
  if (total > kShellStderrKept) kept.erase(0, total - kShellStderrKept);
  kept.append(piece);
}

// A command ended by a signal gets the shell's usual code, so signal 9 reads as 137. When neither
// a code nor a signal is known the result is -1, which callers treat as a failure like any other
// nonzero value.
int exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// The exit of the command; an abandoned wait (the run was dropped) leaves as its exception.
boost::asio::awaitable<AgentResult<platform::ExitStatus>> exit_of(platform::ChildProcess& child) {
  try {
    platform::ExitStatus status = co_await child.wait();
    co_return status;
  } catch (const boost::system::system_error& e) {
    // Cancellation has to stay an exception so that the whole run unwinds; as an error value it
    // would look like an ordinary failure of the command.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(AgentError{e.code().message()});
  }
}

// Reads the pipe to its end in pieces, keeping the last kShellStderrKept bytes.
boost::asio::awaitable<AgentResult<std::string>> stderr_tail(platform::UniqueFd fd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Releasing the descriptor hands its ownership to the stream object, which closes it when this
  // coroutine's frame goes away.
  boost::asio::posix::stream_descriptor pipe(executor, fd.release());
  std::string kept;
  kept.reserve(kShellStderrKept);
  std::array<char, kShellStderrPiece> piece{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(boost::asio::buffer(piece), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Bytes are kept before the error is looked at, so data delivered together with an error is
    // not lost.
    if (n > 0) keep_last(kept, std::string_view(piece.data(), n));
    // End of file arrives once every holder of the write end has closed it. A background process
    // that inherited standard error therefore keeps this loop waiting after the shell itself has
    // exited.
    if (ec == boost::asio::error::eof) break;
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(AgentError{ec.message()});
  }
  co_return kept;
}

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// --- messages ---------------------------------------------------------------------------------


Message user_only_error(std::string text) {
  auto message = pt::new_assistant_message();
  message.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, std::move(text)});
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

// Shown to the user at once, never stored.
void notify(const StepContext& ctx, std::string_view text) {
  emit_message(ctx, system_notice(pt::SystemNotificationType::InlineMessage, text));
}

Step appending(Message message) {
  Step step;
  step.effects.push_back(session::append_message(std::move(message)));
  return step;
}

// Ends the recipe retry with an error shown to the user; its error item also keeps the model from
// being called again.
Step error_end(const StepContext& ctx, std::string_view cause) {
  return appending(emit_message(ctx, user_only_error(fmt::format("Retry logic encountered an error: {}", cause))));
}

// A goal field of the stored state: true when readable (absent and null read as no goal).
bool read_goal_field(const Json& object, const char* key, std::optional<std::string>& into) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  // A value of the wrong type is reported as unreadable, while an empty string passes and leaves
  // the goal unset.
  if (!found->is_string()) return false;
  auto text = found->get<std::string>();
  if (!text.empty()) into = std::move(text);
  return true;
}

// An unset goal is written as an explicit null, which read_goal_field takes as no goal, so writing
// and reading back gives the same state.
Json goal_field(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// --- goals ------------------------------------------------------------------------------------

GoalState read_goal_state(const session::ExtensionData& data) {
  const Json* value = data.get(kGoalStateName, kGoalStateVersion);
  if (!value || !value->is_object()) return {};
  GoalState state;
  // One unreadable field discards both, including a goal already read into the state, so callers
  // never work with half of a damaged record.
  if (!read_goal_field(*value, "goal", state.goal) || !read_goal_field(*value, "grind", state.grind)) return {};
  return state;
}

AgentResult<StepEffect> goal_state_write(const GoalState& state) {
  Json value = Json::object();
  value["goal"] = goal_field(state.goal);
  value["grind"] = goal_field(state.grind);
  // The texts are only checked when written out; a text that is not UTF-8 must fail here, not in
  // the store.
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AgentError{fmt::format("Failed to serialize {} state: {}", kGoalStateName, e.what())});
  }
  return StepEffect(std::in_place_type<session::ExtensionStateWrite>,
                    session::ExtensionStateWrite{std::string(kGoalStateName), std::string(kGoalStateVersion),
                                                 std::move(value)});
}

// A reply with plain text ends the turn, but one that also holds a tool request does not, since
// the tool still has to run. Error items count as not ending it, which keeps this operation from
// acting on the errors it appends itself.
bool is_turn_ending_reply(std::span<const Message> tail) {
  if (tail.empty()) return false;
  const Message& last = tail.back();
  if (last.role != pt::Role::Assistant) return false;
  for (const auto& item : last.content) {
    if (std::holds_alternative<pt::ErrorContent>(item) || std::holds_alternative<pt::ToolRequest>(item) ||
        std::holds_alternative<pt::ActionRequired>(item))
      return false;
    const auto* notice = std::get_if<pt::SystemNotificationContent>(&item);
    if (notice && notice->notification_type == pt::SystemNotificationType::CreditsExhausted) return false;
  }
  return true;
}

// --- shell commands ---------------------------------------------------------------------------

std::string exit_status_text(std::int32_t exit_code) { return fmt::format("exit code: {}", exit_code); }

std::string short_duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms <= 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  const auto seconds = ms / 1000;
  const auto fraction = ms % 1000;
  if (fraction == 0) return fmt::format("{}s", seconds);
  // Padding to three digits keeps the fraction's place value: 2050 ms gives "050", trimmed to "05"
  // and shown as "2.05s". The fraction is not zero here, so the trimming loop stops before the
  // text is empty.
  auto digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", seconds, digits);
}

std::chrono::milliseconds timeout_from_seconds(std::uint64_t seconds) {
  // Larger values are capped instead of overflowing in the multiplication by 1000. The capped
  // value then finds no room in deadline_after, so it means no time limit.
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  if (seconds > most) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(seconds) * 1000);
}

boost::asio::awaitable<AgentResult<ShellCommandOutput>> run_shell_command(std::string command) {
  using namespace boost::asio::experimental::awaitable_operators;
  platform::ChildProcessSpec spec;
  spec.program = "/bin/sh";
  // The "sh" fills $0 of the outer script and the command becomes $1. Passing it as an argument
  // keeps its quotes and dollar signs from being interpreted by the outer shell.
  spec.args = {"-c", std::string(kQuietStreams), "sh", std::move(command)};
  spec.environment = platform::environment_snapshot();
  // These two variables are set on top of the snapshot of the environment and replace existing
  // values with the same names.
  spec.environment["ZELVO_TERMINAL"] = "1";
  spec.environment["AGENT"] = "zelvo";

  const auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = co_await platform::ChildProcess::spawn(executor, std::move(spec));
  if (!spawned) co_return std::unexpected(AgentError{spawned.error().message()});
  // Dropped with this frame: a run abandoned before the exit kills the whole group.
  platform::ChildProcess child = std::move(*spawned);
  // Only standard error is read, so the parent's ends of the other two pipes are closed right
  // away.
  child.take_stdin().reset();
  child.take_stdout().reset();

  // Waiting and draining together: a command that fills the pipe would otherwise never exit.
  auto exit_wait = exit_of(child);
  auto stderr_read = stderr_tail(child.take_stderr());
  // Both results are needed before going on. An error returned as a value by one side does not cut
  // the other short; only an exception cancels it.
  auto ended = co_await (std::move(exit_wait) && std::move(stderr_read));
  auto& status = std::get<0>(ended);
  auto& stderr_bytes = std::get<1>(ended);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!stderr_bytes) co_return std::unexpected(std::move(stderr_bytes.error()));

  ShellCommandOutput output;
  // A nonzero exit is a normal result here, not an error. The error side is kept for commands that
  // could not be started, waited for or read.
  output.exit_code = exit_code_of(*status);
  output.standard_error = std::move(*stderr_bytes);
  // The kept tail is cut by bytes and may start in the middle of a character, so it is converted
  // for the log while the output holds the raw bytes.
  retry_log()->debug("Shell command completed with status: {}, stderr: {}", exit_status_text(output.exit_code),
                     zelvo_common::to_valid_utf8(output.standard_error));
  co_return output;
}

boost::asio::awaitable<AgentResult<ShellCommandOutput>> run_shell_command_with_timeout(
    std::string command, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto limit = short_duration_text(timeout);
  retry_log()->debug("Executing shell command with timeout {}: {}", limit, command);
  // The deadline is fixed before the process is spawned, so the time taken to start it counts
  // against the limit.
  const auto deadline = deadline_after(timeout);
  if (!deadline) {
    auto output = co_await run_shell_command(std::move(command));
    co_return output;
  }
  // The losing run is stopped at its pending wait and unwinds, which kills its process group.
  auto run = run_shell_command(command);
  auto expiry = sleep_until(*deadline);
  auto raced = co_await (std::move(run) || std::move(expiry));
  // Index 0 means the run finished first, with either an output or an error of its own; both are
  // passed on as they are.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // The words "timed out" are searched for by recipe_retry to recognise this case, so changing
  // them here means changing the search as well.
  auto text = fmt::format("Shell command timed out after {}: {}", limit, command);
  retry_log()->warn("{}", text);
  co_return std::unexpected(AgentError{std::move(text)});
}

// --- the operation ----------------------------------------------------------------------------

boost::asio::awaitable<AgentResult<std::optional<Step>>> RetryOperation::step(const Session& session,
                                                                              const Conversation& conversation,
                                                                              const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (!is_turn_ending_reply(tail)) co_return std::optional<Step>{};

  const GoalState goals = read_goal_state(session.extension_data);
  // The flag sits on the reminder message itself, so a search through the tail tells whether this
  // turn has already had its reminder.
  const auto was_nudged = [this](const Message& message) {
    const auto nudged = load_state(message.metadata, "nudged");
    return nudged && *nudged == true;
  };
  const bool nudged = std::ranges::any_of(tail, was_nudged);

  // The order of the branches matters. With only a goal set, the first ending reply brings the
  // reminder, the second clears the goal, and the next pass finds no goal and reaches the recipe
  // check. With a grind goal as well, the reminder comes once and every later ending reply takes
  // the grind branch.
  if (goals.goal && !nudged) {
    auto reminder = hidden_instruction(fmt::format(
        "Before finishing, check whether the following goal has been fully met:\n\n**Goal:** {}\n\nIf not, continue "
        "working toward it.",
        *goals.goal));
    save_state(reminder.metadata, "nudged", true);
    notify(ctx, fmt::format("Goal: {}", *goals.goal));
    co_return appending(std::move(reminder));
  }
  // No flag is kept for this order, so it is repeated at each ending reply for as long as the
  // grind goal is stored.
  if (goals.grind) {
    auto order = hidden_instruction(fmt::format(
        "Keep working. The grind goal is not yet complete:\n\n**Goal:** {}\n\nContinue until it is fully done.",
        *goals.grind));
    notify(ctx, fmt::format("Grind: {}", *goals.grind));
    co_return appending(std::move(order));
  }
  // Writing an empty state cannot lose a grind goal, because the branch above has already returned
  // if there was one.
  if (goals.goal) {
    // Reminded once already in this turn: the goal is dropped and the same reply ends the turn.
    ZELVO_CO_TRY(auto cleared, goal_state_write(GoalState{}));
    Step step;
    step.effects.push_back(std::move(cleared));
    co_return step;
  }
  if (session.recipe && session.recipe->retry) {
    auto retried = co_await recipe_retry(session, conversation, tail, ctx);
    co_return retried;
  }
  co_return std::optional<Step>{};
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> RetryOperation::recipe_retry(
    const Session& session, const Conversation& conversation, std::span<const Message> tail,
    const StepContext& ctx) const {
  // The caller must have made sure that both the recipe and its retry settings are present, as
  // they are dereferenced without a test.
  const recipe::RetryConfig& retry = *session.recipe->retry;
  const auto log = retry_log();

  const auto check_limit = retry.timeout_seconds ? timeout_from_seconds(*retry.timeout_seconds) : timeout_of(check_timeout_);
  bool failed = false;
  // Checks run in order and the first nonzero exit ends the loop. A check that cannot run or times
  // out ends with an error instead of causing a retry, and an empty list counts as success.
  for (const auto& check : retry.checks) {
    auto ran = co_await run_shell_command_with_timeout(check.command, check_limit);
    if (!ran) co_return error_end(ctx, ran.error().message);
    if (ran->exit_code == 0) {
      log->info("Success check passed: command '{}' completed successfully", check.command);
      continue;
    }
    log->warn("Success check failed: command '{}' exited with status {}, stderr: {}", check.command,
              exit_status_text(ran->exit_code), zelvo_common::to_valid_utf8(ran->standard_error));
    failed = true;
    break;
  }
  if (!failed) co_return std::optional<Step>{};

  // The count is read from the kickoff message, the last one to survive a rewind. A missing,
  // negative or non-integer value leaves it at 0.
  std::uint64_t attempts = 0;
  if (const auto stored = load_state(tail.front().metadata, "attempts"); stored && stored->is_number_integer()) {
    if (stored->is_number_unsigned()) {
      attempts = stored->get<std::uint64_t>();
    } else if (const auto signed_value = stored->get<std::int64_t>(); signed_value > 0) {
      attempts = static_cast<std::uint64_t>(signed_value);
    }
  }
  // With a maximum of 2, failures at counts 0 and 1 each lead to a rewind and the failure at count
  // 2 gives up, making three tries in all. A maximum of 0 gives up at the first failed check.
  if (attempts >= retry.max_retries) {
    auto exhausted = user_only_error(fmt::format(
        "Maximum retry attempts ({}) exceeded. Unable to complete the task successfully.", retry.max_retries));
    co_return appending(emit_message(ctx, std::move(exhausted)));
  }

  // This runs before the rewind, so if the command fails the conversation stays whole and no
  // attempt is counted.
  if (retry.on_failure) {
    const std::string& command = *retry.on_failure;
    const auto limit = retry.on_failure_timeout_seconds ? timeout_from_seconds(*retry.on_failure_timeout_seconds)
                                                        : timeout_of(on_failure_timeout_);
    const auto limit_text = short_duration_text(limit);
    log->info("Executing on_failure command with timeout {}: {}", limit_text, command);
    auto ran = co_await run_shell_command_with_timeout(command, limit);
    if (!ran) {
      if (ran.error().message.find("timed out") != std::string::npos) {
        auto text = fmt::format("On_failure command timed out after {}: {}", limit_text, command);
        log->warn("{}", text);
        co_return error_end(ctx, text);
      }
      log->warn("On_failure command execution error: {}", ran.error().message);
      co_return error_end(ctx, ran.error().message);
    }
    if (ran->exit_code != 0) {
      auto text = fmt::format("On_failure command failed: command '{}' exited with status {}, stderr: {}", command,
                              exit_status_text(ran->exit_code), zelvo_common::to_valid_utf8(ran->standard_error));
      log->warn("{}", text);
      co_return error_end(ctx, text);
    }
    log->info("On_failure command completed successfully: {}", command);
  }

  // Back to the task as it was first given: everything after the kickoff message goes, and the
  // kickoff message keeps the count of tries.
  const auto kickoff_at = static_cast<std::size_t>(tail.data() - conversation.data());
  std::vector<Message> kept(conversation.begin(), conversation.begin() + static_cast<std::ptrdiff_t>(kickoff_at) + 1);
  // The new count is written to the copy that replaces the conversation, so it is stored together
  // with the rewind. Later messages could not carry it, since the next rewind would drop them.
  save_state(kept.back().metadata, "attempts", attempts + 1);
  Step step;
  step.effects.emplace_back(std::in_place_type<session::MessageWrite>, std::in_place_type<session::ReplaceConversation>,
                            session::ReplaceConversation{std::move(kept)});
  co_return step;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> RetryOperation::handle_slash_command(
    const SlashCommand& command, const Session& session, const Conversation& conversation, const StepContext& ctx) {
  if (command.name != "goal" && command.name != "grind") co_return std::optional<Step>{};
  const bool is_goal = command.name == "goal";
  const std::string_view label = is_goal ? "goal" : "grind goal";
  const std::string& arguments = command.arguments;

  GoalState state = read_goal_state(session.extension_data);
  // Being a reference into the state, this lets the changes below reach goal_state_write while the
  // other goal keeps its value.
  std::optional<std::string>& field = is_goal ? state.goal : state.grind;
  std::string reply;
  bool set = false;
  if (arguments.empty()) {
    reply = field ? fmt::format("Current {}: {}", label, *field)
                  : fmt::format("No {} set. Use `/{} <description>` to set one.", label, command.name);
  } else if (arguments == "off" || arguments == "none" || arguments == "clear") {
    // The three words "off", "none" and "clear" are reserved, so none of them alone can be set as
    // a goal.
    field.reset();
    reply = is_goal ? "Goal cleared. The agent will finish normally." : "Grind cleared. The agent will finish normally.";
  } else {
    field = arguments;
    set = true;
    reply = is_goal ? fmt::format("Goal set. The agent will verify this goal is met before finishing:\n\n> {}", arguments)
                    : fmt::format(
                          "Grind goal set. The agent will keep working until max_turns is reached:\n\n> {}", arguments);
  }

  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (tail.empty()) co_return std::unexpected(AgentError{std::string(kNoKickoffForCommand)});
  Message shown_command = tail.front();
  if (!shown_command.id) co_return std::unexpected(AgentError{std::string(kCommandWithoutId)});
  const std::string command_id = *shown_command.id;
  std::optional<StepEffect> state_write;
  // The write is prepared before anything is emitted, so a goal text that cannot be serialized
  // fails the command with nothing shown. A bare query changes no state and needs no write.
  if (!arguments.empty()) {
    ZELVO_CO_TRY(auto write, goal_state_write(state));
    state_write.emplace(std::move(write));
  }

  // The command and its reply are for the user alone: the model never reads either.
  shown_command.metadata.user_visible = true;
  shown_command.metadata.agent_visible = false;
  emit_message(ctx, std::move(shown_command));
  auto stored_reply = emit_message(ctx, user_only_text(reply));

  Step step;
  step.effects.push_back(session::set_message_visibility(command_id, true, false));
  step.effects.push_back(session::append_message(std::move(stored_reply)));
  if (state_write) step.effects.push_back(std::move(*state_write));
  // The instruction is queued last, after the reply and the state write, so it is the newest
  // message when the model is called.
  if (set) step.effects.push_back(session::append_message(hidden_instruction(
               fmt::format("Start working toward this goal now:\n\n**Goal:** {}", arguments))));
  // Setting a goal lets the turn go on so that the model starts work; a query or a clear has
  // nothing for it and stops.
  step.stop = !set;
  co_return step;
}

}  // namespace zelvo::agents
