// The tree listing of a large directory: 1,000 directories of 100 small files each, with an ignore
// file in every tenth directory that hides a tenth of its files, listed whole (depth 0).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "testing/temp_dir.hpp"
#include "zelvo-common/ignore_walk.hpp"
#include "zelvo/agents/platform_extensions/developer/tree.hpp"

namespace {

// Builds the tree on the first call and hands the same one to later callers, so the benchmarks
// write none of its files inside their timed loops. Whoever changes the directory must restore it
// before returning, because the others read the same files.
const zelvo_testing::TempDir& big_tree() {
  static const auto dir = [] {
    auto d = std::make_unique<zelvo_testing::TempDir>();
    std::string body;
    for (int line = 0; line < 40; ++line) body += "let value_" + std::to_string(line) + " = compute(" + std::to_string(line) + ");\n";
    for (int group = 0; group < 10; ++group) {
      for (int sub = 0; sub < 100; ++sub) {
        const std::string dir_name = "group" + std::to_string(group) + "/dir" + std::to_string(sub);
        if (sub % 10 == 0) d->write(dir_name + "/.gitignore", "*.skip\n");
        for (int file = 0; file < 100; ++file) {
          // A name gets the ignored ending only where an ignore file exists: in dir10, file0,
          // file10 and so on to file90 end in .skip, while dir11/file10 stays .rs. That hides 100
          // directories times 10 files, or 1,000 of the 100,000.
          const bool hidden = sub % 10 == 0 && file % 10 == 0;
          d->write(dir_name + "/file" + std::to_string(file) + (hidden ? ".skip" : ".rs"), body);
        }
      }
    }
    return d;
  }();
  return *dir;
}

void BM_TreeOfHundredThousandFiles(benchmark::State& state) {
  const auto& dir = big_tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = zelvo::developer::list_tree(dir.path(), 0);
    // Both at(0) and std::get throw when the listing is empty or its first item is not text, so a
    // result of another shape cannot pass as a measurement.
    bytes = std::get<zelvo_provider_types::mcp::TextContent>(result.content.at(0)).text.size();
    benchmark::DoNotOptimize(result);
  }
  // The files written, 10 * 100 * 100, hidden ones included. It is a constant, so it must change
  // together with the loops in big_tree.
  state.counters["files"] = 100000;
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_TreeOfHundredThousandFiles)->Unit(benchmark::kMillisecond);

// The walk alone, without reading the files.
void BM_IgnoreWalkOfHundredThousandFiles(benchmark::State& state) {
  const auto& dir = big_tree();
  for (auto _ : state) {
    std::size_t entries = 0;
    zelvo_common::walk_ignoring(dir.path(), {}, [&](const zelvo_common::WalkEntry&) {
      ++entries;
      return true;
    });
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * 101000);
}
BENCHMARK(BM_IgnoreWalkOfHundredThousandFiles)->Unit(benchmark::kMillisecond);

// Line counting of one large file, for its throughput.
void BM_LineCounterOfBigFile(benchmark::State& state) {
  const auto& dir = big_tree();
  std::string text;
  while (text.size() < 64 * 1024 * 1024) text += "fn handle(request: &Request) -> Response { respond(request) } // caf\xC3\xA9\n";
  const auto path = dir.write("big.txt", text);
  zelvo::developer::LineCounter counter;
  for (auto _ : state) benchmark::DoNotOptimize(counter.count_file(path.c_str()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // Takes the big file out of the shared tree, so that a listing or walk run later does not meet
  // it.
  std::filesystem::remove(path);
}
BENCHMARK(BM_LineCounterOfBigFile)->Unit(benchmark::kMillisecond);

}  // namespace
