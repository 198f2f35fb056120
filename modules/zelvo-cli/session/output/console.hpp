#pragma once

// Where a command writes and how it styles what it writes. Styles (colours, bold, dim) are ANSI
// sequences, written only when the stream goes to a terminal and NO_COLOR is not set; text
// written to a pipe or a file is plain.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zelvo_cli::output {

enum class Color : std::uint8_t { None, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
  Color color = Color::None;
  bool bold = false;
  bool dim = false;
  bool italic = false;
};

inline constexpr Style kRed{Color::Red};
inline constexpr Style kGreen{Color::Green};
inline constexpr Style kYellow{Color::Yellow};
inline constexpr Style kCyan{Color::Cyan};
inline constexpr Style kWhite{Color::White};
inline constexpr Style kDim{Color::None, false, true};
inline constexpr Style kBold{Color::None, true, false};

// Styles text for one stream, or leaves it plain.
class Painter {
 public:
  explicit Painter(bool enabled = false) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  std::string operator()(std::string_view text, Style style) const;

 private:
  bool enabled_;
};

// Whether the file descriptor shows styles: a terminal, and NO_COLOR unset.
bool styles_enabled_for(int fd);

// A command's two streams with their painters.
struct Console {
  std::ostream& out;
  std::ostream& err;
  Painter out_paint;
  Painter err_paint;
};

// The process's standard output and error, styled where they are terminals.
Console process_console();
// Plain text on the given streams (tests, pipes).
Console plain_console(std::ostream& out, std::ostream& err);

// The command line's error line: on standard output a line break, two spaces, "error:" in bold
// red, a space, the text and two line breaks.
void render_cli_error(const Console& console, std::string_view text);

// A one-line warning on standard error in yellow ("Warning: ..." texts carry their own prefix).
void print_warning_line(const Console& console, std::string_view text);

}  // namespace zelvo_cli::output
