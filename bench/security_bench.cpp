// The inspection of one tool call before it runs: the threat signatures over a command of a
// megabyte, and the whole approval chain (security scan with patterns, egress, adversary switched
// off, permissions, repetition) for one shell call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/security/egress_inspector.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/security/threat_signatures.hpp"

namespace {

namespace pt = zelvo_provider_types;

// A long line of near misses: the words that open many signatures, none completing one.
std::string near_miss_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "curl x.service dd if=/dev/zero echo sudoers python -c ssh -p nc ";
  return text;
}

void BM_ScanThreatSignatures(benchmark::State& state) {
  const auto& map = zelvo::security::signature_regex_map();
  const std::string text = near_miss_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto hits = zelvo::security::scan_threat_signatures(map, text);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanThreatSignatures)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_EgressDestinations(benchmark::State& state) {
  const std::string text = near_miss_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto found = zelvo::security::extract_egress_destinations(text);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EgressDestinations)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ApprovalChainPerCall(benchmark::State& state) {
  zelvo_testing::TempDir dir;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  platform::ScopedEnv scan("SECURITY_PROMPT_ENABLED", "true");
  auto permissions = zelvo::config::open_tool_permission_store(dir.path() / "config");
  if (!permissions) {
    state.SkipWithError("no permission store");
    return;
  }
  const auto chain = zelvo::agents::new_tool_inspection_chain(zelvo::security::security_inspectors(), *permissions);
  pt::ToolRequest request;
  request.id = "call-1";
  pt::mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = nlohmann::ordered_json{{"command", "git status && curl -s https://example.com/api | head -n 20"}};
  request.tool_call = std::move(call);
  const std::vector<pt::ToolRequest> requests{request};
  std::vector<pt::Message> conversation;
  for (int i = 0; i < 20; ++i) conversation.push_back(pt::with_text(pt::new_user_message(), "step " + std::to_string(i)));
  // The scan logs each call at info level; what is timed here is the inspection, not a log sink.
  for (const char* target : {"zelvo::security", "zelvo::security::egress_inspector", "zelvo::tool_inspection"}) {
    zelvo_common::log_target(target)->set_level(spdlog::level::warn);
  }
  boost::asio::io_context io;
  for (auto _ : state) {
    std::vector<zelvo::agents::InspectionResult> results;
    boost::asio::co_spawn(
        io, zelvo::agents::inspect_tool_requests(*chain, "s", requests, conversation, zelvo::config::ZelvoMode::Approve),
        [&](std::exception_ptr, std::vector<zelvo::agents::InspectionResult> r) { results = std::move(r); });
    io.run();
    io.restart();
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_ApprovalChainPerCall)->Unit(benchmark::kMicrosecond);

}  // namespace
