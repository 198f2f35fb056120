/*
 * Runs small bash scripts as servers and checks how connect_stdio and the child process transport
 * start them, exchange lines with them, log their error output and end them. A script leaves its
 * pid, or that of a background process, in a file of its temporary folder, so a test can still
 * look at the process after the transport is gone. The coroutine helpers turn starts, sends and
 * receives into plain values, which the tests store first and compare afterwards. Tests of the
 * bare transport play the client's part themselves, while those that go through connect_stdio need
 * a script that answers the handshake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/handshake_connect.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension/child_process_transport.hpp"
#include "zelvo/agents/extension/stdio_connection.hpp"

using namespace std::chrono_literals;
using namespace zelvo::agents::extension;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using zelvo::agents::test_support::handshake_connect;
using zelvo::agents::test_support::HandshakeClient;
using zelvo_jsonrpc::TransportError;
using zelvo_testing::eventually;
using zelvo_testing::process_dead;
using zelvo_testing::process_state;
using zelvo_testing::read_file;

namespace {

// The first answer every scripted server gives: the reply to the handshake's request 0.
constexpr const char* kInitializeReply =
    R"(echo '{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2026-07-28","serverInfo":{"name":"scripted"}}}')";

// Scripted servers in a temporary folder.
struct Scripts {
  // Holds the scripts and also the files they write, which is how a test gets back a pid or the
  // environment a script saw.
  zelvo_testing::TempDir dir;

  // The execute bits matter because the returned path is itself started as the program. Without
  // them the start fails with "Permission denied", as the test with plain.txt shows.
  std::string write(const std::string& name, const std::string& body) const {
    auto path = dir.write(name, "#!/bin/bash\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Only builds the path and creates nothing. Tests paste the result unquoted into script bodies,
  // so the folder's path must not hold spaces or other characters that the shell treats specially.
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
  // A pid the script wrote to `name`, once it is there.
  pid_t pid_in(const std::string& name) const {
    // Blocks the calling thread while it polls, so called from a coroutine it also holds up the
    // io_context.
    std::string text;
    // The shell's redirection creates the file before echo fills it, so an empty file is no answer
    // yet. The final newline shows that the number is complete and not cut off halfway.
    eventually([&] {
      text = read_file(dir.path() / name);
      return !text.empty() && text.back() == '\n';
    });
    // A file that stayed missing or empty gives -1, while text that is no number makes stoi throw.
    return text.empty() ? -1 : std::stoi(text);
  }
};

// Every call makes a new start cell, so no two connections in these tests share one.
ConnectionSettings settings_in(std::filesystem::path working_dir = {}) {
  ConnectionSettings s;
  s.client_name = "zelvo-test";
  s.working_dir = std::move(working_dir);
  // Much longer than the waits of a few seconds used elsewhere here, so that a failed start is put
  // down to the server quitting and not to the time running out.
  s.timeout = 300s;
  s.start_cell = make_start_cell();
  return s;
}

// Turns a failed start into an exception, because ASSERT_* contains a plain return and cannot be
// used in a coroutine. Command and options come by value so that the coroutine frame owns them
// across each suspension.
awaitable<std::unique_ptr<ChildProcessTransport>> start_ok(ProcessCommand command, ChildProcessTransportOptions options) {
  auto started = co_await ChildProcessTransport::start(std::move(command), options);
  if (!started) throw std::runtime_error("start failed: " + started.error().message());
  // A unique_ptr cannot be copied, so it has to be moved out of the expected.
  co_return std::move(*started);
}

// For servers that need only a program path. Arguments or additions to the environment call for
// the overload that takes a ProcessCommand.
awaitable<std::unique_ptr<ChildProcessTransport>> start_ok(std::string program, ChildProcessTransportOptions options = {}) {
  ProcessCommand command;
  command.program = std::move(program);
  auto transport = co_await start_ok(std::move(command), options);
  co_return transport;
}

using Received = std::expected<std::optional<std::string>, TransportError>;

// "message <text>", "end", or "error <kind>: <message>": comparable, and readable in a failure.
std::string describe(const Received& r) {
  // The result is nested: the outer expected carries a transport error, and the inner optional is
  // empty at the end of the stream. The error has to be ruled out first, since dereferencing an
  // expected without a value is undefined.
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message;
  if (!*r) return "end";
  return "message " + **r;
}
// Builds the expected side with the prefix that describe() uses, so the two must change together.
// The prefix also keeps a server line "end" apart from the end of the stream.
std::string message(const std::string& text) { return "message " + text; }
const std::string kEnd = "end";

// A receive that must complete within the test's patience.
awaitable<Received> receive_within(zelvo_jsonrpc::Transport& transport, std::chrono::milliseconds limit = 10s) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer runs against the receive and the first to finish cancels the other. Index 0 is the
  // receive and index 1 the timer. A transport error comes back as a value and not as an
  // exception, so it too finishes the race as index 0.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto receiving = transport.receive();
  auto outcome = co_await (std::move(receiving) || timer.async_wait(use_awaitable));
  // A missing message becomes an ordinary error value, so the comparison in the test fails with
  // readable text instead of the run hanging.
  if (outcome.index() == 1) co_return std::unexpected(TransportError{TransportError::Kind::Io, "test: no message in time"});
  co_return std::get<0>(std::move(outcome));
}

// The limit holds for one message, not for a series: three calls in a row may take up to three
// times as long.
awaitable<std::string> next(zelvo_jsonrpc::Transport& transport, std::chrono::milliseconds limit = 10s) {
  auto received = co_await receive_within(transport, limit);
  co_return describe(received);
}

// Drops the error. A test that checks its kind has to call send() itself.
awaitable<bool> sent(zelvo_jsonrpc::Transport& transport, std::string text) {
  auto result = co_await transport.send(std::move(text));
  co_return result.has_value();
}

// As zelvo_testing::eventually, but waiting on the io_context, so that its own work goes on.
template <class F>
awaitable<bool> eventually_on_io(F done, std::chrono::milliseconds limit = 5s) {
  // The condition is tested before the deadline, so one that already holds succeeds without any
  // wait. The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    // Has to be set again in each round, because waiting on a timer that has already expired
    // completes at once and the loop would spin.
    timer.expires_after(5ms);
    co_await timer.async_wait(use_awaitable);
  }
  co_return true;
}

// A receive that runs on its own while the test goes on; `done` fires when it has ended.
awaitable<void> receive_into(zelvo_jsonrpc::Transport* transport, std::string* got, zelvo_common::CancellationToken done) {
  // Works through raw pointers, so the caller must keep the transport and the string alive until
  // `done` has fired.
  auto received = co_await transport->receive();
  *got = describe(received);
  // Comes after the write to `*got`, so that whoever waits on the token finds the text in place.
  done.cancel();
}

// Uses the test handshake, so a script has to answer with kInitializeReply before the client
// counts as connected.
awaitable<std::expected<ConnectedClient, ExtensionError>> connect_async(ProcessCommand command, ConnectionSettings settings) {
  McpConnect handshake = handshake_connect();
  auto connecting = connect_stdio(std::move(command), std::move(settings), std::move(handshake));
  auto connected = co_await std::move(connecting);
  co_return connected;
}

// For starts that fail: nothing of the io_context outlives the run.
ExtensionError failed_start(ProcessCommand command) {
  // An unexpected success throws, since ASSERT_* works only in functions that return void.
  auto connected = zelvo_testing::run_async(connect_async(std::move(command), settings_in()));
  if (connected) throw std::runtime_error("the start did not fail");
  return connected.error();
}

// Connects, runs `check` with the client, and releases the client, all on one io_context.
template <class F>
void with_connection(ProcessCommand command, ConnectionSettings settings, F check) {
  // The lambda takes everything as parameters and captures nothing: a coroutine frame keeps its
  // parameters, but only refers to the closure it was called on.
  zelvo_testing::run_async([](ProcessCommand c, ConnectionSettings s, F f) -> awaitable<void> {
    auto connected = co_await connect_async(std::move(c), std::move(s));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
    // EXPECT_TRUE does not stop on failure, so this guard keeps a failed connection from being
    // dereferenced.
    if (connected) {
      f(**connected);
      // The client ends here, so `check` must not keep the reference it was given.
      connected->reset();
    }
  }(std::move(command), std::move(settings), std::move(check)));
}

}  // namespace

// Each script quits without a valid answer, and the error has to report the exit with the error
// output, even after exit code 0. In the third case the byte 0xFF is not valid UTF-8 and comes out
// as U+FFFD, the bytes EF BF BD. In the fourth the line "not json" reaches the client first, and
// the exit is still what gets reported.
TEST(ConnectStdio, ServerThatQuitsAtStartShowsItsErrorOutput) {
  Scripts s;
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"echo 'boom: missing API key' >&2; exit 1", "process quit before initialization: stderr = boom: missing API key\n"},
      {"exit 0", "process quit before initialization: stderr = "},
      {R"(printf 'bad \xff byte\n' >&2; exit 2)", "process quit before initialization: stderr = bad \xEF\xBF\xBD byte\n"},
      // Reads the request, writes a line that is no answer, and goes.
      {"read -r line; echo 'usage: server [--flag]' >&2; echo 'not json'; exit 3",
       "process quit before initialization: stderr = usage: server [--flag]\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto script = s.write("quits" + std::to_string(i) + ".sh", cases[i].body);
    auto error = failed_start(ProcessCommand{.program = script});
    EXPECT_EQ(error.display(), cases[i].expected) << cases[i].body;
    auto* exit = error.get_if<ExtensionError::ProcessExit>();
    // Stops the whole test, as the next line would otherwise dereference null.
    ASSERT_NE(exit, nullptr);
    EXPECT_NE(exit->exit->source, nullptr) << "the handshake failure stays with the record";
  }
}

TEST(ConnectStdio, KeepsOnlyTheEndOfLongErrorOutput) {
  Scripts s;
  // The 5000 lines add up to 148893 bytes, more than twice the 64 KiB that may be kept.
  auto script = s.write("chatty.sh", "for i in $(seq 1 5000); do echo \"line $i of the error output\" >&2; done; exit 1");
  auto text = failed_start(ProcessCommand{.program = script}).display();
  // The extra 100 bytes leave room for the 45 characters of "process quit before initialization:
  // stderr = " in front of the kept text.
  EXPECT_LE(text.size(), 64 * 1024 + 100);
  EXPECT_THAT(text, ::testing::EndsWith("line 5000 of the error output\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("line 1 of")));
}

TEST(ConnectStdio, ProgramThatCannotStartIsAnIoError) {
  zelvo_testing::TempDir dir;
  // Written without execute bits, so the file is found but cannot be run. That gives a different
  // system error from the name that does not exist.
  auto plain = dir.write("plain.txt", "text");
  EXPECT_EQ(failed_start({.program = "zelvo-no-such-server"}).display(), "IO error: No such file or directory");
  EXPECT_EQ(failed_start({.program = plain.string()}).display(), "IO error: Permission denied");
}

TEST(ConnectStdio, ConnectsAndEndsTheServerWhenTheClientGoes) {
  Scripts s;
  // The pid is written before the script reads the request, so the file is complete by the time
  // the handshake is over. The closing loop ends when the server's input is closed.
  auto script = s.write("server.sh", std::string("echo $$ > ") + s.file("pid") + "\necho 'starting up' >&2\nread -r line\n" +
                                         kInitializeReply + "\nwhile read -r line; do :; done");
  // Set up before the connection so that the line written at startup is caught.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));
  pid_t pid = -1;
  with_connection(ProcessCommand{.program = script}, settings_in(), [&](zelvo_mcp::ExtensionClient& client) {
    // The cast to a reference throws std::bad_cast if the client is not the one the test handshake
    // made.
    EXPECT_EQ(dynamic_cast<HandshakeClient&>(client).initialize_result()["serverInfo"]["name"], "scripted");
    pid = s.pid_in("pid");
    EXPECT_FALSE(process_dead(pid));
  });
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << "ended and reaped";
  EXPECT_TRUE(eventually([&] {
    auto lines = log.at("info");
    return std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("stderr: starting up"); });
  })) << "the server's error output goes to the log";
}

TEST(ConnectStdio, ChildGetsSearchPathsWorkingDirectoryAndEnvironment) {
  Scripts s;
  zelvo_testing::TempDir home;
  auto work = home.path() / "work";
  std::filesystem::create_directories(work);
  // Both "~/tools" and the added .local/bin are resolved against HOME, so it points to a folder of
  // the test's own.
  platform::ScopedEnv home_env("HOME", home.path().string());
  platform::ScopedEnv search("ZELVO_SEARCH_PATHS", R"(["/opt/zelvo-a", "~/tools"])");
  platform::ScopedEnv inherited("ZELVO_TEST_INHERITED", "from the agent");
  const std::string own_path = platform::get_env("PATH").value_or("");
  // The script writes what it sees before it answers the handshake, so the file is complete once
  // the client is connected.
  auto script = s.write("env.sh", "{ pwd -P; echo \"$PATH\"; echo \"$ZELVO_TEST_INHERITED\"; echo \"$ZELVO_TEST_ADDED\"; } > " +
                                      s.file("seen") + "\nread -r line\n" + kInitializeReply + "\nwhile read -r line; do :; done");
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));

  with_connection(ProcessCommand{.program = script, .env = {{"ZELVO_TEST_ADDED", "by the command"}}}, settings_in(work),
                  [](auto&) {});
  const std::string home_text = home.path().string();
  // `pwd -P` prints the path with links resolved, so the expected folder has to be made canonical.
  // The PATH is compared as text: /opt/zelvo-a, then the expanded ~/tools, then .local/bin, then
  // the agent's own PATH.
  EXPECT_EQ(read_file(s.dir.path() / "seen"), std::filesystem::canonical(work).string() + "\n/opt/zelvo-a:" + home_text +
                                                  "/tools:" + home_text + "/.local/bin:" + own_path +
                                                  "\nfrom the agent\nby the command\n");
  EXPECT_THAT(log.at("info"), ::testing::Contains("Setting MCP process working directory: \"" + work.string() + "\""));
}

TEST(ConnectStdio, UnusableWorkingDirectoryOrSearchPathIsPassedOver) {
  Scripts s;
  // A colon separates entries in PATH, so this folder cannot be listed there. The child then gets
  // the agent's PATH unchanged, without even the .local/bin folder.
  platform::ScopedEnv search("ZELVO_SEARCH_PATHS", R"(["/opt/with:colon"])");
  const std::string own_path = platform::get_env("PATH").value_or("");
  auto script = s.write("env.sh", "{ pwd -P; echo \"$PATH\"; } > " + s.file("seen") + "\nread -r line\n" + kInitializeReply +
                                      "\nwhile read -r line; do :; done");
  // An empty path, a folder that does not exist and a path that names a file: each is passed over
  // with a warning, and the server still starts.
  for (std::filesystem::path wd : {std::filesystem::path(), s.dir.path() / "missing", std::filesystem::path(script)}) {
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));
    // Removes the result of the round before, so that an old file cannot satisfy the check.
    std::filesystem::remove(s.dir.path() / "seen");
    with_connection(ProcessCommand{.program = script}, settings_in(wd), [](auto&) {});
    EXPECT_EQ(read_file(s.dir.path() / "seen"), std::filesystem::current_path().string() + "\n" + own_path + "\n");
    EXPECT_THAT(log.at("warning"),
                ::testing::Contains("Working directory doesn't exist or isn't a directory: \"" + wd.string() + "\""));
  }
}

TEST(ChildProcessTransport, HandsOverWhatTheServerWritesEvenWhenItIsNotJson) {
  Scripts s;
  // The script waits for a line before it writes, and echoes that line back, which shows that the
  // text arrived unchanged. The loop at the end keeps it running until its input is closed.
  auto script = s.write("talk.sh", "read -r line; echo 'this is not json'; echo \"got $line\"; echo '{\"ok\":1}'; "
                                   "while read -r line; do :; done");
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    auto transport = co_await start_ok(script);
    bool ok = co_await sent(*transport, R"({"jsonrpc":"2.0","method":"hello"})");
    EXPECT_TRUE(ok);
    auto first = co_await next(*transport);
    auto second = co_await next(*transport);
    auto third = co_await next(*transport);
    EXPECT_EQ(first, message("this is not json"));
    EXPECT_EQ(second, message(R"(got {"jsonrpc":"2.0","method":"hello"})"));
    EXPECT_EQ(third, message(R"({"ok":1})"));
    co_await transport->close();
    // Checked without polling: when close() returns the child must already be reaped, and pid()
    // must still give its number.
    EXPECT_EQ(process_state(transport->pid()), 0);
  }(script));
}

TEST(ChildProcessTransport, RefusesAnOversizedLineAndGoesOn) {
  Scripts s;
  // Makes one line of 5000 x's, almost five times the limit, followed by a short valid one.
  auto script = s.write("big.sh", "head -c 5000 /dev/zero | tr '\\0' x; echo; echo '{\"after\":true}'; "
                                  "while read -r line; do :; done");
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    ChildProcessTransportOptions options{.max_line_bytes = 1024};
    auto transport = co_await start_ok(script, options);
    auto refused = co_await next(*transport);
    auto after = co_await next(*transport);
    // The long line costs exactly one error and not one for each 1024 bytes, since the next
    // receive already yields the following line. The 2 is the number of the error kind, so it
    // changes if the enumerators are reordered.
    EXPECT_EQ(refused, "error 2: a line from the peer is longer than 1024 bytes");
    EXPECT_EQ(after, message(R"({"after":true})"));
    co_await transport->close();
  }(script));
}

TEST(ChildProcessTransport, ServerThatDiesMidConversationEndsTheStream) {
  Scripts s;
  auto script = s.write("dies.sh", "read -r line; echo '{\"first\":1}'; read -r line; kill -9 $$");
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    auto transport = co_await start_ok(script);
    bool first_sent = co_await sent(*transport, "{}");
    auto first = co_await next(*transport);
    // The script is still waiting for this second line, so the send succeeds; only on reading it
    // does the script kill itself.
    bool second_sent = co_await sent(*transport, "{}");
    auto end = co_await next(*transport);
    EXPECT_TRUE(first_sent && second_sent);
    EXPECT_EQ(first, message(R"({"first":1})"));
    EXPECT_EQ(end, kEnd);
    const pid_t pid = transport->pid();
    // Polls on the io_context, because a blocking wait here would hold up work that has to run
    // there.
    bool reaped = co_await eventually_on_io([&] { return process_state(pid) == 0; });
    EXPECT_TRUE(reaped) << "reaped when it died";
    auto late = co_await transport->send("{}");
    EXPECT_FALSE(late.has_value());
    // Reading error() from an expected that holds a value is undefined, and EXPECT_FALSE does not
    // stop the coroutine.
    if (!late) {
      EXPECT_EQ(late.error().kind, TransportError::Kind::Closed);
    }
    co_await transport->close();
  }(script));
}

TEST(ChildProcessTransport, ErrorOutputGoesToTheLogLineByLineAndCut) {
  Scripts s;
  // Covers a plain line, one that ends in a carriage return and newline, and one of 10000
  // characters against a limit of 100.
  auto script = s.write("noisy.sh", "echo 'line one' >&2; printf 'line two\\r\\n' >&2; head -c 10000 /dev/zero | tr '\\0' e >&2; "
                                    "echo >&2; echo '{\"message\":1}'; while read -r line; do :; done");
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    ChildProcessTransportOptions options{.error_line_log_bytes = 100};
    auto transport = co_await start_ok(script, options);
    auto only = co_await next(*transport);
    EXPECT_EQ(only, message(R"({"message":1})"));
    co_await transport->close();
  }(script));
  std::vector<std::string> stderr_lines;
  for (auto& line : log.at("info")) {
    // " stderr: " is 9 characters long, so at + 9 is where the server's own text begins.
    if (auto at = line.find(" stderr: "); at != std::string::npos) stderr_lines.push_back(line.substr(at + 9));
  }
  // The carriage return is gone from the second line, and the long line keeps its first 100
  // characters plus the mark.
  EXPECT_THAT(stderr_lines, ::testing::ElementsAre("line one", "line two", std::string(100, 'e') + " [line cut]"));
}

// The pointers refer to objects of the calling test, which stays blocked in run_async until this
// coroutine has ended.
static awaitable<void> close_with_pending_receive(std::string script, pid_t* grandchild, const Scripts* s, std::string gc_file,
                                           std::chrono::milliseconds grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  ChildProcessTransportOptions options{.terminate_grace = grace};
  auto transport = co_await start_ok(script, options);
  *grandchild = s->pid_in(gc_file);
  bool request_sent = co_await sent(*transport, R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  EXPECT_TRUE(request_sent);
  // A receive is pending when close() comes; it ends with the end of the stream.
  zelvo_common::CancellationToken received;
  // No result of describe() reads like this, so a receive that never ended can be told from one
  // that did.
  std::string got = "nothing";
  auto executor = co_await boost::asio::this_coro::executor;
  // Runs detached, so the token is the only sign of its end.
  boost::asio::co_spawn(executor, receive_into(transport.get(), &got, received), boost::asio::detached);
  co_await transport->close();
  boost::asio::steady_timer limit(executor, 5s);
  // Also keeps `transport` and `got` alive for the detached receive. The limit of 5 seconds turns
  // a hang into a failed comparison.
  co_await (received.cancelled_or_abandoned() || limit.async_wait(use_awaitable));
  EXPECT_EQ(got, kEnd);
  EXPECT_EQ(process_state(transport->pid()), 0) << "reaped by close";
}

// In the first case the closed input ends the script, but the sleep does not read that input and
// has to be ended through the group. In the second an ignored SIGTERM is inherited by the sleep as
// well, so only SIGKILL ends the two, after a grace of 200 ms.
TEST(ChildProcessTransport, CloseEndsAServerThatNeverAnswersWithItsWholeGroup) {
  Scripts s;
  struct Case {
    std::string body;
    std::chrono::milliseconds grace;
  } cases[] = {
      {"sleep 1000 & echo $! > " + s.file("gc0") + "\nwhile read -r line; do :; done", 5s},
      // Nothing listens to SIGTERM, and the end of its input does not stop it either.
      {"trap '' TERM; sleep 1000 & echo $! > " + s.file("gc1") + "\nwhile :; do sleep 1; done", 200ms},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto script = s.write("silent" + std::to_string(i) + ".sh", cases[i].body);
    pid_t grandchild = -1;
    // The number has to match the gc0 or gc1 in the script body, so a further case needs its own
    // file name there.
    zelvo_testing::run_async(close_with_pending_receive(script, &grandchild, &s, "gc" + std::to_string(i), cases[i].grace));
    EXPECT_TRUE(eventually([&] { return process_dead(grandchild); })) << cases[i].body;
  }
}

TEST(ChildProcessTransport, DroppingTheTransportKillsTheGroup) {
  Scripts s;
  auto script = s.write("left.sh", "sleep 1000 & echo $! > " + s.file("gc") + "\necho $$ > " + s.file("pid") +
                                       "\nwhile read -r line; do :; done");
  zelvo_testing::run_async([](std::string script, const Scripts* s) -> awaitable<void> {
    auto transport = co_await start_ok(script);
    // Waits until the background process exists; otherwise the transport could be dropped before
    // there is a group to test.
    s->pid_in("gc");
    transport.reset();
  }(script, &s));
  const pid_t pid = s.pid_in("pid"), grandchild = s.pid_in("gc");
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; }));
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
}

TEST(ChildProcessTransport, ServerThatExitsTakesItsBackgroundProcessesAlong) {
  Scripts s;
  // The background process keeps the pipes open; the stream still ends when the server goes.
  auto script = s.write("exits.sh", "sleep 1000 & echo $! > " + s.file("gc") + "\necho '{\"bye\":1}'; exit 0");
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    auto transport = co_await start_ok(script);
    auto bye = co_await next(*transport);
    // The line written just before the exit must still be delivered ahead of the end of the
    // stream.
    auto end = co_await next(*transport);
    EXPECT_EQ(bye, message(R"({"bye":1})"));
    EXPECT_EQ(end, kEnd);
    co_await transport->close();
  }(script));
  // The script writes this file before its message, so it is complete once the message has been
  // received.
  const pid_t grandchild = s.pid_in("gc");
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
}

TEST(ChildProcessTransport, EnvironmentIsTheAgentsPlusTheCommandsAdditions) {
  Scripts s;
  platform::ScopedEnv inherited("ZELVO_TEST_INHERITED", "agent value");
  platform::ScopedEnv replaced("ZELVO_TEST_REPLACED", "agent value");
  auto script = s.write("env.sh", R"(echo "{\"inherited\":\"$ZELVO_TEST_INHERITED\",\"replaced\":\"$ZELVO_TEST_REPLACED\",\"added\":\"$ZELVO_TEST_ADDED\"}")");
  zelvo_testing::run_async([](std::string script) -> awaitable<void> {
    // A name that both sides set takes the command's value, while names set by the agent alone are
    // passed on.
    ProcessCommand command{.program = script, .env = {{"ZELVO_TEST_REPLACED", "command value"}, {"ZELVO_TEST_ADDED", "added value"}}};
    ChildProcessTransportOptions options;
    auto transport = co_await start_ok(std::move(command), options);
    auto seen = co_await next(*transport);
    EXPECT_EQ(seen, message(R"({"inherited":"agent value","replaced":"command value","added":"added value"})"));
    co_await transport->close();
  }(script));
}

TEST(StdioCommand, HostAndContainerForms) {
  // In a container the variables become `-e` arguments of docker exec and `.env` stays empty. On
  // the host they stay in `.env` and the arguments are left as given.
  Envs envs(TextMap{{"API_KEY", "k"}});
  auto in_container = stdio_extension_command("npx", {"-y", "server"}, envs, std::string("c0ffee"));
  EXPECT_EQ(in_container, (ProcessCommand{.program = "docker", .args = {"exec", "-i", "-e", "API_KEY=k", "c0ffee", "npx", "-y", "server"}}));
  // The expected program is the bare name, so the test counts on nothing of that name being
  // installed.
  auto on_host = stdio_extension_command("zelvo-surely-not-installed", {"--a"}, envs, std::nullopt);
  EXPECT_EQ(on_host, (ProcessCommand{.program = "zelvo-surely-not-installed", .args = {"--a"}, .env = {{"API_KEY", "k"}}}));
  EXPECT_EQ(docker_exec_command("box", {}, "zelvo", {"mcp", "memory"}),
            (ProcessCommand{.program = "docker", .args = {"exec", "-i", "box", "zelvo", "mcp", "memory"}}));
}
