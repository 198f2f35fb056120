// The image tool's work after the bytes are in hand: a 1920 x 1080 screenshot-like PNG decoded
// and passed on whole (Base64), and the same with a 512 x 512 crop re-encoded as PNG.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelvo/agents/platform_extensions/developer/image.hpp"

namespace {

using namespace zelvo::developer;

// Flat areas with some detail, as in a screenshot, written with the tool's own PNG encoder.
std::string screenshot_png(std::uint32_t width, std::uint32_t height) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  const std::size_t size = image.row_bytes() * height;
  image.pixels = {static_cast<unsigned char*>(std::malloc(size)), &std::free};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned char* p = image.pixels.get() + y * image.row_bytes() + x * 3;
      const bool text = (y % 24) < 12 && ((x / 7 + y / 24) % 5) != 0 && x % 7 < 5;
      p[0] = text ? 30 : static_cast<unsigned char>(230 - (y * 40 / height));
      p[1] = text ? 30 : 232;
      p[2] = text ? 40 : static_cast<unsigned char>(240 - (x * 30 / width));
    }
  }
  return encode_png_region(image, 0, 0, width, height).value();
}

void BM_ImageWhole(benchmark::State& state) {
  const auto png = screenshot_png(1920, 1080);
  for (auto _ : state) {
    auto loaded = load_image_bytes(png, std::nullopt);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_ImageWhole)->Unit(benchmark::kMillisecond);

void BM_ImageCrop(benchmark::State& state) {
  const auto png = screenshot_png(1920, 1080);
  const CropParams crop{700, 300, 512, 512};
  for (auto _ : state) {
    auto loaded = load_image_bytes(png, crop);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_ImageCrop)->Unit(benchmark::kMillisecond);

}  // namespace
