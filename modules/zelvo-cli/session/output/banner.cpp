/*
 * Writes a session's terminal status lines: the opening banner, mode lines, the context bar and
 * the cost. Each printer styles its text through the painter of the stream it writes to and
 * flushes what it wrote before returning. The cost goes to standard error, the rest to standard
 * output. The context bar shortens its counts with format_token_count, while the cost line prints
 * full numbers.
 */
#include "zelvo-cli/session/output/banner.hpp"

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/usage_cost.hpp"

namespace zelvo_cli::output {

namespace {

// The mascot's three pieces, 9, 7 and 6 characters wide.
constexpr std::string_view kMascot1 = "  (\\_/)  ";
constexpr std::string_view kMascot2 = " (o.o) ";
constexpr std::string_view kMascot3 = " (> <)";
constexpr std::string_view kTitleGlyph = "🐢";

// Keeps a directory name from breaking the title sequence, which starts with an escape and ends
// with a bell: either one inside the name would cut it short. Bytes below 32 and 127 are dropped,
// so "a", bell, "b" becomes "ab".
std::string without_control_characters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) continue;
    // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // 0xC2 also leads ordinary characters, so the second byte decides: 0xC2 0x85 is dropped
      // whole, 0xC2 0xA9 (©) is kept.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

void print_session_banner(const Console& console, bool resumed, std::string_view provider, std::string_view model,
                          std::optional<std::string_view> session_id, bool window_title) {
  std::error_code ec;
  // The error_code form does not throw when the directory cannot be had; the title is then left
  // without a name and the banner says "unknown".
  const auto cwd = std::filesystem::current_path(ec);
  if (window_title) {
    const std::string title = ec ? std::string() : without_control_characters(cwd.filename().string());
    console.out << "\x1b]0;" << kTitleGlyph << ' ' << title << '\x07';
    console.out.flush();
  }
  const Painter& paint = console.out_paint;
  // resumed wins over the id; a session that is not resumed and has no id is shown as ephemeral.
  const std::string_view state = resumed ? "resuming" : (session_id ? "new session" : "ephemeral");
  console.out << "\n";
  console.out << "  " << paint(kMascot1, kWhite) << "  " << paint("●", kGreen) << ' ' << paint(state, kDim) << ' '
              << paint("·", kDim) << ' ' << paint(provider, kDim) << ' ' << paint(model, kCyan) << "\n";
  const std::string directory = ec ? std::string("unknown") : cwd.string();
  console.out << "  " << paint(kMascot2, kWhite) << "  " << paint(" ", kDim) << ' ';
  if (session_id)
    console.out << paint(*session_id, kDim) << ' ' << paint("· " + directory, kDim) << "\n";
  else
    console.out << paint("  " + directory, kDim) << "\n";
  console.out << "  " << paint(kMascot3, kWhite) << "  " << paint("   Pelloran is ready", kWhite) << "\n";
  console.out.flush();
}

void print_mode_line(const Console& console, std::string_view text) {
  console.out << '\n' << console.out_paint("mode:", kCyan) << ' ' << text << '\n';
  console.out.flush();
}

void print_context_usage(const Console& console, std::uint64_t used, std::uint64_t limit) {
  const Painter& paint = console.out_paint;
  if (limit == 0) {
    console.out << paint("context usage unavailable (context limit is 0)", kDim) << '\n';
    console.out.flush();
    return;
  }
  // std::round rounds halves away from zero.
  const double percent = std::min(100.0, std::round(static_cast<double>(used) / static_cast<double>(limit) * 100.0));
  // percent is already a whole number capped at 100, so at most 20 cells are filled: 2% gives 0.4
  // and no cell, 3% gives 0.6 and one.
  const auto filled = static_cast<int>(std::round(percent / 100.0 * 20.0));
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += i < filled ? "━" : "╌";
  // Compared after rounding: 99,400 of 200,000 is 49.7%, which rounds to 50 and is yellow, not
  // green.
  const Style style = percent < 50 ? Style{Color::Green, false, true} : percent < 85 ? kYellow : kRed;
  console.out << "  " << paint(bar, style) << ' ' << paint(fmt::format("{}%", static_cast<int>(percent)), kDim) << ' '
              << paint(format_token_count(used) + "/" + format_token_count(limit), kDim) << '\n';
  console.out.flush();
}

std::string format_token_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  if (count < 1000000) return fmt::format("{:.0f}k", static_cast<double>(count) / 1000.0);
  // 1250000 gives exactly 1.25, a tie that formatting settles on the even digit, hence 1.2M.
  return fmt::format("{:.1f}M", static_cast<double>(count) / 1000000.0);
}

void print_session_cost(const Console& console, std::string_view provider, std::string_view model,
                        const zelvo_provider_types::Usage& usage) {
  const auto pricing = zelvo_provider_types::registry_pricing_for_provider(provider, model);
  if (!pricing) return;
  const auto cost = zelvo_provider_types::compute_usage_cost(*pricing, usage);
  if (!cost) return;
  const std::int32_t in = usage.input_tokens.value_or(0);
  const std::int32_t out = usage.output_tokens.value_or(0);
  const std::int32_t cache_read = usage.cache_read_input_tokens.value_or(0);
  const std::int32_t cache_write = usage.cache_write_input_tokens.value_or(0);
  // Added as unsigned because signed overflow is undefined while unsigned arithmetic wraps. The
  // cache counts are not added to this total.
  const auto total = static_cast<std::int32_t>(static_cast<std::uint32_t>(in) + static_cast<std::uint32_t>(out));
  std::string cache;
  if (cache_read != 0 && cache_write != 0)
    cache = fmt::format(" ({} cache read, {} cache write)", cache_read, cache_write);
  else if (cache_read != 0)
    cache = fmt::format(" ({} cache read)", cache_read);
  else if (cache_write != 0)
    cache = fmt::format(" ({} cache write)", cache_write);
  console.err << "Cost: " << console.err_paint(fmt::format("${:.4f}", *cost), kCyan)
              << fmt::format(" USD ({} tokens: in {}{}, out {})", total, in, cache, out) << '\n';
  console.err.flush();
}

}  // namespace zelvo_cli::output
