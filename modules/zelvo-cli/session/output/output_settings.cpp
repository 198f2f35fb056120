/*
 * Holds one thread's output choices and the lookups behind them. The theme and the full output
 * switch are read once, when the settings object is made, and then change only through its
 * methods; the highlighter theme and the thinking setting are looked up on each call. A theme
 * change is written back to the configuration, while the full output switch lasts only as long as
 * the object.
 */
#include "zelvo-cli/session/output/output_settings.hpp"

#include <ostream>

#include "platform/environment.hpp"
#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli::output {

namespace {

constexpr std::string_view kThemeKey = "ZELVO_CLI_THEME";
constexpr std::string_view kThinkingKey = "ZELVO_CLI_SHOW_THINKING";

struct ThemeNames {
  std::string_view stored;
  std::string_view shown;
};

// By the enumeration's order.
constexpr ThemeNames kThemeNames[] = {{"light", "Light"}, {"dark", "Dark"}, {"ansi", "Ansi"}};

// The index is not checked, so a new theme needs its row in the table at the same position.
const ThemeNames& names_of(Theme theme) { return kThemeNames[static_cast<std::size_t>(theme)]; }

std::string switching_line(Theme to) { return "Switching to " + std::string(names_of(to).shown) + " theme\n"; }

}  // namespace

std::string_view theme_stored_name(Theme theme) { return names_of(theme).stored; }

Theme parse_theme_name(std::string_view name) {
  if (zelvo_common::equal_ignoring_ascii_case(name, "light")) return Theme::Light;
  if (zelvo_common::equal_ignoring_ascii_case(name, "ansi")) return Theme::Ansi;
  return Theme::Dark;
}

Theme initial_theme(const zelvo::config::Config& config) {
  // A valid but unknown value such as "blue" still decides, giving Dark without a look at the
  // configuration. Only an absent value or invalid UTF-8 falls through.
  if (auto value = platform::get_env(kThemeKey); value && zelvo_common::is_valid_utf8(*value)) {
    return parse_theme_name(*value);
  }
  if (auto stored = config.get_param<std::string>(kThemeKey)) return parse_theme_name(*stored);
  return Theme::Ansi;
}

bool initial_show_full_output(const zelvo::config::Config& config) {
  return config.get_param<bool>("ZELVO_SHOW_FULL_OUTPUT").value_or(false);
}

std::string highlighter_theme_name(Theme theme, const zelvo::config::Config& config) {
  switch (theme) {
    case Theme::Light:
      return config.get_param<std::string>("ZELVO_CLI_LIGHT_THEME").value_or("GitHub");
    case Theme::Dark:
      return config.get_param<std::string>("ZELVO_CLI_DARK_THEME").value_or("zenburn");
    case Theme::Ansi:
      break;
  }
  return "base16";
}

bool should_show_thinking(bool stdout_is_terminal, const zelvo::config::Config& config) {
  if (!stdout_is_terminal) return false;
  // Only presence counts here, so even "0" or "false" in the environment turns thinking on; the
  // configuration value is read as a boolean.
  if (platform::get_env(kThinkingKey)) return true;
  return config.get_param<bool>(kThinkingKey).value_or(false);
}

// The configuration is kept by reference for later stores, so it must outlive this object.
OutputSettings::OutputSettings(zelvo::config::Config& config)
    : config_(config), theme_(initial_theme(config)), show_full_output_(initial_show_full_output(config)) {}

void OutputSettings::set_theme(Theme theme, const Console& console) {
  theme_ = theme;
  // The stored name is one that the next start can parse, though a valid environment value is
  // taken before it.
  if (auto stored = config_.set_param(kThemeKey, std::string(theme_stored_name(theme))); !stored) {
    console.err << "Failed to save theme setting to config: " << stored.error().message() << '\n';
    console.err.flush();
  }
}

void OutputSettings::select_theme(std::string_view name, const Console& console) {
  Theme theme = Theme::Dark;
  // The match is exact, unlike the parser's: "Light" fails it and leaves Dark.
  if (name == "dark" || name == "ansi" || name == "light") {
    theme = parse_theme_name(name);
    console.out << switching_line(theme);
    console.out.flush();
  }
  set_theme(theme, console);
}

void OutputSettings::cycle_theme(const Console& console) {
  const Theme next = theme_ == Theme::Light ? Theme::Dark : theme_ == Theme::Dark ? Theme::Ansi : Theme::Light;
  console.out << switching_line(next);
  // Flushed before the store, so a message about a failed save follows the switching line.
  console.out.flush();
  set_theme(next, console);
}

void OutputSettings::toggle_full_tool_output(const Console& console) {
  const bool was_on = show_full_output_;
  show_full_output_ = !was_on;
  if (was_on) {
    console.out << console.out_paint(
                       "\xE2\x9C\x93 Full tool output disabled - tool parameters will be truncated to fit terminal width",
                       kDim)
                << '\n';
  } else {
    console.out << console.out_paint(
                       "\xE2\x9C\x93 Full tool output enabled - tool parameters will no longer be truncated", kGreen)
                << '\n';
  }
  console.out.flush();
}

OutputSettings& this_thread_output_settings() {
  // Built on the thread's first call. A switch made on one thread does not reach settings another
  // thread already has.
  thread_local OutputSettings settings(zelvo::config::Config::global());
  return settings;
}

}  // namespace zelvo_cli::output
