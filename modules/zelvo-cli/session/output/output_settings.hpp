#pragma once

// The terminal's output settings: the colour theme (chosen at start, switched by "/t", stored
// for the next start), the highlighter theme each one uses, the full tool output switch ("/r")
// and whether the model's thinking text is shown.

#include <string>
#include <string_view>

#include "zelvo-cli/session/output/console.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_cli::output {

enum class Theme { Light, Dark, Ansi };

// "light", "dark", "ansi".
std::string_view theme_stored_name(Theme theme);

// "light" (any ASCII letter case) is Light, "ansi" Ansi, every other text Dark.
Theme parse_theme_name(std::string_view name);

// The theme a thread starts with: ZELVO_CLI_THEME from the environment when it is valid UTF-8,
// else from the configuration, else Ansi.
Theme initial_theme(const zelvo::config::Config& config);

// ZELVO_SHOW_FULL_OUTPUT as a boolean; off when absent or unreadable.
bool initial_show_full_output(const zelvo::config::Config& config);

// The highlighter's theme: ZELVO_CLI_LIGHT_THEME ("GitHub") for Light, ZELVO_CLI_DARK_THEME
// ("zenburn") for Dark, always "base16" for Ansi. A configured value is used as it is, even empty.
std::string highlighter_theme_name(Theme theme, const zelvo::config::Config& config);

// Thinking text is shown on a terminal when ZELVO_CLI_SHOW_THINKING is in the environment (any
// value) or reads as true from the configuration.
bool should_show_thinking(bool stdout_is_terminal, const zelvo::config::Config& config);

// One thread's settings, made from the configuration on first use.
class OutputSettings {
 public:
  explicit OutputSettings(zelvo::config::Config& config);

  Theme current_theme() const { return theme_; }
  bool show_full_output() const { return show_full_output_; }

  // Makes the theme current and stores its name under ZELVO_CLI_THEME; a failed store is
  // reported on standard error, the theme changed all the same.
  void set_theme(Theme theme, const Console& console);
  // "/t <name>": "dark", "ansi" and "light" (exactly) say so and switch; any other name switches
  // to Dark without a word.
  void select_theme(std::string_view name, const Console& console);
  // "/t": Light, Dark, Ansi and round again, saying so before switching.
  void cycle_theme(const Console& console);
  // "/r": flips the switch (not stored) and says which way.
  void toggle_full_tool_output(const Console& console);

 private:
  zelvo::config::Config& config_;
  Theme theme_;
  bool show_full_output_;
};

// This thread's settings over the process's configuration.
OutputSettings& this_thread_output_settings();

}  // namespace zelvo_cli::output
