// Stdio extensions against the benchmarks' own MCP server (zelvo_bench_tool_server): one tool
// call's round trip through McpClient over ChildProcessTransport, next to the server's own
// handling of the same line; one lease's tool listing over ten running extensions; and the start
// of ten extensions at once through the extension manager, next to one start alone.
//
// Everything runs on one io_context driven from the benchmark's thread, so the figures hold no
// hand-over between threads that the agent would not have too.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "testing/core/provider_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "tool_server.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/mcp_client.hpp"
#include "zelvo/agents/extension/child_process_transport.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/agents/extension_start.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

namespace {

namespace mcp = zelvo_provider_types::mcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using zelvo::agents::extension::ChildProcessTransport;
using zelvo::agents::extension::ProcessCommand;

constexpr const char* kServer = ZELVO_BENCH_TOOL_SERVER;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kPlainVersion = "2025-11-25";
constexpr const char* kMultiRoundVersion = "2026-07-28";

// Runs `task` on `io` from this thread until it completes, leaving the io_context's other work
// (the connections' readers) pending for the next call. Throws after kDeadline, so that a server
// that stops answering fails the benchmark instead of hanging it.
template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  // Results need not be default-constructible, so the task stores its own.
  auto store = [](boost::asio::awaitable<T> inner, std::optional<T>& into) -> boost::asio::awaitable<void> {
    auto value = co_await std::move(inner);
    into.emplace(std::move(value));
  };
  boost::asio::co_spawn(io, store(std::move(task), out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto deadline = Clock::now() + kDeadline;
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one_until(deadline);
    if (!done && Clock::now() >= deadline) throw std::runtime_error("the benchmark's task did not finish in time");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

void drive(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  auto finish = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  (void)drive(io, finish(std::move(task)));
}

std::vector<std::string> server_args(std::size_t tools, std::size_t delay_ms, const std::string& version) {
  return {"--tools", std::to_string(tools), "--start-delay-ms", std::to_string(delay_ms), "--protocol-version", version};
}

// Passes everything through to the child's transport and keeps the last message it sent.
class RecordingTransport final : public zelvo_jsonrpc::Transport {
 public:
  RecordingTransport(std::unique_ptr<zelvo_jsonrpc::Transport> inner, std::shared_ptr<std::string> last_sent)
      : inner_(std::move(inner)), last_sent_(std::move(last_sent)) {}

  boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> send(std::string message) override {
    *last_sent_ = message;
    auto sent = co_await inner_->send(std::move(message));
    co_return sent;
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, zelvo_jsonrpc::TransportError>> receive() override {
    auto received = co_await inner_->receive();
    co_return received;
  }
  boost::asio::awaitable<void> close() override { co_await inner_->close(); }

 private:
  std::unique_ptr<zelvo_jsonrpc::Transport> inner_;
  std::shared_ptr<std::string> last_sent_;
};

// One started client of the server, on `io`; `last_sent`, when given, receives every message
// the client sends.
std::shared_ptr<zelvo_mcp::McpClient> connect_client(boost::asio::io_context& io, const std::string& version,
                                                     std::shared_ptr<std::string> last_sent = nullptr) {
  auto started = drive(io, ChildProcessTransport::start(ProcessCommand{.program = kServer,
                                                                       .args = server_args(1, 0, version)}));
  if (!started) throw std::runtime_error("the tool server did not start: " + started.error().message());
  std::unique_ptr<zelvo_jsonrpc::Transport> transport = std::move(*started);
  if (last_sent) transport = std::make_unique<RecordingTransport>(std::move(transport), std::move(last_sent));
  zelvo_mcp::McpClientOptions options;
  options.client_identity.default_name = "zelvo-bench";
  options.timeout = kDeadline;
  auto connected = drive(io, zelvo_mcp::McpClient::connect(std::move(transport), std::move(options)));
  if (!connected) throw std::runtime_error(connected.error().display());
  if (!(*connected)->get_info() || (*connected)->get_info()->protocol_version != version)
    throw std::runtime_error("the handshake did not end on " + version);
  return std::move(*connected);
}

// The echoed text and the server's handling time of one call; none when the result is not the
// server's answer to that call.
struct EchoAnswer {
  std::string text;
  std::int64_t handling_ns = 0;
};
std::optional<EchoAnswer> read_echo(const zelvo_mcp::RequestResult<mcp::CallToolResult>& result) {
  if (!result || result->is_error.value_or(false) || result->content.size() != 1 || !result->meta) return std::nullopt;
  const auto* text = std::get_if<mcp::TextContent>(&result->content.front());
  const auto handling = result->meta->find(std::string(zelvo_bench::kHandlingNanosKey));
  if (!text || handling == result->meta->end() || !handling->is_number_integer()) return std::nullopt;
  return EchoAnswer{text->text, handling->get<std::int64_t>()};
}

const char* version_of(const benchmark::State& state) { return state.range(0) == 0 ? kPlainVersion : kMultiRoundVersion; }

// One awaited call_tool of "echo" per iteration. "server_us" is the server's own handling of each
// call as it reports it (from reading the line to its reply built); "beyond_server_us" is the rest
// of the round trip: the client's work, both pipes and the wake-ups on either side.
void BM_StdioToolCallRoundTrip(benchmark::State& state) {
  boost::asio::io_context io;
  std::shared_ptr<zelvo_mcp::McpClient> client;
  try {
    client = connect_client(io, version_of(state));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  zelvo_mcp::ToolCallContext context;
  context.session_id = "bench-session";
  context.tool_call_request_id = "call-1";
  double server_ns = 0;
  double beyond_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto text = "call " + std::to_string(calls++);
    const auto begun = Clock::now();
    auto result = drive(io, client->call_tool(context, "echo", Json{{"text", text}}, {}));
    const auto spent = std::chrono::duration<double, std::nano>(Clock::now() - begun).count();
    const auto answer = read_echo(result);
    if (!answer || answer->text != text) {
      state.SkipWithError(result ? "the call's result is not the server's answer" : result.error().display().c_str());
      break;
    }
    server_ns += static_cast<double>(answer->handling_ns);
    beyond_ns += spent - static_cast<double>(answer->handling_ns);
  }
  state.counters["server_us"] = benchmark::Counter(server_ns / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["beyond_server_us"] = benchmark::Counter(beyond_ns / 1e3, benchmark::Counter::kAvgIterations);
  state.SetLabel(version_of(state));
}
BENCHMARK(BM_StdioToolCallRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server's whole answer to the tools/call line the client really sends (parse, reply, text),
// in this process: the part of the round trip that the server would spend with no pipe at all.
void BM_ToolServerAnswer(benchmark::State& state) {
  std::string line;
  try {
    boost::asio::io_context io;
    auto last_sent = std::make_shared<std::string>();
    auto client = connect_client(io, version_of(state), last_sent);
    zelvo_mcp::ToolCallContext context;
    context.session_id = "bench-session";
    context.tool_call_request_id = "call-1";
    if (!read_echo(drive(io, client->call_tool(context, "echo", Json{{"text", "call 0"}}, {}))))
      return state.SkipWithError("the call's result is not the server's answer");
    line = *last_sent;
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const zelvo_bench::ToolServer server({.tool_count = 1, .protocol_version = version_of(state)});
  if (server.answer(line, Clock::now()).find("\"call 0\"") == std::string::npos)
    return state.SkipWithError("the recorded line is not a call of echo");
  for (auto _ : state) {
    auto reply = server.answer(line, Clock::now());
    benchmark::DoNotOptimize(reply);
  }
  state.SetLabel(version_of(state));
}
BENCHMARK(BM_ToolServerAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// range(0) children of the tool server started side by side with ChildProcessTransport::start on
// one io_context, each start awaited to its handle (the process runs its program by then), no
// handshake. The part of an extension's start that is the process alone.
void BM_StdioServerSpawn(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  using Started = std::expected<std::unique_ptr<ChildProcessTransport>, std::error_code>;
  using Results = std::vector<std::optional<Started>>;
  auto spawn_all = [](std::size_t n) -> boost::asio::awaitable<Results> {
    auto executor = co_await boost::asio::this_coro::executor;
    Results results(n);
    std::size_t finished = 0;
    zelvo_common::CancellationToken all_done;
    for (std::size_t i = 0; i < n; ++i) {
      auto one = [](std::optional<Started>& into, std::size_t& finished, std::size_t n,
                    zelvo_common::CancellationToken done) -> boost::asio::awaitable<void> {
        ProcessCommand command{.program = kServer, .args = server_args(1, 0, kPlainVersion)};
        auto started = co_await ChildProcessTransport::start(std::move(command));
        into.emplace(std::move(started));
        if (++finished == n) done.cancel();
      };
      boost::asio::co_spawn(executor, one(results[i], finished, n, all_done), boost::asio::detached);
    }
    co_await all_done.cancelled();
    co_return results;
  };
  for (auto _ : state) {
    auto results = drive(io, spawn_all(count));
    state.PauseTiming();
    const auto started = std::count_if(results.begin(), results.end(), [](const auto& r) { return r && *r; });
    results.clear();  // the children's groups are killed here, outside the timing
    if (static_cast<std::size_t>(started) != count) {
      state.SkipWithError("a child did not start");
      break;
    }
    if (io.stopped()) io.restart();
    io.poll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StdioServerSpawn)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- through the extension manager ----------------------------------------------------------------

// How long each start of a manager took, start by start.
struct StartTimes {
  std::mutex mutex;
  std::vector<Clock::duration> spent;

  Clock::duration slowest() {
    std::lock_guard lock(mutex);
    return spent.empty() ? Clock::duration{} : *std::max_element(spent.begin(), spent.end());
  }
  void clear() {
    std::lock_guard lock(mutex);
    spent.clear();
  }
};

boost::asio::awaitable<zelvo::agents::extension::StartOutcome> timed_start(std::shared_ptr<StartTimes> times,
                                                                           zelvo::agents::ExtensionStartRequest request) {
  const auto begun = Clock::now();
  auto outcome = co_await zelvo::agents::start_extension(std::move(request));
  std::lock_guard lock(times->mutex);
  times->spent.push_back(Clock::now() - begun);
  co_return outcome;
}

// A session in a real sessions.db whose enabled set is `count` stdio extensions of the tool
// server, and managers with the default starter over it.
struct ManagerBench {
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo_testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<zelvo::session::SessionStore> store = std::make_shared<zelvo::session::SessionStore>(dir.path() / "data");
  std::shared_ptr<zelvo::agents::ProviderManager> provider_manager = std::make_shared<zelvo::agents::ProviderManager>(
      store, sandbox.config(), std::make_shared<zelvo::providers::ProviderRegistry>());
  std::shared_ptr<StartTimes> times = std::make_shared<StartTimes>();
  std::string session_id;

  ManagerBench(std::size_t count, std::size_t tools, std::size_t delay_ms) {
    // Every start logs a few info lines, which would bury the figures.
    spdlog::set_level(spdlog::level::warn);
    auto created = drive(io, zelvo::session::create_session(*store, dir.path(), "bench", zelvo::session::SessionType::User,
                                                            zelvo::config::ZelvoMode::Auto));
    if (!created) throw std::runtime_error(created.error().display());
    session_id = created->id;
    for (std::size_t i = 0; i < count; ++i) {
      zelvo::config::ExtensionConfig config(zelvo::config::ExtensionConfig::Stdio{
          .name = "bench" + std::to_string(i), .cmd = kServer, .args = server_args(tools, delay_ms, kPlainVersion)});
      auto stored = drive(io, zelvo::agents::persist_enabled_extension(*store, session_id, config));
      if (!stored) throw std::runtime_error("storing the extension failed: " + stored.error().display());
    }
  }

  std::shared_ptr<zelvo::agents::ExtensionManager> new_manager() {
    zelvo::agents::ExtensionManager::Options options;
    options.starter = [t = times](zelvo::agents::ExtensionStartRequest request) {
      return timed_start(t, std::move(request));
    };
    options.store = store;
    options.provider_manager = provider_manager;
    options.config = &sandbox.config();
    return std::make_shared<zelvo::agents::ExtensionManager>(std::move(options));
  }

  // Starts every extension of the session at once; the text of the first that failed.
  std::optional<std::string> load(zelvo::agents::ExtensionManager& manager, std::size_t expected) {
    auto loaded = drive(io, manager.load_session_extensions(session_id));
    if (!loaded) return loaded.error().message;
    if (loaded->size() != expected) return "not every extension was loaded";
    for (const auto& result : *loaded)
      if (!result.success) return result.error.value_or("failed to start");
    return std::nullopt;
  }

  // Lets the closed connections' tasks run out.
  void settle() {
    if (io.stopped()) io.restart();
    io.poll();
  }
};

// Every tool of ten running extensions of twenty tools each, listed by a fresh lease per
// iteration as a turn's lease does (its build is not timed). Arg 0: the manager's tool cache
// applies, as it does between turns while no server announces a change, so no request reaches a
// server. Arg 1: every extension's tool-list version is raised before the listing, as a
// list-changed notice would, so all ten servers are asked at once.
void BM_ListToolsTenExtensions(benchmark::State& state) {
  constexpr std::size_t kExtensions = 10;
  constexpr std::size_t kTools = 20;
  const bool uncached = state.range(0) != 0;
  std::optional<ManagerBench> bench;
  std::shared_ptr<zelvo::agents::ExtensionManager> manager;
  std::vector<std::shared_ptr<const zelvo::agents::extension::StartedExtension>> running;
  try {
    bench.emplace(kExtensions, kTools, 0);
    manager = bench->new_manager();
    if (auto failed = bench->load(*manager, kExtensions)) return state.SkipWithError(failed->c_str());
    for (const auto& instance : drive(bench->io, manager->session_instances(bench->session_id)))
      running.push_back(drive(bench->io, instance->running_extension()));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  if (running.size() != kExtensions) return state.SkipWithError("not every extension is running");
  auto session = drive(bench->io, zelvo::session::get_session(*bench->store, bench->session_id, false));
  if (!session) return state.SkipWithError(session.error().display().c_str());

  for (auto _ : state) {
    state.PauseTiming();
    auto lease = drive(bench->io, manager->build_session_lease(*session));
    if (!lease) {
      state.SkipWithError(lease.error().message.c_str());
      break;
    }
    if (uncached)
      for (const auto& extension : running) extension->start_cell->fetch_add(1);
    state.ResumeTiming();
    auto index = drive(bench->io, lease->list_tools());
    if (index->entries.size() != kExtensions * kTools) {
      state.SkipWithError("the lease did not list every tool");
      break;
    }
  }
  state.SetLabel(uncached ? "every server asked" : "tool cache");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kExtensions * kTools));
}
BENCHMARK(BM_ListToolsTenExtensions)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// `count` stdio extensions of one session started at once by load_session_extensions on a new
// manager, each server waiting range(0) ms before it reads its first line. The time is the wall
// time of the whole load; "slowest_start_ms" is the longest single start within it.
void start_extensions(benchmark::State& state, std::size_t count) {
  const auto delay_ms = static_cast<std::size_t>(state.range(0));
  std::optional<ManagerBench> bench;
  try {
    bench.emplace(count, 20, delay_ms);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  double slowest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = bench->new_manager();
    bench->times->clear();
    state.ResumeTiming();
    auto failed = bench->load(*manager, count);
    state.PauseTiming();
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    slowest_ms += std::chrono::duration<double, std::milli>(bench->times->slowest()).count();
    drive(bench->io, manager->release_session(bench->session_id));
    manager.reset();
    bench->settle();
    state.ResumeTiming();
  }
  state.counters["slowest_start_ms"] = benchmark::Counter(slowest_ms, benchmark::Counter::kAvgIterations);
}

void BM_StartTenExtensions(benchmark::State& state) { start_extensions(state, 10); }
BENCHMARK(BM_StartTenExtensions)->ArgName("delay_ms")->Arg(0)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartOneExtension(benchmark::State& state) { start_extensions(state, 1); }
BENCHMARK(BM_StartOneExtension)->ArgName("delay_ms")->Arg(0)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
