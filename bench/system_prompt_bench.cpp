// The system prompt of one model request: the hint files read afresh (a repository three
// directories deep, each with a hint file pulling in five others, and a global one), then the
// prompt rendered with ten extensions.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/system_prompt.hpp"
#include "zelvo/hints/load_hints.hpp"

namespace {

namespace fs = std::filesystem;

// Both benchmarks build one tree before their loop, so writing the files is not timed, while
// reading them is.
struct HintTree {
  zelvo_testing::TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order and this value is
  // built from dir.path(). Destruction runs in reverse, so this object goes before the directory
  // does.
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", (dir.path() / "home").string()};
  fs::path working_dir = dir.path() / "repo" / "services" / "api";

  HintTree() {
    dir.write("repo/.git/HEAD", "ref: refs/heads/main\n");
    dir.write("repo/.gitignore", "build/\n*.log\n");
    dir.write("home/config/.zelvohints", "Answer briefly. Prefer the project's own scripts.\n");
    const std::string paragraph(400, 'x');
    // Three directories with five documents of 401 bytes each (400 plus the newline) give 6015
    // bytes of referenced text.
    for (const std::string at : {"repo", "repo/services", "repo/services/api"}) {
      std::string hints = "Conventions of " + at + ":\n";
      for (int i = 0; i < 5; ++i) {
        const std::string name = "doc" + std::to_string(i) + ".md";
        dir.write(at + "/" + name, paragraph + "\n");
        // The bare name is enough because each directory holds its own doc0.md to doc4.md beside
        // the AGENTS.md that lists them.
        hints += "- see @" + name + "\n";
      }
      dir.write(at + "/AGENTS.md", hints);
    }
  }
};

void BM_LoadHints(benchmark::State& state) {
  HintTree tree;
  const std::vector<std::string> names{".zelvohints", "AGENTS.md"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The ignore rules are rebuilt in every iteration, so their cost is part of the measured time.
    auto text = zelvo::hints::load_hints(tree.working_dir, names, zelvo::hints::build_hint_ignore_rules(tree.working_dir));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  // The sum over all iterations is divided by their number, which leaves the size of one loaded
  // text.
  state.counters["hint_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadHints)->Unit(benchmark::kMicrosecond);

void BM_SystemPromptWithTenExtensionsAndHints(benchmark::State& state) {
  HintTree tree;
  const std::vector<std::string> names{".zelvohints", "AGENTS.md"};
  std::vector<zelvo::agents::ExtensionInfo> extensions;
  for (int i = 0; i < 10; ++i) {
    // The last field is true for i = 0, 3, 6 and 9, so four of the ten extensions have it set.
    extensions.push_back({"extension_" + std::to_string(i),
                          "Use the tools of extension " + std::to_string(i) + " for " + std::string(300, 'y'), i % 3 == 0});
  }
  for (auto _ : state) {
    zelvo::agents::SystemPromptBuilder builder;
    // Copied, not moved: the builder is given away below, and the next iteration needs the list
    // again.
    builder.extensions = extensions;
    builder.current_date_time = "2026-12-20 02:00 +00:00";
    builder.mode = zelvo::config::ZelvoMode::Auto;
    builder.hints = zelvo::hints::load_hints(tree.working_dir, names, zelvo::hints::build_hint_ignore_rules(tree.working_dir));
    auto prompt = zelvo::agents::build_system_prompt(std::move(builder));
    if (!prompt) state.SkipWithError(prompt.error().message.c_str());
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_SystemPromptWithTenExtensionsAndHints)->Unit(benchmark::kMicrosecond);

}  // namespace
