/*
 * Turns styles into ANSI sequences and sets up the streams a command writes to. Whether styles are
 * shown is settled when a stream's Painter is built; afterwards callers pass text and style
 * without asking.
 */
#include "zelvo-cli/session/output/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <ostream>

namespace zelvo_cli::output {

namespace {

std::string_view color_code(Color color) {
  switch (color) {
    case Color::Red: return "31";
    case Color::Green: return "32";
    case Color::Yellow: return "33";
    case Color::Blue: return "34";
    case Color::Magenta: return "35";
    case Color::Cyan: return "36";
    case Color::White: return "37";
    case Color::None: break;
  }
  return {};
}

}  // namespace

// Bold red gives "1;31" between the opening bracket and the "m". The reset at the end drops every
// style, so painted pieces must be joined, not nested.
std::string Painter::operator()(std::string_view text, Style style) const {
  std::string codes;
  auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (style.italic) add("3");
  if (style.color != Color::None) add(color_code(style.color));
  if (!enabled_ || codes.empty()) return std::string(text);
  std::string out;
  // The 8 covers the 7 added bytes: two to open, the "m" and four to reset.
  out.reserve(text.size() + codes.size() + 8);
  out += "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

bool styles_enabled_for(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_color && *no_color) return false;
  return ::isatty(fd) == 1;
}

Console process_console() {
  // Each stream is tested on its own, so redirecting one can leave the other styled.
  return Console{std::cout, std::cerr, Painter(styles_enabled_for(STDOUT_FILENO)),
                 Painter(styles_enabled_for(STDERR_FILENO))};
}

// The Console keeps references, so both streams must outlive it.
Console plain_console(std::ostream& out, std::ostream& err) { return Console{out, err, Painter(false), Painter(false)}; }

void render_cli_error(const Console& console, std::string_view text) {
  console.out << "\n  " << console.out_paint("error:", Style{Color::Red, true, false}) << ' ' << text << "\n\n";
  console.out.flush();
}

void print_warning_line(const Console& console, std::string_view text) {
  console.err << console.err_paint(text, kYellow) << '\n';
  console.err.flush();
}

}  // namespace zelvo_cli::output
