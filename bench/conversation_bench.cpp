#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message_json.hpp"

namespace {

using namespace zelvo_provider_types;

// A realistic mix: user text, assistant text with a tool call, the tool's result.
std::vector<Message> sample_conversation(int count) {
  std::vector<Message> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; out.size() < static_cast<std::size_t>(count); ++i) {
    out.push_back(with_text(new_user_message(), "Please look at file number " + std::to_string(i) +
                                                   " and tell me what the function there does, in detail."));
    mcp::CallToolRequestParams params;
    params.name = "developer__shell";
    params.arguments = nlohmann::ordered_json{{"command", "cat src/file_" + std::to_string(i) + ".cpp"}};
    auto a = with_text(new_assistant_message(), "Let me read the file first.");
    a = message_with_content(std::move(a), ToolRequest{"call_" + std::to_string(i), params, std::nullopt, std::nullopt});
    a.metadata.usage = MessageUsage{1200, 80, 1280, 1000, 0, 0.0042, CostSource::Estimated, 950, 300, false};
    out.push_back(std::move(a));
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{std::string(400, 'x') + " int main() { return 0; }", {}, {}});
    out.push_back(message_with_content(new_user_message(),
                                       ToolResponse{"call_" + std::to_string(i), result, std::nullopt}));
  }
  out.resize(static_cast<std::size_t>(count));
  return out;
}

std::string conversation_text(const std::vector<Message>& messages) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  w.begin_array();
  for (const auto& m : messages) write_json(w, m);
  w.end_array();
  return out;
}

void BM_WriteConversationJson(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = conversation_text(messages);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteConversationJson)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadConversationJson(benchmark::State& state) {
  auto text = conversation_text(sample_conversation(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto parsed = zelvo_common::read_from_text(text, [](const zelvo_common::JsonNode& n) {
      return zelvo_common::read_list<Message>(n, read_message);
    });
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConversationJson)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FixConversation(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = messages;
    state.ResumeTiming();
    auto fixed = fix_conversation(std::move(copy));
    benchmark::DoNotOptimize(fixed);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FixConversation)->RangeMultiplier(4)->Range(625, 40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

namespace {
void BM_BuildConversationValue(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zelvo_common::ValueJsonWriter w;
    w.begin_array();
    for (const auto& m : messages) write_json(w, m);
    w.end_array();
    auto value = w.take();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BuildConversationValue)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace
