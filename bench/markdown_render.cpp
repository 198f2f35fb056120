// Printing replies as Markdown on a terminal with colour on: throughput of mixed replies (prose,
// lists, tables, fenced code in a few languages) and of one very long code block, whose time must
// grow with its length and no faster.

#include <benchmark/benchmark.h>

#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "zelvo-cli/session/output/markdown_print.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/streaming_buffer.hpp"

namespace {

using zelvo_cli::output::MarkdownTarget;

// A terminal that takes every byte and shows none.
class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

MarkdownTarget terminal(const char* theme) { return MarkdownTarget{true, true, 100, theme}; }

std::string prose_paragraph(int seed) {
  static const char* words[] = {"the",    "request", "returns", "a",     "value", "when",   "config",
                                "is",     "loaded",  "and",     "each",  "entry", "starts", "with",
                                "a",      "header",  "that",    "lists", "its",   "fields"};
  std::string out;
  for (int i = 0; i < 70; ++i) {
    out += words[(seed * 7 + i * 3) % 20];
    out += ' ';
  }
  out += "with **bold words**, `inline_code()` and a [link](https://example.com/docs).\n\n";
  return out;
}

// About one part in eight is fenced code, as in a typical coding answer.
std::string mixed_reply(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "## Step " + std::to_string(i) + "\n\n";
    out += prose_paragraph(i);
    out += prose_paragraph(i + 1);
    for (int j = 0; j < 4; ++j) out += "- item " + std::to_string(j) + ": *note* on the `field_" + std::to_string(j) + "`\n";
    out += "\n";
    switch (i % 4) {
      case 0:
        out += "```python\ndef load(path):\n    with open(path) as f:\n        return [line.strip() for line in f]\n```\n\n";
        break;
      case 1:
        out += "```json\n{\"name\": \"example\", \"count\": 3, \"ok\": true}\n```\n\n";
        break;
      case 2:
        out += "```sh\nfor f in *.log; do grep -c error \"$f\"; done\n```\n\n";
        break;
      default:
        out += "| key | value |\n|---|---:|\n| size | 12 |\n| depth | 3 |\n\n";
        break;
    }
  }
  return out;
}

std::string prose_reply(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += prose_paragraph(i);
  return out;
}

std::string code_block(int lines) {
  std::string out = "```python\n";
  for (int i = 0; i < lines; ++i) out += "    total += values[" + std::to_string(i) + "] * 2  # step\n";
  out += "```\n";
  return out;
}

void run(benchmark::State& state, const std::string& text, const char* theme) {
  NullBuffer sink;
  std::ostream out(&sink);
  zelvo_cli::output::OutputCapture capture(out, out);
  const MarkdownTarget target = terminal(theme);
  zelvo_cli::output::print_markdown(text, target);  // grammars and theme loaded once per thread
  for (auto _ : state) zelvo_cli::output::print_markdown(text, target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A reply as it streams in: small chunks through the streaming buffer, each safe piece printed.
// Long code blocks are shortened and saved as in a session (to a saver that keeps nothing).
void run_streamed(benchmark::State& state, const std::string& text, std::size_t chunk) {
  NullBuffer sink;
  std::ostream out(&sink);
  zelvo_cli::output::OutputCapture capture(out, out);
  const MarkdownTarget target = terminal("base16");
  const auto stream = [&] {
    zelvo_cli::output::StreamingBuffer buffer(zelvo_cli::output::CodeBlockLimits{},
                                              [](std::string_view) { return std::optional<std::string>("/tmp/x.txt"); });
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      if (auto piece = buffer.push(std::string_view(text).substr(at, chunk))) zelvo_cli::output::print_markdown(*piece, target);
    }
    const std::string rest = buffer.flush();
    if (!rest.empty()) zelvo_cli::output::print_markdown(rest, target);
  };
  stream();
  for (auto _ : state) stream();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A 10 MB reply in 16-byte chunks, and one 50,000-line code block.
void BM_StreamedReply(benchmark::State& state) { run_streamed(state, mixed_reply(10 * 1024 * 1024), 16); }
BENCHMARK(BM_StreamedReply)->Unit(benchmark::kMillisecond);

void BM_StreamedLongCodeBlock(benchmark::State& state) { run_streamed(state, code_block(50000), 16); }
BENCHMARK(BM_StreamedLongCodeBlock)->Unit(benchmark::kMillisecond);

void BM_MarkdownProse(benchmark::State& state) { run(state, prose_reply(256 * 1024), "base16"); }
BENCHMARK(BM_MarkdownProse);

void BM_MarkdownMixed(benchmark::State& state) {
  static const char* themes[] = {"base16", "GitHub", "zenburn"};
  run(state, mixed_reply(256 * 1024), themes[state.range(0)]);
}
BENCHMARK(BM_MarkdownMixed)->DenseRange(0, 2);

// Time per byte stays level from 5,000 to 50,000 lines.
void BM_MarkdownLongCodeBlock(benchmark::State& state) { run(state, code_block(static_cast<int>(state.range(0))), "base16"); }
BENCHMARK(BM_MarkdownLongCodeBlock)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
