// The reply machine's cost per tool call: one step of the tool-execution operation over an
// in-memory session whose assistant message asks for N calls of an instant in-process tool.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/tool_execution.hpp"

namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using namespace zelvo::agents;

// A client that answers without suspending or looking at its arguments, so that the time measured
// is that of the machinery around the call.
class InstantClient final : public zelvo_mcp::ExtensionClient {
 public:
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string, std::optional<std::string>, zelvo_common::CancellationToken) override {
    zelvo_mcp::ListToolsResult page;
    page.tools.push_back(mcp::Tool{.name = "echo"});
    co_return page;
  }
  boost::asio::awaitable<zelvo_mcp::RequestResult<mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext&, std::string, std::optional<nlohmann::ordered_json>,
      zelvo_common::CancellationToken) override {
    co_return *text_tool_result("ok", false);
  }
  std::optional<zelvo_mcp::InitializeResult> get_info() const override { return std::nullopt; }
};

// The session kept in memory: appended messages go to the conversation.
class MemorySession final : public MachineSession {
 public:
  explicit MemorySession(Session s) : session_(std::move(s)) {}
  boost::asio::awaitable<AgentResult<Session>> reload_session_snapshot() override { co_return session_; }
  // Applies only AppendMessage effects and passes over the others. The message is moved out of the
  // caller's effect. The conversation is dereferenced unchecked, so the session given to the
  // constructor must already have one.
  boost::asio::awaitable<AgentResult<void>> store_effects(std::vector<StepEffect>& effects, const StepContext&) override {
    for (auto& e : effects)
      if (auto* write = std::get_if<zelvo::session::MessageWrite>(&e))
        if (auto* a = std::get_if<zelvo::session::AppendMessage>(write)) session_.conversation->push_back(std::move(a->message));
    co_return AgentResult<void>{};
  }

 private:
  Session session_;
};

// Sets up one operation and one starting session, then runs a complete turn per iteration. The
// argument is the number of tool calls the assistant message asks for.
void BM_ToolExecutionPerCall(benchmark::State& state) {
  const auto calls = static_cast<int>(state.range(0));
  auto entry = std::make_shared<const ExtensionEntry>(
      ExtensionEntry{"dev", "dev", zelvo::config::ExtensionConfig(zelvo::config::ExtensionConfig::Builtin{.name = "dev"}),
                     std::make_shared<InstantClient>(), {mcp::Tool{.name = "echo"}}});
  auto slot = std::make_shared<ToolConfirmationEntry>();
  // The operation finds its tools through this slot: the lease holds the single extension entry,
  // and options.lease below points at the slot.
  slot->set_extension_lease(std::make_shared<ExtensionLease>("bench", std::nullopt, std::vector{entry}));
  ToolExecutionOperation::Options options;
  options.lease = OperationLeaseSource{nullptr, nullptr, slot};
  auto op = std::make_shared<ToolExecutionOperation>(std::move(options));

  Session base;
  base.id = "bench";
  base.conversation.emplace();
  base.conversation->push_back(pt::with_text(pt::new_user_message(), "go"));
  auto assistant = pt::new_assistant_message();
  for (int i = 0; i < calls; ++i) {
    pt::ToolRequest r;
    r.id = "call-" + std::to_string(i);
    // The tool name joins the extension's name "dev" and its tool "echo" with two underscores. It
    // has to match the entry above for the call to find its tool.
    r.tool_call = mcp::CallToolRequestParams{std::nullopt, "dev__echo", nlohmann::ordered_json{{"i", i}}};
    assistant.content.emplace_back(std::move(r));
  }
  base.conversation->push_back(std::move(assistant));

  for (auto _ : state) {
    boost::asio::io_context io;
    // Starts from a fresh copy of `base`, because a turn appends to the conversation; a reused
    // session would begin the second iteration with the first one's replies. This copy and the new
    // io_context are part of the measured time.
    MemorySession memory(base);
    zelvo_common::CancellationToken cancel;
    bool ok = false;
    // The coroutine refers to the locals of this iteration. That holds because io.run() below
    // returns before they go out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto executor = co_await boost::asio::this_coro::executor;
          auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(executor);
          ReplyMachine machine({OperationEntry::plain(op)}, cancel);
          StepContext ctx{tx, cancel, nullptr};
          auto result = co_await machine.run_steps(memory, ctx);
          // Three messages are the user's, the assistant's and a single one added by the turn,
          // however many calls were made. `ok` is set last, so a turn that ends early leaves it
          // false.
          ok = result && result->conversation->size() == 3;
        },
        boost::asio::detached);
    io.run();
    if (!ok) state.SkipWithError("turn failed");
  }
  // Counting calls as items makes the results for 1, 10 and 100 comparable: the fixed cost of a
  // turn falls wholly on one call in the first and is spread over a hundred in the last.
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_ToolExecutionPerCall)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
