// The start of extensions as the extension manager runs it, against real server processes: our
// own misbehaving server (tests/mcp-servers/misbehaving) under node, started through
// start_extension with a stdio configuration, and the built-in and platform branches in process.
// Besides the outcome of each start and call, every test that starts a process checks that
// nothing is left behind once the extensions are released: no child process (so no zombie), no
// process of the server's group (its background helper included) and no open descriptor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/handshake_connect.hpp"
#include "testing/core/helper_process.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/mcp_test_servers.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-mcp/mcp_client.hpp"
#include "zelvo/agents/extension/builtin_extension_registry.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/agents/extension_start.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_factories.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {
namespace {

using namespace std::chrono_literals;
namespace servers = zelvo_testing::mcp_servers;
using config::ExtensionConfig;
using extension::ExtensionError;
using extension::StartDeclined;
using extension::StartedExtension;
using extension::StartOutcome;
using zelvo_testing::eventually;
using Json = nlohmann::ordered_json;
using CallResult = zelvo_mcp::RequestResult<zelvo_mcp::mcp::CallToolResult>;

// What one run of the misbehaving server leaves in its record folder.
class ServerRecord {
 public:
  std::string folder() const { return dir_.path().string(); }
  // The pids file serves as the sign that a server ran, so a start refused beforehand leaves this
  // false.
  bool started() const { return std::filesystem::exists(dir_.path() / "pids"); }

  struct Pids {
    // The -1 values survive when nothing was written in time: reading numbers from an empty text
    // fails and leaves the fields as they are.
    pid_t server = -1;
    pid_t helper = -1;
    pid_t group = -1;
  };
  // The server's pid, its background helper's and their process group, once the server has
  // written them.
  Pids pids() const {
    std::string text;
    // Waiting for the final newline keeps a half-written line from being parsed, which could yield
    // a truncated pid. After ten seconds the wait ends and whatever was read last is used.
    eventually([&] {
      text = zelvo_testing::read_file(dir_.path() / "pids");
      return text.ends_with('\n');
    }, 10s);
    std::istringstream in(text);
    Pids pids;
    in >> pids.server >> pids.helper >> pids.group;
    return pids;
  }

  // Every message the server received, in order (lines that are not JSON are skipped).
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::istringstream in(zelvo_testing::read_file(dir_.path() / "received.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a bad line gives a discarded value instead of a throw. The
      // server may be writing while this reads, so a last line caught half-way is skipped too and
      // turns up on a later read.
      auto parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
  }
  // The requests and notifications of `method` among them.
  std::vector<Json> received(std::string_view method) const {
    std::vector<Json> out;
    for (auto& m : received()) {
      // Answers have no method and read as an empty string here, so asking for a real method name
      // leaves them out.
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // The error answers the server got (the client's answers to lines it could not read).
  std::vector<Json> errors_received() const {
    std::vector<Json> out;
    for (auto& m : received()) {
      if (m.contains("error")) out.push_back(m);
    }
    return out;
  }

 private:
  zelvo_testing::TempDir dir_;
};

// The time-out is in seconds. The default of 20 leaves a healthy server room to start; tests that
// wait for a time-out pass 2, and nullopt leaves the configuration without one. Of the record just
// the folder path is passed on, as the server's last argument.
ExtensionConfig::Stdio server_stdio(std::string name, std::string mode, const ServerRecord& record,
                                    std::optional<std::uint64_t> timeout = 20) {
  return ExtensionConfig::Stdio{.name = std::move(name),
                                .cmd = servers::kNode,
                                .args = {servers::kMisbehavingServer, std::move(mode), record.folder()},
                                .timeout = timeout};
}

std::string text_of(const CallResult& result) {
  // Failures are folded into the same string as results, so a table can hold either as plain text:
  // a call that times out after 2 seconds reads "error: request timeout after PT2S". Content other
  // than text is passed over.
  if (!result) return "error: " + result.error().display();
  std::string out;
  for (const auto& item : result->content) {
    if (const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&item)) out += text->text;
  }
  return out;
}

std::string display(const StartOutcome& outcome) {
  if (std::holds_alternative<std::shared_ptr<const StartedExtension>>(outcome)) return "started";
  if (std::holds_alternative<StartDeclined>(outcome)) return "declined";
  return std::get<ExtensionError>(outcome).display();
}

// Gives null for a declined or failed start. The pointer returned is a second owner next to the
// one inside the outcome, so a test that keeps both must let go of both before the extension can
// end.
std::shared_ptr<const StartedExtension> started_of(const StartOutcome& outcome) {
  const auto* started = std::get_if<std::shared_ptr<const StartedExtension>>(&outcome);
  return started ? *started : nullptr;
}

// Everything every logger of the program writes while it lives, at every level. Loggers made
// later are not covered: run the code once before, so that its loggers exist.
class AllLogs {
 public:
  AllLogs() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n %l %v");
    // The sink is added to the loggers that exist at this moment. Their levels are remembered and
    // lowered to trace, since a logger's own level would otherwise drop a message before it
    // reached the sink.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
      logger->sinks().push_back(sink_);
      levels_.emplace_back(logger, logger->level());
      logger->set_level(spdlog::level::trace);
    });
  }
  // The loggers outlive this object, so the sink has to come out of them before the stream it
  // writes to is destroyed. Just this sink is erased, and the saved level goes back.
  ~AllLogs() {
    for (auto& [logger, level] : levels_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      logger->set_level(level);
    }
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  // Declared before sink_, which is built with a reference to it and must be destroyed first.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
};

// A platform extension registered for one test: its registry entry and its factory.
class RegisteredPlatformExtension {
 public:
  RegisteredPlatformExtension(std::string key, PlatformExtensionFactory factory) : key_(std::move(key)) {
    config::PlatformExtensionRegistry::global().add(
        config::PlatformExtensionInfo{.key = key_, .name = key_, .display_name = key_});
    // An empty factory leaves a registry entry that has nothing to create the extension.
    if (factory) PlatformExtensionFactories::global().add(key_, std::move(factory));
  }
  // Both registries are process-wide, so what one test adds would be seen by the next unless it is
  // taken out here.
  ~RegisteredPlatformExtension() {
    PlatformExtensionFactories::global().remove(key_);
    config::PlatformExtensionRegistry::global().remove(key_);
  }
  // A copy would remove the key when it is destroyed, while the original still counts on it.
  RegisteredPlatformExtension(const RegisteredPlatformExtension&) = delete;
  RegisteredPlatformExtension& operator=(const RegisteredPlatformExtension&) = delete;

 private:
  std::string key_;
};

// Gives each test a settings sandbox, a session store, a manager and one io_context that no thread
// runs in the background. Servers are talked to and closed just while run or drain turns the
// context, so after letting go of an extension a test drains before it looks for leftovers.
class ExtensionStartTest : public ::testing::Test {
 protected:
  ExtensionStartTest() {
    // Whatever the test process inherited must not stand in for what a configuration gives.
    for (const char* name : {"NODE_OPTIONS", "LD_PRELOAD", "ZELVO_DEFAULT_EXTENSION_TIMEOUT", "ZELVO_SEARCH_PATHS",
                             "SERVICE_TOKEN", "MISSING_TOKEN"}) {
      // A ScopedEnv with nullopt unsets the variable. They are kept in a member so that the
      // variables stay unset for the whole test, not just for this constructor.
      unset_.push_back(std::make_unique<platform::ScopedEnv>(name, std::nullopt));
    }
    // The io_context opens its reactor's descriptors on first use: before the count, not during a test.
    boost::asio::steady_timer warm(io, 0ms);
    warm.async_wait([](boost::system::error_code) {});
    io.run();
    // run returns once the timer has fired and leaves the context stopped; without a restart,
    // later runs would return at once without doing any work.
    io.restart();
    // The number that later checks must come back to. new_session takes it again, because the
    // store opens files of its own.
    descriptors_before_ = zelvo_testing::open_descriptor_count();
    ExtensionManager::Options options;
    options.starter = default_extension_starter();
    options.store = store;
    // A plain pointer, so the sandbox has to outlive the manager.
    options.config = &sandbox.config();
    manager = std::make_shared<ExtensionManager>(std::move(options));
  }

  ~ExtensionStartTest() override {
    // Letting go of the manager can put closing work on the context, so the drain comes second,
    // while io and the store still exist.
    manager.reset();
    drain();
  }

  // Runs `task` on the test's io_context until it completes (other work, such as running
  // clients, goes on with it).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    // The result lives in a shared box because the completion handler can outlast this call: after
    // a time-out the task is still on the context, and a later drain may finish it and write to
    // the box.
    struct Box {
      std::optional<T> value;
      std::exception_ptr failure;
      bool done = false;
    };
    auto box = std::make_shared<Box>();
    boost::asio::co_spawn(io, std::move(task), [box](std::exception_ptr e, T value) {
      box->failure = e;
      // When the task throws, the handler gets a default-made value next to the exception, which
      // must not be taken for a result.
      if (!e) box->value.emplace(std::move(value));
      box->done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!box->done && std::chrono::steady_clock::now() < deadline) {
      // A context that has run out of work is stopped and would return at once, turning the loop
      // into a busy wait. Slices of 20 ms let the loop look at the deadline even when nothing
      // happens.
      if (io.stopped()) io.restart();
      io.run_one_for(20ms);
    }
    if (!box->done) throw std::runtime_error("the task did not finish within the test's patience");
    if (box->failure) std::rethrow_exception(box->failure);
    return std::move(*box->value);
  }

  void run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = 60s) {
    // The box needs a value to hold, so a task without one is wrapped into a task that gives true.
    // Exceptions pass through the wrapper unchanged.
    auto finished = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    run(finished(std::move(task)), limit);
  }

  // Runs what is left on the io_context (closings, kills, reaps) until nothing is.
  void drain(std::chrono::milliseconds limit = 15s) {
    // Reaching the limit is not reported here: the loop just ends, and work that is stuck shows up
    // in the checks for processes and descriptors.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
  }

  StartOutcome start(ExtensionConfig config, std::string session_id = "session-1",
                     std::optional<InstanceScope> scope = std::nullopt) {
    // The configuration is copied, not moved, because the next field still reads its key from it.
    ExtensionStartRequest request{.config = config,
                                  .key = config.key(),
                                  .session_id = std::move(session_id),
                                  .scope = std::move(scope),
                                  .manager = manager,
                                  .client = manager->get_client("session-1")};
    return run(start_extension(std::move(request)));
  }

  CallResult call(const std::shared_ptr<const StartedExtension>& running, std::string tool, Json arguments = Json::object(),
                  zelvo_common::CancellationToken cancel = {}, std::string session_id = "session-1") {
    auto client = running->client;
    // The coroutine gets what it needs as parameters, which are kept in its frame. Captures would
    // live in the lambda object, which is gone if run gives up early and a later drain resumes the
    // coroutine.
    auto calling = [](std::shared_ptr<zelvo_mcp::ExtensionClient> client, std::string session_id, std::string tool,
                      Json arguments, zelvo_common::CancellationToken cancel) -> boost::asio::awaitable<CallResult> {
      zelvo_mcp::ToolCallContext context;
      context.session_id = session_id;
      auto result = co_await client->call_tool(context, tool, std::move(arguments), cancel);
      co_return result;
    };
    return run(calling(std::move(client), std::move(session_id), std::move(tool), std::move(arguments), std::move(cancel)));
  }

  // The environment and working directory the server process got, through its env tool.
  Json process_view(const std::shared_ptr<const StartedExtension>& running, std::string session_id = "session-1") {
    auto result = call(running, "env", Json::object(), {}, std::move(session_id));
    auto parsed = Json::parse(text_of(result), nullptr, false);
    // An unreadable answer fails the test here with the text received, and an empty object is
    // returned so that the caller's lookups find nothing instead of throwing.
    EXPECT_FALSE(parsed.is_discarded()) << text_of(result);
    return parsed.is_discarded() ? Json::object() : parsed;
  }

  // Call this before a server starts: the descriptor count is taken anew at its end, and a running
  // server's pipes would become part of the baseline. The configurations are stored one by one in
  // the order given, which is the order the tests rely on when they index instances and results.
  std::string new_session(const std::vector<ExtensionConfig>& enabled) {
    auto created = run(session::create_session(*store, dir.path(), "s", session::SessionType::User, config::ZelvoMode::Auto));
    // A hard assertion needs a function returning void, so this one just records the failure.
    EXPECT_TRUE(created) << created.error().display();
    for (const auto& c : enabled) EXPECT_TRUE(run(persist_enabled_extension(*store, created->id, c)));
    // The store keeps its database open from its first use on; count from here.
    EXPECT_TRUE(run(manager->enabled_extension_configs(created->id)));
    descriptors_before_ = zelvo_testing::open_descriptor_count();
    return created->id;
  }

  // After everything is released: no process of `record`'s server is left, neither the server,
  // nor its helper, nor anything else of their group; no child of this process is left (zombies
  // included), and no descriptor is open that was not open before the test.
  void expect_nothing_left(const ServerRecord& record) {
    expect_server_gone(record);
    const pid_t group = record.pids().group;
    // The group is checked besides the two known pids because a server can have started further
    // processes, which the record does not name.
    EXPECT_TRUE(eventually([&] { return zelvo_testing::process_group_gone(group); }))
        << "group " << group << " still has " << describe_processes(zelvo_testing::members_of_group(group));
    // These last checks look at the whole test process, not at one server. With two servers in a
    // test, both must be released and drained before the first of them is checked.
    expect_no_children_or_descriptors();
  }

  // The server and its helper are gone (or zombies waiting for another parent).
  void expect_server_gone(const ServerRecord& record) {
    const auto pids = record.pids();
    const pid_t server = pids.server, helper = pids.helper;
    // Ending a process takes effect some time after it is asked for, hence the polling instead of
    // a single look.
    EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(server); })) << "server " << server;
    EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(helper); })) << "helper " << helper;
  }

  static std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
      // A process 1234 in state Z comes out as "1234[Z] ", which shows a zombie apart from a
      // process still running.
      out += std::to_string(pid) + "[" + std::string(1, zelvo_testing::process_state(pid)) + "] ";
    }
    return out;
  }

  void expect_no_children_or_descriptors() {
    EXPECT_TRUE(eventually([] { return zelvo_testing::children_of(::getpid()).empty(); }))
        << "children left: " << ::testing::PrintToString(zelvo_testing::children_of(::getpid()));
    // The count must match exactly. It drops as closings finish, so it is polled until it is back
    // at the baseline.
    EXPECT_TRUE(eventually([&] { return zelvo_testing::open_descriptor_count() == descriptors_before_; }))
        << "descriptors before " << descriptors_before_ << ", after " << zelvo_testing::open_descriptor_count();
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // manager goes before io, the store before its folder, and the sandbox whose configuration the
  // manager points to goes last.
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo_testing::TempDir dir;
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  boost::asio::io_context io;
  std::shared_ptr<ExtensionManager> manager;
  std::size_t descriptors_before_ = 0;
};

// --- where and with what the process runs ----------------------------------------------------------

TEST_F(ExtensionStartTest, WorkingDirectoryIsTheConfiguredOneThenTheSessionsThenTheAgentsOwn) {
  zelvo_testing::TempDir configured, session_dir;
  const auto own = std::filesystem::current_path().string();
  struct Case {
    const char* what;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> envs;
    std::optional<std::filesystem::path> session_working_dir;
    std::string expected;
  } cases[] = {
      {"configured over the session's", configured.path().string(), {}, session_dir.path(), configured.path().string()},
      {"configured through a reference", "${PROJECT_DIR}", {{"PROJECT_DIR", configured.path().string()}},
       session_dir.path(), configured.path().string()},
      {"the session's", std::nullopt, {}, session_dir.path(), session_dir.path().string()},
      {"neither", std::nullopt, {}, std::nullopt, own},
  };
  for (auto& c : cases) {
    ServerRecord record;
    auto stdio = server_stdio("where", "serve", record);
    stdio.cwd = c.cwd;
    stdio.envs = c.envs;
    std::optional<InstanceScope> scope;
    // Without a session directory no scope is passed at all, which is how the last case reaches a
    // start with nothing to go by.
    if (c.session_working_dir) scope = InstanceScope{.working_dir = *c.session_working_dir, .container = std::nullopt};
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));
    auto outcome = start(ExtensionConfig(stdio), "session-1", scope);
    auto running = started_of(outcome);
    ASSERT_NE(running, nullptr) << c.what << ": " << display(outcome);
    EXPECT_EQ(process_view(running)["cwd"], c.expected) << c.what;
    // With neither directory given, the start warns about an empty path and goes on; the server
    // then runs where the test process runs, which is what own holds.
    if (!c.session_working_dir && !c.cwd) {
      EXPECT_THAT(log.at("warning"), ::testing::Contains("Working directory doesn't exist or isn't a directory: \"\""));
    } else {
      EXPECT_THAT(log.at("info"), ::testing::Contains(::testing::HasSubstr("Setting MCP process working directory: ")));
    }
    running.reset();
    // The outcome still owns the extension after running is reset. Overwriting it drops the last
    // reference held here, and the drain can then close the server.
    outcome = StartDeclined{};
    drain();
    expect_nothing_left(record);
  }
}

TEST_F(ExtensionStartTest, TheChildGetsTheSessionIdAndResolvedSecretsButNoReservedNamesAndTheSecretIsNeverLogged) {
  const std::string secret = "s3cret-value-7f3a9";
  // Stored under the lower-case name, the same one env_keys lists below. SERVICE_TOKEN is unset by
  // the fixture, so the value can come from the secret store alone.
  ASSERT_TRUE(sandbox.config().set_secret("service_token", secret));

  // Once first, so that every logger of the start and of the client exists for the capture.
  {
    ServerRecord warm_up;
    auto running = started_of(start(ExtensionConfig(server_stdio("warm-up", "serve", warm_up))));
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(text_of(call(running, "echo", Json{{"text", "hi"}})), "hi");
  }
  drain();

  ServerRecord record;
  auto stdio = server_stdio("secrets", "serve", record);
  // One name for each rule: a session id that must be overwritten, two variables that are refused,
  // "Path", refused although its case differs from PATH, and PATH_EXTRA, which shares a beginning
  // with PATH and must still get through.
  stdio.envs = {{"AGENT_SESSION_ID", "forged-by-config"},
                {"LD_PRELOAD", "/nonexistent/preload.so"},
                {"NODE_OPTIONS", "--require /nonexistent/hook.js"},
                {"Path", "/nonexistent/bin"},
                {"PATH_EXTRA", "kept"}};
  stdio.env_keys = {"service_token"};
  // Held by pointer so that the capture can be taken down at a chosen moment, after the text was
  // read and before the closing checks.
  auto logs = std::make_unique<AllLogs>();
  zelvo_testing::LogCapture warnings(*zelvo_common::log_target("zelvo::agents::extension"));
  auto running = started_of(start(ExtensionConfig(stdio), "session-42"));
  ASSERT_NE(running, nullptr);
  auto view = process_view(running, "session-42");
  const auto& env = view["env"];
  EXPECT_EQ(env.value("AGENT_SESSION_ID", ""), "session-42") << "the session id replaces a configured one";
  EXPECT_EQ(env.value("service_token", ""), secret) << "resolved from the secret store under the name as listed";
  EXPECT_EQ(env.value("PATH_EXTRA", ""), "kept");
  for (const char* reserved : {"LD_PRELOAD", "NODE_OPTIONS", "Path"}) EXPECT_FALSE(env.contains(reserved)) << reserved;
  // Refusing "Path" must not merely rename it: the folder it carried may not turn up in the
  // server's PATH either.
  EXPECT_FALSE(env.value("PATH", "").starts_with("/nonexistent")) << env.value("PATH", "");
  for (const char* dropped : {"LD_PRELOAD", "NODE_OPTIONS", "Path"}) {
    EXPECT_THAT(warnings.at("warning"), ::testing::Contains(std::string("Skipping disallowed env var: ") + dropped));
  }
  // The resolved configuration holds the value (it is what runs); the log never does.
  const auto& resolved = std::get<ExtensionConfig::Stdio>(running->resolved_config.variant());
  EXPECT_EQ(resolved.envs.at("service_token"), secret);
  // Once resolved, the secret has moved from the list of names to look up into the variables
  // themselves, so no name is left to fetch.
  EXPECT_TRUE(resolved.env_keys.empty());
  const auto logged = logs->text();
  // Without this the next check would also pass on a capture that had recorded nothing.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;

  running.reset();
  // The secret check is done, so the sink comes out of the loggers before the extension's closing
  // is run.
  logs.reset();
  drain();
  expect_nothing_left(record);
}

TEST_F(ExtensionStartTest, AnUnresolvableSecretFailsTheStartBeforeAnythingRuns) {
  ServerRecord record;
  auto stdio = server_stdio("needs-secret", "serve", record);
  // The secret was not stored, and the fixture unset MISSING_TOKEN, so there is no source for it.
  stdio.env_keys = {"missing_token"};
  auto outcome = start(ExtensionConfig(stdio));
  EXPECT_EQ(display(outcome),
            "invalid config: Failed to fetch secret 'missing_token' from config: Configuration value not found: "
            "missing_token");
  EXPECT_FALSE(record.started()) << "no process was started";
  drain();
  // expect_nothing_left would not do here: it waits for pids, and no server was there to write
  // them.
  expect_no_children_or_descriptors();
}

TEST_F(ExtensionStartTest, ASessionContainerStartsTheServerThroughDockerWithTheEnvironmentAsArguments) {
  // A stand-in for docker: records its arguments and whether the extension's variable reached its
  // own environment, then runs what it was asked to run with the "-e" pairs set.
  zelvo_testing::TempDir bin;
  const auto calls = bin.path() / "docker-calls";
  const auto docker = bin.write("docker", R"(#!/bin/bash
printf '%s\n' "$@" > ")" + calls.string() + R"("
echo "own MARKER=${MARKER-unset}" >> ")" + calls.string() + R"("
[ "$1" = exec ] && [ "$2" = -i ] || exit 90
shift 2
while [ "$1" = -e ]; do export "$2"; shift 2; done
shift
exec "$@"
)");
  ::chmod(docker.c_str(), 0755);
  platform::ScopedEnv path("PATH", bin.path().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));

  ServerRecord record;
  auto stdio = server_stdio("boxed", "serve", record);
  stdio.envs = {{"MARKER", "from-config"}};
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension_manager::stdio"));
  // Naming a container in the scope is what sends the start through docker; the extension's
  // configuration says nothing about it.
  auto running = started_of(start(ExtensionConfig(stdio), "session-box",
                                  InstanceScope{.working_dir = dir.path(), .container = "box-7"}));
  ASSERT_NE(running, nullptr);
  auto env = process_view(running, "session-box")["env"];
  EXPECT_EQ(env.value("MARKER", ""), "from-config");
  EXPECT_EQ(env.value("AGENT_SESSION_ID", ""), "session-box");

  std::vector<std::string> args;
  std::istringstream in(zelvo_testing::read_file(calls));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "exec");
  EXPECT_EQ(args[1], "-i");
  // The "-e" pairs (in the map's order), then the container, the command as written and its arguments.
  std::vector<std::string> pairs;
  std::size_t at = 2;
  // Asking for at + 1 guards the read of the pair's second half. With the two pairs expected here,
  // at goes from 2 to 4 to 6, and args[6] is the container.
  while (at + 1 < args.size() && args[at] == "-e") {
    pairs.push_back(args[at + 1]);
    at += 2;
  }
  // The order of the pairs means nothing to docker, so the check does not depend on it.
  EXPECT_THAT(pairs, ::testing::UnorderedElementsAre("AGENT_SESSION_ID=session-box", "MARKER=from-config"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end()),
              ::testing::ElementsAre("box-7", servers::kNode, servers::kMisbehavingServer, "serve", record.folder(),
                                     "own MARKER=unset"));
  EXPECT_THAT(log.at("info"), ::testing::Contains(::testing::HasSubstr("Starting stdio extension inside Docker container")));

  running.reset();
  drain();
  expect_nothing_left(record);
}

// --- time-outs ------------------------------------------------------------------------------------

TEST_F(ExtensionStartTest, TheClientsRequestTimeOutIsTheConfiguredOneElseTheSettingElseFiveMinutes) {
  // A setting that is not a number ("soon") or is negative ("-3") counts as not set and gives 300
  // seconds. A time-out in the extension's configuration wins over the setting, good or bad: 9
  // stays 9 next to both "45" and "soon".
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::uint64_t> configured;
    std::chrono::seconds expected;
  } cases[] = {
      {std::nullopt, std::nullopt, 300s},
      {"45", std::nullopt, 45s},
      {"soon", std::nullopt, 300s},
      {"-3", std::nullopt, 300s},
      {"45", 9, 9s},
      {"soon", 9, 9s},
  };
  for (auto& c : cases) {
    // Lives for one turn of the loop, so one case's setting does not reach the next; nullopt keeps
    // the variable unset.
    platform::ScopedEnv setting("ZELVO_DEFAULT_EXTENSION_TIMEOUT", c.setting);
    ServerRecord record;
    auto outcome = start(ExtensionConfig(server_stdio("timed", "serve", record, c.configured)));
    auto running = started_of(outcome);
    ASSERT_NE(running, nullptr) << display(outcome);
    // The cast to the concrete client gives access to the time-out it really uses, not the one the
    // configuration asked for.
    auto client = std::dynamic_pointer_cast<zelvo_mcp::McpClient>(running->client);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->timeout(), c.expected) << c.setting.value_or("(unset)") << " / " << c.configured.value_or(0);
  }
}

// --- built-in and platform extensions ------------------------------------------------------------

TEST_F(ExtensionStartTest, ABuiltinNamedLikeAPlatformExtensionStartsThatExtensionInProcess) {
  auto client = std::make_shared<test_support::FakeClient>(std::vector<std::string>{"status"});
  // A weak pointer, so that noting the manager does not keep it alive past the fixture's own
  // reset.
  std::weak_ptr<ExtensionManager> seen;
  int made = 0;
  // The factory refers to client, seen and made by reference. It is registered after they are
  // declared, so it is unregistered before they go.
  RegisteredPlatformExtension registered("startprobe", [&](PlatformExtensionHandles context) {
    ++made;
    seen = context.extension_manager;
    return std::shared_ptr<zelvo_mcp::ExtensionClient>(client);
  });

  // Case, white space and punctuation aside, the name is the registry's key.
  for (auto config : {ExtensionConfig(ExtensionConfig::Builtin{.name = "Start Probe", .timeout = 1}),
                      ExtensionConfig(ExtensionConfig::Platform{.name = "startprobe"})}) {
    auto outcome = start(config);
    auto running = started_of(outcome);
    ASSERT_NE(running, nullptr) << display(outcome);
    // The very object the factory made has to come back, not a client wrapped around it or a
    // second server started under that name.
    EXPECT_EQ(running->client, client);
    EXPECT_EQ(running->key, config.key());
    EXPECT_EQ(running->config, config);
  }
  // Two starts, two factory calls: start_extension does not hand out an earlier client again.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(seen.lock(), manager) << "the factory gets the manager that starts it";
}

TEST_F(ExtensionStartTest, APlatformFactoryThatGivesNothingDeclines) {
  // An empty pointer from the factory means the extension does not want to run. That is neither a
  // started extension nor an error, so it has an outcome of its own.
  RegisteredPlatformExtension registered("declinesprobe",
                                         [](PlatformExtensionHandles) { return std::shared_ptr<zelvo_mcp::ExtensionClient>(); });
  auto outcome = start(ExtensionConfig(ExtensionConfig::Platform{.name = "declinesprobe"}));
  EXPECT_TRUE(std::holds_alternative<StartDeclined>(outcome)) << display(outcome);
}

TEST_F(ExtensionStartTest, APlatformNameOutsideTheRegistryStartsTheBuiltinServerOfThatNameWithTheDefaultTimeOut) {
  // The in-process server cancels this token when it ends, which lets the test see the end of a
  // server that has no pid to watch.
  zelvo_common::CancellationToken ended;
  extension::register_builtin_extensions(
      {{"zelvo_start_builtin",
        test_support::handshake_builtin_server(Json{{"protocolVersion", "2025-11-25"},
                                                    {"capabilities", Json::object()},
                                                    {"serverInfo", {{"name", "in-process-builtin"}, {"version", "1"}}}},
                                               ended)}});

  // 41 differs from the built-in default of 300, so seeing it on the client proves that the
  // setting was read.
  platform::ScopedEnv setting("ZELVO_DEFAULT_EXTENSION_TIMEOUT", "41");
  auto outcome = start(ExtensionConfig(ExtensionConfig::Platform{.name = "zelvo_start_builtin"}));
  auto running = started_of(outcome);
  ASSERT_NE(running, nullptr) << display(outcome);
  ASSERT_TRUE(running->server_info);
  EXPECT_EQ((*running->server_info)["serverInfo"]["name"], "in-process-builtin");
  auto client = std::dynamic_pointer_cast<zelvo_mcp::McpClient>(running->client);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->timeout(), 41s);
  EXPECT_FALSE(ended.is_cancelled()) << "the server runs while its client is held";
  // Three references keep the in-process server going: client, running and the outcome. With one
  // of them left, the token below would not be cancelled.
  client.reset();
  running.reset();
  outcome = StartDeclined{};
  drain();
  EXPECT_TRUE(ended.is_cancelled()) << "releasing the client ends the in-process server";

  // A name found in neither registry gives the same text whether it was configured as a platform
  // extension or as a builtin.
  EXPECT_EQ(display(start(ExtensionConfig(ExtensionConfig::Platform{.name = "nowhere-at-all"}))),
            "invalid config: Unknown extension: nowhere-at-all");
  EXPECT_EQ(display(start(ExtensionConfig(ExtensionConfig::Builtin{.name = "nowhere-at-all"}))),
            "invalid config: Unknown extension: nowhere-at-all");
}

TEST_F(ExtensionStartTest, APlatformExtensionThisBuildDoesNotHaveSaysSo) {
  install_platform_extensions();
  // The second name is capitalised to show two things: it still finds the platform extension, and
  // the message repeats it as the configuration wrote it.
  for (auto config : {ExtensionConfig(ExtensionConfig::Platform{.name = "analyze"}),
                      ExtensionConfig(ExtensionConfig::Builtin{.name = "Summon"})}) {
    EXPECT_NE(display(start(config)).find("the platform extension " + config.name() + " is not available in this build"),
              std::string::npos)
        << display(start(config));
  }
}

// --- misbehaving servers ----------------------------------------------------------------------------

// A bad server and a good one side by side in one session: the bad one's start fails with a clear
// text, the good one starts and serves, and once the session is released nothing of either is
// left.
TEST_F(ExtensionStartTest, AServerThatFailsItsStartFailsAloneAndLeavesNothingBehind) {
  // The text shown is built from what the server wrote to stderr and has the same form whether the
  // server quit or the handshake timed out, so cause is there to tell the two apart. A case
  // without a cause leaves it unchecked; it does not claim that there is none.
  struct Case {
    const char* mode;
    std::string expected;
    std::optional<zelvo_mcp::McpConnectError::Kind> cause;
    bool answers_refused = false;  // the client told the server it could not read a line
  } cases[] = {
      {"exit-at-start", "process quit before initialization: stderr = server gave up at start\n", std::nullopt},
      {"silent", "process quit before initialization: stderr = misbehaving server up in mode silent\n",
       zelvo_mcp::McpConnectError::Kind::TimedOut},
      {"non-json", "process quit before initialization: stderr = misbehaving server up in mode non-json\n",
       zelvo_mcp::McpConnectError::Kind::TimedOut, true},
      {"oversized", "process quit before initialization: stderr = misbehaving server up in mode oversized\n",
       zelvo_mcp::McpConnectError::Kind::TimedOut},
      {"wrong-id", "process quit before initialization: stderr = misbehaving server up in mode wrong-id\n",
       zelvo_mcp::McpConnectError::Kind::TimedOut},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ServerRecord bad_record, good_record;
    // The bad server gets 2 seconds, which is how long the modes that end in a time-out keep the
    // test waiting. The good one keeps the default of 20.
    const auto id = new_session({ExtensionConfig(server_stdio("bad", c.mode, bad_record, 2)),
                                 ExtensionConfig(server_stdio("good", "serve", good_record))});
    // The instances the session's starts will use, then every start at once.
    auto leased = run(manager->lease_for_session_id(id));
    ASSERT_TRUE(leased);
    ASSERT_EQ(leased->instances.size(), 2u);
    auto results = run(manager->load_session_extensions(id));
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 2u);
    // Results come in the order the extensions were stored, so the bad one is at 0 although its
    // start takes longer than the good one's.
    EXPECT_EQ((*results)[0], (ExtensionLoadResult{.name = "bad", .success = false, .error = c.expected}));
    EXPECT_EQ((*results)[1], (ExtensionLoadResult{.name = "good", .success = true, .error = std::nullopt}));

    auto bad = leased->instances[0]->outcome();
    ASSERT_NE(bad, nullptr);
    const auto* error = std::get_if<ExtensionError>(bad.get());
    ASSERT_NE(error, nullptr);
    const auto* exit = error->get_if<ExtensionError::ProcessExit>();
    ASSERT_NE(exit, nullptr) << error->display();
    // The source is the initialize error behind the exit; its cause, where there is one, says how
    // the connection failed.
    ASSERT_NE(exit->exit->source, nullptr);
    if (c.cause) {
      ASSERT_TRUE(exit->exit->source->cause);
      EXPECT_EQ(exit->exit->source->cause->kind, *c.cause) << exit->exit->source->message;
    }
    if (c.answers_refused) {
      // The client's answer passes through the server before it reaches the record, so it may show
      // up after the start has already failed.
      EXPECT_TRUE(eventually([&] { return !bad_record.errors_received().empty(); }));
      auto refused = bad_record.errors_received();
      ASSERT_FALSE(refused.empty());
      // -32700 is JSON-RPC's code for a parse error.
      EXPECT_EQ(refused.front()["error"]["code"], -32700) << refused.front().dump();
    }
    // A failed start leaves nothing of the server running.
    expect_server_gone(bad_record);

    auto good = run(leased->instances[1]->running_extension());
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(text_of(call(good, "echo", Json{{"text", "still here"}}, {}, id)), "still here");

    good.reset();
    // What the test holds goes first: the running extension, the leased instances and the outcome.
    // Then the session is released, and the drain carries out the closings. A reference kept here
    // could keep a server running and fail the checks below.
    leased->instances.clear();
    bad.reset();
    run(manager->release_session(id));
    drain();
    expect_nothing_left(bad_record);
    expect_nothing_left(good_record);
  }
}

// A bad call on a started server: the error (or the result) it gives, the client going on where
// the server still runs, the other extension of the session going on, and nothing left behind.
TEST_F(ExtensionStartTest, AToolCallThatMisbehavesFailsAloneAndLeavesNothingBehind) {
  // The bad server has a time-out of 2 seconds, shown as PT2S in the error text. A garbage line
  // does not end the call: the line is refused and the proper answer after it is still taken. A
  // server that dies ends the call by closing the connection, so there is no one to tell about a
  // cancellation.
  struct Case {
    const char* tool;
    std::string expected;
    bool server_goes_on;
    bool server_told_cancelled = false;
    bool answers_refused = false;
  } cases[] = {
      {"hang", "error: request timeout after PT2S", true, true},
      {"garbage", "after garbage", true, false, true},
      {"oversized", "error: request timeout after PT2S", true, true},
      {"wrong_id", "error: request timeout after PT2S", true, true},
      {"die", "error: Transport closed", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ServerRecord bad_record, good_record;
    const auto id = new_session({ExtensionConfig(server_stdio("bad", "serve", bad_record, 2)),
                                 ExtensionConfig(server_stdio("good", "serve", good_record))});
    auto leased = run(manager->lease_for_session_id(id));
    ASSERT_TRUE(leased);
    ASSERT_EQ(leased->instances.size(), 2u);
    // The session is not loaded as a whole here; both extensions are obtained through the leased
    // instances, in the order they were stored.
    auto bad = run(leased->instances[0]->running_extension());
    auto good = run(leased->instances[1]->running_extension());
    ASSERT_NE(bad, nullptr);
    ASSERT_NE(good, nullptr);

    EXPECT_EQ(text_of(call(bad, c.tool, Json::object(), {}, id)), c.expected);
    if (c.server_told_cancelled) {
      // Read before the echo call below adds another request, so the last tools/call is still the
      // one that timed out. The cancellation has to name exactly this id.
      auto call_id = bad_record.received("tools/call").back()["id"];
      EXPECT_TRUE(eventually([&] { return !bad_record.received("notifications/cancelled").empty(); }));
      auto cancelled = bad_record.received("notifications/cancelled");
      ASSERT_FALSE(cancelled.empty());
      EXPECT_EQ(cancelled.back()["params"]["requestId"], call_id);
    }
    if (c.answers_refused) {
      // The refusal of the garbage line reaches the server on its own, after the call's answer.
      EXPECT_TRUE(eventually([&] { return !bad_record.errors_received().empty(); }));
      auto refused = bad_record.errors_received();
      ASSERT_FALSE(refused.empty());
      EXPECT_EQ(refused.front()["error"]["code"], -32700);
    }
    if (c.server_goes_on) {
      // The same client has to work after the failed call, which shows that a late or unusable
      // answer did not upset the matching of later ones.
      EXPECT_EQ(text_of(call(bad, "echo", Json{{"text", "after"}}, {}, id)), "after");
    } else {
      // The server is gone, and with it everything of its group, while the extension is still held.
      expect_server_gone(bad_record);
      // A call made after the connection closed fails with the same text at once, instead of
      // waiting for the time-out.
      EXPECT_EQ(text_of(call(bad, "echo", Json{{"text", "after"}}, {}, id)), "error: Transport closed");
    }
    EXPECT_EQ(text_of(call(good, "echo", Json{{"text", "still here"}}, {}, id)), "still here");

    bad.reset();
    good.reset();
    leased->instances.clear();
    run(manager->release_session(id));
    drain();
    expect_nothing_left(bad_record);
    expect_nothing_left(good_record);
  }
}

// --- cancellation ---------------------------------------------------------------------------------------

boost::asio::awaitable<void> cancel_once(zelvo_common::CancellationToken cancel, const ServerRecord* record) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (record->received("tools/call").empty() && std::chrono::steady_clock::now() < deadline) {
    // The client shares this thread and context, so waiting on a timer lets it go on sending; a
    // blocking sleep would hold up the very request this loop waits for.
    boost::asio::steady_timer timer(executor, 5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Also reached when the deadline passes without a request, so the waiting call is ended in
  // either case.
  cancel.cancel();
}

TEST_F(ExtensionStartTest, CancellingALongCallEndsItAtOnceAndTellsTheServer) {
  ServerRecord record;
  // Five minutes: only the cancellation can end the call within the test's patience.
  auto running = started_of(start(ExtensionConfig(server_stdio("long", "serve", record, 300))));
  ASSERT_NE(running, nullptr);
  zelvo_common::CancellationToken cancel;
  // The token is passed by value, but copies share one state, so cancelling there is seen by the
  // call below. The coroutine gets its turns while call runs the context.
  boost::asio::co_spawn(io, cancel_once(cancel, &record), boost::asio::detached);
  auto result = call(running, "hang", Json::object(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), zelvo_mcp::McpRequestErrorKind::Cancelled) << result.error().display();

  // Just one tool call has been made so far, so the first one recorded is the hanging one.
  auto call_id = record.received("tools/call").front()["id"];
  EXPECT_TRUE(eventually([&] { return !record.received("notifications/cancelled").empty(); }));
  auto cancelled = record.received("notifications/cancelled");
  // Exactly one notification: the server must not be told twice about the same call.
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled.front()["params"]["requestId"], call_id);
  EXPECT_EQ(text_of(call(running, "echo", Json{{"text", "next"}})), "next") << "the client goes on";

  running.reset();
  drain();
  expect_nothing_left(record);
}

// --- the agent going away ---------------------------------------------------------------------------

TEST_F(ExtensionStartTest, NoServerProcessOutlivesAnAgentThatIsKilled) {
  ServerRecord record;
  zelvo_testing::TempDir data;
  // The agent runs as a separate process because the test kills it, which it could not do to
  // itself.
  zelvo::session::test_support::HelperProcess agent(
      ZELVO_EXTENSION_HOST_PROBE, {data.path().string(), servers::kNode, servers::kMisbehavingServer, "serve", record.folder()});
  ASSERT_TRUE(agent.started());
  // Its log lines come first; "ready" once the extension runs.
  std::string ready;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ready.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& line : agent.lines_until(deadline, 1)) {
      // A failure line ends the wait too, so the assertion below prints the reason at once instead
      // of running into the deadline. Other lines are log output and are passed over.
      if (line.starts_with("ready ") || line.starts_with("failed: ")) ready = line;
    }
  }
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  // "ready " is six characters long, so "ready 4321" gives 4321.
  const pid_t agent_pid = std::stoi(ready.substr(6));
  const auto pids = record.pids();
  const pid_t server = pids.server, helper = pids.helper;
  // Both must be alive before the kill; otherwise the checks after it would pass for a server that
  // had ended for some other reason.
  ASSERT_FALSE(zelvo_testing::process_dead(server));
  ASSERT_FALSE(zelvo_testing::process_dead(helper));

  // SIGKILL cannot be caught, so the agent gets no chance to close its extensions and the server
  // has to go without its help.
  ASSERT_EQ(::kill(agent_pid, SIGKILL), 0);
  // The limit is a short 2 seconds, so a server that lingers well beyond its agent's end counts as
  // a failure.
  EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(server); }, 2s)) << "server " << server;
  EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(helper); }, 2s)) << "helper " << helper;
}

TEST_F(ExtensionStartTest, ReleasingTheSessionEndsTheServersWholeGroup) {
  ServerRecord record;
  const auto id = new_session({ExtensionConfig(server_stdio("kept", "serve", record))});
  // The results carry names and errors but no extension, and no lease is taken, so the test itself
  // holds nothing that could keep the server running.
  auto results = run(manager->load_session_extensions(id));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].success) << (*results)[0].error.value_or("");
  const pid_t helper = record.pids().helper;
  // The background helper is the process most likely to be left over, as it is not the one the
  // client started. It has to be alive now for its end to mean something.
  ASSERT_FALSE(zelvo_testing::process_dead(helper));

  // Releasing the session is the one step that ends the server here; the drain then runs the
  // closing work before the group, the children and the descriptors are checked.
  run(manager->release_session(id));
  drain();
  expect_nothing_left(record);
}

}  // namespace
}  // namespace zelvo::agents
