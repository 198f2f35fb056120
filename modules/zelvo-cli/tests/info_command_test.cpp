/*
 * Runs the info command against a sandboxed configuration and compares its printed report, from
 * version and paths to the optional configuration listing and provider check. Expected text is
 * rebuilt by small helpers that follow the report's column layout, so most tests compare exact
 * strings. The basic fixture covers the report and the check failures that come from
 * configuration. A derived fixture points the OpenAI provider at a local service double through
 * environment variables, so the check makes real requests and the tests can inspect both the rows
 * and what was sent. The formatting helpers for labels, descriptions and path statuses are tested
 * on their own.
 */
#include "zelvo-cli/commands/info_command.hpp"
#include "zelvo-cli/tests/platform_registry_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/request_log.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

// Label column of the report; row and paths_section both build on it, so a change of the command's
// width has to be repeated here.
constexpr std::size_t kLabelWidth = 25;
// Placed in the environment by the service fixture and expected back in the authorization header
// of the request.
constexpr std::string_view kKey = "info-check-key-4242";

// Counts bytes, which equals characters for the ASCII labels and paths it is given here. Text
// already at or past the width is returned as it is, never cut.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The line print_aligned_line makes with the label column of the info report.
std::string row(std::string_view label, std::string_view value) {
  // Two spaces of indent, the padded label, then one separating space: "Version:" has 8 characters
  // and gets 17 spaces, so its value starts at column 28 counted from 0.
  return "  " + pad(std::string(label), kLabelWidth) + " " + std::string(value) + "\n";
}

// The newlines are dropped and a final newline adds no empty entry, though blank lines in the
// middle are kept, which the index-based checks count on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct InfoRun {
  CliResult result;
  std::string out;
  std::string err;
};

// The command is a coroutine-style task that run_async drives to its end, so both streams are
// complete before their text is taken. The console writes into the local streams, which therefore
// have to outlive the run. One flag styles both output and error.
InfoRun run_info(commands::Info info, const zelvo::config::Config& config, bool styled = false) {
  std::ostringstream out;
  std::ostringstream err;
  output::Console console{out, err, output::Painter(styled), output::Painter(styled)};
  auto result = zelvo_testing::run_async(info_command(info, config, console));
  return InfoRun{std::move(result), out.str(), err.str()};
}

// Keeps the sandbox and the environment overrides alive for one test. The destructor body runs
// before the members are destroyed, so it can still reach the sandbox directory.
class InfoCommandTest : public ::testing::Test {
 protected:
  // `zelvo info` builds no agent services, so no platform extension is registered while it runs.
  test_support::EmptyPlatformRegistry no_platform_extensions;

  ~InfoCommandTest() override {
    // Request-log entries are filed on the blocking threads; they go before the directory does.
    zelvo::config::request_log_drain();
    std::error_code ec;
    // One test removes write permission from the state directory; giving it back lets its contents
    // be deleted. In tests that never create the directory the call fails, and the error_code
    // overload keeps that from throwing in a destructor.
    fs::permissions(sandbox.root() / "state", fs::perms::owner_all, fs::perm_options::add, ec);
  }

  InfoRun run(commands::Info info, bool styled = false) { return run_info(info, sandbox.config(), styled); }

  fs::path root() const { return sandbox.root(); }

  // The "Paths:" lines, each path followed by its expected status.
  std::string paths_section(const std::vector<std::string>& statuses) const {
    const std::vector<std::pair<std::string, fs::path>> rows{
        {"Config dir:", root() / "config"},
        {"Config yaml:", root() / "config" / "config.yaml"},
        {"Sessions DB (sqlite):", root() / "data" / "sessions" / "sessions.db"},
        {"Logs dir:", root() / "state" / "logs"},
    };
    // The database path is the longest of the four, so the status column starts four spaces after
    // it. Below the root it has 25 characters against 10 for state/logs, which therefore gets 15 +
    // 4 = 19 spaces.
    const std::size_t path_width = (root() / "data" / "sessions" / "sessions.db").string().size() + 4;
    std::string out = "Paths:\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Unlike row, these lines have no indent and no extra space after the label. An empty status
      // still leaves the padding, so lines for existing paths end in spaces. statuses needs four
      // entries, in the order of rows.
      out += pad(rows[i].first, kLabelWidth) + pad(rows[i].second.string(), path_width) + statuses[i] + "\n";
    }
    return out;
  }

  // What the command printed after the check's heading.
  static std::string check_rows(const std::string& out) {
    const std::string heading = "\nProvider Check:\n";
    // A function that returns a value cannot use ASSERT, so a missing heading is recorded with
    // EXPECT and an empty string goes back to the caller.
    const auto at = out.find(heading);
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? std::string() : out.substr(at + heading.size());
  }

  zelvo::test_support::SettingsSandbox sandbox;
  platform::ScopedEnv keyring_{"ZELVO_DISABLE_KEYRING", "1"};
  platform::ScopedEnv skip_backoff_{"ZELVO_PROVIDER_SKIP_BACKOFF", "true"};
  // Holds overrides until the fixture is destroyed, so those set in a derived constructor last
  // through the test body.
  std::vector<std::unique_ptr<platform::ScopedEnv>> env_;

  // Pass nullopt for a variable that must be absent during the test, whatever the surrounding
  // environment holds.
  void set_env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<platform::ScopedEnv>(name, std::move(value)));
  }
};

TEST(PrintAlignedLine, FillsTheLabelToTheWidthInCharacters) {
  struct Case {
    const char* label;
    std::size_t width;
    const char* printed;
  };
  // "Model:" at width 10 gets 4 filling spaces plus the separator, 5 in all. A label longer than
  // the width is printed whole with just the separator, and an empty one at width 0 leaves the
  // indent of 2 and the separator, 3 spaces.
  const Case cases[] = {
      {"Model:", 10, "  Model:     gpt\n"},
      {"Sessions DB (sqlite):", 10, "  Sessions DB (sqlite): gpt\n"},
      {"Model:", 6, "  Model: gpt\n"},
      // Five characters in seven bytes: five filling spaces.
      {"Réglé", 10, "  Réglé      gpt\n"},
      {"", 0, "   gpt\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    print_aligned_line(output::plain_console(out, err), c.label, "gpt", c.width);
    EXPECT_EQ(out.str(), c.printed) << c.label << " " << c.width;
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ShortenDescription, OneLineOfAtMostFiftyCharacters) {
  const std::string fifty(50, 'x');
  // Each letter takes two bytes in UTF-8, so this is 100 bytes but 50 characters, and a limit
  // counted in bytes would cut it.
  const std::string cyrillic_fifty = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string text;
    std::string shortened;
  };
  // Runs of whitespace, the no-break space included, collapse to one space and the ends are
  // trimmed before the length is measured. Fifty characters pass unchanged; from 51 on, 47 are
  // kept and "..." fills up to 50. The two runs of 30 make 61 with their space, so 30 + 1 + 16 =
  // 47 remain.
  const std::vector<Case> cases{
      {"", ""},
      {" \t\n\r\n ", ""},
      {"  Reads the\n  project's files\tand\u00a0answers.  ", "Reads the project's files and answers."},
      {fifty, fifty},
      {fifty + "y", std::string(47, 'x') + "..."},
      {std::string(30, 'a') + "\n\n" + std::string(30, 'b'), std::string(30, 'a') + " " + std::string(16, 'b') + "..."},
      {cyrillic_fifty, cyrillic_fifty},
      {cyrillic_fifty + "ж", cyrillic_fifty.substr(0, 47 * 2) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_description(c.text), c.shortened) << c.text;
}

TEST(PathStatus, TheNearestExistingAncestorDecides) {
  zelvo_testing::TempDir dir;
  const auto file = dir.write("present.txt", "x");
  fs::create_directories(dir.path() / "locked");
  // Read and search without write: the directory can be looked into, but nothing can be created in
  // it.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const output::Painter styled(true);
  struct Case {
    fs::path path;
    std::string status;
  };
  // An existing path has an empty status. For a missing one the search climbs to the first
  // ancestor that exists: for locked/x/y that is locked, two levels up. Dim text marks a path that
  // could be created, red one that could not.
  const std::vector<Case> cases{
      {file, ""},
      {dir.path(), ""},
      {dir.path() / "absent.txt", "\x1b[2mmissing (can create)\x1b[0m"},
      {dir.path() / "a" / "b" / "c.db", "\x1b[2mmissing (can create)\x1b[0m"},
      {dir.path() / "locked" / "logs", "\x1b[31mmissing (read-only parent)\x1b[0m"},
      {dir.path() / "locked" / "x" / "y", "\x1b[31mmissing (read-only parent)\x1b[0m"},
      // A relative path whose every ancestor is missing has none to check.
      {fs::path("zelvo-info-no-such-dir-5e1f") / "logs", "\x1b[31mmissing (no writable parent)\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_status(c.path, styled), c.status) << c.path;
  // Without styles the same words, plain.
  EXPECT_EQ(path_status(dir.path() / "absent.txt", output::Painter(false)), "missing (can create)");
  // Puts the owner's write permission back before the temporary directory is cleaned up.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(InfoCommandTest, VersionAndTheFourPathsUnderAnEmptyRoot) {
  // With neither flag set the report stops after the paths, which the exact comparison of the
  // whole output confirms. The version is spelled out, so a new version number needs a change here
  // as well.
  const auto run_result = run({});
  ASSERT_TRUE(run_result.result.has_value()) << run_result.result.error().message;
  const std::string missing = "missing (can create)";
  EXPECT_EQ(run_result.out, "Pelloran Version:\n" + row("Version:", "1.34.0") + "\n" +
                                paths_section({missing, missing, missing, missing}));
  EXPECT_EQ(run_result.err, "");
  // Reporting a path creates nothing.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(InfoCommandTest, ExistingPathsShowNothingAndAReadOnlyParentIsNamed) {
  sandbox.write_config("ZELVO_MODE: auto\n");
  // The directory exists but the database file does not, so its line still says that it can be
  // created.
  fs::create_directories(root() / "data" / "sessions");
  fs::create_directories(root() / "state");
  // The logs directory is absent and its parent cannot be written to, which is what produces the
  // read-only status in the last row.
  fs::permissions(root() / "state", fs::perms::owner_read | fs::perms::owner_exec);
  const auto run_result = run({});
  ASSERT_TRUE(run_result.result.has_value());
  EXPECT_THAT(run_result.out, HasSubstr(paths_section({"", "", "missing (can create)", "missing (read-only parent)"})));
}

TEST_F(InfoCommandTest, HeadingsAndStatusesAreStyledForATerminal) {
  const auto run_result = run({.verbose = true, .check = false}, true);
  ASSERT_TRUE(run_result.result.has_value());
  const auto lines = lines_of(run_result.out);
  // The fixed indexes below need these lines: heading, version row, blank line, the paths heading
  // at 3 and the first path at 4.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "\x1b[1;36mPelloran Version:\x1b[0m");
  EXPECT_EQ(lines[3], "\x1b[1;36mPaths:\x1b[0m");
  EXPECT_THAT(lines[4], EndsWith("\x1b[2mmissing (can create)\x1b[0m"));
  EXPECT_THAT(run_result.out, HasSubstr("\n\x1b[1;36mPelloran Configuration:\x1b[0m\n"));
  EXPECT_THAT(run_result.out, HasSubstr("  Run '\x1b[36mzelvo configure\x1b[0m' to configure zelvo\n"));
}

TEST_F(InfoCommandTest, VerboseWithNothingConfigured) {
  const auto run_result = run({.verbose = true, .check = false});
  ASSERT_TRUE(run_result.result.has_value()) << run_result.result.error().message;
  // With no values to list, the section holds a notice and a pointer to the configure command, and
  // being verbose does not make the command fail.
  EXPECT_THAT(run_result.out, EndsWith("\n\nPelloran Configuration:\n  No configuration values set\n"
                                                "  Run 'zelvo configure' to configure zelvo\n"));
}

TEST_F(InfoCommandTest, VerbosePrintsEveryValueSortedByKeyAndIndented) {
  // Keys are written out of order on purpose. The output is sorted by byte value, so upper-case
  // names come before lower-case ones.
  sandbox.write_config(
      "zeta: 1\n"
      "alpha:\n"
      "  nested: true\n"
      "  other: text\n"
      "ZELVO_MODEL: file-model\n"
      "middle: plain words\n"
      "active_provider: example\n");
  // The model in effect comes from the environment and replaces the file's value.
  set_env("ZELVO_MODEL", "env-model");
  const auto run_result = run({.verbose = true, .check = false});
  ASSERT_TRUE(run_result.result.has_value()) << run_result.result.error().message;
  // active_provider shows up twice, once under its own name and once as the ZELVO_PROVIDER value
  // derived from it. Nested keys are indented two spaces further than their parent.
  EXPECT_THAT(run_result.out, EndsWith("\n\nPelloran Configuration:\n"
                                                "  ZELVO_MODEL: env-model\n"
                                                "  ZELVO_PROVIDER: example\n"
                                                "  active_provider: example\n"
                                                "  alpha:\n"
                                                "    nested: true\n"
                                                "    other: text\n"
                                                "  middle: plain words\n"
                                                "  zeta: 1\n"));
}

TEST_F(InfoCommandTest, CheckFailuresPrintTheirRowsAndFailTheCommand) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string rows;
  };
  // Each case satisfies what the previous ones lacked, walking through the check's stages:
  // provider name, model name, model settings, provider lookup, key. The rows are compared whole,
  // so a failing stage must print its own lines and nothing from the stages around it.
  const std::vector<Case> cases{
      {"no provider",
       {},
       row("Provider:", "not configured: Configuration value not found: ZELVO_PROVIDER") +
           row("Hint:", "Run 'zelvo configure'")},
      {"no model",
       {{"ZELVO_PROVIDER", "openai"}},
       row("Model:", "not configured: Configuration value not found: ZELVO_MODEL") +
           row("Hint:", "Run 'zelvo configure'")},
      {"model settings that do not build",
       {{"ZELVO_PROVIDER", "openai"}, {"ZELVO_MODEL", "gpt-4o"}, {"ZELVO_TEMPERATURE", "-1"}},
       row("Model:", "invalid: Value for 'ZELVO_TEMPERATURE' is out of valid range: -1")},
      {"a provider nobody registered",
       {{"ZELVO_PROVIDER", "no-such-provider"}, {"ZELVO_MODEL", "m"}},
       row("Provider:", "FAILED Unknown provider: no-such-provider") +
           row("Hint:", "Check the provider name and config, or run 'zelvo configure'")},
      {"a provider without its key",
       {{"ZELVO_PROVIDER", "openrouter"}, {"ZELVO_MODEL", "m"}, {"OPENROUTER_API_KEY", std::nullopt}},
       row("Auth:", "FAILED Configuration value not found: OPENROUTER_API_KEY") +
           row("Hint:", "Set the API key in your environment or run 'zelvo configure'")},
  };
  for (const auto& c : cases) {
    // Local to the loop body, so a case's variables are restored before the next one starts;
    // set_env would keep them until the end of the test.
    std::vector<std::unique_ptr<platform::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<platform::ScopedEnv>(name, value));
    const auto run_result = run({.verbose = false, .check = true});
    ASSERT_FALSE(run_result.result.has_value()) << c.name;
    // The error stays the same for every stage; the cause is told in the printed rows alone.
    EXPECT_EQ(run_result.result.error(), CliError("provider check failed")) << c.name;
    EXPECT_EQ(check_rows(run_result.out), c.rows) << c.name;
  }
}

TEST_F(InfoCommandTest, TheConfigurationComesBeforeTheCheck) {
  // No provider is configured, so the check fails, yet the configuration section must already have
  // been printed.
  const auto run_result = run({.verbose = true, .check = true});
  ASSERT_FALSE(run_result.result.has_value());
  const auto configuration = run_result.out.find("\nPelloran Configuration:\n");
  const auto check = run_result.out.find("\n\nProvider Check:\n");
  ASSERT_NE(configuration, std::string::npos);
  ASSERT_NE(check, std::string::npos);
  EXPECT_LT(configuration, check);
}

class InfoCheckServiceTest : public InfoCommandTest {
 protected:
  // Members are constructed before this body runs, so the service already has its base URL. Host
  // and base path together give the address the requests go to, and OPENAI_BASE_URL is cleared so
  // that a value from outside cannot interfere.
  InfoCheckServiceTest() {
    set_env("ZELVO_PROVIDER", "openai");
    set_env("ZELVO_MODEL", "gpt-4o");
    set_env("OPENAI_HOST", service.base_url());
    set_env("OPENAI_BASE_URL", std::nullopt);
    set_env("OPENAI_BASE_PATH", "v1/chat/completions");
    set_env("OPENAI_API_KEY", std::string(kKey));
  }

  // Leaves out requests made with other methods, so counts taken from the result concern posted
  // completions.
  std::vector<zelvo_testing::RecordedRequest> posts() const {
    std::vector<zelvo_testing::RecordedRequest> out;
    for (auto& request : service.requests()) {
      if (request.method == "POST") out.push_back(request);
    }
    return out;
  }

  zelvo_testing::ModelServiceDouble service;
};

TEST_F(InfoCheckServiceTest, AnAnsweringProviderPassesWithOneCallForTheCheckSession) {
  // Queues one streamed reply whose text is "ok", enough for the single call the check should
  // make.
  zelvo_testing::chat::StreamScript script;
  script.text = {"ok"};
  service.enqueue(script.reply());

  const auto run_result = run({.verbose = false, .check = true});
  ASSERT_TRUE(run_result.result.has_value()) << run_result.result.error().message << "\n" << run_result.out;
  const auto rows = lines_of(check_rows(run_result.out));
  ASSERT_EQ(rows.size(), 4u) << run_result.out;
  EXPECT_EQ(rows[0] + "\n", row("Provider:", "openai"));
  EXPECT_EQ(rows[1] + "\n", row("Model:", "gpt-4o"));
  EXPECT_EQ(rows[2] + "\n", row("Auth:", "ok"));
  // The elapsed time in seconds with exactly one decimal.
  const std::string connection = "  " + pad("Connection:", kLabelWidth) + " ok (verified in ";
  ASSERT_THAT(rows[3], StartsWith(connection));
  ASSERT_THAT(rows[3], EndsWith("s)"));
  // Cuts off the fixed beginning and the closing "s)". For "0.3s)" this leaves "0.3", where the
  // point is at 1 and 1 + 2 equals the length 3, so exactly one digit follows it.
  const std::string seconds = rows[3].substr(connection.size(), rows[3].size() - connection.size() - 2);
  const auto point = seconds.find('.');
  ASSERT_NE(point, std::string::npos) << seconds;
  EXPECT_EQ(point + 2, seconds.size()) << seconds;
  EXPECT_GE(point, 1u) << seconds;
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;

  const auto sent = posts();
  // Checked before sent[0] is used, and it also shows that a passing check costs one model call.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  // The check runs under a fixed session id instead of one belonging to a stored session.
  EXPECT_EQ(sent[0].header("agent-session-id"), "check");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(kKey));
  const auto body = sent[0].json();
  EXPECT_EQ(body["model"], "gpt-4o");
  ASSERT_TRUE(body["messages"].is_array());
  EXPECT_THAT(body["messages"].back().dump(), HasSubstr("Say 'ok'"));
  EXPECT_EQ(body["messages"].back()["role"], "user");
}

TEST_F(InfoCheckServiceTest, ARejectedKeyIsAnAuthenticationFailureWithItsHint) {
  // A route answers any number of matching posts, so the count at the end would reveal a retry.
  service.route("POST", "/v1/chat/completions", zelvo_testing::error_reply(401, "Incorrect API key provided"));
  const auto run_result = run({.verbose = false, .check = true});
  ASSERT_FALSE(run_result.result.has_value());
  EXPECT_EQ(run_result.result.error(), CliError("provider check failed"));
  const auto rows = lines_of(check_rows(run_result.out));
  // The failure takes the place of the provider and model rows that a passing check prints; just
  // the Auth row and its hint remain.
  ASSERT_EQ(rows.size(), 2u) << run_result.out;
  EXPECT_THAT(rows[0], StartsWith("  " + pad("Auth:", kLabelWidth) + " FAILED Authentication error: "));
  EXPECT_THAT(rows[0], HasSubstr("Incorrect API key provided"));
  EXPECT_EQ(rows[1] + "\n", row("Hint:", "Check your API key or run 'zelvo configure'"));
  // A rejected key is not tried again.
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(InfoCheckServiceTest, AnyOtherServiceFailureIsTheCheckRowAlone) {
  service.route("POST", "/v1/chat/completions", zelvo_testing::error_reply(500, "internal trouble"));
  const auto run_result = run({.verbose = false, .check = true});
  ASSERT_FALSE(run_result.result.has_value());
  EXPECT_EQ(run_result.result.error(), CliError("provider check failed"));
  const auto rows = lines_of(check_rows(run_result.out));
  // No hint row follows, since the hints belong to problems the user can settle in the
  // configuration.
  ASSERT_EQ(rows.size(), 1u) << run_result.out;
  EXPECT_THAT(rows[0], StartsWith("  " + pad("Check:", kLabelWidth) + " FAILED "));
  EXPECT_THAT(rows[0], HasSubstr("internal trouble"));
  EXPECT_THAT(rows[0], Not(HasSubstr("Authentication")));
}

}  // namespace
}  // namespace zelvo_cli
