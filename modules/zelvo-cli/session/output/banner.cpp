#include "zelvo-cli/session/output/banner.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

namespace zelvo_cli::output {

namespace {

// The mascot's three pieces, 9, 7 and 6 characters wide.
constexpr std::string_view kMascot1 = "  (\\_/)  ";
constexpr std::string_view kMascot2 = " (o.o) ";
constexpr std::string_view kMascot3 = " (> <)";
constexpr std::string_view kTitleGlyph = "🐢";

std::string without_control_characters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) continue;
    // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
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
  const auto cwd = std::filesystem::current_path(ec);
  if (window_title) {
    const std::string title = ec ? std::string() : without_control_characters(cwd.filename().string());
    console.out << "\x1b]0;" << kTitleGlyph << ' ' << title << '\x07';
    console.out.flush();
  }
  const Painter& paint = console.out_paint;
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

}  // namespace zelvo_cli::output
