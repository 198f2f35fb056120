/*
 * Runs real commands through `run_shell_tool` and checks what comes back against what happened on
 * the system: the reply's text, its structured fields, the files in the spill directory and the
 * processes left behind. The fixture gives each of its tests a new state, so spill slots start
 * from zero, and unsets `ZELVO_SHELL` until a test sets its own. Tests that just need a finished
 * result go through `run`, while those that cancel or drop a command midway drive the coroutine
 * themselves inside `run_io`. Background processes are found by having the command report `$!` in
 * a file or on stdout, and are then probed by pid.
 */
#include "zelvo/agents/platform_extensions/developer/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/environment.hpp"
#include "testing/process_probe.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"
#include "zelvo/tests/developer/shell_test_support.hpp"

namespace zelvo::developer {
namespace {

namespace mcp = zelvo_provider_types::mcp;
using namespace std::chrono_literals;
using zelvo::developer::testing::group_ended;
using zelvo_testing::eventually;
using zelvo_testing::read_file;
using zelvo_testing::run_io;
using zelvo_testing::TempDir;

// Gives back a marker instead of failing when the item is missing or is not text, so a comparison
// in the caller fails with a readable value rather than an out-of-range access.
std::string text_of(const mcp::CallToolResult& result, std::size_t item = 0) {
  if (result.content.size() <= item) return "<no item>";
  const auto* text = std::get_if<mcp::TextContent>(&result.content[item]);
  return text ? text->text : "<not text>";
}

class ShellTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = ShellToolState::create();
    ASSERT_TRUE(created.has_value());
    state_ = *created;
  }

  // Filled by position in the tests, so the order of the fields matters. A `timeout_secs` of
  // nullopt is not "no limit": the tool then takes its configured default, which
  // `TheConfiguredDefaultTimeLimit` relies on.
  struct Call {
    std::string command;
    std::optional<std::uint64_t> timeout_secs = 20;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::string> session_id;
  };

  // Turns the coroutine into a blocking call. The lambda works on references to `call`, `cancel`
  // and `result` in this frame, so `result` is read only after `run_io` has returned. Passing
  // `LeftRunning::Allowed` matters for tests whose commands leave a process behind on purpose.
  mcp::CallToolResult run(Call call, zelvo_common::CancellationToken cancel = {}) {
    mcp::CallToolResult result;
    run_io(
        [&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
          ShellParams params;
          params.command = call.command;
          params.timeout_secs = call.timeout_secs;
          result = co_await run_shell_tool(state_, cancel, std::move(params), call.working_dir, call.session_id,
                                           std::nullopt);
        },
        zelvo_testing::LeftRunning::Allowed);
    return result;
  }

  std::shared_ptr<ShellToolState> state_;
  // Keeps a value from the developer's own environment out of the tests. A test that needs another
  // shell declares a second `ScopedEnv`, which ends before this member does.
  platform::ScopedEnv shell_{"ZELVO_SHELL", std::nullopt};
};

TEST_F(ShellTool, OrdinaryCommandsTable) {
  struct Case {
    std::string command;
    std::string text;
    std::optional<std::int32_t> exit_code;
    bool error;
    nlohmann::ordered_json structured;
  };
  // U+FFFD in UTF-8, the replacement for a byte that is not valid UTF-8: `\377` between x and y
  // comes back as this one character.
  const std::string r = "\xEF\xBF\xBD";
  // One trailing line feed is dropped from a stream but a carriage return stays, so "hi\r\n"
  // becomes "hi\r". Death by a signal is reported the way shells do it, 128 plus the signal
  // number: `kill -9` gives 137. The blank command has no `exit_code` key at all, because nothing
  // ran.
  const Case cases[] = {
      {"   ", "Command cannot be empty.", std::nullopt, true, {{"stdout", ""}, {"stderr", "Command cannot be empty."}}},
      {"exit 3", "(no output)\n\nCommand exited with code 3", 3, true, {{"stdout", ""}, {"stderr", ""}, {"exit_code", 3}}},
      {"echo hi", "hi", 0, false, {{"stdout", "hi"}, {"stderr", ""}, {"exit_code", 0}}},
      {"printf 'hi\\r\\n'", "hi\r", 0, false, {{"stdout", "hi\r"}, {"stderr", ""}, {"exit_code", 0}}},
      {"echo a\necho b\n", "a\nb", 0, false, {{"stdout", "a\nb"}, {"stderr", ""}, {"exit_code", 0}}},
      {"printf 'x\\377y'; printf 'no feed' >&2; exit 1", "", 1, true,
       {{"stdout", "x" + r + "y"}, {"stderr", "no feed"}, {"exit_code", 1}}},
      {"true", "(no output)", 0, false, {{"stdout", ""}, {"stderr", ""}, {"exit_code", 0}}},
      {"kill -9 $$", "(no output)\n\nCommand exited with code 137", 137, true,
       {{"stdout", ""}, {"stderr", ""}, {"exit_code", 137}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = run({c.command});
    // An empty expectation means the text is not compared. The row that writes to both streams
    // uses it, since the order in which the two pipes are read is not fixed; its structured fields
    // are still checked.
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(result), c.text);
    }
    EXPECT_EQ(result.is_error, c.error);
    EXPECT_EQ(result.content.size(), 1U);
    EXPECT_EQ(result.structured_content, c.structured);
  }
}

TEST_F(ShellTool, BothStreamsGoIntoTheCombinedText) {
  auto result = run({"echo out; echo err >&2; exit 2"});
  const std::string text = text_of(result);
  // The order of lines of two pipes is the order they were read in; both are there whole.
  EXPECT_TRUE(text == "out\nerr\n\nCommand exited with code 2" || text == "err\nout\n\nCommand exited with code 2") << text;
  EXPECT_EQ(result.structured_content, (nlohmann::ordered_json{{"stdout", "out"}, {"stderr", "err"}, {"exit_code", 2}}));
}

// The shell starts a second `sleep` and reports that one's pid. Killing just the shell would leave
// it alive for 30 seconds, so its death shows that the signal reached the group.
TEST_F(ShellTool, ATimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto result = run({"sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", 1});
  EXPECT_TRUE(result.is_error.value_or(false));
  EXPECT_TRUE(text_of(result).ends_with("\n\nCommand timed out after 1 seconds")) << text_of(result);
  // A timed-out run carries `timed_out` in place of an `exit_code`.
  EXPECT_EQ(result.structured_content, (nlohmann::ordered_json{{"stdout", ""}, {"stderr", ""}, {"timed_out", true}}));
  const pid_t background = std::stoi(read_file(pid_file));
  // Polled rather than checked once, because a killed process need not be gone at the moment the
  // tool returns.
  EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(background); }));
}

TEST_F(ShellTool, ANormalExitLeavesBackgroundWorkRunning) {
  // The redirections matter: with both streams sent to /dev/null the background `sleep` holds no
  // end of the tool's pipes, so they reach end of file when the shell exits and no
  // incomplete-output notice is added.
  auto result = run({"sleep 30 >/dev/null 2>&1 & echo $!"});
  EXPECT_FALSE(result.is_error.value_or(true));
  const pid_t background = std::stoi(text_of(result));
  EXPECT_FALSE(zelvo_testing::process_dead(background));
  ::kill(background, SIGKILL);
}

TEST_F(ShellTool, BackgroundWorkHoldingThePipesCutsTheDrainShort) {
  const auto started = std::chrono::steady_clock::now();
  // Without redirections the background `sleep` inherits the write ends of the pipes, so end of
  // file would come only after 30 seconds. The 10 second bound below shows that the tool stops
  // draining earlier.
  auto result = run({"sleep 30 & echo $!"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(result.is_error.value_or(true)) << text_of(result);
  const std::string text = text_of(result);
  EXPECT_TRUE(text.ends_with("\n\nOutput may be incomplete because stream draining timed out after process exit.")) << text;
  // `value` with a default makes a missing key fail the comparison instead of throwing.
  EXPECT_EQ(result.structured_content.value().value("output_truncated", false), true);
  // `std::stoi` stops at the first character that is not a digit, so the notice after the pid does
  // no harm.
  const pid_t background = std::stoi(text);
  EXPECT_FALSE(zelvo_testing::process_dead(background));
  ::kill(background, SIGKILL);
}

// The token is cancelled before the call, so the file that `touch` would create must not exist
// afterwards. The result is an error with empty streams and neither an `exit_code` nor a
// `timed_out` key.
TEST_F(ShellTool, APreCancelledCallStartsNothing) {
  TempDir dir;
  zelvo_common::CancellationToken cancel;
  cancel.cancel();
  auto result = run({"touch '" + (dir.path() / "ran").string() + "'"}, cancel);
  EXPECT_EQ(text_of(result), "(no output)");
  EXPECT_TRUE(result.is_error.value_or(false));
  EXPECT_EQ(result.structured_content, (nlohmann::ordered_json{{"stdout", ""}, {"stderr", ""}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST_F(ShellTool, ACancellationKillsTheCommandAtOnce) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  zelvo_common::CancellationToken cancel;
  mcp::CallToolResult result;
  // Lives outside the coroutine so that both the main body and the detached canceller can reach
  // it.
  std::optional<zelvo_mcp::NotificationReceiver> receiver;
  run_io(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto [sender, r] = zelvo_common::make_bounded_channel<zelvo_mcp::ServerNotification>(ex, 100);
        receiver.emplace(std::move(r));
        // Cancels once the command has said it runs.
        boost::asio::co_spawn(
            ex,
            [&]() -> boost::asio::awaitable<void> {
              auto first = co_await receiver->receive();
              EXPECT_TRUE(first.has_value());
              cancel.cancel();
            },
            boost::asio::detached);
        const auto started = std::chrono::steady_clock::now();
        ShellParams params;
        // The pid file is written before `echo running`, so once the first notification has
        // arrived the file is complete and can be read after the cancellation.
        params.command = "sleep 30 & echo $! > '" + pid_file.string() + "'; echo running; sleep 30";
        params.timeout_secs = 60;
        std::optional<zelvo_mcp::NotificationSender> live(std::move(sender));
        result = co_await run_shell_tool(state_, cancel, std::move(params), std::nullopt, std::nullopt, std::move(live));
        // Far below both the 30 second sleep and the 60 second limit, so neither of them can be
        // what ended the run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // The receiver was made on this run's executor but is declared outside it, so it is
        // destroyed here, while that executor is still in use.
        receiver.reset();
      },
      zelvo_testing::LeftRunning::Allowed);
  EXPECT_TRUE(result.is_error.value_or(false));
  EXPECT_EQ(text_of(result), "running");
  // Output read before the cancellation is kept, but there is no `exit_code` and no `timed_out`,
  // which sets a cancelled run apart from a finished or timed-out one.
  EXPECT_EQ(result.structured_content, (nlohmann::ordered_json{{"stdout", "running"}, {"stderr", ""}}));
  const pid_t background = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(background); }));
}

TEST_F(ShellTool, DroppingTheRunEndsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  run_io(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        ShellParams params;
        // The pid goes to a `.part` file that is then renamed. The poll below looks only for the
        // final name, so it cannot see the file while it is still empty.
        params.command = "sleep 30 & echo $! > '" + pid_file.string() + ".part'; mv '" + pid_file.string() +
                         ".part' '" + pid_file.string() + "'; sleep 30";
        params.timeout_secs = 60;
        // The caller stops awaiting the run once the command has started its background work.
        auto started = [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer poll(ex);
          // At most 2000 waits of 5 ms, about 10 seconds, so a command that never starts cannot
          // hang the test.
          for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i) {
            poll.expires_after(5ms);
            co_await poll.async_wait(boost::asio::use_awaitable);
          }
        };
        // `||` finishes with whichever side completes first and cancels the other. Index 1 means
        // the poll won and the shell run was dropped midway.
        auto outcome = co_await (run_shell_tool(state_, {}, std::move(params), std::nullopt, std::nullopt, std::nullopt) ||
                                 started());
        EXPECT_EQ(outcome.index(), 1U);
      },
      zelvo_testing::LeftRunning::Allowed);
  // The poll also ends normally when it runs out of tries, so the index alone does not prove that
  // the file is there.
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t background = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(background); }));
}

TEST_F(ShellTool, LongOutputIsSavedAndCutWithNotices) {
  // One line more than the 2000 line limit, the smallest output that gets cut.
  auto result = run({"seq 1 2001"});
  EXPECT_FALSE(result.is_error.value_or(true));
  ASSERT_EQ(result.content.size(), 2U);
  std::string tail;
  // The reply keeps the last 50 lines, 1952 to 2001. The separator goes before every line but the
  // first, so the expected text has no trailing line feed.
  for (int i = 1952; i <= 2001; ++i) tail += (tail.empty() ? "" : "\n") + std::to_string(i);
  EXPECT_EQ(text_of(result), tail);
  EXPECT_EQ(result.structured_content.value()["stdout"], tail);
  const auto stdout_file = state_->spill_dir / "stdout-0";
  const auto output_file = state_->spill_dir / "output-0";
  const std::string notice_end =
      ". Read it with shell commands like `head -n 200`, `grep -n`, or `sed -n '101,200p'` up to 2000 lines at a time.]";
  // The stdout stream and the combined output are limited and saved separately, so the same
  // overflow gives two notices naming two files. The silent stderr gets none.
  EXPECT_EQ(text_of(result, 1), "[Output exceeded 2000 line limit (2001 lines total). Full output saved to " +
                                    stdout_file.string() + notice_end +
                                    "\n[Output exceeded 2000 line limit (2001 lines total). Full output saved to " +
                                    output_file.string() + notice_end);
  std::string all;
  for (int i = 1; i <= 2001; ++i) all += (all.empty() ? "" : "\n") + std::to_string(i);
  EXPECT_EQ(read_file(stdout_file), all);
  EXPECT_EQ(read_file(output_file), all);
}

TEST_F(ShellTool, SlotsRepeatAfterEightRuns) {
  // Slots are the counter modulo 8, so these starts use slots 0, 0 and 5. The second run meets the
  // file left by the first, and the exact size below shows that it is replaced, not appended to.
  for (std::size_t start : {0UL, 8UL, 13UL}) {
    state_->spill_counter = start;
    // A single padded line of 60000 bytes passes the 50000 byte limit while staying far under the
    // line limit.
    auto result = run({"printf '%60000s' x >&2"});
    const auto expected = state_->spill_dir / ("stderr-" + std::to_string(start % 8));
    EXPECT_NE(text_of(result, 1).find(expected.string() + "."), std::string::npos) << text_of(result, 1);
    EXPECT_EQ(std::filesystem::file_size(expected), 60000U);
    EXPECT_EQ(state_->spill_counter, start + 1);
  }
}

TEST_F(ShellTool, TheEnvironmentCarriesTheSessionAndPythonSettings) {
  platform::ScopedEnv inherited("AGENT_SESSION_ID", "outer");
  struct Case {
    std::optional<std::string> session;
    std::optional<std::string> python;
    std::string expected;
  };
  // An absent session and an empty one both remove the inherited `outer` value. `${VAR-unset}`
  // without a colon prints "unset" only for a variable that does not exist, so one set to an empty
  // string would show. `PYTHONUTF8` becomes 1 unless the caller's environment already has a value,
  // which then stays.
  const Case cases[] = {
      {"s-1", std::nullopt, "s-1|1"},
      {std::nullopt, "0", "unset|0"},
      {"", std::nullopt, "unset|1"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv python("PYTHONUTF8", c.python);
    Call call{"echo \"${AGENT_SESSION_ID-unset}|$PYTHONUTF8\""};
    call.session_id = c.session;
    EXPECT_EQ(text_of(run(call)), c.expected);
  }
}

TEST_F(ShellTool, RunsInTheCallsWorkingDirectory) {
  TempDir dir;
  auto result = run({"pwd", 20, dir.path()});
  // The temporary directory may itself be reached through a link, so `pwd` is compared with the
  // resolved path.
  EXPECT_EQ(text_of(result), std::filesystem::canonical(dir.path()).string());
}

TEST_F(ShellTool, TheConfiguredDefaultTimeLimit) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
  };
  // Zero is accepted as a value, while text that is no unsigned number, such as "soon" or "-5",
  // falls back to 300.
  const Case cases[] = {{"7", 7}, {"0", 0}, {"soon", 300}, {"-5", 300}};
  for (const auto& c : cases) {
    platform::ScopedEnv env("ZELVO_DEFAULT_EXTENSION_TIMEOUT", c.value);
    EXPECT_EQ(default_shell_timeout_secs(), c.secs) << c.value.value_or("unset");
  }
  platform::ScopedEnv one("ZELVO_DEFAULT_EXTENSION_TIMEOUT", "1");
  // No limit in the call, so the 1 second set just above has to apply.
  auto result = run({"sleep 30", std::nullopt});
  EXPECT_TRUE(text_of(result).ends_with("\n\nCommand timed out after 1 seconds")) << text_of(result);
}

TEST_F(ShellTool, AShellThatCannotStartIsAnError) {
  platform::ScopedEnv shell("ZELVO_SHELL", "/nonexistent/zelvo-shell");
  auto result = run({"echo hi"});
  EXPECT_TRUE(result.is_error.value_or(false));
  EXPECT_EQ(text_of(result), "Failed to spawn shell command: No such file or directory");
  // A failure to start is reported in the same shape as command output, with the message in
  // `stderr`.
  EXPECT_EQ(result.structured_content.value()["stderr"], text_of(result));
}

TEST_F(ShellTool, ZelvoShellNamesTheProgram) {
  platform::ScopedEnv shell("ZELVO_SHELL", "sh");
  // The shell sees the configured name unchanged as `$0`, and the tool description shows that name
  // too.
  EXPECT_EQ(text_of(run({"echo $0"})), "sh");
  EXPECT_NE(shell_tool_description().find("Commands run under `sh` (set ZELVO_SHELL to override)"), std::string::npos);
}

TEST_F(ShellTool, AHundredMegabytesOfOutputEndToEnd) {
  // What the texts hold in memory is checked on ShellText, the peak resident size in the
  // benchmark (the sanitizer's quarantine keeps freed buffers resident here).
  auto result = run({"head -c 104857600 /dev/zero | tr '\\0' 'a'", 120});
  EXPECT_FALSE(result.is_error.value_or(true));
  EXPECT_EQ(std::filesystem::file_size(state_->spill_dir / "stdout-0"), 104857600U);
  EXPECT_EQ(std::filesystem::file_size(state_->spill_dir / "output-0"), 104857600U);
  // The output is one line of 104857600 bytes (100 * 1024 * 1024), so keeping the last 50 lines
  // would keep everything. The byte cut leaves the last 10000.
  EXPECT_EQ(text_of(result), std::string(10000, 'a'));
  EXPECT_EQ(result.structured_content.value()["stdout"], std::string(10000, 'a'));
  EXPECT_NE(text_of(result, 1).find("[Output exceeded 50000 byte limit (104857600 bytes total). Full output saved to "),
            std::string::npos);
}

TEST_F(ShellTool, DescriptionAndSchemas) {
  // The description shows a bare program name: the directory and `.exe` are dropped and the
  // capital is lowered, giving `pwsh`.
  platform::ScopedEnv shell("ZELVO_SHELL", "/usr/bin/Pwsh.exe");
  EXPECT_EQ(shell_tool_description(),
            "Execute a shell command in the current dir. Commands run under `pwsh` (set ZELVO_SHELL to override) - "
            "write command strings in that shell's syntax. Returns an object with stdout and stderr as separate fields. "
            "The output of each stream is limited to up to 2000 lines, and longer outputs will be saved to a temporary "
            "file.");
  auto schema = shell_output_schema();
  EXPECT_EQ(schema["title"], "ShellOutput");
  EXPECT_EQ(schema["required"], (nlohmann::ordered_json{"stdout", "stderr"}));
  EXPECT_EQ(schema["properties"]["exit_code"]["type"], (nlohmann::ordered_json{"integer", "null"}));
  EXPECT_EQ(schema["properties"]["exit_code"]["format"], "int32");
  EXPECT_EQ(schema["properties"]["output_collection_error"]["type"], (nlohmann::ordered_json{"string", "null"}));
  // Comparing the dumped string pins the order of the keys as well as their values.
  EXPECT_EQ(to_json(ShellOutput{"o", "e", -1, true, true, "x"}).dump(),
            R"({"stdout":"o","stderr":"e","exit_code":-1,"timed_out":true,"output_truncated":true,"output_collection_error":"x"})");
  auto error = shell_error_result("Error: Missing arguments", 4);
  EXPECT_EQ(error.structured_content,
            (nlohmann::ordered_json{{"stdout", ""}, {"stderr", "Error: Missing arguments"}, {"exit_code", 4}}));
  EXPECT_EQ(error.is_error, true);
}

TEST(ShellToolState, MakesAndRemovesItsSpillDirectory) {
  std::filesystem::path dir;
  {
    auto state = ShellToolState::create();
    ASSERT_TRUE(state.has_value());
    dir = (*state)->spill_dir;
    const auto name = dir.filename().string();
    // ".tmp" followed by six letters or digits.
    EXPECT_EQ(name.size(), 10U);
    EXPECT_TRUE(name.starts_with(".tmp"));
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c); }));
    EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
    // Leaves a file inside, so the directory can go away only if its contents are removed with it.
    // That must happen when the last pointer to the state is released at the end of this block.
    std::ofstream(dir / "stdout-0") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace zelvo::developer
