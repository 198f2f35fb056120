// The write and edit tools on large files: one unique replacement near the end of a 10 MB UTF-8
// file, a 10 MB write over an existing UTF-16 file, and the decoding both depend on.

#include <benchmark/benchmark.h>

#include <string>

#include "testing/temp_dir.hpp"
#include "zelvo/agents/platform_extensions/developer/edit.hpp"
#include "zelvo/agents/platform_extensions/developer/text_encoding.hpp"

namespace {

using namespace zelvo::developer;

constexpr std::size_t kFileSize = 10 * 1024 * 1024;

// Lines of source-like text up to `size` bytes, with `marker` on one line near the end.
std::string sample_text(std::size_t size, std::string_view marker) {
  std::string text;
  // The result ends less than one line short of size, so the reserve spares the appends a
  // reallocation. size must be above 4096, because the unsigned subtraction below would otherwise
  // wrap to a huge limit.
  text.reserve(size + 128);
  // The two escaped characters take three bytes each in UTF-8, so the encoders and decoders get
  // more than plain ASCII.
  const std::string line = "    let value = compute(input, options); // \u4F60\u597D keep going with the next step\n";
  while (text.size() + line.size() < size - 4096) text += line;
  text += "    ";
  text += marker;
  text += "\n";
  while (text.size() + line.size() < size) text += line;
  return text;
}

void BM_EditUniqueReplacementNearTheEnd(benchmark::State& state) {
  zelvo_testing::TempDir dir;
  dir.write("big.rs", sample_text(kFileSize, "MARKER_ONE();"));
  const FileToolsState tools;
  const std::optional<std::filesystem::path> working_dir = dir.path();
  // Each edit undoes the one before: the first turns MARKER_ONE into MARKER_TWO, the second turns
  // it back. The file therefore holds exactly one match every time, and its size stays the same
  // because both markers have 13 characters. The flag may flip only after an edit, or the next
  // search text would be missing.
  bool forward = true;
  for (auto _ : state) {
    FileEditParams params{"big.rs", forward ? "MARKER_ONE();" : "MARKER_TWO();",
                          forward ? "MARKER_TWO();" : "MARKER_ONE();"};
    auto result = edit_file_tool(tools, params, working_dir);
    if (result.is_error.value_or(false)) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(result);
    forward = !forward;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EditUniqueReplacementNearTheEnd)->Unit(benchmark::kMillisecond);

void BM_WriteOverUtf16File(benchmark::State& state) {
  zelvo_testing::TempDir dir;
  const auto content = sample_text(kFileSize, "MARKER();");
  // Puts the file on disk as UTF-16 before timing starts, so that even the first write finds an
  // existing wide file.
  dir.write("wide.txt", *encode_text(content, TextEncoding::utf16_le()));
  const FileToolsState tools;
  const std::optional<std::filesystem::path> working_dir = dir.path();
  const FileWriteParams params{"wide.txt", content};
  for (auto _ : state) {
    auto result = write_file_tool(tools, params, working_dir);
    if (result.is_error.value_or(false)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(result);
  }
  // Counts the nominal UTF-8 size of the content, not the bytes that a wide file takes on disk.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_WriteOverUtf16File)->Unit(benchmark::kMillisecond);

void BM_DecodeUtf16(benchmark::State& state) {
  const auto bytes = *encode_text(sample_text(kFileSize, "MARKER();"), TextEncoding::utf16_le());
  for (auto _ : state) benchmark::DoNotOptimize(decode_text_file(bytes, std::nullopt));
  // Counts the UTF-16 input, nearly twice the UTF-8 size as ASCII takes two bytes here, so this
  // rate does not compare directly with the write benchmark's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeUtf16)->Unit(benchmark::kMillisecond);

void BM_DecodeAndEncodeCodePage936(benchmark::State& state) {
  const auto bytes = *encode_text(sample_text(kFileSize, "MARKER();"), TextEncoding::of_code_page(936));
  for (auto _ : state) {
    auto decoded = decode_text_file(bytes, 936);
    // Encodes with the encoding the decoder reported, which completes the round trip. The rate
    // below counts the input once, though it is processed in both directions.
    benchmark::DoNotOptimize(encode_text(decoded->text, decoded->encoding));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAndEncodeCodePage936)->Unit(benchmark::kMillisecond);

}  // namespace
