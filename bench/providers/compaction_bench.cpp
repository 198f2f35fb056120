// Compaction preparation of a 10,000-message working session: everything before the summarising
// model call. The token estimate (a fresh counter, so every text is encoded), the transcript at
// each removal percentage, and the transcript rendered into the built-in compaction.md.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "testing/conversations/sample_conversation.hpp"
#include "zelvo-context-management/conversation_estimate.hpp"
#include "zelvo-context-management/summarize.hpp"

namespace {

namespace cm = zelvo_context_management;
namespace pt = zelvo_provider_types;

// Built on the first call and kept until the process ends, so the benchmarks can hold a reference
// to it and all work on the same messages.
const std::vector<pt::Message>& session() {
  static const auto messages = zelvo_testing::working_session(3334);
  return messages;
}

// Looks the template up by name among the built-in prompts; an empty view means that no prompt has
// that name.
std::string_view compaction_prompt() {
  for (const auto& p : cm::compaction_prompts()) {
    if (p.name == "compaction.md") return p.text;
  }
  return {};
}

void BM_CompactionEstimate10k(benchmark::State& state) {
  const auto& messages = session();
  for (auto _ : state) {
    auto total = zelvo_testing::run_async(cm::estimate_conversation_tokens(messages));
    benchmark::DoNotOptimize(total);
  }
  // Items are messages here, so the reported rate is messages estimated per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_CompactionEstimate10k)->Unit(benchmark::kMillisecond);

void BM_CompactionTranscript10k(benchmark::State& state) {
  const auto& messages = session();
  const auto percentage = static_cast<std::uint32_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto transcript = cm::render_transcript(messages, percentage);
    bytes = transcript.size();
    benchmark::DoNotOptimize(transcript);
  }
  // Only the last transcript's size is kept. Multiplying it by the iterations gives the total
  // because each pass renders the same messages at the same percentage.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["transcript_bytes"] = static_cast<double>(bytes);
}
// The argument is the removal percentage, so there is one separate result for 0, 50 and 100.
BENCHMARK(BM_CompactionTranscript10k)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// The whole preparation of one attempt: estimate, transcript and system prompt.
void BM_CompactionPreparation10k(benchmark::State& state) {
  const auto& messages = session();
  const auto prompt = compaction_prompt();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The total is not used by the later steps; it is computed here so that its time counts
    // towards the preparation.
    auto total = zelvo_testing::run_async(cm::estimate_conversation_tokens(messages));
    benchmark::DoNotOptimize(total);
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    // The transcript is the one value handed to the template, under the key "messages". It is
    // rendered at 0 percent, the same setting as the first case of the transcript benchmark.
    context["messages"] = cm::render_transcript(messages, 0);
    auto system_prompt = cm::render_prompt_template(prompt, context);
    if (!system_prompt) {
      state.SkipWithError(system_prompt.error().c_str());
      // Leaves before the size is read, since a failed rendering holds no prompt to dereference.
      break;
    }
    bytes = system_prompt->size();
    benchmark::DoNotOptimize(system_prompt);
  }
  state.counters["system_prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompactionPreparation10k)->Unit(benchmark::kMillisecond);

}  // namespace
