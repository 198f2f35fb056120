/*
 * Checks how theme, full output and thinking settings are read from a configuration file and the
 * environment, and how commands change them. A fixture gives most tests their own YAML file and
 * clears the related variables, so a developer's own settings have no effect. OutputSettings
 * starts from the configuration, reports to a console and stores theme changes, while the full
 * output switch lasts only in memory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-cli/session/output/output_settings.hpp"
#include "zelvo/config/config.hpp"

using namespace zelvo_cli::output;

namespace {

// A configuration of one file, written with the given YAML, and none of the settings of these
// tests in the environment.
struct Settings {
  // Declared first, so the folder is removed last, after the configuration that reads from it is
  // gone.
  zelvo_testing::TempDir dir;
  // A null value takes the variable out of the environment while the fixture lives. The next four
  // do the same.
  platform::ScopedEnv theme{"ZELVO_CLI_THEME", std::nullopt};
  platform::ScopedEnv light{"ZELVO_CLI_LIGHT_THEME", std::nullopt};
  platform::ScopedEnv dark{"ZELVO_CLI_DARK_THEME", std::nullopt};
  platform::ScopedEnv full{"ZELVO_SHOW_FULL_OUTPUT", std::nullopt};
  platform::ScopedEnv thinking{"ZELVO_CLI_SHOW_THINKING", std::nullopt};
  std::unique_ptr<zelvo::config::Config> config;

  explicit Settings(const std::string& yaml = "") {
    std::ofstream(dir.path() / "config.yaml") << yaml;
    config = std::make_unique<zelvo::config::Config>(std::vector{dir.path() / "config.yaml"});
  }
  // Reads from disk instead of asking the Config, so a test sees what was really stored.
  std::string file() const {
    std::ifstream in(dir.path() / "config.yaml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

}  // namespace

TEST(OutputSettings, ThemeNames) {
  // Case does not matter here, and an empty or unknown name gives Dark.
  const std::pair<std::string_view, Theme> cases[] = {
      {"light", Theme::Light}, {"LIGHT", Theme::Light}, {"Ansi", Theme::Ansi}, {"dark", Theme::Dark},
      {"", Theme::Dark},       {"solarized", Theme::Dark},
  };
  for (const auto& [name, theme] : cases) EXPECT_EQ(parse_theme_name(name), theme) << name;
  EXPECT_EQ(theme_stored_name(Theme::Light), "light");
  EXPECT_EQ(theme_stored_name(Theme::Dark), "dark");
  EXPECT_EQ(theme_stored_name(Theme::Ansi), "ansi");
}

TEST(OutputSettings, InitialThemeAndHighlighterThemes) {
  {
    Settings s;
    // With nothing configured the theme is Ansi, unlike an unknown name, which gives Dark.
    EXPECT_EQ(initial_theme(*s.config), Theme::Ansi);
    EXPECT_EQ(highlighter_theme_name(Theme::Ansi, *s.config), "base16");
    EXPECT_EQ(highlighter_theme_name(Theme::Light, *s.config), "GitHub");
    EXPECT_EQ(highlighter_theme_name(Theme::Dark, *s.config), "zenburn");
    EXPECT_FALSE(initial_show_full_output(*s.config));
  }
  {
    Settings s("ZELVO_CLI_THEME: light\nZELVO_CLI_LIGHT_THEME: ''\nZELVO_SHOW_FULL_OUTPUT: true\n");
    EXPECT_EQ(initial_theme(*s.config), Theme::Light);
    EXPECT_EQ(highlighter_theme_name(Theme::Light, *s.config), "") << "a configured empty name is used";
    EXPECT_TRUE(initial_show_full_output(*s.config));
  }
  {
    Settings s("ZELVO_CLI_THEME: light\n");
    // An unknown name in the variable still hides the file's light: the result is Dark, with no
    // second look at the file.
    platform::ScopedEnv env("ZELVO_CLI_THEME", "solarized");
    EXPECT_EQ(initial_theme(*s.config), Theme::Dark) << "the environment comes first";
  }
}

TEST(OutputSettings, ThemeCommandsSayAndStoreTheirTheme) {
  Settings s;
  std::ostringstream out, err;
  const auto console = plain_console(out, err);
  OutputSettings settings(*s.config);
  ASSERT_EQ(settings.current_theme(), Theme::Ansi);
  // Starts at Ansi and goes through Light and Dark back to Ansi, storing the name at each step.
  for (int i = 0; i < 3; ++i) settings.cycle_theme(console);
  EXPECT_EQ(out.str(), "Switching to Light theme\nSwitching to Dark theme\nSwitching to Ansi theme\n");
  EXPECT_EQ(settings.current_theme(), Theme::Ansi);
  EXPECT_EQ(s.config->get_param<std::string>("ZELVO_CLI_THEME").value_or(""), "ansi");

  // Empties the text of the cycle, so the later comparison sees the select commands alone.
  out.str("");
  settings.select_theme("light", console);
  EXPECT_EQ(settings.current_theme(), Theme::Light);
  // The capital letter makes this an unknown name, although parse_theme_name would accept it. The
  // theme falls back to Dark and is stored, but no line is printed.
  settings.select_theme("Light", console);
  EXPECT_EQ(settings.current_theme(), Theme::Dark) << "names are compared exactly";
  EXPECT_EQ(out.str(), "Switching to Light theme\n");
  EXPECT_NE(s.file().find("ZELVO_CLI_THEME: dark"), std::string::npos) << s.file();
  EXPECT_EQ(err.str(), "");
}

TEST(OutputSettings, AThemeThatCannotBeStoredStillChanges) {
  Settings s;
  // The primary file is a folder: nothing can be written there.
  std::filesystem::create_directory(s.dir.path() / "folder.yaml");
  zelvo::config::Config unwritable(std::vector{s.dir.path() / "folder.yaml"});
  std::ostringstream out, err;
  OutputSettings settings(unwritable);
  settings.select_theme("dark", plain_console(out, err));
  // The failed write is reported on the error stream and does not undo the change in memory.
  EXPECT_EQ(settings.current_theme(), Theme::Dark);
  EXPECT_TRUE(err.str().starts_with("Failed to save theme setting to config: ")) << err.str();
}

TEST(OutputSettings, FullToolOutputToggles) {
  Settings s;
  std::ostringstream out, err;
  OutputSettings settings(*s.config);
  settings.toggle_full_tool_output(plain_console(out, err));
  EXPECT_TRUE(settings.show_full_output());
  settings.toggle_full_tool_output(plain_console(out, err));
  EXPECT_FALSE(settings.show_full_output());
  EXPECT_EQ(out.str(),
            "\xE2\x9C\x93 Full tool output enabled - tool parameters will no longer be truncated\n"
            "\xE2\x9C\x93 Full tool output disabled - tool parameters will be truncated to fit terminal width\n");
  // The fixture began with an empty file, so any stored switch would show here.
  EXPECT_EQ(s.file(), "") << "nothing is stored";
}

TEST(OutputSettings, ThinkingTextIsShownOnATerminalWhenAsked) {
  Settings off;
  EXPECT_FALSE(should_show_thinking(true, *off.config));
  Settings on("ZELVO_CLI_SHOW_THINKING: true\n");
  EXPECT_TRUE(should_show_thinking(true, *on.config));
  EXPECT_FALSE(should_show_thinking(false, *on.config)) << "never when redirected";
  // Set after both fixtures, so it overrides the cleared variable. The configuration without the
  // setting is used next, which leaves the variable as the only source.
  platform::ScopedEnv env("ZELVO_CLI_SHOW_THINKING", "false");
  EXPECT_TRUE(should_show_thinking(true, *off.config)) << "present in the environment, whatever its value";
}
