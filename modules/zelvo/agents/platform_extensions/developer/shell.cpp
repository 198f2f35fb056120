/*
 * Runs one shell command and shapes its output into a tool result. run_shell_tool spawns the
 * process and starts a separate task that reads both pipes into shared texts, then waits for exit,
 * deadline or cancellation, gives the reader a short time to finish, and passes the texts to
 * shape_result. The run and the reader meet only through a CollectionLink: the reader's end comes
 * back over its channel and a stop request goes the other way. The texts may be shaped only after
 * that end has arrived, since the reader writes to them until then. ShellToolState owns the
 * temporary directory for long outputs and removes it when destroyed.
 */
#include "zelvo/agents/platform_extensions/developer/shell.hpp"

#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"
#include "zelvo/agents/platform_extensions/developer/shell_process.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::developer {

namespace mcp = zelvo_provider_types::mcp;

namespace {

// Used when the call gives no timeout and the configuration yields none.
constexpr std::uint64_t kFallbackTimeoutSecs = 300;
// How long the pipes may stay open once the shell is gone before the reader is told to stop.
constexpr std::chrono::milliseconds kDrainLimit{500};
// Number of file name suffixes in rotation for saved outputs.
constexpr std::size_t kSpillSlots = 8;

using Clock = std::chrono::steady_clock;

// The run's side of the collection task: its end, and the order to stop. Both are safe to use
// from any thread: the task runs on a strand of its own.
struct CollectionLink {
  // Room for one message lets the task post its end without waiting, even if nobody is receiving
  // yet or the run is already gone.
  explicit CollectionLink(const boost::asio::any_io_executor& run) : done(run, 1) {}
  // The end travels behind a pointer: a record holding strings as a channel's payload trips
  // GCC 12's uninitialised-use warning inside the channel.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<CollectionEnd>)> done;
  // Exists from the start, so a stop can be requested before the task has begun to run.
  std::shared_ptr<CollectionStop> stop = std::make_shared<CollectionStop>();
};

// Spawned detached, so nobody would see an exception leaving it. It therefore turns a
// std::exception into an end with an error, and the run waiting on `done` still gets its message.
boost::asio::awaitable<void> collection_task(platform::UniqueFd out, platform::UniqueFd err,
                                             std::shared_ptr<ShellTexts> texts,
                                             std::optional<zelvo_mcp::NotificationSender> live,
                                             std::shared_ptr<CollectionLink> link) {
  auto end = std::make_shared<CollectionEnd>();
  try {
    *end = co_await collect_shell_output(std::move(out), std::move(err), std::move(texts), std::move(live), link->stop);
  } catch (const std::exception& e) {
    end->error = e.what();
  }
  // Sent once per link, so the one free place in the channel is there for it.
  link->done.try_send(boost::system::error_code{}, std::move(end));
}

// Stops the collection task when the run goes, also when it is dropped midway.
struct StopCollection {
  // Cleared by the run once the end has arrived; the destructor then requests nothing.
  std::shared_ptr<CollectionLink> link;
  ~StopCollection() {
    if (link) link->stop->request();
  }
};

std::string error_text(const std::error_code& error) { return error.message(); }

// Builds on a snapshot of the current environment, so the changes affect the command and not this
// process.
std::map<std::string, std::string> command_environment(const std::optional<std::string>& session_id) {
  auto env = platform::environment_snapshot();
  // try_emplace keeps a value the user has already set.
  env.try_emplace("PYTHONUTF8", "1");
  if (session_id && !session_id->empty()) {
    env["AGENT_SESSION_ID"] = *session_id;
  } else {
    // Without a session, an identifier inherited from the parent environment must not reach the
    // command as if it were its own.
    env.erase("AGENT_SESSION_ID");
  }
  return env;
}

// Gives no deadline for 0, which means no limit, and for a span the clock cannot represent.
std::optional<Clock::time_point> deadline_after(std::uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  const auto now = Clock::now();
  using Secs = std::chrono::duration<std::uint64_t>;
  // The remaining range is measured in unsigned whole seconds so that it compares directly with
  // the request. Adding a huge timeout such as 2^64 - 1 unchecked would overflow the clock's
  // signed count; below this bound both the cast and the sum fit.
  const auto room = std::chrono::duration_cast<Secs>(Clock::time_point::max() - now);
  if (seconds >= room.count()) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Six picks from 62 characters give about 56.8 billion names. Uniqueness is not promised here;
// create() handles a collision.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(device)];
  return out;
}

// Dereferences both optionals. Callers test only saved_path, so limit_message has to be set
// whenever a path is.
std::string notice_for(const LimitedOutput& limited) {
  return "[" + *limited.limit_message + " Full output saved to " + limited.saved_path->string() +
         ". Read it with shell commands like `head -n 200`, `grep -n`, or `sed -n '101,200p'` up to " +
         std::to_string(kMaxOutputLines) + " lines at a time.]";
}

// exit_code is filled only when the process ended by itself; it stays empty when the command never
// started or was stopped, and shape_result counts that as a failure.
struct RunFlags {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool output_truncated = false;
  std::optional<std::string> collection_error;
};

// The shaping of the texts into the tool's result (nothing to shape when `texts` is null).
boost::asio::awaitable<mcp::CallToolResult> shape_result(ShellToolState& state, std::shared_ptr<ShellTexts> texts,
                                                         RunFlags flags, std::uint64_t limit_secs) {
  // The counter moves on with each call, even when there is nothing to save. A count of 11 gives
  // slot 3 and names such as stdout-3; after eight calls the names come round again.
  const std::size_t slot = state.spill_counter.fetch_add(1) % kSpillSlots;
  const std::string n = std::to_string(slot);
  std::vector<std::string> notices;
  // An empty stream skips finish() and keeps this default, so its field is an empty string in the
  // result.
  LimitedOutput out;
  LimitedOutput err;
  std::optional<LimitedOutput> combined;
  if (texts) {
    if (!texts->stdout_text.empty()) {
      auto limited = co_await texts->stdout_text.finish("stdout-" + n);
      if (!limited) {
      // A text that cannot be finished replaces the whole result with an error, and the command's
      // exit code is not reported.
      auto failure = shell_error_result(std::move(limited.error()), std::nullopt);
      co_return failure;
    }
      out = std::move(*limited);
    }
    if (!texts->stderr_text.empty()) {
      auto limited = co_await texts->stderr_text.finish("stderr-" + n);
      if (!limited) {
      auto failure = shell_error_result(std::move(limited.error()), std::nullopt);
      co_return failure;
    }
      err = std::move(*limited);
    }
  }
  for (const auto* limited : {&out, &err}) {
    // Notices are gathered in the order stdout, stderr, combined, and each appears only if that
    // text was saved to a file.
    if (limited->saved_path) notices.push_back(notice_for(*limited));
  }
  ShellOutput output{out.text, err.text, flags.exit_code, flags.timed_out, flags.output_truncated,
                     flags.collection_error};
  // The structured part carries the two streams separately, whereas the text part below shows them
  // combined in arrival order. If building the JSON throws, this stays empty and the text is still
  // returned.
  std::optional<nlohmann::ordered_json> structured;
  try {
    structured = to_json(output);
  } catch (const nlohmann::json::exception&) {
  }

  // Stands in for a silent command, and also for one that was cancelled or timed out before it was
  // spawned.
  std::string text = "(no output)";
  if (texts && !texts->combined.empty()) {
    auto limited = co_await texts->combined.finish("output-" + n);
    if (!limited) {
      auto failure = shell_error_result(std::move(limited.error()), std::nullopt);
      co_return failure;
    }
    text = std::move(limited->text);
    if (limited->saved_path) notices.push_back(notice_for(*limited));
  }

  // The remarks are appended after the text has been limited, so the limit cannot cut them off.
  if (flags.timed_out) text += "\n\nCommand timed out after " + std::to_string(limit_secs) + " seconds";
  if (flags.output_truncated) text += "\n\nOutput may be incomplete because stream draining timed out after process exit.";
  if (flags.collection_error) {
    text += "\n\nOutput collection error occurred; output may be incomplete: " + *flags.collection_error;
  }
  // Incomplete output alone is not a failure: exit code 0 with output_truncated still counts as
  // success. A missing exit code does fail, which is how a cancelled command is reported as an
  // error without a timeout remark.
  const bool failed = flags.timed_out || !flags.exit_code || *flags.exit_code != 0 || flags.collection_error;
  if (failed && flags.exit_code && *flags.exit_code != 0) {
    text += "\n\nCommand exited with code " + std::to_string(*flags.exit_code);
  }

  mcp::CallToolResult result = zelvo_mcp::text_tool_result(std::move(text), failed);
  if (!notices.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < notices.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += notices[i];
    }
    // Sent as a second content item, so the notes about saved files stay apart from the command's
    // own output.
    result.content.emplace_back(mcp::TextContent{std::move(joined), std::nullopt, std::nullopt});
  }
  result.structured_content = std::move(structured);
  co_return result;
}

}  // namespace

// Both streams are present even when empty, while the other fields appear only when they say
// something: a silent success gives empty stdout and stderr plus exit_code 0, with no timed_out
// key.
nlohmann::ordered_json to_json(const ShellOutput& output) {
  nlohmann::ordered_json json = {{"stdout", output.stdout_text}, {"stderr", output.stderr_text}};
  if (output.exit_code) json["exit_code"] = *output.exit_code;
  if (output.timed_out) json["timed_out"] = true;
  if (output.output_truncated) json["output_truncated"] = true;
  if (output.output_collection_error) json["output_collection_error"] = *output.output_collection_error;
  return json;
}

// Must stay in step with to_json above: the fields it may leave out are absent from `required`. In
// these nested lists, a list made up of pairs that start with a string becomes an object, while a
// plain one such as integer and null becomes an array.
nlohmann::ordered_json shell_output_schema() {
  return {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "ShellOutput"},
      {"type", "object"},
      {"properties",
       {{"stdout", {{"type", "string"}}},
        {"stderr", {{"type", "string"}}},
        {"exit_code",
         {{"description",
           "Process exit code. 0 indicates success, non-zero indicates failure.\nAbsent if the process was killed "
           "(e.g. timeout)."},
          {"type", {"integer", "null"}},
          {"format", "int32"}}},
        {"timed_out",
         {{"description", "True if the command was killed because it exceeded the timeout."}, {"type", "boolean"}}},
        {"output_truncated",
         {{"description", "True if output collection was cut short after the shell exited."}, {"type", "boolean"}}},
        {"output_collection_error",
         {{"description", "Error reported by output collection after process exit."},
          {"type", {"string", "null"}}}}}},
      {"required", {"stdout", "stderr"}},
  };
}

std::expected<std::shared_ptr<ShellToolState>, std::error_code> ShellToolState::create() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = base / (".tmp" + random_suffix());
    // Returns false without an error when the directory already exists, and only then is another
    // name tried. A real error ends the loop at once, since a new name would not cure it.
    if (std::filesystem::create_directory(dir, ec)) {
      auto state = std::make_shared<ShellToolState>();
      // From here the state owns the directory, and its destructor deletes it.
      state->spill_dir = std::move(dir);
      return state;
    }
    if (ec) return std::unexpected(ec);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

ShellToolState::~ShellToolState() {
  // A state built without create() has no directory to remove.
  if (spill_dir.empty()) return;
  std::error_code ec;
  // The error_code form is used because a destructor must not throw; a directory that cannot be
  // removed is left behind.
  std::filesystem::remove_all(spill_dir, ec);
}

std::uint64_t default_shell_timeout_secs() {
  auto value = zelvo::config::Config::global().get_param_as(
      "ZELVO_DEFAULT_EXTENSION_TIMEOUT", [](const zelvo_common::JsonNode& node) { return zelvo_common::read_u64(node); });
  // A configured 0 is kept as a value and does not fall back to 300; deadline_after then reads it
  // as no limit.
  return value ? *value : kFallbackTimeoutSecs;
}

mcp::CallToolResult shell_error_result(std::string message, std::optional<std::int32_t> exit_code) {
  // The message serves as stderr in the structured part and as the visible text, so it is copied
  // here before being moved on the next line.
  ShellOutput output{"", message, exit_code, false, false, std::nullopt};
  mcp::CallToolResult result = zelvo_mcp::text_tool_result(std::move(message), true);
  try {
    result.structured_content = to_json(output);
  } catch (const nlohmann::json::exception&) {
  }
  return result;
}

std::string shell_tool_description() {
  // The 2000 is written out here, whereas notice_for uses kMaxOutputLines, so the two have to be
  // changed together.
  return "Execute a shell command in the current dir. Commands run under `" + shell_kind() +
         "` (set ZELVO_SHELL to override) - write command strings in that shell's syntax. Returns an object with "
         "stdout and stderr as separate fields. The output of each stream is limited to up to 2000 lines, and longer "
         "outputs will be saved to a temporary file.";
}

boost::asio::awaitable<mcp::CallToolResult> run_shell_tool(std::shared_ptr<ShellToolState> state,
                                                           zelvo_common::CancellationToken cancel, ShellParams params,
                                                           std::optional<std::filesystem::path> working_dir,
                                                           std::optional<std::string> session_id,
                                                           std::optional<zelvo_mcp::NotificationSender> live_output) {
  // Only the test uses the trimmed text; the command itself runs with its whitespace untouched.
  if (zelvo_common::trim_whitespace(params.command).empty()) {
    auto failure = shell_error_result("Command cannot be empty.", std::nullopt);
    co_return failure;
  }
  const std::string program = shell_program();
  const std::string kind = shell_kind();
  const std::uint64_t limit_secs = params.timeout_secs ? *params.timeout_secs : default_shell_timeout_secs();
  // Fixed before the process is spawned, so the time spent starting it counts towards the limit.
  const auto deadline = deadline_after(limit_secs);

  RunFlags flags;
  // Nothing has started yet, so null texts and empty flags give an error result reading "(no
  // output)".
  if (cancel.is_cancelled()) {
    auto result = co_await shape_result(*state, nullptr, flags, limit_secs);
    co_return result;
  }
  if (deadline && Clock::now() >= *deadline) {
    flags.timed_out = true;
    auto result = co_await shape_result(*state, nullptr, flags, limit_secs);
    co_return result;
  }

  platform::ChildProcessSpec spec;
  spec.program = program;
  spec.args = shell_arguments(kind, std::move(params.command));
  spec.environment = command_environment(session_id);
  spec.working_dir = std::move(working_dir);

  const auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = co_await ShellProcess::spawn(executor, std::move(spec));
  // From a successful spawn onwards, each return is preceded by process.release().
  if (!spawned) {
    auto failure = shell_error_result("Failed to spawn shell command: " + error_text(spawned.error()), std::nullopt);
    co_return failure;
  }
  ShellProcess process = std::move(*spawned);
  auto out = process.take_stdout();
  if (!out.valid()) {
    process.release();
    auto failure = shell_error_result("Failed to capture stdout", std::nullopt);
    co_return failure;
  }
  auto err = process.take_stderr();
  if (!err.valid()) {
    process.release();
    auto failure = shell_error_result("Failed to capture stderr", std::nullopt);
    co_return failure;
  }

  // Shared with the task, which may still be writing for a moment if this coroutine is destroyed
  // midway.
  auto texts = std::make_shared<ShellTexts>(state->spill_dir);
  // The reader needs its handlers run one at a time, and the run's executor may have several
  // threads.
  auto task_strand = boost::asio::make_strand(executor);
  auto link = std::make_shared<CollectionLink>(executor);
  // Armed before the task is spawned, so there is no moment at which leaving this function would
  // let the reader go on unasked.
  StopCollection stop_on_exit;
  stop_on_exit.link = link;
  boost::asio::co_spawn(task_strand, collection_task(std::move(out), std::move(err), texts, std::move(live_output), link),
                        boost::asio::detached);

  // Waits for the process alone. The pipes are drained by the task meanwhile, without which a
  // command with much output would block on a full pipe and never exit.
  auto outcome = co_await process.wait_or_kill(deadline, cancel);
  if (auto* exited = std::get_if<ShellProcess::Exited>(&outcome)) {
    flags.exit_code = exited->code;
  } else if (auto* failed = std::get_if<ShellProcess::Failed>(&outcome)) {
    process.release();
    auto failure = shell_error_result("Failed waiting on shell command: " + error_text(failed->error), std::nullopt);
    co_return failure;
  } else {
    // The other way into this branch is cancellation, which leaves timed_out false and exit_code
    // empty.
    flags.timed_out = std::holds_alternative<ShellProcess::DeadlineReached>(outcome);
    auto stopped = co_await process.terminate_and_wait();
    if (!stopped) {
      process.release();
      auto failure = shell_error_result("Failed to stop shell command: " + error_text(stopped.error()), std::nullopt);
      co_return failure;
    }
  }

  {
    using namespace boost::asio::experimental::awaitable_operators;
    // The process has ended, but a child it left in the background, as with `sleep 100 &`, can
    // hold the pipes open so that the reader sees no end of file. The timer bounds that wait to
    // half a second.
    boost::asio::steady_timer drain(executor, kDrainLimit);
    auto ended = co_await (link->done.async_receive(boost::asio::use_awaitable) ||
                           drain.async_wait(boost::asio::use_awaitable));
    std::shared_ptr<CollectionEnd> end;
    if (ended.index() == 0) {
      end = std::move(std::get<0>(ended));
    } else {
      zelvo_common::log_target("zelvo::developer::shell")
          ->debug("output drain timed out after {}ms (backgrounded process?)", kDrainLimit.count());
      link->stop->request();
      // The request only asks; waiting for the end makes sure that the reader has finished with
      // the texts before they are shaped.
      end = co_await link->done.async_receive(boost::asio::use_awaitable);
    }
    // Taken from the reader's own account rather than from the timer, so a collection that had
    // already ended when the request came is not marked as cut short.
    flags.output_truncated = end->stopped;
    if (end->error) flags.collection_error = "Failed to collect shell output: " + *end->error;
  }
  // The reader is done, so the guard has nothing left to stop.
  stop_on_exit.link.reset();
  process.release();

  auto result = co_await shape_result(*state, std::move(texts), std::move(flags), limit_secs);
  co_return result;
}

}  // namespace zelvo::developer
